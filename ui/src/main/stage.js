// Region "stage" of the main window: the preview between the toolbar and the status
// bar: which image is shown, split comparison along a movable and rotatable line,
// holding the compare key, zoom with its menu and typed percentage, panning, the
// background on the bed and its photo credit, the trim frame, the empty window and
// the drop frame.
//
// Other regions may use:
//   split, showOriginal, spaceHeld, zoom, panX, panY, fitMode, dpr, zoomMenu,
//   splitAngle, splitX, splitY                          (fields)
//   viewMode, deviceZoom, naturalScale, zoomLabel, viewSize  (getters)
//   setView(v), zoomBy(f), zoomToFit(), actualSize(), naturalSize(), zoomTo(z),
//   toggleFit(), rotateSplit(step), centerSplit(), refreshDisplay(),
//   forgetTrimOverlay(), toggleZoomMenu(), closeZoomMenu(focusButton)
//   onKeyDown(e), onKeyUp(e)   the window's key handlers (the toolbar's bracket keys
//                              run first through handleBracketKey(e))
// It uses the document region's doc, stats, settings, isOriginal, resultUrl,
// originalUrl, displayUrl (which it sets), dropHover, caps, outSize, trimSize,
// fmtKB, persist and onPreviewError; the inspector's background, customColor and
// trimHover; and the toolbar's sc(id), flash, previewMenu and its view tab ($refs.viewTab,
// whose size it follows to keep the rotate buttons clear of it).
import { backgrounds } from '../catalog.js';
import { openUrl } from '../dist-js.js';
import { iconCursor } from '../icons.js';
import { keyName, shortcutFor } from '../theme.js';
import { isFormField } from './keys.js';
import {
  alongLine, anchoredPan, clampPanValue, clampZoom, cornerStyle, fitZoom, hudPlace, movedSplit, naturalScaleOf,
  nextAngle, normalizeAngle, parseZoomPercent, percentText, snapAngle, splitClip, splitExtent, splitGeom,
  splitPercent, splitRotateEnds, splitZone, tagCorner, trimFrame, trimOffset, uncoveredExtent, zoomChoices, zoomLabel,
  zoomStep,
} from './stage-core.js';
import { storedSplit, storedUiState } from './stored-state.js';

// One page, one component: the drag records and caches live outside the reactive data.
let lastTrimOverlay = null; // the trim overlay last drawn, so it fades out where it was
let rotateEndsCache = null; // the rotate buttons' places, kept during a rotate drag
let rotateDrag = null; // {x, y, cx, cy, angle, bearing, moved, dragOnly}
let splitDragStart = null; // {x, y, splitX, splitY}

const ROTATE_SLOP = 3;
const ROTATE_RADIUS = 14; // half a rotate button
const NUDGE = 0.02;
const HUD_HIDDEN = Object.freeze({ x: 0, y: 0, text: '', shown: false });
const FORMAT_REASONS = {
  HEIC: 'Needs libheif with its HEVC plugin (libheif1, libheif-plugin-libde265).',
  AVIF: 'Needs libheif with an AV1 plugin (libheif1, libheif-plugin-dav1d).',
};
const GROUP = new Intl.NumberFormat();

// The zoom menu's parts, found from the document: a handler on a menu item that the
// same click removes (the custom item gives way to its field) can no longer reach
// the component's refs through its own element.
const zoomMenuElement = () => document.querySelector('.zoom-menu');
const zoomFieldElement = () => document.querySelector('.zoom-menu .zoom-field');

/** Runs fn once Alpine has applied the change and the browser has laid it out, so a
 *  newly shown element can take the focus. */
const afterShown = (component, fn) => component.$nextTick(() => requestAnimationFrame(fn));
const px1 = (v) => `${(Math.round(v * 10) / 10).toFixed(1)}px`;

export default function stageRegion() {
  const view = storedSplit(storedUiState());
  return {
    split: view.split,
    showOriginal: false,
    spaceHeld: false,
    zoom: 1,
    panX: 0,
    panY: 0,
    fitMode: true,
    dpr: (typeof window !== 'undefined' && window.devicePixelRatio) || 1,
    dragging: false,
    _pan: null,
    zoomMenu: false,
    zoomCustom: null,
    zoomCustomEdit: false,
    zoomCustomText: '',
    splitAngle: view.splitAngle,
    splitX: view.splitX,
    splitY: view.splitY,
    splitDrag: '',
    splitHover: 'move',
    splitHud: { ...HUD_HIDDEN },
    stageW: 0,
    stageH: 0,
    viewTabSize: { width: 0, bottom: 0 }, // the toolbar's view tab over the stage (0 wide when hidden)

    // ---- derived values ---------------------------------------------------------------

    get viewMode() {
      return this.split ? 'split' : this.showOriginal ? 'original' : 'optimized';
    },
    get deviceZoom() {
      return this.zoom * this.dpr;
    },
    get naturalScale() {
      return naturalScaleOf(this.doc);
    },
    get zoomLabel() {
      return zoomLabel(this.deviceZoom);
    },
    get zoomButtonLabel() {
      return this.fitMode ? 'Zoom: Fit' : `Zoom: ${this.zoomLabel}`;
    },
    /** The trim frame's values while it is wanted, else null. */
    get trimOverlay() {
      return trimFrame({
        doc: this.doc,
        trimOn: Boolean(this.settings?.trim),
        hovering: Boolean(this.trimHover),
        outSize: this.outSize,
        trimSize: this.trimSize,
        group: (n) => GROUP.format(n),
      });
    },
    /** The overlay drawn: the wanted one (shown), else the last one (fading out). */
    get trimShown() {
      const current = this.trimOverlay;
      if (current) lastTrimOverlay = current;
      const frame = current ?? lastTrimOverlay;
      return frame ? { frame, shown: Boolean(current) } : null;
    },
    get viewSize() {
      const frame = this.trimOverlay;
      if (frame) return { w: frame.fw, h: frame.fh };
      return this.outSize ?? { w: 1, h: 1 };
    },

    // ---- styles of the layers -----------------------------------------------------------

    // The layers' styles are objects: a binding then sets only these properties and
    // leaves x-show's display alone (a text would replace the whole style attribute
    // and show the layer without a document).
    get bedStyle() {
      const size = this.viewSize;
      return {
        width: px1(size.w * this.zoom),
        height: px1(size.h * this.zoom),
        transform: `translate(calc(-50% + ${this.panX}px), calc(-50% + ${this.panY}px))`,
        background: this.bgColor,
      };
    },
    get imageStyle() {
      const size = this.outSize ?? { w: 0, h: 0 };
      const { ox, oy } = this.trimOverlay && this.settings?.trim ? trimOffset(this.trimOverlay, this.zoom) : { ox: 0, oy: 0 };
      return {
        width: `${size.w}px`,
        height: `${size.h}px`,
        transform: `translate(calc(-50% + ${this.panX + ox}px), calc(-50% + ${this.panY + oy}px)) scale(${this.zoom})`,
      };
    },
    get pixelated() {
      return this.deviceZoom >= 1.5;
    },
    get stageCursor() {
      if (this.splitDrag === 'rotate') return this.splitRotateCursor;
      if (this.splitDrag === 'move') return this.splitMoveCursor;
      if (this.dragging) return 'grabbing';
      return this.doc ? 'grab' : 'default';
    },
    get trimFrameStyle() {
      const shown = this.trimShown;
      if (!shown) return { visibility: 'hidden' };
      const { frame } = shown;
      return {
        visibility: '',
        width: px1(frame.fw * this.zoom),
        height: px1(frame.fh * this.zoom),
        transform: `translate(calc(-50% + ${this.panX}px), calc(-50% + ${this.panY}px))`,
      };
    },
    /** The hatched margins and the kept box, as percentages of the frame. */
    get trimParts() {
      const shown = this.trimShown;
      if (!shown) return { cuts: [], keep: '' };
      const { fw, fh, x, y, w, h } = shown.frame;
      const pct = (v, of) => `${((v / of) * 100).toFixed(4)}%`;
      const box = (l, t, wd, ht) => `left:${pct(l, fw)};top:${pct(t, fh)};width:${pct(wd, fw)};height:${pct(ht, fh)}`;
      return {
        cuts: [
          box(0, 0, fw, y),
          box(0, y + h, fw, fh - y - h),
          box(0, y, x, h),
          box(x + w, y, fw - x - w, h),
        ].map((style, i) => ({ id: i, style })),
        keep: box(x, y, w, h),
        label: shown.frame.label,
      };
    },

    // ---- the split line -------------------------------------------------------------------

    get splitGeom() {
      return splitGeom(this.stageW, this.stageH, this.splitX, this.splitY, this.splitAngle);
    },
    get splitClip() {
      return splitClip(this.splitGeom);
    },
    get splitExtent() {
      return splitExtent(this.splitGeom);
    },
    /** The view tab's box in stage coordinates; it hangs centred over the stage. */
    get viewTabCover() {
      const { width, bottom } = this.viewTabSize;
      if (!(width > 0)) return null;
      const centre = this.splitGeom.W / 2;
      return { left: centre - width / 2, right: centre + width / 2, bottom };
    },
    /** The extent whose ends can be seen and reached: an end under the view tab is
     *  moved below it, so that the rotate buttons and the turning zone stay clear. */
    get splitReach() {
      return uncoveredExtent(this.splitGeom, this.splitExtent, this.viewTabCover, ROTATE_RADIUS);
    },
    get splitLength() {
      const g = this.splitGeom;
      return Math.ceil(Math.hypot(g.W, g.H) * 2);
    },
    get dividerStyle() {
      const g = this.splitGeom;
      const length = this.splitLength;
      return `left:${g.px - 4.5}px;top:${g.py - length / 2}px;height:${length}px;`
        + `transform:rotate(${this.splitAngle}deg);cursor:${this.dividerCursor}`;
    },
    /** The rotate buttons along the line (px from its point; null when hidden). */
    get rotateEnds() {
      if (this.splitDrag === 'rotate' && rotateEndsCache) return rotateEndsCache;
      return splitRotateEnds(this.splitReach);
    },
    /** An object, so that the binding leaves x-show's display alone. */
    rotateButtonStyle(at) {
      return { top: `${this.splitLength / 2 + at - ROTATE_RADIUS}px`, cursor: this.splitRotateCursor };
    },
    get splitMoveCursor() {
      return iconCursor('split', this.splitAngle, 'grab');
    },
    get splitRotateCursor() {
      return iconCursor('split-rotate', 0, 'grab');
    },
    get dividerCursor() {
      const rotating = this.splitDrag === 'rotate' || (!this.splitDrag && this.splitHover === 'rotate');
      return rotating ? this.splitRotateCursor : this.splitMoveCursor;
    },
    get splitPercent() {
      return splitPercent(this.splitGeom);
    },
    get splitAngleText() {
      return `${Math.round(this.splitAngle) % 360}°`;
    },
    get splitHudStyle() {
      return `left:${this.splitHud.x}px;top:${this.splitHud.y}px`;
    },

    // ---- stage tags -----------------------------------------------------------------------

    /** The tags in the stage's corners: {id, text, accent, style}. */
    get stageTags() {
      if (!this.doc) return [];
      if (!this.split) {
        if (!this.showOriginal && !this.spaceHeld) return [];
        const text = this.showOriginal && this.spaceHeld ? 'Optimized' : 'Original';
        return [{ id: 'single', text, accent: true, style: cornerStyle({ x: -1, y: -1 }) }];
      }
      const g = this.splitGeom;
      const credit = Boolean(this.bgCredit);
      let optimized = 'Optimized';
      if (this.spaceHeld) optimized = 'Original';
      else if (this.stats && this.resultUrl && !this.isOriginal) optimized = `Optimized · ${this.fmtKB(this.stats.bytes)}`;
      return [
        { id: 'original', text: 'Original', accent: false, style: cornerStyle(tagCorner(-g.nx, -g.ny), credit) },
        { id: 'optimized', text: optimized, accent: true, style: cornerStyle(tagCorner(g.nx, g.ny), credit) },
      ];
    },

    // ---- backgrounds and the photo credit -------------------------------------------------------

    get bgRow() {
      return backgrounds.find((row) => row.id === this.background) ?? null;
    },
    get bgClass() {
      if (this.background === 'custom') return '';
      return (this.bgRow ?? backgrounds[0]).cls ?? '';
    },
    /** The bed's plain colour; empty for the backgrounds drawn by a class. */
    get bgColor() {
      if (this.background === 'custom') return this.customColor || '#ff00ff';
      return this.bgRow?.color ?? '';
    },
    get bgCredit() {
      return this.bgRow?.credit ?? null;
    },
    get bgPhotoName() {
      return this.bgCredit?.title ?? '';
    },
    get bgCreditLabel() {
      const credit = this.bgCredit;
      if (!credit) return '';
      const service = this.bgRow.name.match(/, ([^,()]+)\)$/)?.[1] ?? 'the photo service';
      return `Photo “${credit.title}” by ${credit.by}, on ${service}. Opens in your browser.`;
    },
    openBgCredit() {
      const url = this.bgCredit?.url;
      if (url) Promise.resolve().then(() => openUrl(url)).catch(() => {});
    },

    // ---- the empty window -------------------------------------------------------------------

    get openFormats() {
      const always = ['PNG', 'JPEG', 'GIF', 'WebP', 'BMP', 'TIFF'].map((label) => ({ label, available: true, reason: '' }));
      const optional = [['HEIC', this.caps?.openHeic], ['AVIF', this.caps?.openAvif]]
        .map(([label, on]) => ({ label, available: on === true, reason: on === true ? '' : FORMAT_REASONS[label] }));
      return [...always, ...optional];
    },

    // ---- which image is shown ---------------------------------------------------------------

    refreshDisplay() {
      const useOriginal = this.showOriginal !== this.spaceHeld || !this.resultUrl;
      this.displayUrl = useOriginal ? this.originalUrl : this.resultUrl;
    },

    setView(v) {
      this.split = v === 'split';
      this.showOriginal = v === 'original';
      this.refreshDisplay();
      this.storeView();
    },

    storeView() {
      if (typeof this.persist === 'function') this.persist();
    },

    forgetTrimOverlay() {
      lastTrimOverlay = null;
    },

    // ---- zoom ---------------------------------------------------------------------------------

    stageRect() {
      const stage = this.$refs.stage;
      return stage ? stage.getBoundingClientRect() : { left: 0, top: 0, width: this.stageW, height: this.stageH };
    },

    setZoom(z, at) {
      const next = clampZoom(z);
      if (at) {
        const rect = this.stageRect();
        const n = at.x - (rect.left + rect.width / 2);
        const m = at.y - (rect.top + rect.height / 2);
        Object.assign(this, anchoredPan(n, m, this.panX, this.panY, next / this.zoom));
      }
      this.zoom = next;
      this.fitMode = false;
      this.clampPan();
    },

    zoomBy(f, at) {
      if (!this.doc) return;
      this.setZoom(zoomStep(this.zoom, f, this.dpr), at);
    },

    zoomToFit() {
      if (!this.doc) return;
      const rect = this.stageRect();
      const size = this.viewSize;
      this.zoom = fitZoom(rect.width, rect.height, size.w, size.h, this.naturalScale);
      this.panX = 0;
      this.panY = 0;
      this.fitMode = true;
    },

    zoomTo(z) {
      if (!this.doc) return;
      this.zoom = z;
      this.panX = 0;
      this.panY = 0;
      this.fitMode = false;
      this.clampPan();
    },

    actualSize() {
      this.zoomTo(1 / this.dpr);
    },

    naturalSize() {
      this.zoomTo(this.naturalScale);
    },

    toggleFit() {
      if (!this.doc) return;
      if (this.fitMode && Math.abs(this.deviceZoom - 1) > 1e-6) this.actualSize();
      else this.zoomToFit();
    },

    clampPan() {
      const rect = this.stageRect();
      const size = this.viewSize;
      this.panX = clampPanValue(this.panX, size.w, this.zoom, rect.width);
      this.panY = clampPanValue(this.panY, size.h, this.zoom, rect.height);
    },

    onWheel(event) {
      if (!this.doc) return;
      if (event.ctrlKey || event.metaKey) {
        this.setZoom(this.zoom * Math.exp(-event.deltaY * 0.01), { x: event.clientX, y: event.clientY });
        return;
      }
      this.panX -= event.deltaX;
      this.panY -= event.deltaY;
      this.fitMode = false;
      this.clampPan();
    },

    startPan(event) {
      if (!this.doc || event.button !== 0) return;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      this.dragging = true;
      this._pan = { x: event.clientX, y: event.clientY, panX: this.panX, panY: this.panY };
    },

    pan(event) {
      if (!this.dragging || !this._pan) return;
      this.panX = this._pan.panX + (event.clientX - this._pan.x);
      this.panY = this._pan.panY + (event.clientY - this._pan.y);
      this.fitMode = false;
      this.clampPan();
    },

    endPan() {
      this.dragging = false;
      this._pan = null;
    },

    // ---- the zoom menu ----------------------------------------------------------------------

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

    // ---- the divider ------------------------------------------------------------------------

    dividerCentre() {
      const rect = this.stageRect();
      const g = this.splitGeom;
      return { cx: rect.left + g.px, cy: rect.top + g.py };
    },

    showHud(event, text) {
      const at = hudPlace(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
      this.splitHud = { x: at.x, y: at.y, text, shown: true };
    },

    hideHud() {
      this.splitHud = { ...this.splitHud, shown: false };
    },

    capture(event) {
      this.$refs.divider?.setPointerCapture?.(event.pointerId);
    },

    splitPointerDown(event) {
      if (event.button !== 0) return;
      const { cx, cy } = this.dividerCentre();
      const zone = splitZone(this.splitReach, alongLine(event.clientX, event.clientY, cx, cy, this.splitAngle));
      if (zone === 'rotate') {
        this.splitHover = 'rotate';
        this.startRotate(event, true);
        return;
      }
      this.capture(event);
      this.splitDrag = 'move';
      splitDragStart = { x: event.clientX, y: event.clientY, splitX: this.splitX, splitY: this.splitY };
    },

    rotatePointerDown(event) {
      if (event.button !== 0) return;
      this.startRotate(event, false);
    },

    startRotate(event, dragOnly) {
      this.capture(event);
      const { cx, cy } = this.dividerCentre();
      rotateEndsCache = splitRotateEnds(this.splitReach);
      rotateDrag = {
        x: event.clientX,
        y: event.clientY,
        cx,
        cy,
        angle: this.splitAngle,
        bearing: Math.atan2(event.clientY - cy, event.clientX - cx),
        moved: false,
        dragOnly,
      };
    },

    splitPointerMove(event) {
      if (rotateDrag) {
        this.rotateMove(event);
        return;
      }
      if (this.splitDrag === 'move' && splitDragStart) {
        const point = movedSplit(splitDragStart.splitX, splitDragStart.splitY,
          event.clientX - splitDragStart.x, event.clientY - splitDragStart.y, this.splitGeom);
        this.splitX = point.x;
        this.splitY = point.y;
        this.showHud(event, `${Math.round(this.splitPercent)}%`);
        return;
      }
      if (!this.splitDrag) {
        const { cx, cy } = this.dividerCentre();
        this.splitHover = splitZone(this.splitReach, alongLine(event.clientX, event.clientY, cx, cy, this.splitAngle));
      }
    },

    rotateMove(event) {
      const drag = rotateDrag;
      if (!drag.moved && Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < ROTATE_SLOP) return;
      drag.moved = true;
      this.splitDrag = 'rotate';
      const bearing = Math.atan2(event.clientY - drag.cy, event.clientX - drag.cx);
      const angle = snapAngle(drag.angle + ((bearing - drag.bearing) * 180) / Math.PI, event.shiftKey);
      this.setSplitAngle(angle);
      this.showHud(event, `${Math.round(this.splitAngle) % 360}°`);
    },

    splitPointerUp(event, cancelled) {
      const drag = rotateDrag;
      rotateDrag = null;
      splitDragStart = null;
      if (drag && !drag.moved && !cancelled && !drag.dragOnly) {
        this.rotateSplit(event.shiftKey ? 45 : 90);
      } else if (drag?.moved || this.splitDrag === 'move') {
        this.storeView();
      }
      this.splitDrag = '';
      rotateEndsCache = null;
      this.hideHud();
    },

    setSplitAngle(t) {
      this.splitAngle = normalizeAngle(t);
    },

    rotateSplit(step) {
      this.setSplitAngle(nextAngle(this.splitAngle, step));
      this.storeView();
    },

    uprightSplit() {
      this.setSplitAngle(0);
      this.storeView();
    },

    centerSplit() {
      this.splitX = 0.5;
      this.splitY = 0.5;
      this.storeView();
    },

    nudgeSplit(dx, dy) {
      this.splitX = Math.min(1, Math.max(0, this.splitX + dx));
      this.splitY = Math.min(1, Math.max(0, this.splitY + dy));
      this.storeView();
    },

    splitKey(event) {
      const moves = { ArrowLeft: [-NUDGE, 0], ArrowRight: [NUDGE, 0], ArrowUp: [0, -NUDGE], ArrowDown: [0, NUDGE] };
      if (moves[event.key]) this.nudgeSplit(...moves[event.key]);
      else if (keyName(event) === 'R' && !event.ctrlKey && !event.metaKey && !event.altKey) this.rotateSplit(event.shiftKey ? 45 : 90);
      else return;
      event.preventDefault();
      event.stopPropagation();
    },

    // ---- the compare key --------------------------------------------------------------------

    onKeyDown(event) {
      if (typeof this.handleBracketKey === 'function' && this.handleBracketKey(event)) return;
      if (isFormField(event.target)) return;
      const compare = shortcutFor(this.prefs, 'compare');
      if (!compare || keyName(event) !== compare) return;
      if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
      event.preventDefault();
      if (event.repeat || this.spaceHeld) return;
      this.spaceHeld = true;
      this.refreshDisplay();
    },

    onKeyUp(event) {
      if (!this.spaceHeld) return;
      const compare = shortcutFor(this.prefs, 'compare');
      if (!compare || keyName(event) !== compare) return;
      this.releaseCompare();
    },

    releaseCompare() {
      if (!this.spaceHeld) return;
      this.spaceHeld = false;
      this.refreshDisplay();
    },

    // ---- start-up ---------------------------------------------------------------------------

    init() {
      if (typeof window === 'undefined') return;
      window.addEventListener('keydown', (event) => this.onKeyDown(event));
      window.addEventListener('keyup', (event) => this.onKeyUp(event));
      // A key released while another window has focus never reaches this page.
      window.addEventListener('blur', () => this.releaseCompare());
      this.watchPixelRatio();
      this.$nextTick(() => this.observeStage());
    },

    observeStage() {
      const stage = this.$refs.stage;
      if (!stage || typeof ResizeObserver === 'undefined') return;
      const observer = new ResizeObserver(() => {
        this.stageW = stage.clientWidth;
        this.stageH = stage.clientHeight;
        if (this.fitMode) this.zoomToFit();
        else this.clampPan();
      });
      observer.observe(stage);
      // The view tab (the toolbar's) hangs over the stage's top edge: its width
      // changes as it shows, hides and drops its labels.
      const tab = this.$refs.viewTab;
      if (!tab) return;
      const measureTab = () => {
        const width = tab.offsetWidth;
        const bottom = width > 0 ? tab.getBoundingClientRect().bottom - stage.getBoundingClientRect().top : 0;
        if (width !== this.viewTabSize.width || bottom !== this.viewTabSize.bottom) this.viewTabSize = { width, bottom };
      };
      new ResizeObserver(measureTab).observe(tab);
    },

    /** Follows the device pixel ratio: a move to a screen with another ratio changes
     *  the labels and the pixelated threshold, not `zoom`. */
    watchPixelRatio() {
      if (typeof matchMedia !== 'function') return;
      const query = matchMedia(`(resolution: ${this.dpr}dppx)`);
      const renew = () => {
        query.removeEventListener('change', renew);
        this.dpr = window.devicePixelRatio || 1;
        this.watchPixelRatio();
      };
      query.addEventListener('change', renew);
    },
  };
}
