// The Settings window's component `settingsWindow`: tabs, fitting the window to the
// tallest tab, the delayed save of the whole preferences document (telling its own
// saves apart by their JSON text; a failed one is told in a toast and sent again
// with the next change), shortcut recording, the Defaults and Updates
// tabs. The MCP tab's state and operations come from ./mcp-pane.js and share this
// component.
import {
  invoke, listen, emitTo, getCurrentWindow, LogicalSize, isMac, modes, shortcutTable, shortcutFor,
  formatAccelerator, factoryDefaults, loadPreferences, savePreferences, plainCopy, applyColorScheme,
} from '../theme.js';
import { icon } from '../icons.js';
import { methods, steps, backgrounds } from '../catalog.js';
import {
  tabs, tabId, tabLabel, judgePress, withShortcut, withoutShortcut, isChanged, shortcutHint, sampleTokenValues,
  sampleExt, defaultsMethod, amountValue, saveAsValue, saveAsLossy, withSaveAs, withAmount, amountLabel, bgSwatch,
  percentOf, withOwnSave, takeOwnEcho,
} from './rules.js';
import { mcpPane } from './mcp-pane.js';

const SAVE_DELAY_MS = 300;
// As long as the main window shows its error toasts.
const ERROR_TOAST_MS = 6000;
const WIDTH = 760;
const TAB_KEY = 'lumenfold.settings-tab';
const ignore = () => {};
// Cosmetic and event calls whose failures change nothing for the user.
const quietly = (fn) => {
  try {
    return Promise.resolve(fn()).catch(ignore);
  } catch {
    return Promise.resolve();
  }
};
// The next redraw; a hidden window draws no frames, so a short timer stands in.
const nextFrame = () => new Promise((resolve) => {
  requestAnimationFrame(() => resolve());
  setTimeout(resolve, 50);
});
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));
const isPlainObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// Copies entries without letting a "__proto__" key reach the prototype.
function copyOver(base, extra) {
  const out = { ...base };
  for (const [key, value] of Object.entries(extra)) {
    Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return out;
}

function readStoredTab() {
  try {
    return localStorage.getItem(TAB_KEY);
  } catch {
    return null;
  }
}

function settingsCore() {
  return {
    isMac,
    tabs,
    tab: 'general',
    prefs: null,
    savedJson: '',
    // Texts of own saves whose `preferences-changed` has not come back yet, oldest first.
    unechoedSaves: [],
    // Counts reloads for another window's save, so that only the newest one lands.
    reloads: 0,
    // The JSON text of the last reload's document, and which reload it was.
    reloaded: { json: '', reload: 0 },
    saveTimer: null,
    // The toast, here only for errors: the text shown (empty when hidden) and the
    // last one, kept while it fades.
    toast: '',
    toastText: '',
    toastError: true,
    toastTimer: null,
    installId: '',
    imageOptimAvailable: false,
    updateText: '',
    checking: false,
    // False in a build that takes no updates (app_info): its automatic checks are off.
    updatable: true,
    recording: '',
    shortcutError: '',
    shortcuts: shortcutTable,
    modes,
    methods,
    steps,
    backgrounds,
    icon,
    formatAccel: (text) => formatAccelerator(text),
    _fitFrame: 0,

    // ---- derived values ----
    get tabLabel() { return tabLabel(this.tab); },
    get autoChecks() {
      return Boolean(this.prefs && (this.prefs.updates.check_on_launch || this.prefs.updates.check_periodically));
    },
    get d() { return this.prefs.defaults; },
    get modeSummary() {
      const id = this.prefs?.mode ?? 'lite';
      const mode = modes.find((m) => m.id === id) ?? modes[0];
      const lite = id === 'lite' ? ' Format, method, file name and Advanced use Defaults.' : '';
      return `${mode.summary}${lite} Also in the View menu and the Pro switch at the top of the main window's sidebar.`;
    },
    get sampleTokenValues() { return sampleTokenValues(this.d); },
    get sampleExt() { return sampleExt(this.d); },
    get defaultsMethod() { return defaultsMethod(this.d); },
    get amountValue() { return amountValue(this.d); },
    get saveAsValue() { return saveAsValue(this.d); },
    get saveAsLossy() { return saveAsLossy(this.d); },
    get bgSwatch() { return bgSwatch(this.d); },
    get anyChanged() { return shortcutTable.some((row) => isChanged(this.prefs, row.id)); },
    get leftGroups() { return ['File', 'Image']; },
    rowsOf(group) { return shortcutTable.filter((row) => row.group === group); },
    shortcut(id) { return shortcutFor(this.prefs, id); },
    isChanged(id) { return isChanged(this.prefs, id); },
    hintOf(row) { return shortcutHint(row.hint, this.prefs); },
    defaultText(row) { return formatAccelerator(row.default) || 'none'; },
    fieldText(row) {
      if (this.recording === row.id) return 'Type shortcut…';
      return formatAccelerator(this.shortcut(row.id)) || 'None';
    },
    fieldLabel(row) {
      return `Shortcut for ${row.label}: ${formatAccelerator(this.shortcut(row.id)) || 'none'}`;
    },
    amountLabel(stop) { return amountLabel(stop, this.d.method); },
    pct(value, min, max) { return `--pct:${percentOf(value, min, max)}`; },

    // ---- start ----
    async init() {
      const prefs = await loadPreferences();
      this.prefs = prefs;
      this.savedJson = JSON.stringify(prefs);
      await applyColorScheme(prefs.theme);
      this.$watch('prefs.theme', (theme) => applyColorScheme(theme));
      this.$watch('prefs', () => this.queueSave());
      quietly(() => invoke('app_info').then((info) => {
        this.installId = typeof info?.installId === 'string' ? info.installId : '';
        this.updatable = info?.updatable !== false;
      }));
      this.startMcp();
      quietly(() => invoke('capabilities').then((caps) => {
        this.imageOptimAvailable = Boolean(caps?.imageOptim);
      }));
      await this.listenTo('preferences-changed', (payload) => this.onPreferencesChanged(payload));
      await this.listenTo('update-status', (payload) => this.onUpdateStatus(payload));
      await this.listenTo('defaults-current', (payload) => this.onDefaultsCurrent(payload));
      await this.listenTo('settings-tab', (payload) => this.select(payload));
      quietly(() => emitTo('main', 'update-status-request'));
      window.addEventListener('keydown', (event) => this.onKey(event), true);
      window.addEventListener('keydown', (event) => this.onEscape(event));
      window.addEventListener('blur', () => this.stopRecording());
      this.select(new URLSearchParams(location.search).get('tab') ?? readStoredTab() ?? 'general', false);
      await nextFrame();
      await this.fit();
      const win = getCurrentWindow();
      await quietly(() => win.center());
      await quietly(() => win.show());
      await quietly(() => win.setFocus());
      this.watchSize();
    },

    async listenTo(name, handler) {
      try {
        await listen(name, (event) => handler(event?.payload));
      } catch {
        // Without the event the window keeps what it shows.
      }
    },

    watchSize() {
      const root = document.getElementById('settings-root');
      if (!root || typeof ResizeObserver === 'undefined') return;
      new ResizeObserver(() => {
        if (this._fitFrame) cancelAnimationFrame(this._fitFrame);
        this._fitFrame = requestAnimationFrame(() => {
          this._fitFrame = 0;
          this.fit();
        });
      }).observe(root);
    },

    // ---- tabs and the window's size ----
    select(id, refit = true) {
      const chosen = tabId(id);
      this.stopRecording();
      this.tab = chosen;
      try {
        localStorage.setItem(TAB_KEY, chosen);
      } catch {
        // The choice is simply not remembered.
      }
      quietly(() => getCurrentWindow().setTitle('Settings'));
      if (refit) requestAnimationFrame(() => this.fit());
    },

    async fit() {
      const root = document.getElementById('settings-root');
      if (!root) return;
      const limit = Math.max(320, screen.availHeight - 120);
      const content = Math.ceil(root.getBoundingClientRect().height);
      const target = Math.min(content, limit);
      document.body.style.overflowY = content > limit ? 'auto' : 'hidden';
      const delta = target - window.innerHeight;
      if (target <= 0 || (Math.abs(delta) < 1 && Math.abs(window.innerWidth - WIDTH) <= 1)) return;
      try {
        const win = getCurrentWindow();
        const [size, scale] = await Promise.all([win.innerSize(), win.scaleFactor()]);
        const logical = size.toLogical(scale);
        await win.setSize(new LogicalSize(WIDTH, Math.round(logical.height) + delta));
      } catch (error) {
        console.error('Could not size the Settings window:', error);
      }
    },

    // ---- saving ----
    queueSave() {
      clearTimeout(this.saveTimer);
      this.saveTimer = setTimeout(() => this.save(), SAVE_DELAY_MS);
    },

    async save() {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      if (!this.prefs) return;
      const text = JSON.stringify(this.prefs);
      if (text === this.savedJson) return;
      // Unchanged here since a reload that a newer save of another window has
      // overtaken: that newer document is on its way and this one must not undo it.
      if (text === this.reloaded.json && this.reloaded.reload !== this.reloads) return;
      this.savedJson = text;
      this.unechoedSaves = withOwnSave(this.unechoedSaves, text);
      try {
        await savePreferences(this.prefs);
        if (this.savedJson === text) this.toast = '';
      } catch (error) {
        this.unechoedSaves = this.unechoedSaves.filter((pending) => pending !== text);
        // Not stored: unless a newer document has taken its place, none counts as
        // saved, so that the next change sends the whole document again, even one
        // that changes back to this text.
        if (this.savedJson === text) this.savedJson = '';
        console.error('Could not save preferences:', error);
        this.tellError(`Couldn't save the setting: ${errorText(error)}`);
      }
    },

    tellError(text) {
      this.toast = text;
      this.toastText = text;
      clearTimeout(this.toastTimer);
      this.toastTimer = setTimeout(() => { this.toast = ''; }, ERROR_TOAST_MS);
    },

    async onPreferencesChanged(payload) {
      const text = JSON.stringify(payload);
      const unechoed = takeOwnEcho(this.unechoedSaves, text);
      if (unechoed) {
        this.unechoedSaves = unechoed;
        return;
      }
      if (text === this.savedJson || text === JSON.stringify(this.prefs)) return;
      this.savedJson = text;
      const reload = ++this.reloads;
      const before = JSON.stringify(this.prefs);
      const loaded = await loadPreferences();
      // A newer event, or a change made here meanwhile (whose save comes later and
      // wins), leaves this reload's document behind.
      if (reload !== this.reloads || JSON.stringify(this.prefs) !== before) return;
      // Taken as saved, as at start: it is what the file holds.
      this.savedJson = JSON.stringify(loaded);
      this.reloaded = { json: this.savedJson, reload };
      this.prefs = loaded;
    },

    // ---- keys ----
    onEscape(event) {
      if (event.key !== 'Escape' || this.recording || event.defaultPrevented) return;
      quietly(() => getCurrentWindow().close());
    },

    startRecording(id) {
      this.shortcutError = '';
      this.recording = id;
      quietly(() => emitTo('main', 'shortcut-recording', true));
    },

    stopRecording() {
      if (!this.recording) return;
      this.recording = '';
      quietly(() => emitTo('main', 'shortcut-recording', false));
    },

    toggleRecording(id) {
      if (this.recording === id) this.stopRecording();
      else this.startRecording(id);
    },

    onKey(event) {
      if (!this.recording) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      const verdict = judgePress(event, this.recording, this.prefs);
      if (verdict.action === 'cancel') {
        this.stopRecording();
      } else if (verdict.action === 'refuse') {
        this.shortcutError = verdict.message;
      } else if (verdict.action === 'set') {
        this.shortcutError = '';
        this.setShortcut(this.recording, verdict.accelerator);
        this.stopRecording();
      }
    },

    setShortcut(id, accelerator) {
      this.prefs.shortcuts = withShortcut(this.prefs.shortcuts, id, accelerator);
    },
    resetShortcut(id) {
      this.prefs.shortcuts = withoutShortcut(this.prefs.shortcuts, id);
      this.shortcutError = '';
    },
    resetAllShortcuts() {
      this.prefs.shortcuts = {};
      this.shortcutError = '';
    },

    // ---- Defaults tab ----
    setSaveAs(value) { this.prefs.defaults = withSaveAs(this.d, value); },
    setAmount(value) { this.prefs.defaults = withAmount(this.d, value); },
    setNumber(key, value) { this.prefs.defaults = { ...this.d, [key]: Number(value) }; },
    useCurrent() { quietly(() => emitTo('main', 'defaults-current-request')); },
    onDefaultsCurrent(payload) {
      if (!this.prefs || !isPlainObject(payload)) return;
      this.prefs.defaults = copyOver(this.d, payload);
    },
    restoreDefaults() {
      this.prefs.defaults = { ...plainCopy(factoryDefaults), apply: this.d.apply };
    },

    // ---- Updates tab ----
    checkNow() {
      this.checking = true;
      this.updateText = 'Checking for updates…';
      quietly(() => emitTo('main', 'check-for-updates'));
    },
    onUpdateStatus(payload) {
      this.updateText = typeof payload?.text === 'string' ? payload.text : '';
      this.checking = Boolean(payload?.checking);
    },
    copyInstallId() {
      if (this.installId) quietly(() => navigator.clipboard.writeText(this.installId));
    },
  };
}

// One object with the fields, getters and methods of both parts.
function merged(...parts) {
  const out = {};
  for (const part of parts) {
    for (const [key, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(part))) {
      if (Object.hasOwn(out, key)) throw new Error(`settingsWindow: ${key} is defined twice`);
      Object.defineProperty(out, key, descriptor);
    }
  }
  return out;
}

export function settingsWindow() {
  return merged(settingsCore(), mcpPane());
}
