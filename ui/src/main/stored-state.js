// The main window's stored UI state: one JSON object under the local-storage key
// "lumenfold.prefs.v1", read once when the page starts and written whole after each
// change. Older forms of the record are converted here, so every region reads the
// same values. Pure apart from the storage calls; tested in node.
//
// Other regions may use:
//   storedUiState()        the record as read at start (read on the first call; {} when
//                          missing, unreadable or malformed); e.g. the toolbar takes the
//                          older `supportName`/`supportEmail` from it once
//   storedSplit(record)    {split, splitAngle, splitX, splitY} with older forms converted
//   storedField(record, key, fallback)   one field with the record's fallback rules

export const STORAGE_KEY = 'lumenfold.prefs.v1';

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

/** The record from its stored text: {} for anything but a JSON object. */
export function parseStoredState(text) {
  if (typeof text !== 'string') return {};
  try {
    const value = JSON.parse(text);
    return isPlainObject(value) ? value : {};
  } catch {
    return {};
  }
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

let cached = null;

/** The record as read once at start; later calls answer the same object. */
export function storedUiState() {
  if (cached) return cached;
  let text = null;
  try {
    text = storage()?.getItem(STORAGE_KEY) ?? null;
  } catch {
    text = null;
  }
  cached = parseStoredState(text);
  return cached;
}

/** Forgets the record read (tests only). */
export function resetStoredUiState() {
  cached = null;
}

/** Writes the whole record; storage failures are ignored (the next write tries again). */
export function writeStoredUiState(record) {
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(record));
  } catch {
    // Full or unavailable storage: the page keeps working with what it has.
  }
}

// Fallback rules of single fields: a missing key always takes the fallback; the
// booleans also take it for null, the texts also for "".
const BOOLEAN_KEYS = new Set(['imageOptim', 'infoOpen', 'inspectorOpen']);
const TEXT_KEYS = new Set(['background', 'customColor', 'skippedUpdate']);

/** One field of the record, with the fallback rules above. */
export function storedField(record, key, fallback) {
  const state = isPlainObject(record) ? record : {};
  if (!Object.prototype.hasOwnProperty.call(state, key)) return fallback;
  const value = state[key];
  if (BOOLEAN_KEYS.has(key)) return value === null || value === undefined ? fallback : Boolean(value);
  if (TEXT_KEYS.has(key)) return typeof value === 'string' && value !== '' ? value : fallback;
  return value;
}

/** The sections' open states: each false unless stored as true. */
export function storedSections(record) {
  const stored = isPlainObject(record?.sectionsOpen) ? record.sectionsOpen : {};
  return {
    background: stored.background === true,
    filename: stored.filename === true,
    advanced: stored.advanced === true,
  };
}

/** The split view, with the older forms (`splitVertical`, `splitPos`) converted. */
export function storedSplit(record) {
  const state = isPlainObject(record) ? record : {};
  const vertical = state.splitVertical === true;
  const oldPos = isFiniteNumber(state.splitPos) ? state.splitPos : 0.5;
  const fraction = (value, fallback) => (isFiniteNumber(value) ? Math.min(1, Math.max(0, value)) : fallback);
  const angle = isFiniteNumber(state.splitAngle) ? ((state.splitAngle % 360) + 360) % 360 : vertical ? 90 : 0;
  return {
    split: state.split === true,
    splitAngle: angle,
    splitX: fraction(state.splitX, vertical ? 0.5 : oldPos),
    splitY: fraction(state.splitY, vertical ? oldPos : 0.5),
  };
}
