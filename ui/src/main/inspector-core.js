// The inspector's pure parts: the amount scale (positions, stops, the colour cap,
// stepping), the resize bounds and the texts of the Image section. Tested in node.
import { exactSpecs, steps } from '../catalog.js';

export const ORIGINAL = 12; // the amount scale's position past the last stop
export const MAX_SIDE = 16384;

/** The exact-value spec of a method (quantize's for one without its own). */
export const specFor = (method) => exactSpecs[method] ?? exactSpecs.quantize;

/** The colour cap: the source's colour count (at least 2) under quantize when it
 *  is known and below 256; otherwise null. */
export function colorCap(method, originalColors) {
  if (method !== 'quantize' || typeof originalColors !== 'number' || !(originalColors < 256)) return null;
  return Math.max(2, originalColors);
}

/** The cap's fractional position on the scale; 0 when it lies between no stops. */
export function capPosition(cap) {
  for (let i = 0; i + 1 < steps.length; i++) {
    if (steps[i] <= cap && cap <= steps[i + 1]) return i + (cap - steps[i]) / (steps[i + 1] - steps[i]);
  }
  return 0;
}

/** A value limited to the method's range, with the cap as the colours' maximum. */
export function clampAmount(value, spec, cap) {
  const max = cap != null && spec.key === 'colors' ? Math.min(spec.max, cap) : spec.max;
  return Math.min(max, Math.max(spec.min, value));
}

/** The slider's position of a value: linear between the two stops around it. */
export function sliderPosition(value, spec) {
  const f = (i) => spec.fromStop(steps[i]);
  for (let i = 0; i < steps.length - 1; i++) {
    const a = f(i);
    const b = f(i + 1);
    if (value >= Math.min(a, b) && value <= Math.max(a, b)) return a === b ? i : i + (value - a) / (b - a);
  }
  const last = steps.length - 1;
  return Math.abs(value - f(last)) < Math.abs(value - f(0)) ? last : 0;
}

/** The stop whose value is nearest (the lowest position on a tie). */
export function nearestStop(value, spec) {
  let best = 0;
  for (let i = 1; i < steps.length; i++) {
    if (Math.abs(spec.fromStop(steps[i]) - value) < Math.abs(spec.fromStop(steps[best]) - value)) best = i;
  }
  return best;
}

/** The value at a slider position below Original: linear between stops, rounded. */
export function valueAtPosition(x, spec) {
  const i = Math.min(Math.floor(x), steps.length - 1);
  const a = spec.fromStop(steps[Math.max(0, i)]);
  if (i >= steps.length - 1) return a;
  if (i < 0) return spec.fromStop(steps[0]);
  const b = spec.fromStop(steps[i + 1]);
  return Math.round(a + (b - a) * (x - i));
}

/** The next stop value above (d > 0) or below (d < 0) a value, or null. */
export function stopValueBeyond(value, d, spec) {
  const values = [...new Set(steps.map((s) => spec.fromStop(s)))].sort((a, b) => a - b);
  if (d > 0) return values.find((v) => v > value) ?? null;
  const below = values.filter((v) => v < value);
  return below.length ? below[below.length - 1] : null;
}

/** +1 when the method's value grows left to right, -1 when it falls (tolerance). */
export function scaleDirection(spec) {
  const diff = spec.fromStop(steps[steps.length - 1]) - spec.fromStop(steps[0]);
  return diff < 0 ? -1 : 1;
}

/** The amount shown under a stop, and the word of its tooltip. */
export function stopText(method, stop) {
  const spec = specFor(method);
  const value = spec.fromStop(stop);
  if (method === 'lossy') return { text: `±${value}`, title: value === 0 ? 'Lossless' : `±${value} tolerance`, tip: `±${value} tolerance` };
  if (method === 'posterize' || method === 'blurize') {
    return { text: String(value), title: `${value} levels per channel`, tip: `${value} levels per channel` };
  }
  return { text: String(stop), title: `${stop} colors`, tip: `${stop} colors` };
}

/** The resize percentage from a typed width ("w"), height ("h") or scale ("p"):
 *  no side below one pixel, none above 16384. When an extreme aspect ratio cannot
 *  keep both, the 16384 cap wins (the output size keeps every side at least one
 *  pixel on its own). Null when the value is not a positive number. */
export function resizeFromField(which, text, trimmed) {
  const v = Number(String(text ?? '').replace(/[^0-9.]/g, ''));
  if (!Number.isFinite(v) || v <= 0 || !trimmed || !(trimmed.w > 0) || !(trimmed.h > 0)) return null;
  const { w, h } = trimmed;
  let pct = which === 'w' ? (v / w) * 100 : which === 'h' ? (v / h) * 100 : v;
  pct = Math.max(pct, 100 / Math.min(w, h));
  pct = Math.min(pct, (MAX_SIDE / Math.max(w, h)) * 100);
  return pct;
}

/** "96 DPI", "72 × 144 DPI", or the assumption when the file states none. */
export function dpiLabel(dpi) {
  if (!Array.isArray(dpi) || dpi.length < 2) return 'Not set (96 assumed)';
  const one = (v) => (v < 100 ? String(Math.round(v * 10) / 10) : String(Math.round(v)));
  const [x, y] = dpi;
  return Math.abs(x - y) < 0.5 ? `${one(x)} DPI` : `${one(x)} × ${one(y)} DPI`;
}

/** The scale as shown: whole when it rounds to a whole number at one decimal. */
export function resizePctLabel(pct) {
  const value = typeof pct === 'number' && Number.isFinite(pct) && pct !== 0 ? pct : 100;
  const tenth = Math.round(value * 10) / 10;
  return Number.isInteger(tenth) ? String(tenth) : tenth.toFixed(1);
}

/** The Optimized row's comparison with the source: "−12%", "no smaller", "+5% larger". */
export function sizeChange(bytes, originalSize) {
  if (bytes < originalSize) return `−${Math.round(100 - (bytes * 100) / originalSize)}%`;
  if (bytes === originalSize) return 'no smaller';
  return `+${Math.round((bytes * 100) / originalSize - 100)}% larger`;
}
