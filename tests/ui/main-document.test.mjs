// The main window's document road in node: the settings record and the object sent
// with the image commands, preview keys, the render reply, the preview cache, the
// stored UI state, and the texts of the status line and of saving.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PreviewCache, acceptableDrops, decodeRenderReply, effectiveSettings, extensionOf, fmtBytes, fmtKB, geometryKey,
  initialSettings, largerQuestion, outSize, previewBudgetFor, previewKey, qualityTooLowText, saveFilters, saveName,
  saveTarget, savedToast, settingsAsDefaults, settingsFromDefaults, statusSummary, trimSize,
} from '../../ui/src/main/document-core.js';
import {
  STORAGE_KEY, parseStoredState, resetStoredUiState, storedField, storedSections, storedSplit, storedUiState,
  writeStoredUiState,
} from '../../ui/src/main/stored-state.js';
import { factoryDefaults } from '../../ui/src/theme.js';
import { openExts, optionalExts } from '../../ui/src/catalog.js';
import { mergeRegions } from '../../ui/src/main/regions.js';
import documentRegion from '../../ui/src/main/document.js';
import inspectorRegion from '../../ui/src/main/inspector.js';
import stageRegion from '../../ui/src/main/stage.js';
import toolbarRegion from '../../ui/src/main/toolbar.js';
import updatesRegion from '../../ui/src/main/updates.js';
import mcpBoxRegion from '../../ui/src/main/mcp-box.js';

const doc = { id: 3, name: 'photo.png', width: 1000, height: 500, originalSize: 20000, trim: [10, 20, 400, 300], dpi: null };

test('the six regions of the main window merge without defining a name twice', () => {
  const regions = { document: documentRegion, inspector: inspectorRegion, stage: stageRegion, toolbar: toolbarRegion,
    updates: updatesRegion, mcpBox: mcpBoxRegion };
  const app = mergeRegions(Object.entries(regions).map(([name, region]) => [name, region()]));
  for (const name of ['openPath', 'saveDialog', 'clearImage', 'onSettingsChanged', 'currentAsDefaults', 'nudge', 'toggleInspector']) {
    assert.ok(name in app, name);
  }
  // The stage is cut into files; the getters of each stay getters on the component.
  for (const name of ['viewMode', 'bedStyle', 'deviceZoom', 'zoomChoices', 'splitGeom', 'rotateEnds', 'trimShown']) {
    assert.equal(typeof Object.getOwnPropertyDescriptor(app, name)?.get, 'function', `${name} is a getter`);
  }
});

describe('sizes as text', () => {
  test('fmtKB switches units at 1024 and 1048576', () => {
    const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [20000, '19.5 KB'], [1048575, '1024.0 KB'],
      [1048576, '1.00 MB'], [2516582, '2.40 MB']];
    for (const [n, text] of cases) assert.equal(fmtKB(n), text, `fmtKB(${n})`);
  });
  test('fmtBytes groups digits in the locale', () => {
    assert.equal(fmtBytes(1234567, 'en-US'), '1,234,567 bytes');
  });
});

describe('the settings record', () => {
  test('stored settings lie over the built-in values; levels and tolerance follow the colours', () => {
    const s = initialSettings({ colors: 32, format: 'webp', lossy: true, resizeOn: true });
    assert.equal(s.colors, 32);
    assert.equal(s.format, 'webp');
    assert.equal(s.method, 'quantize');
    assert.equal(s.levels, 45); // 15 + 32 * 240 / 256
    assert.equal(s.tolerance, 6);
    assert.equal(s.resizeOn, true, 'keys of older states are kept');
    assert.equal(initialSettings({ colors: 32, levels: 100, tolerance: 3 }).levels, 100);
  });

  test('a stored value of the wrong kind keeps the built-in value', () => {
    const s = initialSettings({ colors: 'many', method: 'magic', quality: Infinity, dither: 'yes', __proto__: { x: 1 } });
    assert.deepEqual([s.colors, s.method, s.quality, s.dither], [256, 'quantize', 80, true]);
    assert.equal(Object.getPrototypeOf(s), Object.prototype);
    assert.deepEqual(initialSettings('garbage').format, 'png');
  });

  test('settingsFromDefaults and settingsAsDefaults turn the preferences\u2019 defaults into settings and back', () => {
    const d = { ...factoryDefaults, colors: 64, format: 'webp', webpLossy: true, trim: 1, filenameTemplate: '' };
    const s = settingsFromDefaults(d);
    assert.deepEqual([s.colors, s.levels, s.tolerance, s.lossy, s.trim, s.resizePct, s.filenameTemplate],
      [64, 75, 4, true, true, 100, '{name}-optimized']);
    assert.equal(settingsFromDefaults({ ...factoryDefaults, colors: 'x', speed: null }).colors, 256);
    const back = settingsAsDefaults(s);
    assert.equal(back.webpLossy, true);
    assert.equal(Object.keys(back).at(-1), 'webpLossy');
    for (const gone of ['levels', 'tolerance', 'lossy']) assert.equal(gone in back, false);
  });
});

describe('geometry and the settings object', () => {
  const base = initialSettings({});
  test('trim and resize give the output size', () => {
    assert.deepEqual(trimSize(null, base), { w: 0, h: 0 });
    assert.deepEqual(trimSize(doc, { ...base, trim: true }), { w: 400, h: 300 });
    assert.deepEqual(outSize(doc, { ...base, resizePct: 0 }), { w: 1000, h: 500 }, '0 counts as 100%');
    assert.deepEqual(outSize(doc, { ...base, resizePct: 0.2 }), { w: 2, h: 1 });
    assert.deepEqual(outSize(doc, { ...base, trim: true, resizePct: 50 }), { w: 200, h: 150 });
    assert.deepEqual(outSize(doc, { ...base, resizePct: 0.01 }), { w: 1, h: 1 }, 'never below one pixel');
    assert.equal(outSize(null, base), null);
  });

  test('effectiveSettings carries the sixteen keys, original and resize; previews never run "best"', () => {
    const settings = { ...base, compression: 'best', resizePct: 50, resizeOn: true };
    const s = effectiveSettings(settings, { doc, isOriginal: false }, false);
    assert.deepEqual(Object.keys(s).sort(), ['colors', 'compression', 'dither', 'ditherLevel', 'format', 'keepDpi', 'levels',
      'lossy', 'method', 'minQuality', 'posterizeBits', 'quality', 'resize', 'speed', 'tolerance', 'trim']);
    assert.deepEqual(s.resize, [500, 250]);
    assert.equal(s.compression, 'better');
    assert.equal(effectiveSettings(settings, { doc, isOriginal: true }, true).compression, 'best');
    assert.equal(effectiveSettings(settings, { doc, isOriginal: true }, true).method, 'original');
    assert.equal(effectiveSettings(base, { doc, isOriginal: false }, false).resize, null);
    assert.equal(effectiveSettings(settings, { doc: null, isOriginal: false }, false).resize, null);
  });
});

describe('preview keys', () => {
  const s = (over) => effectiveSettings({ ...initialSettings({}), ...over }, { doc, isOriginal: over.original === true }, false);
  test('the key names what changes the encoded result', () => {
    assert.equal(geometryKey({ trim: true, resize: [2, 1] }), 'trim@2x1');
    assert.equal(previewKey(3, s({})), 'full|3|png|quantize|256|true|1.00|4|0|0|fast|dpi');
    assert.equal(previewKey(3, s({ method: 'lossy', tolerance: 5, dither: true })), 'full|3|png|lossy|T5|false|0|0|0|0|fast|dpi');
    assert.equal(previewKey(3, s({ method: 'posterize', levels: 17, dither: false })), 'full|3|png|posterize|L17|false|0|0|0|0|fast|dpi');
    assert.equal(previewKey(3, s({ original: true, keepDpi: false })), 'full|3|png|original|fast|nodpi');
    assert.equal(previewKey(3, s({ format: 'webp', lossy: true, quality: 70, method: 'blurize' })), 'full|3|webp|lossy|70|fast');
    assert.equal(previewKey(3, s({ format: 'avif', original: true })), 'full|3|avif|lossy|80|fast');
    assert.equal(previewKey(3, s({ format: 'webp' })), 'full|3|webp|quantize|256|true|1.00|4|0|0|fast|nodpi');
  });
  test('"best" and "better" share a key; the amount of another method does not change it', () => {
    assert.equal(previewKey(3, s({ compression: 'best' })), previewKey(3, s({ compression: 'better' })));
    assert.equal(previewKey(3, s({ tolerance: 9 })), previewKey(3, s({ tolerance: 2 })));
    assert.notEqual(previewKey(3, s({ colors: 8 })), previewKey(3, s({ colors: 16 })));
  });
});

describe('the render reply', () => {
  const reply = (statsText, tail) => {
    const json = new TextEncoder().encode(statsText);
    const out = new Uint8Array(4 + json.length + tail.length);
    new DataView(out.buffer).setUint32(0, json.length, true);
    out.set(json, 4);
    out.set(tail, 4 + json.length);
    return out.buffer;
  };
  test('length, statistics, then the encoded file', () => {
    const { stats, bytes } = decodeRenderReply(reply('{"bytes":3,"colors":2,"quality":null,"millis":1,"width":1,"height":1}', [137, 80, 78]));
    assert.equal(stats.colors, 2);
    assert.deepEqual([...bytes], [137, 80, 78]);
  });
  test('a reply of another shape is refused, not shown', () => {
    for (const bad of [null, new ArrayBuffer(2), reply('{"bytes":1}', []).slice(0, 6), reply('[1]', [1]), reply('nope', [])]) {
      assert.throws(() => decodeRenderReply(bad));
    }
  });
});

describe('the preview cache', () => {
  const entry = (url, cost = 1) => ({ url, stats: {}, img: null, cost });
  test('ten entries at most, least recently used evicted first, the shown one never revoked', () => {
    const revoked = [];
    const cache = new PreviewCache((url) => revoked.push(url));
    for (let i = 1; i <= 10; i++) cache.put(`k${i}`, entry(`u${i}`), null);
    cache.put('k1', cache.get('k1'), 'u1'); // a hit refreshes k1
    cache.put('k11', entry('u11'), 'u2'); // u2 is on screen
    assert.equal(cache.size, 10);
    assert.equal(cache.get('k2'), undefined, 'k2 was the least recently used');
    assert.deepEqual(revoked, [], 'the shown result is not revoked');
    cache.put('k12', entry('u12'), 'u12');
    assert.deepEqual(revoked, ['u3']);
    cache.clear();
    assert.equal(cache.size, 0);
    assert.equal(revoked.length, 1 + 10);
  });
  test('the byte budget evicts, but an entry larger than the budget alone stays', () => {
    const revoked = [];
    const cache = new PreviewCache((url) => revoked.push(url));
    cache.budget = 100;
    cache.put('a', entry('ua', 60), null);
    cache.put('b', entry('ub', 60), null);
    assert.deepEqual([cache.size, revoked], [1, ['ua']]);
    cache.put('huge', entry('uh', 500), null);
    assert.deepEqual([cache.size, cache.get('huge').url], [1, 'uh']);
  });
  test('5% of the memory, or of 8 GiB when unknown', () => {
    assert.equal(previewBudgetFor(undefined), 429496729.6);
    assert.equal(previewBudgetFor(0), 429496729.6);
    assert.equal(previewBudgetFor(16e9), 8e8);
    assert.equal(new PreviewCache().budget, 429496729.6);
  });
});

describe('the status line', () => {
  const summary = ({ settings, ...over } = {}) => statusSummary({
    stats: { bytes: 5000, colors: 64, quality: 91, millis: 12 },
    originalSize: 20000,
    isOriginal: false,
    isLossy: false,
    formatLabel: 'PNG',
    locale: 'en-US',
    ...over,
    settings: { ...initialSettings({}), ...settings },
  });
  test('the summary of a result', () => {
    assert.equal(summary(), 'Image size: 5,000 bytes (saved 75% of 20,000 bytes) · 64 colors · quality 91 · 12 ms');
    assert.equal(summary({ stats: { bytes: 20000, colors: 4, quality: null, millis: 3 }, settings: { method: 'lossy' } }),
      'Image size: 20,000 bytes (original 20,000 bytes) · tolerance ±4 · 3 ms');
    assert.equal(summary({ stats: { bytes: 1, colors: 0, quality: null, millis: 3 }, settings: { method: 'lossy' } }),
      'Image size: 1 bytes (saved 100% of 20,000 bytes) · lossless · 3 ms');
    assert.equal(summary({ stats: { bytes: 9, colors: 31, quality: null, millis: 3 }, settings: { method: 'posterize', compression: 'best' } }),
      'Image size: 9 bytes (saved 100% of 20,000 bytes) · 31 levels per channel · 3 ms · Zopfli runs on save (smaller file)');
    assert.equal(summary({ stats: { bytes: 9, colors: null, quality: null, millis: 3 }, isLossy: true, formatLabel: 'WebP',
      settings: { format: 'webp', lossy: true, quality: 75, compression: 'best' } }),
    'Image size: 9 bytes (saved 100% of 20,000 bytes) · WebP lossy, quality 75 · 3 ms · the slowest setting runs on save');
    assert.equal(summary({ isOriginal: true, formatLabel: 'WebP', settings: { format: 'webp' }, stats: { bytes: 9, colors: 7, quality: null, millis: 1 } }),
      'Image size: 9 bytes (saved 100% of 20,000 bytes) · WebP lossless · 1 ms');
  });
  test('the minimum-quality warning', () => {
    assert.equal(qualityTooLowText(8, 90),
      "8 colors can't reach the minimum quality (90); showing the original. Use more colors or lower the minimum in Advanced.");
  });
});

describe('opening and saving', () => {
  test('drops: openable and optional extensions, in order', () => {
    const paths = ['/a/notes.txt', '/a/B.PNG', '/a/c.heic', '/a/.png', '/a/d.', '/a/noext', 7, '/a/e.AVIF'];
    assert.deepEqual(acceptableDrops(paths, openExts, optionalExts), ['/a/B.PNG', '/a/c.heic', '/a/e.AVIF']);
    assert.deepEqual(acceptableDrops(undefined, openExts, optionalExts), []);
    assert.equal(extensionOf('/x.y/archive.tar.GZ'), 'gz');
    assert.equal(extensionOf('/x.y/noext'), '');
  });

  test('the proposed name, the filters and the chosen target', () => {
    const values = { name: 'photo' };
    assert.equal(saveName('', values, new Date(0), 'png'), 'photo-optimized.png');
    assert.equal(saveName('{name}_small', values, new Date(0), 'webp'), 'photo_small.webp');
    assert.deepEqual(saveFilters('webp').map((f) => f.name), ['WebP Image', 'PNG Image', 'AVIF Image']);
    assert.deepEqual(saveFilters('png')[0], { name: 'PNG Image', extensions: ['png'] });
    const cases = [
      ['/d/photo-optimized', '', 'png', '/d/photo-optimized.png', 'png'],
      ['/d/a.webp', 'webp', 'png', '/d/a.webp', 'webp'],
      ['/d/a.jpg', 'jpg', 'png', '/d/a.jpg', 'png'],
      ['/d/a', '', 'avif', '/d/a.avif', 'avif'],
    ];
    for (const [path, ext, current, wantPath, wantFormat] of cases) {
      assert.deepEqual(saveTarget(path, ext, current), { path: wantPath, format: wantFormat }, path);
    }
  });

  test('the larger-result question and the saved toast', () => {
    assert.equal(largerQuestion(20000, 20000),
      'The optimized image is 19.5 KB, the same size as the original (19.5 KB). Fewer colors or another method usually helps, or keep the original.\n\nSave it anyway?');
    assert.match(largerQuestion(30000, 20000), /29\.3 KB, 50% larger than the original/);
    assert.deepEqual(savedToast('a.png', 20000, 20000, false), { text: 'Saved a.png (19.5 KB, larger than the original)', error: true });
    assert.deepEqual(savedToast('a.png', 100, 20000, true), { text: 'Saved a.png (100 B), sent to ImageOptim', error: false });
  });

  test('a save whose folder could not be synced tells so in an error toast', () => {
    const warning = "Saved /d/a.png, but its folder couldn't be synced (Input/output error (os error 5)): "
      + 'a power cut soon after may still lose the file.';
    assert.deepEqual(savedToast('a.png', 100, 20000, false, warning), { text: `Saved a.png (100 B). ${warning}`, error: true });
    assert.deepEqual(savedToast('a.png', 20000, 20000, false, warning),
      { text: `Saved a.png (19.5 KB, larger than the original). ${warning}`, error: true });
    // No warning, an empty one or one that is not text: the plain toast.
    for (const none of [undefined, null, '', '  ', 5, {}]) {
      assert.deepEqual(savedToast('a.png', 100, 20000, false, none), { text: 'Saved a.png (100 B)', error: false }, String(none));
    }
  });
});

describe('the stored UI state', () => {
  test('a missing, malformed or non-object record reads as empty', () => {
    for (const text of [null, '', '{', '[1]', '3', 'null']) assert.deepEqual(parseStoredState(text), {});
    assert.deepEqual(parseStoredState('{"a":1}'), { a: 1 });
  });

  test('fallbacks: missing keys; null booleans; empty texts', () => {
    const record = { imageOptim: null, infoOpen: false, background: '', customColor: '#123456', inspectorOpen: null };
    assert.equal(storedField(record, 'imageOptim', false), false);
    assert.equal(storedField(record, 'infoOpen', true), false);
    assert.equal(storedField(record, 'inspectorOpen', true), true);
    assert.equal(storedField(record, 'background', 'checker-light'), 'checker-light');
    assert.equal(storedField(record, 'customColor', '#ff00ff'), '#123456');
    assert.equal(storedField({}, 'skippedUpdate', ''), '');
    assert.deepEqual(storedSections({ sectionsOpen: { advanced: true, filename: 'yes' } }),
      { background: false, filename: false, advanced: true });
  });

  test('older split forms are converted', () => {
    assert.deepEqual(storedSplit({}), { split: false, splitAngle: 0, splitX: 0.5, splitY: 0.5 });
    assert.deepEqual(storedSplit({ split: true, splitVertical: true, splitPos: 0.3 }),
      { split: true, splitAngle: 90, splitX: 0.5, splitY: 0.3 });
    assert.deepEqual(storedSplit({ splitVertical: false, splitPos: 0.7 }), { split: false, splitAngle: 0, splitX: 0.7, splitY: 0.5 });
    assert.deepEqual(storedSplit({ splitAngle: 45, splitX: 0.2, splitY: 2, splitVertical: true, splitPos: 0.9 }),
      { split: false, splitAngle: 45, splitX: 0.2, splitY: 1 });
  });

  test('read once; written whole; storage failures ignored', () => {
    const store = new Map([[STORAGE_KEY, '{"background":"dots"}']]);
    globalThis.localStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
    resetStoredUiState();
    assert.equal(storedUiState().background, 'dots');
    store.set(STORAGE_KEY, '{"background":"grid"}');
    assert.equal(storedUiState().background, 'dots', 'read once');
    writeStoredUiState({ settings: { colors: 8 } });
    assert.equal(store.get(STORAGE_KEY), '{"settings":{"colors":8}}');
    globalThis.localStorage = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); } };
    resetStoredUiState();
    assert.deepEqual(storedUiState(), {});
    assert.doesNotThrow(() => writeStoredUiState({}));
    delete globalThis.localStorage;
    resetStoredUiState();
  });
});
