// The Settings window's decisions without a page: which tab an id names, how a key
// press is judged while a shortcut is being recorded, how a binding is stored, and
// the values the Defaults tab derives from the preferences. Imports in node.
import { shortcutTable, shortcutFor, keyName, acceleratorFromEvent, isUsableAccelerator, formatAccelerator, platform }
  from '../theme.js';
import { methods, formats, backgrounds, levelsFromStop, toleranceFromStop } from '../catalog.js';
import { sampleValues } from '../filename-names.js';

export const tabs = Object.freeze([
  { id: 'general', label: 'General' },
  { id: 'appearance', label: 'Appearance' },
  { id: 'updates', label: 'Updates' },
  { id: 'shortcuts', label: 'Shortcuts' },
  { id: 'defaults', label: 'Defaults' },
  { id: 'mcp', label: 'MCP' },
].map((t) => Object.freeze(t)));

/** A known tab id, else "general". */
export const tabId = (id) => (tabs.some((t) => t.id === id) ? id : 'general');
export const tabLabel = (id) => tabs.find((t) => t.id === id)?.label ?? 'General';

// ---- shortcuts -------------------------------------------------------------------

/** What the system keeps on Linux (and Windows): no shortcut may take these. */
export const reservedAccelerators = Object.freeze(['CmdOrCtrl+C', 'CmdOrCtrl+V', 'CmdOrCtrl+X', 'CmdOrCtrl+A', 'CmdOrCtrl+Z', 'Alt+F4']);

export const NEEDS_MODIFIER = 'Include Ctrl or Alt (or use F1–F12), so typing in fields still works.';
export const COMPARE_TAKES_ONE_KEY = 'Compare uses a single key you hold down, without ⌘, Ctrl, ⌥ or ⇧.';

const rowOf = (id) => shortcutTable.find((row) => row.id === id);

/** Whether the document holds a binding for the id that differs from its default. */
export function isChanged(prefs, id) {
  const own = prefs?.shortcuts;
  if (!own || !Object.hasOwn(own, id)) return false;
  return shortcutFor(prefs, id) !== (rowOf(id)?.default ?? '');
}

/**
 * Judges one key press while the shortcut `id` is being recorded. Answers one of
 *   {action: "ignore"}             the press changes nothing; recording goes on
 *   {action: "cancel"}             recording ends with nothing changed
 *   {action: "set", accelerator}   store it ("" removes the shortcut) and end
 *   {action: "refuse", message}    recording goes on with the message shown
 */
export function judgePress(event, id, prefs, os = platform) {
  if (event.repeat) return { action: 'ignore' };
  const bare = !event.metaKey && !event.ctrlKey && !event.altKey && !event.shiftKey;
  if (bare && event.key === 'Escape') return { action: 'cancel' };
  const row = rowOf(id);
  const held = Boolean(row?.hold);
  if (!held && bare && (event.key === 'Backspace' || event.key === 'Delete')) return { action: 'set', accelerator: '' };
  let accelerator;
  if (held) {
    accelerator = keyName(event);
    if (!accelerator) return { action: 'ignore' };
    if (!bare) return { action: 'refuse', message: COMPARE_TAKES_ONE_KEY };
  } else {
    accelerator = acceleratorFromEvent(event, os);
    if (!accelerator) return { action: 'ignore' };
    if (!isUsableAccelerator(accelerator)) return { action: 'refuse', message: NEEDS_MODIFIER };
    if (reservedAccelerators.includes(accelerator)) {
      return { action: 'refuse', message: `${formatAccelerator(accelerator, os)} is kept by the system.` };
    }
  }
  const other = shortcutTable.find((r) => r.id !== id && shortcutFor(prefs, r.id) === accelerator);
  if (other) {
    return { action: 'refuse', message: `${formatAccelerator(accelerator, os)} is already used by “${other.label}”.` };
  }
  return { action: 'set', accelerator };
}

/** The shortcuts map with one binding stored: only bindings that differ from the
 *  default are kept (the empty accelerator included). */
export function withShortcut(shortcuts, id, accelerator) {
  const next = { ...(shortcuts ?? {}) };
  if (accelerator === (rowOf(id)?.default ?? '')) delete next[id];
  else next[id] = accelerator;
  return next;
}

/** The shortcuts map without the id's entry. */
export function withoutShortcut(shortcuts, id) {
  const next = { ...(shortcuts ?? {}) };
  delete next[id];
  return next;
}

/** The hint under a row, with {compare} replaced by the Compare binding. */
export function shortcutHint(hint, prefs, os = platform) {
  if (!hint) return '';
  const compare = formatAccelerator(shortcutFor(prefs, 'compare'), os);
  return hint.replaceAll('{compare}', compare || 'the Compare key (none set)');
}

// ---- the Defaults tab ------------------------------------------------------------

/** The filename field's sample values, six of them taken from the defaults. */
export function sampleTokenValues(d) {
  const format = d.format;
  const lossy = format === 'avif' || (format === 'webp' && Boolean(d.webpLossy));
  let mode = '';
  if (format === 'webp') mode = d.webpLossy ? 'lossy' : 'lossless';
  else if (format === 'avif') mode = 'lossy';
  return {
    ...sampleValues,
    format,
    mode,
    quality: lossy ? d.quality : '',
    effort: d.compression,
    trim: d.trim ? 'trimmed' : '',
    dpi: d.keepDpi && format === 'png' ? 144 : '',
  };
}

export const sampleExt = (d) => (formats.find((f) => f.id === d.format) ?? formats[0]).ext;
export const defaultsMethod = (d) => methods.find((m) => m.id === d.method) ?? methods[0];
export const amountValue = (d) => (d.original ? 'original' : String(d.colors));

export function saveAsValue(d) {
  if (d.format === 'webp') return d.webpLossy ? 'webp-lossy' : 'webp';
  return d.format || 'png';
}
export const saveAsLossy = (d) => d.format === 'avif' || (d.format === 'webp' && Boolean(d.webpLossy));

/** The defaults after the "Save as" choice. */
export function withSaveAs(d, value) {
  return { ...d, format: value === 'webp' || value === 'webp-lossy' ? 'webp' : value, webpLossy: value === 'webp-lossy' };
}

/** The defaults after an amount choice: "original" keeps the stored colours. */
export function withAmount(d, value) {
  if (value === 'original') return { ...d, original: true };
  return { ...d, original: false, colors: Number(value) };
}

/** The text of one amount stop under the method. */
export function amountLabel(stop, method) {
  if (method === 'posterize' || method === 'blurize') return `${levelsFromStop(stop)} levels per channel`;
  if (method === 'lossy') {
    const tolerance = toleranceFromStop(stop);
    return tolerance === 0 ? 'Lossless' : `Tolerance ±${tolerance}`;
  }
  return `${stop} colors`;
}

/** The class and style of the background swatch. */
export function bgSwatch(d) {
  if (d.background === 'custom') return { class: '', style: `background:${d.customColor}` };
  const row = backgrounds.find((b) => b.id === d.background) ?? backgrounds[0];
  return { class: row.cls ?? '', style: row.style ?? '' };
}

/** A slider's filled share of its track, as the CSS percentage `--pct` takes. */
export function percentOf(value, min, max) {
  const share = Math.round(((Number(value) - min) / (max - min)) * 10000) / 100;
  return `${Math.min(100, Math.max(0, Number.isFinite(share) ? share : 0))}%`;
}

// ---- telling own saves apart ----------------------------------------------------------

/** At most this many own saves wait for their `preferences-changed` at once. */
export const MAX_UNECHOED_SAVES = 8;

/** `pending` with `text` added as the newest own save still to come back. */
export const withOwnSave = (pending, text) => [...pending, text].slice(-MAX_UNECHOED_SAVES);

/** Events can come back later than the next save is sent, so an own save is recognised
 *  among every save still on its way, not only the last one. Returns the saves still to
 *  come back once `text` has (an echo retires the older ones too), or null when `text`
 *  is not one of this window's saves. */
export function takeOwnEcho(pending, text) {
  const at = pending.indexOf(text);
  return at < 0 ? null : pending.slice(at + 1);
}
