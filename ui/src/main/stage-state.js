// The stored UI state ("lumenfold.prefs.v1") as read at start, and the split view
// it holds, with the older forms converted (`splitVertical`, `splitPos`). Pure apart
// from the one read of local storage; tested in node.
const STORAGE_KEY = 'lumenfold.prefs.v1';
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const fraction = (v, fallback) => (isFiniteNumber(v) ? Math.min(1, Math.max(0, v)) : fallback);

/** {split, splitAngle, splitX, splitY} of a stored record (any value). */
export function viewFromRecord(record) {
  const state = record && typeof record === 'object' && !Array.isArray(record) ? record : {};
  const vertical = state.splitVertical === true;
  const oldPos = isFiniteNumber(state.splitPos) ? state.splitPos : 0.5;
  return {
    split: state.split === true,
    splitAngle: isFiniteNumber(state.splitAngle) ? ((state.splitAngle % 360) + 360) % 360 : vertical ? 90 : 0,
    splitX: fraction(state.splitX, vertical ? 0.5 : oldPos),
    splitY: fraction(state.splitY, vertical ? oldPos : 0.5),
  };
}

let record = null;

/** The stored record as read the first time it is asked for ({} when missing,
 *  unreadable or not an object). */
export function storedRecord() {
  if (record) return record;
  try {
    const value = JSON.parse(globalThis.localStorage?.getItem(STORAGE_KEY) ?? '{}');
    record = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    record = {};
  }
  return record;
}

/** The stored split view, read once when the component is created. */
export const storedView = () => viewFromRecord(storedRecord());
