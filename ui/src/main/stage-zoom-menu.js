// Part of the stage region (see stage.js): the zoom menu under the view tab, with its
// choices and the typed percentage.
//
// Fields: zoomMenu, zoomCustom, zoomCustomEdit, zoomCustomText.
// Getters: zoomChoices.
// Operations: toggleZoomMenu(), closeZoomMenu(focusButton), zoomMenuItems(),
// pickZoom(choice), setCustomZoom(text), focusZoomItem(step), zoomTabKey(e).
// It uses the zoom part's operations and the toolbar's sc(id) and $refs.zoomButton.
import { parseZoomPercent, percentText, zoomChoices } from './stage-core.js';

// The menu's parts, found from the document: a handler on a menu item that the same
// click removes (the custom item gives way to its field) can no longer reach the
// component's refs through its own element.
const zoomMenuElement = () => document.querySelector('.zoom-menu');
const zoomFieldElement = () => document.querySelector('.zoom-menu .zoom-field');

/** Runs fn once Alpine has applied the change and the browser has laid it out, so a
 *  newly shown element can take the focus. */
const afterShown = (component, fn) => component.$nextTick(() => requestAnimationFrame(fn));

export default function stageZoomMenu() {
  return {
    zoomMenu: false,
    zoomCustom: null,
    zoomCustomEdit: false,
    zoomCustomText: '',

    get zoomChoices() {
      const sc = (id) => (typeof this.sc === 'function' ? this.sc(id) : '');
      return zoomChoices({
        fitMode: this.fitMode,
        zoom: this.zoom,
        dpr: this.dpr,
        naturalScale: this.naturalScale,
        zoomCustom: this.zoomCustom,
        fitHint: sc('zoomFit'),
        actualHint: sc('actualSize'),
      });
    },

    toggleZoomMenu() {
      this.zoomCustomEdit = false;
      this.zoomMenu = !this.zoomMenu;
      if (this.zoomMenu) {
        afterShown(this, () => {
          const items = this.zoomMenuItems();
          (items.find((el) => el.getAttribute('aria-checked') === 'true') ?? items[0])?.focus();
        });
      }
    },

    closeZoomMenu(focusButton) {
      this.zoomMenu = false;
      this.zoomCustomEdit = false;
      if (focusButton) this.$nextTick(() => this.$refs.zoomButton?.focus());
    },

    zoomMenuItems() {
      const menu = zoomMenuElement();
      return menu ? [...menu.querySelectorAll('[role="menuitemradio"]')] : [];
    },

    pickZoom(choice) {
      if (choice.id === 'custom') {
        this.zoomCustomText = percentText(this.zoomCustom ?? this.deviceZoom * 100);
        this.zoomCustomEdit = true;
        afterShown(this, () => {
          const field = zoomFieldElement();
          if (field) {
            field.focus();
            field.select();
          }
        });
        return;
      }
      this.zoomCustom = null;
      if (choice.id === 'fit') this.zoomToFit();
      else if (choice.id === 'natural') this.naturalSize();
      else this.zoomTo(choice.id / this.dpr);
      this.closeZoomMenu(true);
    },

    setCustomZoom(text) {
      const value = parseZoomPercent(text);
      if (value === null) {
        this.zoomCustomEdit = false;
        return;
      }
      this.zoomCustom = value;
      this.zoomTo(value / 100 / this.dpr);
      this.closeZoomMenu(true);
    },

    focusZoomItem(step) {
      const items = this.zoomMenuItems();
      if (!items.length) return;
      const at = items.indexOf(document.activeElement);
      const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
      items[next].focus();
    },

    /** Keys inside the view tab: arrows move through the menu, Escape backs out. */
    zoomTabKey(event) {
      const inField = event.target === zoomFieldElement();
      if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && this.zoomMenu && !inField) {
        event.preventDefault();
        this.focusZoomItem(event.key === 'ArrowDown' ? 1 : -1);
      } else if (event.key === 'Escape') {
        if (this.zoomCustomEdit) {
          event.preventDefault();
          this.zoomCustomEdit = false;
          afterShown(this, () => this.zoomMenuItems().at(-1)?.focus());
        } else if (this.zoomMenu) {
          event.preventDefault();
          this.closeZoomMenu(true);
        }
      }
    },
  };
}
