// The document road's pure parts: the settings record and the object sent with the
// image commands, output geometry, preview keys, the render reply, the page's
// preview cache, and the texts of the status line and of saving. No DOM and no
// framework calls, so all of it is tested in node.
import { defaultTemplate, renderFilename } from '../filename-names.js';
import { formats, levelsFromStop, methods, toleranceFromStop } from '../catalog.js';
import { factoryDefaults } from '../theme.js';

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// ---- sizes as text -------------------------------------------------------------------

/** "512 B", "19.5 KB", "2.40 MB". */
export function fmtKB(n) {
  const bytes = Number(n) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

/** "12,345 bytes" with the locale's digit grouping. */
export function fmtBytes(n, locale) {
  return `${(Number(n) || 0).toLocaleString(locale)} bytes`;
}

// ---- the settings record -----------------------------------------------------------

const fromFactory = (keys) => Object.fromEntries(keys.map((key) => [key, factoryDefaults[key]]));

// The preferences' factory defaults, in the settings record's form and key order;
// the resize percentage is the page's own.
export const builtInSettings = Object.freeze({
  ...fromFactory(['method', 'colors', 'dither', 'ditherLevel', 'speed', 'compression', 'minQuality',
    'posterizeBits', 'keepDpi', 'format']),
  lossy: factoryDefaults.webpLossy,
  ...fromFactory(['quality', 'trim']),
  resizePct: 100,
  filenameTemplate: defaultTemplate,
});

// Stored values must keep the built-in value's kind (and a known name for the
// menus); anything else keeps the built-in value instead of reaching the native
// side as a malformed setting.
const CHOICES = {
  method: methods.map((m) => m.id),
  format: formats.map((f) => f.id),
  compression: ['fast', 'better', 'best'],
};
function acceptable(key, value) {
  const builtIn = builtInSettings[key];
  if (CHOICES[key]) return CHOICES[key].includes(value);
  if (typeof builtIn === 'number') return isFiniteNumber(value);
  return typeof value === typeof builtIn;
}

function defineKey(target, key, value) {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

/** The settings at creation: the built-in values, the stored record's settings key by
 *  key over them, then levels and tolerance from the colours when not numbers. */
export function initialSettings(stored) {
  const settings = { ...builtInSettings };
  if (isPlainObject(stored)) {
    for (const [key, value] of Object.entries(stored)) {
      if (Object.prototype.hasOwnProperty.call(builtInSettings, key)) {
        if (acceptable(key, value)) settings[key] = value;
      } else {
        defineKey(settings, key, value);
      }
    }
  }
  if (!isFiniteNumber(settings.levels)) settings.levels = levelsFromStop(settings.colors);
  if (!isFiniteNumber(settings.tolerance)) settings.tolerance = toleranceFromStop(settings.colors);
  return settings;
}

/** A new settings record from the preferences' `defaults` (a value of the wrong
 *  kind, from a hand-edited file, keeps the built-in value). */
export function settingsFromDefaults(d) {
  const take = (key, value) => (acceptable(key, value) ? value : builtInSettings[key]);
  const colors = take('colors', d.colors);
  return {
    method: take('method', d.method),
    colors,
    dither: take('dither', d.dither),
    ditherLevel: take('ditherLevel', d.ditherLevel),
    speed: take('speed', d.speed),
    compression: take('compression', d.compression),
    minQuality: take('minQuality', d.minQuality),
    posterizeBits: take('posterizeBits', d.posterizeBits),
    keepDpi: take('keepDpi', d.keepDpi),
    levels: levelsFromStop(colors),
    tolerance: toleranceFromStop(colors),
    format: take('format', d.format),
    lossy: Boolean(d.webpLossy),
    quality: take('quality', d.quality),
    trim: Boolean(d.trim),
    resizePct: 100,
    filenameTemplate: typeof d.filenameTemplate === 'string' && d.filenameTemplate ? d.filenameTemplate : defaultTemplate,
  };
}

/** The settings in the form of the preferences' `defaults` (the settings part;
 *  the caller adds the view and the background). */
export function settingsAsDefaults(settings) {
  const out = {};
  for (const [key, value] of Object.entries(settings)) {
    if (key === 'levels' || key === 'tolerance' || key === 'lossy') continue;
    defineKey(out, key, value);
  }
  out.webpLossy = Boolean(settings.lossy);
  return out;
}

// ---- geometry ----------------------------------------------------------------------

/** The resize percentage: 100 when unset or 0. */
export function resizePercent(settings) {
  const pct = settings?.resizePct;
  return isFiniteNumber(pct) && pct !== 0 ? pct : 100;
}

export const isResized = (settings) => Math.abs(resizePercent(settings) - 100) > 1e-9;

/** The size after trim: {0, 0} without a document. */
export function trimSize(doc, settings) {
  if (!doc) return { w: 0, h: 0 };
  if (settings?.trim && Array.isArray(doc.trim) && doc.trim.length === 4) return { w: doc.trim[2], h: doc.trim[3] };
  return { w: doc.width, h: doc.height };
}

/** The output size after trim and resize; null without a document. */
export function outSize(doc, settings) {
  if (!doc) return null;
  const trimmed = trimSize(doc, settings);
  if (!isResized(settings)) return trimmed;
  const pct = resizePercent(settings);
  return { w: Math.max(1, Math.round((trimmed.w * pct) / 100)), h: Math.max(1, Math.round((trimmed.h * pct) / 100)) };
}

export const isLossyOutput = (settings) => settings?.format === 'avif' || (settings?.format === 'webp' && Boolean(settings?.lossy));

/** The object sent under `settings` with render, original_image and save_image. */
export function effectiveSettings(settings, { doc, isOriginal }, forSave) {
  const s = {};
  for (const [key, value] of Object.entries(settings)) defineKey(s, key, value);
  s.method = isOriginal ? 'original' : settings.method;
  const trimmed = trimSize(doc, settings);
  const out = outSize(doc, settings);
  s.resize = doc && out && (out.w !== trimmed.w || out.h !== trimmed.h) ? [out.w, out.h] : null;
  delete s.resizePct;
  delete s.filenameTemplate;
  delete s.resizeOn;
  if (!forSave && s.compression === 'best') s.compression = 'better';
  return s;
}

/** "trim" or "full", then "@{w}x{h}" when resized. */
export function geometryKey(s) {
  const base = s?.trim ? 'trim' : 'full';
  return Array.isArray(s?.resize) ? `${base}@${s.resize[0]}x${s.resize[1]}` : base;
}

/** The page cache's key of a settings object: what changes the encoded result. */
export function previewKey(id, s) {
  const g = geometryKey(s);
  const format = s.format || 'png';
  const dpi = s.keepDpi === false || format !== 'png' ? 'nodpi' : 'dpi';
  if (isLossyOutput({ ...s, format })) return [g, id, format, 'lossy', s.quality, s.compression].join('|');
  if (s.method === 'original') return [g, id, format, 'original', s.compression, dpi].join('|');
  const quantize = s.method === 'quantize';
  const amount = s.method === 'lossy' ? `T${s.tolerance}` : quantize ? String(s.colors) : `L${s.levels}`;
  const dithered = Boolean(s.dither) && s.method !== 'lossy';
  return [g, id, format, s.method, amount, String(dithered), dithered ? Number(s.ditherLevel).toFixed(2) : '0',
    quantize ? s.speed : '0', quantize ? s.minQuality : '0', quantize ? s.posterizeBits : '0', s.compression, dpi].join('|');
}

// ---- the render reply --------------------------------------------------------------

/** {stats, bytes} from a render reply: a 32-bit little-endian length n, n bytes of
 *  JSON statistics, then the encoded file. Throws on a reply of another shape. */
export function decodeRenderReply(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) throw new Error('The preview reply is empty.');
  const n = new DataView(buffer).getUint32(0, true);
  if (4 + n > buffer.byteLength) throw new Error('The preview reply is cut short.');
  const stats = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
  if (!isPlainObject(stats) || !isFiniteNumber(stats.bytes)) throw new Error('The preview reply has no statistics.');
  return { stats, bytes: new Uint8Array(buffer, 4 + n) };
}

// ---- the preview cache -------------------------------------------------------------

export const MAX_PREVIEWS = 10;
export const FALLBACK_MEMORY = 8 * 1024 ** 3;

/** 5% of the machine's memory, or of 8 GiB when it is unknown. */
export function previewBudgetFor(totalMemory) {
  return 0.05 * (isFiniteNumber(totalMemory) && totalMemory > 0 ? totalMemory : FALLBACK_MEMORY);
}

/** Previews by key, least recently used first, within a count and a byte budget.
 *  Entries are {url, stats, img, cost}; `revoke` releases an evicted entry's URL. */
export class PreviewCache {
  constructor(revoke = () => {}) {
    this.entries = new Map();
    this.budget = previewBudgetFor(0);
    this.revoke = revoke;
  }

  get size() {
    return this.entries.size;
  }

  get totalCost() {
    let sum = 0;
    for (const entry of this.entries.values()) sum += entry.cost;
    return sum;
  }

  get(key) {
    return this.entries.get(key);
  }

  /** Whether any entry holds this URL. */
  holdsUrl(url) {
    for (const entry of this.entries.values()) if (entry.url === url) return true;
    return false;
  }

  /** Adds (or refreshes) an entry as the most recent, then evicts the least recent
   *  ones beyond the limits; the entry just added always stays, and keepUrl (the
   *  result on screen) is never revoked. */
  put(key, entry, keepUrl) {
    const previous = this.entries.get(key);
    this.entries.delete(key);
    if (previous && previous.url !== entry.url && previous.url !== keepUrl) this.revoke(previous.url);
    this.entries.set(key, entry);
    while (this.entries.size > 1 && (this.entries.size > MAX_PREVIEWS || this.totalCost > this.budget)) {
      const [oldestKey, oldest] = this.entries.entries().next().value;
      this.entries.delete(oldestKey);
      if (oldest.url !== keepUrl) this.revoke(oldest.url);
    }
  }

  clear() {
    for (const entry of this.entries.values()) this.revoke(entry.url);
    this.entries.clear();
  }
}

// ---- texts ---------------------------------------------------------------------------

/** The status line's summary of a result. */
export function statusSummary({ stats, originalSize, settings, isOriginal, isLossy, formatLabel, locale }) {
  const { bytes } = stats;
  let text = `Image size: ${fmtBytes(bytes, locale)}`;
  if (bytes < originalSize) {
    text += ` (saved ${Math.round(100 - (bytes * 100) / originalSize)}% of ${fmtBytes(originalSize, locale)})`;
  } else {
    text += ` (original ${fmtBytes(originalSize, locale)})`;
  }
  if (settings.format !== 'png') text += ` · ${formatLabel} ${isLossy ? `lossy, quality ${settings.quality}` : 'lossless'}`;
  if (stats.colors != null && !isOriginal && !isLossy) {
    if (settings.method === 'quantize') text += ` · ${stats.colors} colors`;
    else if (settings.method === 'lossy') text += stats.colors !== 0 ? ` · tolerance ±${stats.colors}` : ' · lossless';
    else text += ` · ${stats.colors} levels per channel`;
  }
  if (stats.quality != null) text += ` · quality ${stats.quality}`;
  text += ` · ${stats.millis} ms`;
  if (settings.compression === 'best') {
    text += settings.format === 'png' ? ' · Zopfli runs on save (smaller file)' : ' · the slowest setting runs on save';
  }
  return text;
}

export const qualityTooLowText = (colors, minQuality) =>
  `${colors} colors can't reach the minimum quality (${minQuality}); showing the original. Use more colors or lower the minimum in Advanced.`;

export const NOT_AN_IMAGE = 'That file isn’t an image Lumenfold can open.';
export const moreDroppedText = (n) => `Opened the first image. Lumenfold works on one image at a time (${n} more not opened).`;
export const previewErrorText = (label) =>
  `This system can’t show ${label} previews (AVIF needs macOS 13 or later); the size is right, and saving works.`;

/** The extension of a file name or path, lower-cased; "" when it has none (the
 *  path plugin's rule: a leading or trailing dot is no extension). */
export function extensionOf(path) {
  const name = String(path ?? '').split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot <= 0 || dot === name.length - 1 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The dropped paths that may be images, in the order given. */
export function acceptableDrops(paths, openable, optional) {
  const known = new Set([...openable, ...Object.values(optional).flat()]);
  return (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && known.has(extensionOf(p)));
}

/** The name Save proposes: the file-name format rendered, a dot and the extension. */
export function saveName(template, values, now, ext) {
  return `${renderFilename(template || defaultTemplate, values, now)}.${ext}`;
}

/** The save dialog's filters: the current format first, then the others in order. */
export function saveFilters(currentId) {
  const current = formats.find((f) => f.id === currentId) ?? formats[0];
  return [current, ...formats.filter((f) => f !== current)].map((f) => ({ name: f.name, extensions: [f.ext] }));
}

/** The path and format of a save from the chosen path and its extension (lower
 *  case, "" when none): a format's extension picks that format; no extension gets
 *  the current one's; any other extension is kept and saved in the current format. */
export function saveTarget(path, ext, currentId) {
  const current = formats.find((f) => f.id === currentId) ?? formats[0];
  const chosen = formats.find((f) => f.ext === ext);
  return { path: ext === '' ? `${path}.${current.ext}` : path, format: (chosen ?? current).id };
}

/** The question asked before saving a result that is not smaller than its source. */
export function largerQuestion(bytes, originalSize) {
  const p = Math.round((bytes * 100) / originalSize - 100);
  const relation = p > 0 ? `${p}% larger than` : 'the same size as';
  return `The optimized image is ${fmtKB(bytes)}, ${relation} the original (${fmtKB(originalSize)}). `
    + 'Fewer colors or another method usually helps, or keep the original.\n\nSave it anyway?';
}

/** The toast after a save: {text, error}. The save's warning (a file in place whose
 *  folder couldn't be synced) follows the plain text, and makes it an error toast. */
export function savedToast(name, bytes, originalSize, imageOptimLaunched, warning) {
  const larger = bytes >= originalSize;
  const inner = `${fmtKB(bytes)}${larger ? ', larger than the original' : ''}`;
  const text = `Saved ${name} (${inner})${imageOptimLaunched ? ', sent to ImageOptim' : ''}`;
  const caveat = typeof warning === 'string' ? warning.trim() : '';
  if (!caveat) return { text, error: larger };
  return { text: `${text}. ${caveat}`, error: true };
}

export const QUALITY_TOO_LOW_SAVE = 'Not saved: the result is below the minimum quality (Advanced).';
