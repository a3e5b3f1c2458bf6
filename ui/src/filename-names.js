// File-name formats: "{name}-optimized" and friends turned into the name Save suggests.
// Pure functions of their arguments and the system clock and time zone; the extension
// is never part of a format (callers append "." and the output format's extension).

export const defaultTemplate = '{name}-optimized';

const row = (id, group, hint) => Object.freeze({ id, group, hint });

export const tokens = Object.freeze([
  row('name', 'Source', 'Source filename, without its extension'),
  row('srcext', 'Source', "Source's extension"),
  row('srcsize', 'Source', 'Source dimensions (W×H)'),
  row('format', 'Output', 'png, webp or avif'),
  row('mode', 'Output', 'lossless or lossy (WebP, AVIF)'),
  row('size', 'Output', 'Output dimensions, after trim and resize'),
  row('width', 'Output', 'Output width'),
  row('height', 'Output', 'Output height'),
  row('scale', 'Output', 'Resize %, empty at 100%'),
  row('trim', 'Output', '"trimmed" when Trim is on'),
  row('dpi', 'Output', 'Kept DPI, empty when stripped or unknown'),
  row('method', 'Method', 'quantize, posterize, blurizer, lossy or original'),
  row('amount', 'Method', "The method's value: colors, levels or tolerance"),
  row('colors', 'Method', 'quantize colors'),
  row('levels', 'Method', 'Posterize/Blurizer levels'),
  row('tolerance', 'Method', 'Lossy filter tolerance'),
  row('quality', 'Method', 'WebP/AVIF lossy quality'),
  row('dither', 'Method', 'Dither %, e.g. dither75; empty when off'),
  row('speed', 'Method', 'quantize speed'),
  row('minquality', 'Method', 'quantize minimum quality, empty when off'),
  row('posterize', 'Method', 'Posterize floor, e.g. rgb555; empty when off'),
  row('effort', 'Method', 'Compression effort: fast, better or best'),
  row('date', 'Time', 'Save date: {ts:Y-m-d}'),
  row('time', 'Time', 'Save time: {ts:Hi}'),
  row('datetime', 'Time', 'Both: {ts:Y-m-d-Hi}'),
  row('ts:Y-m-d', 'Time', 'Save time in PHP date() format; {ts} alone is Unix seconds'),
]);

// The 25 ids without a colon, plus the two names of the timestamp token.
const knownKeys = new Set([...tokens.filter((t) => !t.id.includes(':')).map((t) => t.id), 'ts', 'timestamp']);
const fixedTimeFormats = { date: 'Y-m-d', time: 'Hi', datetime: 'Y-m-d-Hi' };

const tokenPattern = /\{([^{}]*)\}/g;

// "{ NAME : x }" -> { key: "name", format: "x" }; format is undefined without a colon.
function parseToken(inner) {
  const colon = inner.indexOf(':');
  const keyText = colon < 0 ? inner : inner.slice(0, colon);
  return {
    key: keyText.replace(/\s+/g, '').toLowerCase(),
    format: colon < 0 ? undefined : inner.slice(colon + 1).trim(),
  };
}

const isTimestampKey = (key) => key === 'ts' || key === 'timestamp';

export function unknownTokens(format) {
  const found = [];
  for (const m of String(format ?? '').matchAll(tokenPattern)) {
    if (!knownKeys.has(parseToken(m[1]).key)) found.push(m[0]);
  }
  return found;
}

export function usedTokenIds(format) {
  const used = [];
  for (const m of String(format ?? '').matchAll(tokenPattern)) {
    const { key } = parseToken(m[1]);
    if (!knownKeys.has(key)) continue;
    const id = isTimestampKey(key) ? 'ts:Y-m-d' : key;
    if (!used.includes(id)) used.push(id);
  }
  return used;
}

const MARKER = '\u0000';
const valueText = (v) => (v === undefined || v === null ? '' : String(v));

function tokenText(key, format, values, now) {
  if (isTimestampKey(key)) return formatDate(format ? format : 'U', now);
  if (key in fixedTimeFormats) return formatDate(fixedTimeFormats[key], now);
  return valueText(values?.[key]);
}

// A name must fit the save dialog's JSON arguments and the file system: at most 200
// UTF-16 units (room for the extension and the atomic write's temporary name) and at
// most 200 UTF-8 bytes (a file name holds 255 bytes), never cutting a code point in two.
const NAME_UNITS = 200;
const NAME_BYTES = 200;
function utf8Length(codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  return codePoint < 0x10000 ? 3 : 4;
}
function cutName(text) {
  let units = 0;
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    units += ch.length;
    bytes += utf8Length(ch.codePointAt(0));
    if (units > NAME_UNITS || bytes > NAME_BYTES) break;
    end += ch.length;
  }
  return text.slice(0, end);
}

export function renderFilename(format, values, now = new Date()) {
  // A NUL typed into the format would pass for an empty token's marker; it becomes
  // "-" below like any other control character, so shift it out of the marker's way.
  const source = String(format ?? '').replaceAll(MARKER, '\u0001');
  const replaced = source.replace(tokenPattern, (whole, inner) => {
    const { key, format: own } = parseToken(inner);
    if (!knownKeys.has(key)) return whole;
    return tokenText(key, own, values, now) || MARKER;
  });
  // An empty token takes one separator with it: the one before when there are two.
  const collapsed = replaced.replace(/([-_. ])?\u0000([-_. ])?/g, (m, before, after) => (before && after ? before : ''));
  const safe = collapsed
    .replace(/[\\/:*?"<>|\u0000-\u001f]/g, '-')
    // Half a surrogate pair cannot be written as UTF-8: treat it like a forbidden character.
    .replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '-');
  const trimmed = safe.replace(/^[-_. ]+|[-_. ]+$/g, '');
  return cutName(trimmed) || 'image';
}

// ---- Date and time codes in the manner of PHP's date() ----

const dayNames = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const monthNames = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

const group = (name, rows) => Object.freeze({ name, codes: Object.freeze(rows.map(([code, description]) => Object.freeze({ code, description }))) });

export const dateCodeGroups = Object.freeze([
  group('Day', [
    ['d', 'Day of the month, 2 digits (01–31)'],
    ['j', 'Day of the month (1–31)'],
    ['D', 'Day name, 3 letters (Mon)'],
    ['l', 'Day name (Monday)'],
    ['N', 'Day of the week, ISO (1 = Monday … 7)'],
    ['w', 'Day of the week (0 = Sunday … 6)'],
    ['S', 'English ordinal suffix (st, nd, rd, th)'],
    ['z', 'Day of the year (0–365)'],
  ]),
  group('Week', [['W', 'ISO week number (01–53)']]),
  group('Month', [
    ['m', 'Month, 2 digits (01–12)'],
    ['n', 'Month (1–12)'],
    ['M', 'Month name, 3 letters (Jan)'],
    ['F', 'Month name (January)'],
    ['t', 'Days in the month (28–31)'],
  ]),
  group('Year', [
    ['Y', 'Year, 4 digits (2026)'],
    ['y', 'Year, 2 digits (26)'],
    ['o', 'ISO week-numbering year'],
    ['L', 'Leap year (1 or 0)'],
  ]),
  group('Time', [
    ['H', 'Hour, 24-hour, 2 digits (00–23)'],
    ['G', 'Hour, 24-hour (0–23)'],
    ['h', 'Hour, 12-hour, 2 digits (01–12)'],
    ['g', 'Hour, 12-hour (1–12)'],
    ['A', 'AM or PM'],
    ['a', 'am or pm'],
    ['i', 'Minutes (00–59)'],
    ['s', 'Seconds (00–59)'],
    ['v', 'Milliseconds (000–999)'],
    ['u', 'Microseconds (000000–999999)'],
  ]),
  group('Time zone', [
    ['e', 'Time zone name (America/Louisville)'],
    ['T', 'Time zone abbreviation (EST)'],
    ['P', 'Offset from UTC with a colon (-05:00)'],
    ['O', 'Offset from UTC (-0500)'],
  ]),
  group('Other', [
    ['U', 'Unix seconds'],
    ['\\x', 'A backslash shows the next character as is (\\T → T)'],
  ]),
]);

const pad = (n, width = 2) => String(n).padStart(width, '0');
const DAY_MS = 86400000;

// Whole days between two local midnights (daylight-saving days are 23 or 25 hours long).
const daysBetween = (from, to) => Math.round((to - from) / DAY_MS);

function isoWeek(date) {
  const weekday = date.getDay() || 7;
  const thursday = new Date(date.getFullYear(), date.getMonth(), date.getDate() + 4 - weekday);
  const year = thursday.getFullYear();
  const week = Math.ceil((daysBetween(new Date(year, 0, 1), thursday) + 1) / 7);
  return { year, week };
}

function ordinalSuffix(day) {
  if (day % 100 >= 11 && day % 100 <= 13) return 'th';
  return { 1: 'st', 2: 'nd', 3: 'rd' }[day % 10] || 'th';
}

function zoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// The short zone name as US English writes it after a time ("10:00:00 AM EST").
function zoneAbbreviation(date) {
  try {
    const text = date.toLocaleTimeString('en-US', { timeZoneName: 'short' });
    const last = text.split(/\s+/).pop() || '';
    return /^(AM|PM)$/i.test(last) || /^[\d:]*$/.test(last) ? '' : last;
  } catch {
    return '';
  }
}

function utcOffset(date, colon) {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes >= 0 ? '+' : '-';
  const abs = Math.abs(minutes);
  return sign + pad(Math.floor(abs / 60)) + (colon ? ':' : '') + pad(abs % 60);
}

const isLeap = (year) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

const codes = {
  d: (t) => pad(t.getDate()),
  j: (t) => String(t.getDate()),
  D: (t) => dayNames[t.getDay()].slice(0, 3),
  l: (t) => dayNames[t.getDay()],
  N: (t) => String(t.getDay() || 7),
  w: (t) => String(t.getDay()),
  S: (t) => ordinalSuffix(t.getDate()),
  z: (t) => String(daysBetween(new Date(t.getFullYear(), 0, 1), new Date(t.getFullYear(), t.getMonth(), t.getDate()))),
  W: (t) => pad(isoWeek(t).week),
  m: (t) => pad(t.getMonth() + 1),
  n: (t) => String(t.getMonth() + 1),
  M: (t) => monthNames[t.getMonth()].slice(0, 3),
  F: (t) => monthNames[t.getMonth()],
  t: (t) => String(new Date(t.getFullYear(), t.getMonth() + 1, 0).getDate()),
  Y: (t) => String(t.getFullYear()),
  y: (t) => pad(((t.getFullYear() % 100) + 100) % 100),
  o: (t) => String(isoWeek(t).year),
  L: (t) => (isLeap(t.getFullYear()) ? '1' : '0'),
  H: (t) => pad(t.getHours()),
  G: (t) => String(t.getHours()),
  h: (t) => pad(t.getHours() % 12 || 12),
  g: (t) => String(t.getHours() % 12 || 12),
  A: (t) => (t.getHours() < 12 ? 'AM' : 'PM'),
  a: (t) => (t.getHours() < 12 ? 'am' : 'pm'),
  i: (t) => pad(t.getMinutes()),
  s: (t) => pad(t.getSeconds()),
  v: (t) => pad(t.getMilliseconds(), 3),
  u: (t) => pad(t.getMilliseconds() * 1000, 6),
  e: () => zoneName(),
  T: (t) => zoneAbbreviation(t),
  P: (t) => utcOffset(t, true),
  O: (t) => utcOffset(t, false),
  U: (t) => String(Math.floor(t.getTime() / 1000)),
};

export function formatDate(format, instant = new Date()) {
  const time = instant instanceof Date ? instant : new Date(instant);
  const text = String(format ?? '');
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '\\') {
      i += 1;
      if (i < text.length) out += text[i];
    } else if (Object.hasOwn(codes, ch)) {
      out += codes[ch](time);
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- Token values ----

const posterizeNames = { 1: 'rgb777', 2: 'rgb666', 3: 'rgb555', 4: 'rgb444' };

// Splits "archive.tar.gz" into "archive.tar" and "gz"; a name without a dot, or ending
// in one, stays whole with an empty extension.
function splitName(fileName) {
  const name = String(fileName ?? '');
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1) return { base: name, ext: '' };
  return { base: name.slice(0, dot), ext: name.slice(dot + 1).toLowerCase() };
}

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// The values of the main window's state: its settings, open image and the geometry
// getters of its component (outSize, isResized, isLossy, isOriginal, canTrim).
export function tokenValues(app) {
  const s = app?.settings ?? {};
  const doc = app?.doc ?? null;
  const format = s.format || 'png';
  const lossy = Boolean(app?.isLossy ?? (format === 'avif' || (format === 'webp' && s.lossy)));
  const original = Boolean(app?.isOriginal);
  const effective = lossy ? '' : original ? 'original' : s.method;
  const pct = isFiniteNumber(s.resizePct) && s.resizePct !== 0 ? s.resizePct : 100;
  const resized = Boolean(app?.isResized ?? Math.abs(pct - 100) > 1e-9);
  const canTrim = Boolean(app?.canTrim ?? (doc?.trim && (doc.trim[2] !== doc.width || doc.trim[3] !== doc.height)));
  const out = app?.outSize ?? (doc ? { w: doc.width, h: doc.height } : null);
  const { base, ext } = splitName(doc?.name);
  const amount = { quantize: s.colors, posterize: s.levels, blurize: s.levels, lossy: s.tolerance }[effective];
  const dithers = s.dither && !lossy && !original && s.method !== 'lossy';
  return {
    name: doc ? base : '',
    srcext: doc ? ext : '',
    srcsize: doc ? `${doc.width}x${doc.height}` : '',
    format,
    mode: format === 'webp' ? (s.lossy ? 'lossy' : 'lossless') : format === 'avif' ? 'lossy' : '',
    size: doc && out ? `${out.w}x${out.h}` : '',
    width: doc && out ? out.w : '',
    height: doc && out ? out.h : '',
    scale: resized ? String(Math.round(pct * 10) / 10) : '',
    trim: s.trim && canTrim ? 'trimmed' : '',
    dpi: doc && s.keepDpi && format === 'png' && Array.isArray(doc.dpi) && isFiniteNumber(doc.dpi[0]) ? Math.round(doc.dpi[0]) : '',
    method: effective === 'blurize' ? 'blurizer' : effective ?? '',
    amount: amount ?? '',
    colors: effective === 'quantize' ? s.colors : '',
    levels: effective === 'posterize' || effective === 'blurize' ? s.levels : '',
    tolerance: effective === 'lossy' ? s.tolerance : '',
    quality: lossy ? s.quality : '',
    dither: dithers ? `dither${Math.round((s.ditherLevel ?? 0) * 100)}` : '',
    speed: effective === 'quantize' ? s.speed : '',
    minquality: effective === 'quantize' && s.minQuality ? s.minQuality : '',
    posterize: effective === 'quantize' ? posterizeNames[s.posterizeBits] ?? '' : '',
    effort: s.compression ?? '',
  };
}

// The fixed sample of previews: photo.png, 1024 x 768, quantize at 256 colors.
export const sampleValues = Object.freeze({
  name: 'photo',
  srcext: 'png',
  srcsize: '1024x768',
  format: 'png',
  mode: '',
  size: '1024x768',
  width: 1024,
  height: 768,
  scale: '',
  trim: '',
  dpi: 144,
  method: 'quantize',
  amount: 256,
  colors: 256,
  levels: '',
  tolerance: '',
  quality: '',
  dither: 'dither100',
  speed: 4,
  minquality: '',
  posterize: '',
  effort: 'fast',
});
