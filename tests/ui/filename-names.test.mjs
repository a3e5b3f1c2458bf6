// File-name formats: rendering, collapsing of empty tokens, token scans, the length cut
// and the token values of the main window's state.
process.env.TZ = 'America/New_York';

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  defaultTemplate, renderFilename, sampleValues, tokenValues, tokens, unknownTokens, usedTokenIds,
} from '../../ui/src/filename-names.js';

// 2026-03-05 14:07:09.123 in New York (EST, before the change to summer time).
const instant = new Date('2026-03-05T19:07:09.123Z');
const render = (format, values = sampleValues) => renderFilename(format, values, instant);

test('the token table has its 26 rows in order', () => {
  assert.equal(tokens.length, 26);
  assert.deepEqual(tokens.slice(0, 8).map((t) => t.id), ['name', 'srcext', 'srcsize', 'format', 'mode', 'size', 'width', 'height']);
  assert.equal(tokens.at(-1).id, 'ts:Y-m-d');
  assert.deepEqual([...new Set(tokens.map((t) => t.group))], ['Source', 'Output', 'Method', 'Time']);
  assert.equal(defaultTemplate, '{name}-optimized');
});

test('formats render with the sample values', () => {
  const cases = [
    ['{name}-optimized', 'photo-optimized'],
    ['{name}-{quality}', 'photo'],
    ['{quality}-{name}', 'photo'],
    ['{name}-{colours}', 'photo-{colours}'],
    ['{name}_{mode}.{format}', 'photo_png'],
    ['a-{quality}{mode}-b', 'ab'],
    ['a-{quality}-b', 'a-b'],
    ['a {quality} b', 'a b'],
    ['{ N A M E }', 'photo'],
    ['{Name}', 'photo'],
    ['{name:x}', 'photo'],
    ['{{name}}', '{photo}'],
    ['{name}/{format}', 'photo-png'],
    ['..{name}..', 'photo'],
    ['{quality}', 'image'],
    ['---', 'image'],
    ['', 'image'],
    [undefined, 'image'],
    ['{srcsize}@{dpi}dpi-{dither}', '1024x768@144dpi-dither100'],
    ['{method}{amount}-{effort}-s{speed}', 'quantize256-fast-s4'],
  ];
  for (const [format, expected] of cases) assert.equal(render(format), expected, format);
});

test('time tokens share one instant', () => {
  const seconds = String(Math.floor(instant.getTime() / 1000));
  assert.equal(render('{ts}'), seconds);
  assert.equal(render('{timestamp}'), seconds);
  assert.equal(render('{ts:}'), seconds);
  assert.equal(render('{TS:Y}'), '2026');
  assert.equal(render('{ts:\\Y}'), 'Y');
  assert.equal(render('{ts:Y-\\WW}'), '2026-W10');
  assert.equal(render('{date}_{time}'), '2026-03-05_1407');
  assert.equal(render('{datetime:ignored}'), '2026-03-05-1407');
  // Colons of a time become hyphens like any other forbidden character.
  assert.equal(render('{name}-{ts:H:i}'), 'photo-14-07');
});

test('1 January 2027 is in ISO week 53 of 2026', () => {
  assert.equal(renderFilename('{ts:o-W}', {}, new Date(2027, 0, 1, 12)), '2026-53');
});

test('characters a file name cannot hold become hyphens', () => {
  assert.equal(render('a\\b/c:d*e?f"g<h>i|j'), 'a-b-c-d-e-f-g-h-i-j');
  assert.equal(render('tab\there\u0001x'), 'tab-here-x');
  // A typed NUL is a control character, not an empty token's marker.
  assert.equal(render('a-\u0000-b'), 'a---b');
});

test('an unknown token is kept as typed and listed; known ones are reported once', () => {
  assert.deepEqual(unknownTokens('{name}-{colours}{ Foo }{colours}'), ['{colours}', '{ Foo }', '{colours}']);
  assert.deepEqual(unknownTokens(undefined), []);
  assert.deepEqual(usedTokenIds('{name}{NAME}{ts:H:i}{timestamp}{date}{bogus}'), ['name', 'ts:Y-m-d', 'date']);
  assert.deepEqual(usedTokenIds(null), []);
});

test('a long format is cut to 200 UTF-16 units, even before a separator', () => {
  const name = render(`${'a'.repeat(199)}-${'b'.repeat(50)}`);
  assert.equal(name.length, 200);
  assert.ok(name.endsWith('a-'), 'the cut is not trimmed again');
});

test('the cut never splits a character and stays within 200 UTF-8 bytes', () => {
  const bytes = (s) => Buffer.byteLength(s, 'utf8');
  const wellFormed = (s) => !/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);
  const cases = [
    // an emoji (two UTF-16 units, four bytes) straddling the 200-unit boundary
    'a'.repeat(199) + '😀' + 'z',
    // an emoji straddling the 200-byte boundary
    'a'.repeat(197) + '😀😀',
    // 200 CJK characters: 200 units but 600 bytes
    '漢'.repeat(200),
    'é'.repeat(150),
  ];
  for (const format of cases) {
    const name = render(format);
    assert.ok(wellFormed(name), `no lone surrogate: ${format.slice(-4)}`);
    assert.ok(name.length <= 200 && bytes(name) <= 200, `${name.length} units, ${bytes(name)} bytes`);
    assert.ok(format.startsWith(name));
    // and it is the longest such prefix: one more character would break a limit
    const next = [...format.slice(name.length)][0];
    assert.ok(name.length + next.length > 200 || bytes(name + next) > 200);
    assert.doesNotThrow(() => JSON.parse(JSON.stringify({ defaultPath: name })));
  }
  assert.equal(render('漢'.repeat(200)), '漢'.repeat(66));
  assert.equal(render('a'.repeat(199) + '😀'), 'a'.repeat(199));
});

test('half a surrogate pair from outside becomes a hyphen', () => {
  assert.equal(render('x\ud83dy'), 'x-y');
  assert.equal(render('x\ude00'), 'x');
});

// ---- tokenValues: the main window's state ----

const settings = {
  method: 'quantize', colors: 64, levels: 75, tolerance: 4, dither: true, ditherLevel: 0.75, speed: 3,
  minQuality: 0, posterizeBits: 0, compression: 'better', format: 'png', lossy: false, quality: 80,
  trim: false, keepDpi: true, resizePct: 100,
};
const doc = { name: 'Photo.PNG', width: 400, height: 300, dpi: [72.4, 72.4], trim: [10, 10, 380, 280] };
const app = (over = {}, docOver = {}, extra = {}) => ({
  settings: { ...settings, ...over },
  doc: doc && { ...doc, ...docOver },
  isOriginal: false,
  outSize: { w: 400, h: 300 },
  ...extra,
});

test('source names split at the last dot', () => {
  const cases = [
    ['Photo.PNG', 'Photo', 'png'],
    ['archive.tar.gz', 'archive.tar', 'gz'],
    ['README', 'README', ''],
    ['trailing.', 'trailing.', ''],
  ];
  for (const [name, base, ext] of cases) {
    const v = tokenValues(app({}, { name }));
    assert.equal(v.name, base, name);
    assert.equal(v.srcext, ext, name);
  }
});

test('without an image the source and size tokens are empty', () => {
  const v = tokenValues({ settings, doc: null, isOriginal: false });
  for (const key of ['name', 'srcext', 'srcsize', 'size', 'width', 'height', 'dpi']) assert.equal(v[key], '', key);
  assert.equal(v.format, 'png');
  assert.equal(renderFilename('{name}-optimized', v, instant), 'optimized');
});

test('values follow the method, output and geometry', () => {
  let v = tokenValues(app());
  assert.deepEqual(
    [v.srcsize, v.size, v.method, v.amount, v.colors, v.levels, v.dither, v.speed, v.effort, v.dpi, v.mode, v.quality],
    ['400x300', '400x300', 'quantize', 64, 64, '', 'dither75', 3, 'better', 72, '', '']);

  v = tokenValues(app({ method: 'blurize' }));
  assert.deepEqual([v.method, v.amount, v.levels, v.colors, v.speed], ['blurizer', 75, 75, '', '']);

  v = tokenValues(app({ method: 'lossy' }));
  assert.deepEqual([v.method, v.amount, v.tolerance, v.dither], ['lossy', 4, 4, '']);

  // Original: no amount, no dithering.
  v = tokenValues(app({}, {}, { isOriginal: true }));
  assert.deepEqual([v.method, v.amount, v.colors, v.dither], ['original', '', '', '']);

  // Lossy output uses no method at all.
  v = tokenValues(app({ format: 'webp', lossy: true, quality: 85 }, {}, { isLossy: true }));
  assert.deepEqual([v.format, v.mode, v.method, v.amount, v.quality, v.dither, v.dpi], ['webp', 'lossy', '', '', 85, '', '']);
  v = tokenValues(app({ format: 'webp' }));
  assert.deepEqual([v.mode, v.quality], ['lossless', '']);
  v = tokenValues(app({ format: 'avif' }));
  assert.deepEqual([v.mode, v.quality, v.method], ['lossy', 80, '']);
});

test('posterize floor, minimum quality, scale, trim and DPI', () => {
  assert.equal(tokenValues(app({ posterizeBits: 3 })).posterize, 'rgb555');
  assert.equal(tokenValues(app({ posterizeBits: 3, method: 'posterize' })).posterize, '');
  assert.equal(tokenValues(app({ minQuality: 70 })).minquality, 70);
  assert.equal(tokenValues(app({ minQuality: 0 })).minquality, '');

  assert.equal(tokenValues(app({ resizePct: 50 }, {}, { outSize: { w: 200, h: 150 } })).scale, '50');
  assert.equal(tokenValues(app({ resizePct: 33.333 })).scale, '33.3');
  assert.equal(tokenValues(app({ resizePct: 100 })).scale, '');
  assert.equal(tokenValues(app({ resizePct: 0 })).scale, '');

  assert.equal(tokenValues(app({ trim: true })).trim, 'trimmed');
  assert.equal(tokenValues(app({ trim: true }, { trim: [0, 0, 400, 300] })).trim, '', 'nothing to cut');
  assert.equal(tokenValues(app({ trim: false })).trim, '');

  assert.equal(tokenValues(app({ keepDpi: false })).dpi, '');
  assert.equal(tokenValues(app({}, { dpi: null })).dpi, '');
});

test('the sample values are the documented sample', () => {
  assert.equal(render('{name}.{srcext} {srcsize} {size} {width}x{height} {dpi}'), 'photo.png 1024x768 1024x768 1024x768 144');
  for (const key of ['mode', 'scale', 'trim', 'levels', 'tolerance', 'quality', 'minquality', 'posterize']) {
    assert.equal(render(`{${key}}`), 'image', key);
  }
  assert.ok(Object.isFrozen(sampleValues));
});
