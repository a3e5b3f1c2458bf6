// The module every page imports: the framework's page-side interface, the platform
// facts, the layout modes, the preferences document (factory values, normalising,
// loading and saving), the keyboard shortcut table with its key-combination
// functions, and the colour scheme.
//
// It imports in node without the page bridge (no DOM is touched unless there is
// one), so its pure functions are tested with `node --test`.

// ---- the framework's page-side interface ---------------------------------------
// The bridge script defines window.__LUMENFOLD__ at document start, before any
// module runs. The core functions look it up when called, so that tests can put a
// stand-in in place after importing this module.

const bridgeAtImport = globalThis.__LUMENFOLD__ || null;
const NOT_IN_APP = 'This page runs only inside the Lumenfold application.';

function bridge() {
  const api = globalThis.__LUMENFOLD__;
  if (!api) throw NOT_IN_APP;
  return api;
}
function call(fn) {
  try {
    return Promise.resolve(fn(bridge()));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** True inside the application's web view (the framework's page-side marker). */
export const inApp = Boolean(bridgeAtImport);
export const invoke = (cmd, args) => call((api) => api.invoke(cmd, args));
export const listen = (event, handler) => call((api) => api.listen(event, handler));
export const once = (event, handler) => call((api) => api.once(event, handler));
export const emit = (event, payload) => call((api) => api.emit(event, payload));
export const emitTo = (target, event, payload) => call((api) => api.emitTo(target, event, payload));
export const getCurrentWindow = () => bridge().getCurrentWindow();
export const getAllWindows = () => call((api) => api.window.getAllWindows());
export const transformCallback = (callback, onceOnly) => bridge().transformCallback(callback, onceOnly);

// Plain size and position records where there is no bridge (node), so that pure
// code using them still runs in tests.
class LogicalSizeRecord {
  constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
}
class PhysicalSizeRecord {
  constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
  toLogical(scale) { return new LogicalSizeRecord(this.width / scale, this.height / scale); }
}
class LogicalPositionRecord {
  constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
}
class PhysicalPositionRecord {
  constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
  toLogical(scale) { return new LogicalPositionRecord(this.x / scale, this.y / scale); }
}
const fromBridge = (name, fallback) => (bridgeAtImport && bridgeAtImport[name]) || fallback;

export const Window = fromBridge('Window', null);
export const Channel = fromBridge('Channel', null);
export const Resource = fromBridge('Resource', null);
export const LogicalSize = fromBridge('LogicalSize', LogicalSizeRecord);
export const PhysicalSize = fromBridge('PhysicalSize', PhysicalSizeRecord);
export const LogicalPosition = fromBridge('LogicalPosition', LogicalPositionRecord);
export const PhysicalPosition = fromBridge('PhysicalPosition', PhysicalPositionRecord);
/** Plugins: `menu` (Menu, MenuItem, CheckMenuItem, PredefinedMenuItem, Submenu),
 *  `path`, `process` (relaunch), `updater` (check), `app`, `os`. */
export const menu = fromBridge('menu', null);
export const path = fromBridge('path', null);
export const process = fromBridge('process', null);
export const updater = fromBridge('updater', null);
export const app = fromBridge('app', null);
export const os = fromBridge('os', null);

// ---- platform facts --------------------------------------------------------------

/** The platform name: the operating-system plugin's value, else a guess from the
 *  browser's user-agent text, else "linux". */
export function platformFrom(pluginValue, userAgent) {
  if (typeof pluginValue === 'string' && pluginValue) return pluginValue;
  const agent = typeof userAgent === 'string' ? userAgent : '';
  if (agent.includes('Macintosh') || agent.includes('Mac OS X')) return 'macos';
  if (agent.includes('Windows')) return 'windows';
  return 'linux';
}

function readPlatform() {
  let value = null;
  try {
    value = bridgeAtImport ? bridgeAtImport.platform || bridgeAtImport.os.platform() : null;
  } catch {
    value = null;
  }
  const agent = typeof navigator !== 'undefined' ? navigator.userAgent : '';
  return platformFrom(value, agent);
}

export const platform = readPlatform();
export const isMac = platform === 'macos';

// ---- layout modes ----------------------------------------------------------------

export const modes = Object.freeze([
  Object.freeze({
    id: 'lite',
    label: 'Lite',
    summary: 'Just the essentials: open an image, pick how many colors, save.',
    points: Object.freeze([
      'Colors (or quality) and dithering',
      'Optimized, Split and Original views, and zoom',
      'Format, method, file name and Advanced come from Settings → Defaults',
    ]),
  }),
  Object.freeze({
    id: 'pro',
    label: 'Pro',
    summary: 'Every option in the sidebar, for fine control over each image.',
    points: Object.freeze([
      'Everything in Lite',
      'Format (PNG, WebP, AVIF) and the method for each image',
      'File name formats, and Advanced: speed, minimum quality, posterize, trim, resize, compression',
    ]),
  }),
]);

// ---- the preferences document ------------------------------------------------------

export const factoryDefaults = Object.freeze({
  apply: 'launch',
  view: 'optimized',
  splitVertical: false,
  zoom: 'fit',
  inspector: 'remember',
  original: false,
  method: 'quantize',
  colors: 256,
  dither: true,
  ditherLevel: 1,
  speed: 4,
  compression: 'fast',
  minQuality: 0,
  posterizeBits: 0,
  keepDpi: true,
  trim: false,
  filenameTemplate: '{name}-optimized',
  format: 'png',
  webpLossy: false,
  quality: 80,
  background: 'checker-light',
  customColor: '#ff00ff',
  imageOptim: false,
});

const updateDefaults = Object.freeze({
  check_on_launch: true,
  check_periodically: true,
  install_automatically: false,
});

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Lays the stored entries over a copy of the defaults. Entries are defined, not
// assigned, so a stored "__proto__" key stays an ordinary key instead of replacing
// the object's prototype. Anything but a plain object adds nothing.
function layOver(defaults, stored) {
  const out = {};
  for (const [key, value] of Object.entries(defaults)) out[key] = value;
  if (!isPlainObject(stored)) return out;
  for (const [key, value] of Object.entries(stored)) {
    Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return out;
}

const notFalse = (value) => value !== false;

/** A complete preferences document from any value: the eight keys in their fixed
 *  order, so two windows normalising the same document write the same JSON text. */
export function normalizePreferences(value) {
  const stored = isPlainObject(value) ? value : {};
  const defaults = layOver(factoryDefaults, stored.defaults);
  if (defaults.inspector === false) defaults.inspector = 'hide';
  else if (!['remember', 'show', 'hide'].includes(defaults.inspector)) defaults.inspector = 'remember';
  return {
    mode: stored.mode === 'lite' || stored.mode === 'pro' ? stored.mode : null,
    quitWhenAllClosed: notFalse(stored.quitWhenAllClosed),
    mcpEnabled: notFalse(stored.mcpEnabled),
    iconStyle: stored.iconStyle === 'mono' ? 'mono' : 'color',
    theme: normalizeSchemeChoice(stored.theme),
    updates: layOver(updateDefaults, stored.updates),
    shortcuts: layOver({}, stored.shortcuts),
    defaults,
  };
}

/** A deep copy made by writing the value as JSON text and reading it back. */
export function plainCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

/** The stored preferences, normalised; all defaults when they cannot be read. */
export async function loadPreferences() {
  try {
    return normalizePreferences(await invoke('load_preferences'));
  } catch {
    return normalizePreferences({});
  }
}

/** Saves a whole (already normalised) document; rejects with the command's error.
 *  Every window, this one included, then receives `preferences-changed`. */
export function savePreferences(preferences) {
  return invoke('save_preferences', { preferences: plainCopy(preferences) });
}

// ---- keyboard shortcuts ----------------------------------------------------------

export const shortcutTable = Object.freeze([
  { id: 'open', group: 'File', label: 'Open…', default: 'CmdOrCtrl+O' },
  { id: 'save', group: 'File', label: 'Save…', default: 'CmdOrCtrl+S' },
  { id: 'clear', group: 'File', label: 'Clear', default: 'CmdOrCtrl+Shift+Backspace' },
  { id: 'settings', group: 'File', label: 'Settings…', default: 'CmdOrCtrl+,' },
  { id: 'viewOptimized', group: 'View', label: 'Show Optimized', default: 'CmdOrCtrl+1' },
  { id: 'viewSplit', group: 'View', label: 'Split Comparison', default: 'CmdOrCtrl+D' },
  {
    id: 'viewOriginal', group: 'View', label: 'Show Original', default: 'CmdOrCtrl+Y',
    hint: 'Hold {compare} to see the other view: the original while showing Optimized or Split, the optimized while showing Original.',
  },
  { id: 'rotateSplit', group: 'View', label: 'Rotate Split', default: 'CmdOrCtrl+Alt+D' },
  { id: 'zoomIn', group: 'View', label: 'Zoom In', default: 'CmdOrCtrl+=' },
  { id: 'zoomOut', group: 'View', label: 'Zoom Out', default: 'CmdOrCtrl+-' },
  { id: 'actualSize', group: 'View', label: 'Actual Pixels', default: 'CmdOrCtrl+0' },
  { id: 'naturalSize', group: 'View', label: 'Natural Size (DPI)', default: 'CmdOrCtrl+Alt+0' },
  { id: 'zoomFit', group: 'View', label: 'Zoom to Fit', default: 'CmdOrCtrl+9' },
  { id: 'inspector', group: 'View', label: 'Show/Hide Inspector', default: 'CmdOrCtrl+Alt+I' },
  { id: 'fewer', group: 'Image', label: 'Fewer Colors', default: 'CmdOrCtrl+[' },
  { id: 'more', group: 'Image', label: 'More Colors', default: 'CmdOrCtrl+]', hint: '[ and ] always work when you are not in an input field.' },
  { id: 'compare', group: 'Image', label: 'Compare (hold)', default: 'Space', hold: true },
].map((row) => Object.freeze(row)));

/** Key names of the physical keys that are neither letters, digits nor function keys. */
export const namedKeys = Object.freeze({
  Equal: '=', Minus: '-', BracketLeft: '[', BracketRight: ']', Comma: ',', Period: '.', Slash: '/',
  Semicolon: ';', Quote: "'", Backquote: '`', Backslash: '\\',
  Backspace: 'Backspace', Delete: 'Delete', Enter: 'Enter', Space: 'Space', Tab: 'Tab',
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
});

/** The binding of an action: the preferences' own (any value, the empty text
 *  included; a non-text value means none), else the table's default, else "". */
export function shortcutFor(preferences, id) {
  const own = preferences && isPlainObject(preferences.shortcuts) ? preferences.shortcuts : null;
  if (own && Object.prototype.hasOwnProperty.call(own, id)) {
    return typeof own[id] === 'string' ? own[id] : '';
  }
  const row = shortcutTable.find((entry) => entry.id === id);
  return row ? row.default : '';
}

/** The key name of an event's physical key (as on a US layout), or "". */
export function keyName(event) {
  const code = event && typeof event.code === 'string' ? event.code : '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^F[1-9][0-9]?$/.test(code)) return code;
  return Object.prototype.hasOwnProperty.call(namedKeys, code) ? namedKeys[code] : '';
}

/** The accelerator text of a key press, or "" for a key that cannot be bound. */
export function acceleratorFromEvent(event, os = platform) {
  const key = keyName(event);
  if (!key) return '';
  const mac = os === 'macos';
  const parts = [];
  if (mac ? event.metaKey : event.ctrlKey) parts.push('CmdOrCtrl');
  if (mac && event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (!mac && event.metaKey) parts.push('Super');
  parts.push(key);
  return parts.join('+');
}

/** A binding that a menu can carry: one with Command/Control, Alt or Super, or a
 *  function key (with any modifiers). */
export function isUsableAccelerator(text) {
  if (typeof text !== 'string' || !text) return false;
  if (['CmdOrCtrl+', 'Ctrl+', 'Alt+', 'Super+'].some((word) => text.includes(word))) return true;
  return /^F[0-9]+$/.test(text.split('+').pop());
}

const MODIFIER_ORDER = ['CmdOrCtrl', 'Ctrl', 'Alt', 'Shift', 'Super'];
const MAC_SYMBOLS = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', CmdOrCtrl: '⌘', Super: '⌘' };
const MAC_ORDER = ['Ctrl', 'Alt', 'Shift', 'CmdOrCtrl', 'Super'];
const MAC_KEYS = {
  Up: '↑', Down: '↓', Left: '←', Right: '→', Backspace: '⌫', Delete: '⌦', Enter: '↩', Tab: '⇥',
  Home: '↖', End: '↘', PageUp: '⇞', PageDown: '⇟',
};

/** The display text of a binding: "Ctrl+Shift+Backspace" on Linux, "⇧⌘⌫" on macOS. */
export function formatAccelerator(text, os = platform) {
  if (typeof text !== 'string' || !text) return '';
  const parts = text.split('+');
  // A key named "+" cannot be bound, but a trailing empty part keeps "Ctrl++" readable.
  const key = parts.pop() || '+';
  const held = new Set(parts);
  if (os === 'macos') {
    const symbols = [...new Set(MAC_ORDER.filter((word) => held.has(word)).map((word) => MAC_SYMBOLS[word]))];
    return symbols.join('') + (MAC_KEYS[key] || key);
  }
  const labels = { CmdOrCtrl: 'Ctrl', Ctrl: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: os === 'windows' ? 'Win' : 'Super' };
  const shown = [];
  for (const word of MODIFIER_ORDER) {
    if (held.has(word) && !shown.includes(labels[word])) shown.push(labels[word]);
  }
  return [...shown, key].join('+');
}

// ---- colour scheme ---------------------------------------------------------------

const STORAGE_KEY = 'lumenfold.theme';
const SCHEME_CHOICES = ['system', 'light', 'dark'];

/** "system", "light" or "dark"; anything else reads as "system". */
export function normalizeSchemeChoice(choice) {
  return SCHEME_CHOICES.includes(choice) ? choice : 'system';
}

/** Whether a choice paints dark, given whether the system prefers dark. */
export function isDarkScheme(choice, systemPrefersDark) {
  const normal = normalizeSchemeChoice(choice);
  return normal === 'dark' || (normal === 'system' && Boolean(systemPrefersDark));
}

/** The first three numbers of a computed colour ("rgb(24, 24, 27)"), or null. */
export function colorNumbers(text) {
  const numbers = String(text || '').match(/\d+(?:\.\d+)?|\.\d+/g) || [];
  if (numbers.length < 3) return null;
  return numbers.slice(0, 3).map((n) => Math.round(Number(n)));
}

const hasDom = typeof document !== 'undefined' && typeof window !== 'undefined';
const systemDarkQuery = hasDom && window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function readStoredChoice() {
  try {
    return normalizeSchemeChoice(window.localStorage.getItem(STORAGE_KEY));
  } catch {
    return 'system';
  }
}

let currentChoice = hasDom ? readStoredChoice() : 'system';

/** The page's current colour-scheme choice. */
export const colorSchemeChoice = () => currentChoice;

/** Gives the window behind the page the page's own background colour, so it shows
 *  the right colour while the window resizes or before the page paints. */
export function mirrorWindowBackground() {
  if (!hasDom) return;
  requestAnimationFrame(() => {
    if (!document.body) return;
    const rgb = colorNumbers(getComputedStyle(document.body).backgroundColor);
    if (!rgb) return;
    try {
      Promise.resolve(getCurrentWindow().setBackgroundColor([...rgb, 255])).catch(() => {});
    } catch {
      // Cosmetic: a page outside the application has no window to colour.
    }
  });
}

/** Sets the root element's class `dark` from the current choice and the system's
 *  scheme, then mirrors the background into the window. */
export function refreshColorScheme() {
  if (!hasDom) return;
  const systemDark = systemDarkQuery ? systemDarkQuery.matches : false;
  document.documentElement.classList.toggle('dark', isDarkScheme(currentChoice, systemDark));
  mirrorWindowBackground();
}

/** Makes a choice the page's scheme: stored for windows opened later, given to the
 *  window, and painted. Never fails. */
export async function applyColorScheme(choice) {
  currentChoice = normalizeSchemeChoice(choice);
  if (!hasDom) return;
  try {
    window.localStorage.setItem(STORAGE_KEY, currentChoice);
  } catch {
    // Storage may be unavailable; the scheme still applies to this page.
  }
  try {
    await getCurrentWindow().setTheme(currentChoice === 'system' ? null : currentChoice);
  } catch {
    // Cosmetic call: the page's own colours change regardless.
  }
  refreshColorScheme();
}

/** Follows the scheme of every save (`preferences-changed`), then loads the
 *  preferences and applies their scheme. Used by the windows that only show the
 *  scheme; never fails.
 *  Listening comes first, so that no save between the load and the listening is
 *  missed; and a save told before the load answers is as new as what the load
 *  read, or newer, so the load's scheme then gives way to it. */
export async function followColorScheme() {
  let saved = false;
  try {
    await listen('preferences-changed', (event) => {
      saved = true;
      const payload = event ? event.payload : undefined;
      applyColorScheme(payload && typeof payload === 'object' ? payload.theme : undefined);
    });
  } catch {
    // Without events the page keeps the scheme it loads.
  }
  const preferences = await loadPreferences();
  if (!saved) await applyColorScheme(preferences.theme);
  return preferences;
}

if (hasDom) {
  document.documentElement.classList.add(`platform-${platform}`);
  refreshColorScheme();
  if (systemDarkQuery) {
    const onChange = () => refreshColorScheme();
    if (systemDarkQuery.addEventListener) systemDarkQuery.addEventListener('change', onChange);
    else if (systemDarkQuery.addListener) systemDarkQuery.addListener(onChange);
  }
}
