// The stage's arithmetic: the split line (clip, extent, handles, zones, tags, drags),
// zoom steps, Fit and pan bounds, the zoom menu and the typed percentage, the trim
// frame, and the layers' boxes on the device's pixel grid.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  alongLine, anchoredPan, bedBox, boxInBed, clampPanValue, cornerStyle, fitZoom, hudPlace, movedSplit, naturalScaleOf,
  nextAngle, normalizeAngle, parseZoomPercent, scaledInto, snapAngle, splitClip, splitExtent, splitGeom, splitPercent,
  splitRotateEnds, splitZone, stageTags, tagCorner, trimBoxes, trimFrame, uncoveredExtent, zoomChoices, zoomLabel, zoomStep,
} from '../../ui/src/main/stage-core.js';

const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

test('the tags sit in the corners of their sides: ties go to the top, then the left', () => {
  const cases = [
    // angle, original corner, optimized corner
    [0, [-1, -1], [1, -1]],
    [90, [-1, -1], [-1, 1]],
    [45, [-1, -1], [1, 1]],
    [180, [1, -1], [-1, -1]],
    [270, [-1, 1], [-1, -1]],
    [135, [1, -1], [-1, 1]],
  ];
  for (const [angle, original, optimized] of cases) {
    const g = splitGeom(800, 600, 0.5, 0.5, angle);
    const o = tagCorner(-g.nx, -g.ny);
    const p = tagCorner(g.nx, g.ny);
    assert.deepEqual([o.x, o.y], original, `original at ${angle}`);
    assert.deepEqual([p.x, p.y], optimized, `optimized at ${angle}`);
  }
  assert.equal(cornerStyle({ x: -1, y: -1 }), 'top:10px;left:10px');
  assert.equal(cornerStyle({ x: 1, y: 1 }), 'bottom:10px;right:10px');
  // The photo credit holds the bottom-right corner: a tag there stands above it.
  assert.equal(cornerStyle({ x: 1, y: 1 }, { creditShown: true }), 'bottom:44px;right:10px');
  assert.equal(cornerStyle({ x: -1, y: 1 }, { creditShown: true }), 'bottom:10px;left:10px');
});

test('a top tag that would run under the view tab stands 10 px below it; other tags keep their corners', () => {
  // A 480 px stage with the 248 px tab centred (116..364), hanging 26 px into it.
  const tab = { left: 116, right: 364, bottom: 26 };
  const place = (corner, width, stageW = 480) => cornerStyle(corner, { width, stageW, tab });
  const cases = [
    // corner, width, style: [why]
    [{ x: 1, y: -1 }, 124, 'top:36px;right:10px'], // "Optimized · 357.9 KB": 346..470 meets the tab
    [{ x: -1, y: -1 }, 57, 'top:10px;left:10px'], // "Original": 10..67 is 49 px clear
    [{ x: -1, y: -1 }, 97, 'top:36px;left:10px'], // 10..107 comes within 10 px of the tab
    [{ x: -1, y: -1 }, 95, 'top:10px;left:10px'], // 10..105: just 11 px clear
    [{ x: 1, y: 1 }, 124, 'bottom:10px;right:10px'], // the bottom corners lie away from the tab
  ];
  for (const [corner, width, style] of cases) assert.equal(place(corner, width), style, `${JSON.stringify(corner)} ${width}`);
  assert.equal(place({ x: 1, y: -1 }, 124, 911), 'top:10px;right:10px', 'a wide stage leaves room beside the tab');
  assert.equal(cornerStyle({ x: 1, y: -1 }, { width: 124, stageW: 480, tab: null }), 'top:10px;right:10px', 'no tab');

  // The split view's tags at 480 px: the optimized one drops below the tab, the original stays.
  const tags = stageTags({
    split: true, showOriginal: false, spaceHeld: false, geom: splitGeom(480, 683, 0.5, 0.5, 0),
    optimized: 'Optimized · 357.9 KB', widths: { original: 57, optimized: 124 }, tab,
  });
  assert.deepEqual(tags.map((t) => [t.id, t.text, t.accent, t.style]), [
    ['original', 'Original', false, 'top:10px;left:10px'],
    ['optimized', 'Optimized · 357.9 KB', true, 'top:36px;right:10px'],
  ]);
  // Outside split comparison: one accent tag while the other image shows, none otherwise.
  const single = (showOriginal, spaceHeld) => stageTags({
    split: false, showOriginal, spaceHeld, geom: splitGeom(480, 683, 0.5, 0.5, 0), optimized: '', tab,
  }).map((t) => t.text);
  assert.deepEqual([single(false, false), single(true, false), single(false, true), single(true, true)],
    [[], ['Original'], ['Original'], ['Optimized']]);
});

test('the clip keeps the original side: left at 0°, top at 90°, a triangle at 45° off-centre', () => {
  assert.equal(splitClip(splitGeom(800, 600, 0.5, 0.5, 0)),
    'polygon(0.0px 0.0px, 400.0px 0.0px, 400.0px 600.0px, 0.0px 600.0px)');
  assert.equal(splitClip(splitGeom(800, 600, 0.5, 0.5, 90)),
    'polygon(0.0px 0.0px, 800.0px 0.0px, 800.0px 300.0px, 0.0px 300.0px)');
  // Through (100, 100) at 45°: the line x + y = 200 cuts off the top-left triangle.
  assert.equal(splitClip(splitGeom(800, 600, 0.125, 1 / 6, 45)),
    'polygon(0.0px 0.0px, 200.0px 0.0px, 0.0px 200.0px)');
  // The line at the far edge leaves the original the whole stage; beyond a corner, nothing.
  assert.equal(splitClip(splitGeom(800, 600, 1, 0.5, 0)), 'polygon(0.0px 0.0px, 800.0px 0.0px, 800.0px 600.0px, 0.0px 600.0px)');
  assert.equal(splitClip(splitGeom(800, 600, 0, 0, 45)), 'inset(100%)');
});

test('the extent, the rotate buttons and the zones along the line', () => {
  const upright = splitGeom(800, 600, 0.5, 0.5, 0);
  assert.deepEqual(splitExtent(upright), { lo: -300, hi: 300 });
  assert.deepEqual(splitRotateEnds(splitExtent(upright)), { near: 266, far: -266 });
  // Near a short end the button would come closer than 36 px to the knob: hidden.
  const low = splitGeom(800, 600, 0.5, 0.1, 0);
  const lowExtent = splitExtent(low);
  assert.ok(near(lowExtent.lo, -60) && near(lowExtent.hi, 540));
  assert.deepEqual(splitRotateEnds(lowExtent), { near: 506, far: null });
  // Zones: 22 px about the knob move, the outer 15 % of each end turns.
  const e = splitExtent(upright);
  for (const [d, zone] of [[0, 'move'], [22, 'move'], [-22, 'move'], [100, 'move'], [209, 'move'], [211, 'rotate'],
    [300, 'rotate'], [-211, 'rotate']]) {
    assert.equal(splitZone(e, d), zone, `d=${d}`);
  }
  // Distance along an upright line is the vertical offset; along a level line, -x.
  assert.equal(alongLine(10, 50, 10, 10, 0), 40);
  assert.ok(near(alongLine(50, 10, 10, 10, 90), -40));
});

test('an end under the view tab moves below it; other ends and lines stay', () => {
  const tab = { left: 250, right: 550, bottom: 27 }; // centred over an 800 x 600 stage
  const reach = (x, y, angle, box = tab) => {
    const g = splitGeom(800, 600, x, y, angle);
    return uncoveredExtent(g, splitExtent(g), box, 14);
  };
  // Upright: the upper end (lo) comes down to 14 px below the tab; at 180° it is hi.
  assert.deepEqual(reach(0.5, 0.5, 0), { lo: -259, hi: 300 });
  assert.deepEqual(splitRotateEnds(reach(0.5, 0.5, 0)), { near: 266, far: -225 });
  assert.ok(near(reach(0.5, 0.5, 180).hi, 259) && near(reach(0.5, 0.5, 180).lo, -300));
  const cases = [
    ['beside the tab', 0.1, 0.5, 0, tab],
    ['level, crossing under the tab', 0.5, 0.02, 90, tab],
    ['no tab', 0.5, 0.5, 0, null],
    ['a hidden tab', 0.5, 0.5, 0, { left: 400, right: 400, bottom: 27 }],
    ['a tab over the whole line', 0.5, 0.5, 0, { left: 0, right: 800, bottom: 700 }],
  ];
  for (const [name, x, y, angle, box] of cases) {
    const g = splitGeom(800, 600, x, y, angle);
    assert.deepEqual(uncoveredExtent(g, splitExtent(g), box, 14), splitExtent(g), name);
  }
  // Within the margin beside the tab the end still moves: the button is 28 px wide.
  assert.ok(reach(560 / 800, 0.5, 0).lo > -300);
  // At any angle and place, the rotate buttons lie clear of the tab.
  const clear = (cx, cy) => {
    const dx = Math.max(tab.left - cx, 0, cx - tab.right);
    const dy = Math.max(cy - tab.bottom, 0);
    return Math.hypot(dx, dy) >= 14 - 1e-6;
  };
  for (let angle = 0; angle < 360; angle += 7.5) {
    for (const [x, y] of [[0.5, 0.5], [0.4, 0.3], [0.6, 0.8]]) {
      const g = splitGeom(800, 600, x, y, angle);
      const ends = splitRotateEnds(uncoveredExtent(g, splitExtent(g), tab, 14));
      for (const at of [ends.near, ends.far]) {
        if (at === null) continue;
        assert.ok(clear(g.px - g.ny * at, g.py + g.nx * at), `${angle}° through (${x}, ${y}), button at ${at}`);
      }
    }
  }
});

test('rotation: next multiple of the step, snapping, one decimal in 0..360', () => {
  for (const [angle, step, next] of [[30, 90, 90], [0, 90, 90], [270, 90, 0], [30, 45, 45], [89.99999999, 90, 180],
    [359.9, 45, 0], [44.9, 45, 45]]) {
    assert.equal(nextAngle(angle, step), next, `${angle} by ${step}`);
  }
  assert.equal(snapAngle(44, false), 45);
  assert.equal(snapAngle(40, false), 40);
  assert.equal(snapAngle(40, true), 45);
  assert.equal(snapAngle(-2.5, false), -0);
  for (const [t, angle] of [[-90, 270], [360, 0], [725.04, 5], [33.333, 33.3], [-0.04, 0]]) {
    assert.ok(near(normalizeAngle(t), angle), `${t} -> ${normalizeAngle(t)}`);
  }
});

test('a move drag crosses the line only and keeps the point inside: 0 % and 100 % at the corners', () => {
  const g = splitGeom(800, 600, 0.5, 0.5, 0);
  assert.deepEqual(movedSplit(0.5, 0.5, 80, 999, g), { x: 0.6, y: 0.5 });
  assert.deepEqual(movedSplit(0.5, 0.5, -5000, 0, g), { x: 0, y: 0.5 });
  const diagonal = splitGeom(800, 600, 0.5, 0.5, 45);
  const far = movedSplit(0.5, 0.5, 5000, 5000, diagonal);
  assert.deepEqual(far, { x: 1, y: 1 });
  assert.equal(Math.round(splitPercent(splitGeom(800, 600, far.x, far.y, 45))), 100);
  const back = movedSplit(0.5, 0.5, -5000, -5000, diagonal);
  assert.equal(Math.round(splitPercent(splitGeom(800, 600, back.x, back.y, 45))), 0);
  assert.equal(splitPercent(splitGeom(800, 600, 0.5, 0.5, 0)), 50);
});

test('zoom steps stop at 100 % on the way through it, for either pixel ratio', () => {
  assert.equal(zoomStep(0.75, 2, 1), 1);
  assert.equal(zoomStep(1, 2, 1), 2);
  assert.equal(zoomStep(1.5, 0.5, 1), 1);
  assert.equal(zoomStep(0.25, 2, 1), 0.5);
  assert.equal(zoomStep(0.4, 2, 2), 0.5); // 80 % -> 100 % on a display of ratio 2
  // Anchored zoom keeps the point under the pointer: at 2x, a point 100 px right
  // of the centre with the pan at 0 stays put only if the pan moves by -100.
  assert.deepEqual(anchoredPan(100, 0, 0, 0, 2), { panX: -100, panY: 0 });
});

test('Fit keeps 20 px of margin and never enlarges beyond natural size; pan keeps 40 px in view', () => {
  assert.equal(fitZoom(840, 640, 4000, 3000, 1), 0.2);
  assert.equal(fitZoom(840, 640, 100, 100, 1), 1);
  assert.equal(fitZoom(840, 640, 100, 100, 0.5), 0.5);
  assert.equal(fitZoom(10, 10, 100000, 10, 1), 0.05);
  assert.equal(clampPanValue(10_000, 1000, 1, 800), 860);
  assert.equal(clampPanValue(-10_000, 1000, 1, 800), -860);
  assert.equal(clampPanValue(5, 10, 0.05, 60), 0); // max(0, ...) when the stage is tiny
  assert.equal(naturalScaleOf({ dpi: [192, 192] }), 0.5);
  assert.equal(naturalScaleOf({ dpi: null }), 1);
});

test('the zoom label and the zoom menu\'s choices with their checks', () => {
  for (const [z, label] of [[1 / 3, '33.3%'], [0.5, '50%'], [1.5, '150%'], [0.999, '99.9%'], [0.12501, '12.5%'],
    [0.9999, '100%'], [64, '6400%']]) {
    assert.equal(zoomLabel(z), label);
  }
  const base = { fitMode: false, zoom: 1, dpr: 1, naturalScale: 1, zoomCustom: null, fitHint: 'Ctrl+9', actualHint: 'Ctrl+0' };
  const items = zoomChoices(base).filter((c) => !c.separator);
  assert.deepEqual(items.map((c) => c.label),
    ['Zoom to Fit', '25%', '50%', '100%', '200%', '400%', '800%', '1600%', 'Custom…']);
  assert.deepEqual(items.filter((c) => c.checked).map((c) => c.id), [1]);
  assert.equal(items.find((c) => c.id === 1).hint, 'Ctrl+0');
  // A 192 DPI image lists the natural size; on a ratio-2 display 100 % is zoom 0.5.
  const dpi = zoomChoices({ ...base, zoom: 0.5, naturalScale: 0.5 }).filter((c) => !c.separator);
  assert.equal(dpi[1].label, 'Natural Size (DPI)');
  assert.deepEqual(dpi.filter((c) => c.checked).map((c) => c.id), ['natural', 0.5]);
  const retina = zoomChoices({ ...base, zoom: 0.5, dpr: 2, naturalScale: 0.5 }).filter((c) => !c.separator);
  assert.ok(!retina.some((c) => c.id === 'natural'));
  assert.deepEqual(retina.filter((c) => c.checked).map((c) => c.id), [1]);
  // A typed zoom checks only the custom item.
  const custom = zoomChoices({ ...base, zoom: 0.125, zoomCustom: 12.5 }).filter((c) => !c.separator);
  assert.equal(custom.at(-1).label, 'Custom 12.5%');
  assert.deepEqual(custom.filter((c) => c.checked).map((c) => c.id), ['custom']);
  assert.deepEqual(zoomChoices({ ...base, fitMode: true }).filter((c) => c.checked).map((c) => c.id), ['fit']);
});

test('a typed percentage: comma as decimal point, one decimal, 5..6400, letters refused', () => {
  for (const [text, value] of [['12,5%', 12.5], ['12.5', 12.5], ['10000', 6400], ['3', 5], ['33.333', 33.3],
    [' 150 %', 150], ['200abc', 200], ['abc', null], ['0', null], ['-20', null], ['', null], ['%', null]]) {
    assert.equal(parseZoomPercent(text), value, JSON.stringify(text));
  }
});

test('the trim frame: wanted while Trim is on or hovered, scaled by the resize factor', () => {
  const doc = { width: 400, height: 200, trim: [100, 50, 200, 100] };
  const off = { doc, trimOn: false, hovering: false, outSize: { w: 400, h: 200 }, trimSize: { w: 400, h: 200 } };
  assert.equal(trimFrame(off), null);
  assert.equal(trimFrame({ ...off, doc: { ...doc, trim: [0, 0, 400, 200] }, hovering: true }), null);
  const hovered = trimFrame({ ...off, hovering: true });
  assert.deepEqual({ ...hovered, label: undefined },
    { fw: 400, fh: 200, x: 100, y: 50, w: 200, h: 100, label: undefined });
  assert.equal(hovered.label, '400 × 200 → 200 × 100');
  // Trim on and resized to 50 %: the trimmed 200 x 100 shows as 100 x 50.
  const half = trimFrame({ ...off, trimOn: true, outSize: { w: 100, h: 50 }, trimSize: { w: 200, h: 100 } });
  assert.deepEqual([half.fw, half.fh, half.x, half.y, half.w, half.h], [200, 100, 50, 25, 100, 50]);
});

test('the bed and the images share edges on the device pixel grid at every zoom', () => {
  const onGrid = (v, dpr) => Math.abs(v * dpr - Math.round(v * dpr)) < 1e-9;
  const cases = [
    // stage, pan, zoom, dpr, size: Fit of a 1920 x 843 photo in a 911 x 683 stage
    [[911, 683], [0, 0], 871 / 1920, 1, { w: 1920, h: 843 }],
    [[911, 683], [13.37, -2.5], 1 / 3, 1, { w: 1600, h: 1000 }],
    [[700, 683], [0, 0], 0.34375, 2, { w: 1920, h: 843 }],
    [[480, 683], [0.3, 0.7], 0.7, 1.25, { w: 333, h: 77 }],
  ];
  for (const [[stageW, stageH], [panX, panY], zoom, dpr, size] of cases) {
    const what = `${stageW} × ${stageH} at ${zoom} and ratio ${dpr}`;
    const bed = bedBox({ stageW, stageH, panX, panY, zoom, dpr, size });
    for (const edge of [bed.left, bed.top, bed.left + bed.width, bed.top + bed.height]) {
      assert.ok(onGrid(edge, dpr), `${what}: bed edge ${edge} on the grid`);
    }
    assert.ok(Math.abs(bed.width - size.w * zoom) <= 0.5 / dpr && Math.abs(bed.height - size.h * zoom) <= 0.5 / dpr,
      `${what}: the bed is the zoomed size, rounded`);
    assert.ok(Math.abs(bed.left + bed.width / 2 - (stageW / 2 + panX)) <= 0.5 / dpr, `${what}: centred and panned`);
    // The whole image is the bed's very box.
    assert.deepEqual(boxInBed(bed, zoom, dpr, { x: 0, y: 0, ...size }), bed, what);
  }
  // The trimmed image inside the full frame: on the grid, where its pixels lie.
  const bed = bedBox({ stageW: 911, stageH: 683, panX: 0, panY: 0, zoom: 1 / 3, dpr: 1, size: { w: 400, h: 200 } });
  const kept = boxInBed(bed, 1 / 3, 1, { x: 100, y: 50, w: 200, h: 100 });
  assert.deepEqual(kept, { left: bed.left + 33, top: bed.top + 17, width: 67, height: 33 });
  // The trim frame's kept box is that box, its hatched margins fill the rest of the frame.
  const frame = { fw: 400, fh: 200, x: 100, y: 50, w: 200, h: 100 };
  assert.deepEqual(trimBoxes(frame, 1 / 3, 1), {
    cuts: [
      'left:0px;top:0px;width:133px;height:17px',
      'left:0px;top:50px;width:133px;height:17px',
      'left:0px;top:17px;width:33px;height:33px',
      'left:100px;top:17px;width:33px;height:33px',
    ],
    keep: 'left:33px;top:17px;width:67px;height:33px',
  });
  // An image of its output size scaled into its box from the stage's corner.
  assert.deepEqual(scaledInto({ left: 20, top: 135.5, width: 871, height: 382 }, { w: 1920, h: 843 }), {
    width: '1920px', height: '843px', transform: `translate(20px, 135.5px) scale(${871 / 1920}, ${382 / 843})`,
  });
});

test('the read-out stays inside the window', () => {
  assert.deepEqual(hudPlace(100, 100, 800, 600), { x: 116, y: 116 });
  assert.deepEqual(hudPlace(750, 580, 800, 600), { x: 678, y: 540 });
});

