// The stage's arithmetic: the split line's geometry, its clip, zones, handles and
// read-outs, the stage tags and their places, zoom steps, Fit, the pan bounds, the
// zoom menu's choices and typed percentage, the trim frame, and the layers' boxes on
// the device's pixel grid. Pure; tested in node.

export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 64;
export const FIT_MARGIN = 20;
export const PAN_KEEP = 40;
export const ZOOM_PRESETS = Object.freeze([0.25, 0.5, 1, 2, 4, 8, 16]);
export const CUSTOM_MIN = 5;
export const CUSTOM_MAX = 6400;

const EPSILON = 1e-6;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v) => clamp(v, 0, 1);
const close = (a, b) => Math.abs(a - b) < EPSILON;
const oneDecimal = (v) => Math.round(v * 10) / 10;

// ---- the split line ----------------------------------------------------------------

/** An angle in degrees with one decimal, in 0 <= angle < 360. */
export function normalizeAngle(t) {
  return ((oneDecimal(t) % 360) + 360) % 360;
}

/** The next multiple of `step` above `angle`, in the direction of increasing angle. */
export function nextAngle(angle, step) {
  return normalizeAngle((Math.floor(angle / step + EPSILON) + 1) * step);
}

/** A rotate drag's angle: snapped to the nearest multiple of 45 with Shift held or
 *  within 3 degrees of one. */
export function snapAngle(angle, shift) {
  const nearest = Math.round(angle / 45) * 45;
  return shift || Math.abs(angle - nearest) <= 3 ? nearest : angle;
}

/** The line through (splitX × W, splitY × H) with normal (cos a, sin a). */
export function splitGeom(W, H, splitX, splitY, angle) {
  const w = W > 0 ? W : 1;
  const h = H > 0 ? H : 1;
  const a = (angle * Math.PI) / 180;
  return { W: w, H: h, px: splitX * w, py: splitY * h, nx: Math.cos(a), ny: Math.sin(a) };
}

const corners = (g) => [[0, 0], [g.W, 0], [g.W, g.H], [0, g.H]];

/** The original's side of the stage as a CSS clip: the corners on the side the
 *  normal points away from, and where the line crosses the edges. */
export function splitClip(g) {
  const f = ([cx, cy]) => (g.px - cx) * g.nx + (g.py - cy) * g.ny;
  const list = corners(g);
  const points = [];
  for (let i = 0; i < list.length; i++) {
    const a = list[i];
    const b = list[(i + 1) % list.length];
    const fa = f(a);
    const fb = f(b);
    if (fa >= 0) points.push(a);
    if (fa * fb < 0) {
      const t = fa / (fa - fb);
      points.push([a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]);
    }
  }
  if (points.length < 3) return 'inset(100%)';
  return `polygon(${points.map(([x, y]) => `${x.toFixed(1)}px ${y.toFixed(1)}px`).join(', ')})`;
}

/** The range [lo, hi] of distances along the line, from its point, that lie inside
 *  the stage. */
export function splitExtent(g) {
  const dx = -g.ny;
  const dy = g.nx;
  let lo = -Infinity;
  let hi = Infinity;
  for (const [d, p, size] of [[dx, g.px, g.W], [dy, g.py, g.H]]) {
    if (Math.abs(d) < 1e-9) continue;
    const t1 = -p / d;
    const t2 = (size - p) / d;
    lo = Math.max(lo, Math.min(t1, t2));
    hi = Math.min(hi, Math.max(t1, t2));
  }
  if (!Number.isFinite(lo)) lo = 0;
  if (!Number.isFinite(hi)) hi = 0;
  return { lo, hi };
}

/** How far in from each visible end of the line the rotate buttons sit. */
export const ROTATE_INSET = 34;

/** The extent less an end that lies under a box hanging over the stage's top edge
 *  (the view tab: its left and right edges and its bottom, in stage coordinates).
 *  The box is widened by `margin` on those three sides, and an end counts as under
 *  it when the widened box reaches within ROTATE_INSET of that end, so that a
 *  rotate button (of radius `margin`) placed from the new end stays clear of the
 *  box. Only such an end moves, to where the line leaves the widened box; a line
 *  that crosses the box away from its ends, or lies under it whole, keeps its extent. */
export function uncoveredExtent(g, extent, box, margin) {
  if (!box || !(box.right > box.left)) return extent;
  const left = box.left - margin;
  const right = box.right + margin;
  const bottom = box.bottom + margin;
  const dx = -g.ny;
  const dy = g.nx;
  // The stretch [a, b] of the line inside the widened box, as distances from its point.
  let a = -Infinity;
  let b = Infinity;
  if (Math.abs(dx) < 1e-9) {
    if (g.px < left || g.px > right) return extent;
  } else {
    const t1 = (left - g.px) / dx;
    const t2 = (right - g.px) / dx;
    a = Math.min(t1, t2);
    b = Math.max(t1, t2);
  }
  if (Math.abs(dy) < 1e-9) {
    if (g.py > bottom) return extent;
  } else if (dy > 0) {
    b = Math.min(b, (bottom - g.py) / dy);
  } else {
    a = Math.max(a, (bottom - g.py) / dy);
  }
  if (a > b) return extent;
  const coversLo = a <= extent.lo + ROTATE_INSET && b > extent.lo;
  const coversHi = b >= extent.hi - ROTATE_INSET && a < extent.hi;
  if (coversLo && !coversHi) return { lo: b, hi: extent.hi };
  if (coversHi && !coversLo) return { lo: extent.lo, hi: a };
  return extent;
}

/** Where the rotate buttons sit along the line (whole pixels from its point), each
 *  only when at least 36 px from the knob. */
export function splitRotateEnds(extent) {
  const near = extent.hi - ROTATE_INSET;
  const far = extent.lo + ROTATE_INSET;
  return {
    near: near >= 36 ? Math.round(near) : null,
    far: -far >= 36 ? Math.round(far) : null,
  };
}

/** The zone at distance d along the line from the divider's centre: the knob and
 *  the middle move the line, the outer 15 % at each end turns it. */
export function splitZone(extent, d) {
  if (Math.abs(d) <= 22) return 'move';
  const e = 0.15 * (extent.hi - extent.lo);
  return d >= extent.hi - e || d <= extent.lo + e ? 'rotate' : 'move';
}

/** The pointer's distance along the line (direction (-sin a, cos a)) from (cx, cy). */
export function alongLine(x, y, cx, cy, angle) {
  const a = (angle * Math.PI) / 180;
  return (x - cx) * -Math.sin(a) + (y - cy) * Math.cos(a);
}

/** The point after a move drag: the pointer's travel across the line only, kept
 *  inside the stage. */
export function movedSplit(startX, startY, dx, dy, g) {
  const l = dx * g.nx + dy * g.ny;
  return { x: clamp01(startX + (l * g.nx) / g.W), y: clamp01(startY + (l * g.ny) / g.H) };
}

/** How far the line stands across the stage, 0 to 100: 0 when the optimized image
 *  fills it, 100 when the original does. */
export function splitPercent(g) {
  const projections = corners(g).map(([x, y]) => x * g.nx + y * g.ny);
  const lo = Math.min(...projections);
  const hi = Math.max(...projections);
  if (hi === lo) return 50;
  return ((g.px * g.nx + g.py * g.ny - lo) / (hi - lo)) * 100;
}

const TAG_CORNERS = [[-1, -1], [1, -1], [-1, 1], [1, 1]];

/** The stage corner for a side facing (dx, dy); ties go to the top, then the left. */
export function tagCorner(dx, dy) {
  let best = null;
  let bestScore = -Infinity;
  for (const [cx, cy] of TAG_CORNERS) {
    const score = cx * dx + cy * dy - (cy > 0 ? 1e-6 : 0) - (cx > 0 ? 1e-7 : 0);
    if (best === null || score > bestScore + 1e-9) {
      best = [cx, cy];
      bestScore = score;
    }
  }
  return { x: best[0], y: best[1] };
}

export const TAG_INSET = 10;
const ABOVE_CREDIT = 44;

/** The inline placement of a tag 10 px from the two edges of its corner. In the
 *  bottom-right corner it stands above the photo credit when that is shown. In a
 *  top corner it stands 10 px below the view tab when, `width` px wide, it would
 *  come within 10 px of the tab's sides (`tab`: the tab's left and right edges and
 *  its bottom in stage coordinates, null while the tab is hidden); `stageW` places
 *  a right-hand tag. */
export function cornerStyle(corner, { creditShown = false, width = 0, stageW = 0, tab = null } = {}) {
  const side = `${corner.x < 0 ? 'left' : 'right'}:${TAG_INSET}px`;
  if (corner.y > 0) return `bottom:${creditShown && corner.x > 0 ? ABOVE_CREDIT : TAG_INSET}px;${side}`;
  const left = corner.x < 0 ? TAG_INSET : stageW - TAG_INSET - width;
  const right = left + width;
  const underTab = tab && tab.right > tab.left && left < tab.right + TAG_INSET && right > tab.left - TAG_INSET;
  const top = underTab ? Math.ceil(tab.bottom) + TAG_INSET : TAG_INSET;
  return `top:${top}px;${side}`;
}

/** The tags in the stage's corners, {id, text, accent, style}: without split
 *  comparison one accent tag at the top left while the other image is shown; with
 *  it "Original" on the original's side and the optimized side's tag (`optimized`)
 *  on the other. `widths` holds each tag's measured width by id; `tab` and
 *  `creditShown` as for cornerStyle. */
export function stageTags({ split, showOriginal, spaceHeld, geom, optimized, creditShown = false, widths = {}, tab = null }) {
  const place = (id, corner) => cornerStyle(corner, { creditShown, width: widths[id] ?? 0, stageW: geom.W, tab });
  if (!split) {
    if (!showOriginal && !spaceHeld) return [];
    const text = showOriginal && spaceHeld ? 'Optimized' : 'Original';
    return [{ id: 'single', text, accent: true, style: place('single', { x: -1, y: -1 }) }];
  }
  return [
    { id: 'original', text: 'Original', accent: false, style: place('original', tagCorner(-geom.nx, -geom.ny)) },
    { id: 'optimized', text: optimized, accent: true, style: place('optimized', tagCorner(geom.nx, geom.ny)) },
  ];
}

/** The read-out beside the pointer (56 x 24), kept inside the window. */
export function hudPlace(x, y, winW, winH) {
  return {
    x: x + 16 + 56 > winW ? x - 16 - 56 : x + 16,
    y: y + 16 + 24 > winH ? y - 16 - 24 : y + 16,
  };
}

// ---- zoom ---------------------------------------------------------------------------

export const clampZoom = (z) => clamp(z, ZOOM_MIN, ZOOM_MAX);

/** The zoom after a step by f: it stops at 100 % (1 / dpr) when it would pass it. */
export function zoomStep(zoom, f, dpr) {
  const one = 1 / dpr;
  const target = zoom * f;
  if ((zoom < one && target > one) || (zoom > one && target < one)) return one;
  return target;
}

/** The pan that keeps the image point under an anchor fixed when the zoom changes by
 *  r; (n, m) is the anchor's offset from the stage's centre. */
export function anchoredPan(n, m, panX, panY, r) {
  return { panX: n - (n - panX) * r, panY: m - (m - panY) * r };
}

/** Fit: a 20 px margin on every side, never beyond the natural size. */
export function fitZoom(sw, sh, w, h, naturalScale) {
  const z = Math.min((sw - 2 * FIT_MARGIN) / w, (sh - 2 * FIT_MARGIN) / h, naturalScale);
  return Math.max(ZOOM_MIN, Number.isFinite(z) ? z : ZOOM_MIN);
}

/** One pan value kept so that at least 40 px of the image (or the stage) stays in view. */
export function clampPanValue(pan, size, zoom, stageSize) {
  const limit = Math.max(0, (size * zoom + stageSize) / 2 - PAN_KEEP);
  return clamp(pan, -limit, limit);
}

/** The CSS pixels per output pixel at which the image shows at its printed size. */
export function naturalScaleOf(doc) {
  const dpi = doc && Array.isArray(doc.dpi) ? Number(doc.dpi[0]) : NaN;
  return Number.isFinite(dpi) && dpi > 0 ? 96 / dpi : 1;
}

/** The zoom as the user sees it: "33.3%", "50%", "150%". */
export function zoomLabel(deviceZoom) {
  const p = deviceZoom * 100;
  const text = p < 100 && Math.abs(p - Math.round(p)) > 0.05 ? p.toFixed(1) : String(Math.round(p));
  return `${text}%`;
}

/** A percentage with at most one decimal ("12.5", "200"). */
export const percentText = (p) => String(oneDecimal(p));

/** The zoom menu's items, in order; separators are {separator: true}. */
export function zoomChoices({ fitMode, zoom, dpr, naturalScale, zoomCustom, fitHint = '', actualHint = '' }) {
  const deviceZoom = zoom * dpr;
  const out = [{ id: 'fit', label: 'Zoom to Fit', hint: fitHint, checked: fitMode }];
  if (!close(naturalScale * dpr, 1)) {
    out.push({ id: 'natural', label: 'Natural Size (DPI)', hint: '', checked: !fitMode && close(zoom, naturalScale) });
  }
  out.push({ separator: true, id: 'sep-presets' });
  for (const value of ZOOM_PRESETS) {
    out.push({
      id: value,
      label: `${value * 100}%`,
      hint: value === 1 ? actualHint : '',
      checked: zoomCustom === null && !fitMode && close(deviceZoom, value),
    });
  }
  out.push({ separator: true, id: 'sep-custom' });
  out.push({
    id: 'custom',
    label: zoomCustom === null ? 'Custom…' : `Custom ${percentText(zoomCustom)}%`,
    hint: '',
    checked: zoomCustom !== null && !fitMode && close(deviceZoom, zoomCustom / 100),
  });
  return out;
}

/** A typed zoom percentage ("12,5%" reads 12.5), rounded to one decimal and kept
 *  within 5..6400; null for text that is not a number above 0. */
export function parseZoomPercent(text) {
  const cleaned = String(text ?? '').replace(',', '.').replace('%', '');
  const value = Number.parseFloat(cleaned);
  if (!Number.isFinite(value) || value <= 0) return null;
  return clamp(oneDecimal(value), CUSTOM_MIN, CUSTOM_MAX);
}

// ---- the trim frame -------------------------------------------------------------------

/** The trim frame's values in output pixels, or null when no frame is wanted: the
 *  document can be trimmed and Trim is on or the pointer is over the Trim option. */
export function trimFrame({ doc, trimOn, hovering, outSize, trimSize, group = (n) => String(n) }) {
  if (!doc || !Array.isArray(doc.trim) || !outSize || !trimSize || !trimSize.w) return null;
  const [x, y, w, h] = doc.trim;
  if (w === doc.width && h === doc.height) return null;
  if (!trimOn && !hovering) return null;
  const k = outSize.w / trimSize.w;
  return {
    fw: doc.width * k,
    fh: doc.height * k,
    x: x * k,
    y: y * k,
    w: w * k,
    h: h * k,
    label: `${group(doc.width)} × ${group(doc.height)} → ${group(w)} × ${group(h)}`,
  };
}

// ---- the layers on the pixel grid ---------------------------------------------------

/** A position or length on the device's pixel grid. */
const onGrid = (v, dpr) => Math.round(v * dpr) / dpr;

/** The bed's box in stage coordinates ({left, top, width, height}, CSS pixels):
 *  `size` output pixels at `zoom`, centred on the stage and moved by the pan, every
 *  edge on the device's pixel grid. The images and the trim frame are placed from
 *  this same box (boxInBed), so that image and backing share their edges at every
 *  zoom: an edge between device pixels is smoothed, and the backing's checkerboard
 *  would show through it as a hairline. */
export function bedBox({ stageW, stageH, panX, panY, zoom, dpr, size }) {
  const width = onGrid(size.w * zoom, dpr);
  const height = onGrid(size.h * zoom, dpr);
  return {
    left: onGrid(stageW / 2 + panX - width / 2, dpr),
    top: onGrid(stageH / 2 + panY - height / 2, dpr),
    width,
    height,
  };
}

/** The box of the output pixels (x, y, w, h) of the bed's content, on the same grid:
 *  the whole bed for (0, 0, its size), the trimmed image where it lies in the full
 *  frame otherwise. */
export function boxInBed(bed, zoom, dpr, { x, y, w, h }) {
  const left = onGrid(x * zoom, dpr);
  const top = onGrid(y * zoom, dpr);
  return {
    left: bed.left + left,
    top: bed.top + top,
    width: onGrid((x + w) * zoom, dpr) - left,
    height: onGrid((y + h) * zoom, dpr) - top,
  };
}

/** A CSS length without the float noise of the grid's arithmetic. */
export const cssPx = (v) => `${Number(v.toFixed(4))}px`;

/** The style of an element `natural` CSS pixels large (an image at its output size)
 *  scaled into `box`; the element sits at the stage's top-left corner with its
 *  transform origin there. */
export function scaledInto(box, natural) {
  const sx = natural.w > 0 ? box.width / natural.w : 1;
  const sy = natural.h > 0 ? box.height / natural.h : 1;
  return {
    width: `${natural.w}px`,
    height: `${natural.h}px`,
    transform: `translate(${cssPx(box.left)}, ${cssPx(box.top)}) scale(${sx}, ${sy})`,
  };
}

/** The style of a box drawn at its size (the bed, the trim frame). */
export function placedAt(box) {
  return { width: cssPx(box.width), height: cssPx(box.height), transform: `translate(${cssPx(box.left)}, ${cssPx(box.top)})` };
}

/** The trim frame's hatched margins around the kept box, and the kept box, as inline
 *  styles in CSS pixels from the frame's corner, on the grid of the images: the kept
 *  box's edges are the trimmed image's. */
export function trimBoxes(frame, zoom, dpr) {
  const at = (v) => onGrid(v * zoom, dpr);
  const [right, bottom] = [at(frame.fw), at(frame.fh)];
  const keep = { l: at(frame.x), t: at(frame.y), r: at(frame.x + frame.w), b: at(frame.y + frame.h) };
  const box = (l, t, r, b) => `left:${cssPx(l)};top:${cssPx(t)};width:${cssPx(r - l)};height:${cssPx(b - t)}`;
  return {
    cuts: [
      box(0, 0, right, keep.t),
      box(0, keep.b, right, bottom),
      box(0, keep.t, keep.l, keep.b),
      box(keep.r, keep.t, right, keep.b),
    ],
    keep: box(keep.l, keep.t, keep.r, keep.b),
  };
}
