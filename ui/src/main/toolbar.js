// Region "toolbar" of the main window: the frame around the stage and the
// inspector: the toolbar with its view tab, the Lite and Pro layouts, the
// application menu and the preview's context menu, the keys the page handles
// itself, the status bar, the toast, the diagnostics of a support request, and
// bringing the window up at start-up (with the first-launch chooser).
//
// Other regions may use:
//   winWidth, setupOpen, modes, toast, toastError, problems     (fields)
//   compact, narrow, lite, modeId, monoIcons, shiftHeld          (getters)
//   flash(text, error)        the toast; an error is also recorded for diagnostics
//   sc(id), scHint(id)        a shortcut's display text, and " (…)" for tooltips
//   setMode(mode), onModeChanged(), applyLiteSettings(render = true),
//   buildMenu(recording), previewMenu(event), showSettings(tab),
//   openVersionHistory(), openSupport(), diagnosticsText(), handleBracketKey(e)
// It calls, when their regions provide them: openDialog, saveDialog, clearImage,
// onSettingsChanged, persist, effectiveSettings, savePrefs (document); nudge, toggleInspector
// (inspector); checkForUpdates (updates); the stage's view and zoom operations.
import { inApp, invoke, listen, menu as menuApi, modes } from '../theme.js';
import { openUrl } from '../dist-js.js';
import { isShiftHeld, isTextEntry } from './keys.js';
import { siteUrl } from './site.js';
import { storedUiState } from './stored-state.js';
import {
  appMenu, clockTime, diagnosticsText, liteDiffers, liteSettings, previewMenuItems, scrubPaths, shortcutLabel,
  withProblem,
} from './toolbar-core.js';

const COMPACT_BELOW = 900;
const NARROW_BELOW = 760;
const TOAST_MS = 3000;
const ERROR_TOAST_MS = 6000;
const SUPPORT_CONTACT_KEY = 'lumenfold.support-contact';

// One page, one component: the menus and timers live outside the reactive data.
let recording = false; // Settings is recording a shortcut: the menu has no accelerators
let installedMenu = null;
let popupMenu = null;
let toastTimer = null;
let lastToast = '';

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));
const closeResource = (resource) => {
  if (resource) Promise.resolve().then(() => resource.close()).catch(() => {});
};

export default function toolbarRegion() {
  return {
    winWidth: typeof window !== 'undefined' ? window.innerWidth : 1180,
    setupOpen: false,
    modes,
    toast: '',
    toastError: false,
    problems: [],
    _clearItem: null,

    get compact() {
      return this.winWidth < COMPACT_BELOW;
    },
    get narrow() {
      return this.winWidth < NARROW_BELOW;
    },
    get lite() {
      return this.prefs?.mode !== 'pro';
    },
    get modeId() {
      return this.lite ? 'lite' : 'pro';
    },
    /** Whether Shift is held (the inspector's sliders read it during a drag). */
    get shiftHeld() {
      return isShiftHeld();
    },
    get monoIcons() {
      return this.prefs?.iconStyle === 'mono';
    },
    get titleText() {
      return this.doc ? this.doc.name || 'Lumenfold' : 'Lumenfold';
    },
    get sizeLine() {
      if (!this.doc) return '';
      return `${this.doc.width} × ${this.doc.height} · ${this.fmtKB(this.doc.originalSize)}`;
    },
    /** The text the toast shows; it stays while the toast fades out. */
    get toastText() {
      return this.toast || lastToast;
    },
    /** The view tab's centre: half the stage's width. An object, so that the binding
     *  sets only `left` and leaves x-show's display alone (a text would replace the
     *  whole style attribute and show the tab without a document). */
    get viewTabStyle() {
      const beside = this.inspectorVisible && !this.narrow ? 269 : 0;
      return { left: `calc((100% - ${beside}px) / 2)` };
    },

    // ---- shortcuts --------------------------------------------------------------------

    sc(id) {
      return shortcutLabel(this.prefs, id);
    },
    scHint(id) {
      const label = this.sc(id);
      return label ? ` (${label})` : '';
    },
    get originalTooltip() {
      const compare = this.sc('compare');
      return `Original${this.scHint('viewOriginal')}${compare ? `, or hold ${compare}` : ''}`;
    },

    /** "[" and "]" outside text fields step the amount, whatever the bindings. */
    handleBracketKey(event) {
      if (event.key !== '[' && event.key !== ']') return false;
      if (event.metaKey || event.ctrlKey || event.altKey || isTextEntry(event.target)) return false;
      event.preventDefault();
      if (typeof this.nudge === 'function') this.nudge(event.key === '[' ? -1 : 1);
      return true;
    },

    // ---- windows and links ----------------------------------------------------------------

    showSettings(tab) {
      invoke('show_settings', { tab: tab ?? null }).catch(() => {});
    },
    showAbout() {
      invoke('show_about').catch(() => {});
    },
    openVersionHistory() {
      invoke('open_changelog').catch((error) => console.error('main window: Version History:', error));
    },
    openWebsite() {
      Promise.resolve().then(() => openUrl(siteUrl)).catch(() => {});
    },

    async openSupport() {
      try {
        const storage = globalThis.localStorage;
        const stored = storedUiState();
        if (storage.getItem(SUPPORT_CONTACT_KEY) === null && ('supportName' in stored || 'supportEmail' in stored)) {
          const text = (v) => (typeof v === 'string' ? v : '');
          storage.setItem(SUPPORT_CONTACT_KEY, JSON.stringify({ name: text(stored.supportName), email: text(stored.supportEmail) }));
        }
      } catch {
        // Storage is optional here: the window opens with empty fields.
      }
      try {
        await invoke('show_support', { context: { diagnostics: this.diagnosticsText(), docId: this.doc?.id ?? null } });
      } catch (error) {
        this.flash(`Contact Support couldn't open: ${errorText(error)}`, true);
      }
    },

    diagnosticsText() {
      const doc = this.doc;
      const canTrim = Boolean(doc && Array.isArray(doc.trim) && (doc.trim[2] !== doc.width || doc.trim[3] !== doc.height));
      let settingsJson = '';
      if (doc && typeof this.effectiveSettings === 'function') settingsJson = JSON.stringify(this.effectiveSettings(true));
      return diagnosticsText({
        mode: this.prefs?.mode,
        doc,
        colors: this.originalColors,
        canTrim,
        settingsJson,
        stats: doc && this.resultUrl ? this.stats : null,
        busy: this.busy,
        previewError: this.previewError,
        window: { width: window.innerWidth, height: window.innerHeight, dpr: window.devicePixelRatio || 1 },
        problems: this.problems,
        fmtKB: (n) => this.fmtKB(n),
      });
    },

    // ---- the toast ------------------------------------------------------------------------

    flash(text, error = false) {
      const shown = String(text ?? '');
      lastToast = shown;
      this.toast = shown;
      this.toastError = Boolean(error);
      clearTimeout(toastTimer);
      toastTimer = setTimeout(() => { this.toast = ''; }, error ? ERROR_TOAST_MS : TOAST_MS);
      if (error) this.problems = withProblem(this.problems, clockTime(new Date()), scrubPaths(shown, this.doc?.path, this.doc?.name));
    },

    // ---- Lite and Pro ------------------------------------------------------------------------

    setMode(mode) {
      if (this.prefs.mode === mode) {
        this.buildMenu();
        return;
      }
      this.prefs = { ...this.prefs, mode };
      this.onModeChanged();
      this.savePrefs(this.prefs);
    },

    onModeChanged() {
      if (this.lite) this.applyLiteSettings(true);
      this.buildMenu();
    },

    applyLiteSettings(render = true) {
      if (!this.settings || !this.prefs) return;
      const forced = liteSettings(this.prefs.defaults);
      if (!liteDiffers(this.settings, this.imageOptim, forced)) return;
      Object.assign(this.settings, forced.settings);
      this.imageOptim = forced.imageOptim;
      if (typeof this.closeFormatMenu === 'function') this.closeFormatMenu(false);
      if (render && this.doc && typeof this.onSettingsChanged === 'function') this.onSettingsChanged();
      if (typeof this.persist === 'function') this.persist();
    },

    preferencesChanged(old, next) {
      if (this.setupOpen && next.mode) {
        this.setupOpen = false;
        this.buildMenu();
      }
      const wasLite = old.mode !== 'pro';
      const isLite = next.mode !== 'pro';
      if (wasLite !== isLite) this.onModeChanged();
      else if (old.mode !== next.mode) this.buildMenu();
      else if (isLite && JSON.stringify(old.defaults) !== JSON.stringify(next.defaults)) this.applyLiteSettings(true);
      if (JSON.stringify(old.shortcuts) !== JSON.stringify(next.shortcuts)) this.buildMenu();
    },

    // ---- menus ------------------------------------------------------------------------------

    toggleView(view) {
      this.setView(this.viewMode === view ? 'optimized' : view);
    },

    runMenuAction([name, ...args]) {
      if (typeof this[name] === 'function') this[name](...args);
    },

    /** Menu items with each action turned into a call on this component. */
    menuItems(items) {
      return items.map((item) => {
        const out = { ...item };
        if (Array.isArray(item.items)) out.items = this.menuItems(item.items);
        if (Array.isArray(item.action)) out.action = () => this.runMenuAction(item.action);
        return out;
      });
    },

    /** Builds the application menu from the current state and installs it; the
     *  last build to finish is the one installed. */
    async buildMenu(forRecording = recording) {
      if (!menuApi) return;
      const form = this.setupOpen ? 'chooser' : forRecording ? 'recording' : 'full';
      const items = appMenu({ form, prefs: this.prefs, lite: this.lite, clearable: this.clearable });
      try {
        const built = await menuApi.Menu.new({ items: this.menuItems(items) });
        await built.setAsAppMenu();
        const previous = installedMenu;
        installedMenu = built;
        this._clearItem = built.get('file-clear');
        if (previous !== built) closeResource(previous);
        this.syncClearItem();
      } catch (error) {
        console.error('main window: the menu could not be installed:', error);
      }
    },

    syncClearItem() {
      const item = this._clearItem;
      if (item) Promise.resolve().then(() => item.setEnabled(this.clearable && !this.setupOpen)).catch(() => {});
    },

    async previewMenu(event) {
      if (!this.doc || !menuApi) return;
      event.preventDefault();
      const items = previewMenuItems({ hasDpi: Array.isArray(this.doc.dpi), viewMode: this.viewMode });
      try {
        const built = await menuApi.Menu.new({ items: this.menuItems(items) });
        // The shown menu's actions need its resource; the one before it can go.
        closeResource(popupMenu);
        popupMenu = built;
        await built.popup();
      } catch (error) {
        console.error('main window: the context menu could not be shown:', error);
      }
    },

    // ---- start-up -----------------------------------------------------------------------------

    async init() {
      this.$watch('clearable', () => this.syncClearItem());
      if (typeof window === 'undefined') return;
      window.addEventListener('resize', () => {
        this.winWidth = window.innerWidth;
        if (!this.narrow && this.drawerOpen) this.drawerOpen = false;
      });
      // The web view's own menu only in inputs and text areas; the stage has its own.
      window.addEventListener('contextmenu', (event) => {
        if (!(event.target instanceof Element) || !event.target.closest('input, textarea')) event.preventDefault();
      });
      if (!inApp) return;
      await this.reached('preferences');
      const shown = this.showWhenDrawn();
      this.setupOpen = !this.prefs.mode;
      this.buildMenu();
      listen('shortcut-recording', (event) => {
        recording = event?.payload === true;
        this.buildMenu(recording);
      }).catch(() => {});
      if (this.setupOpen) {
        // The chooser is centred over this window, so it opens once this one is on screen.
        await shown;
        try {
          await invoke('show_setup');
        } catch {
          this.setupOpen = false;
          this.buildMenu();
        }
      }
    },

    /** Shows the window once the page has drawn itself in its colour scheme. */
    async showWhenDrawn() {
      await this.$nextTick();
      await nextFrame();
      await nextFrame();
      await invoke('show_main_window').catch(() => {});
    },
  };
}
