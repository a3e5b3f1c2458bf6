// The main window's frame without a browser: the application menu in its three
// forms and the preview's context menu, Lite's forced settings, paths scrubbed
// from recorded problems, the diagnostics text, the keys' targets, the MCP box's
// recent list and flash, and the movable dialogs' limits.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { normalizePreferences, factoryDefaults } from '../../ui/src/theme.js';
import {
  appMenu, clockTime, diagnosticsText, liteDiffers, liteSettings, previewMenuItems, scrubPaths, withProblem,
} from '../../ui/src/main/toolbar-core.js';
import { isFormField, isTextEntry } from '../../ui/src/main/keys.js';
import { flashKind, recentAfter, recordDot } from '../../ui/src/main/mcp-box.js';
import { currentTranslation, limitedTravel } from '../../ui/src/main/movable.js';

const fmtKB = (n) => (n < 1024 ? `${n} B` : n < 1048576 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1048576).toFixed(2)} MB`);

/** Every item with a text, flattened: "Menu/Item" -> item. */
function flatten(menu) {
  const out = new Map();
  for (const sub of menu) {
    out.set(sub.text, sub);
    for (const item of sub.items) if (item.text) out.set(`${sub.text}/${item.text}`, item);
  }
  return out;
}

test('the full menu carries the bindings: defaults, the user\'s own, and none for an empty one', () => {
  const prefs = normalizePreferences({ mode: 'pro', shortcuts: { open: '', save: 'CmdOrCtrl+Alt+S' } });
  const items = flatten(appMenu({ form: 'full', prefs, lite: false, clearable: false }));
  assert.deepEqual([...items.keys()].filter((k) => !k.includes('/')), ['File', 'Edit', 'View', 'Help']);
  assert.equal(items.get('File/Open…').accelerator, undefined);
  assert.equal(items.get('File/Save…').accelerator, 'CmdOrCtrl+Alt+S');
  assert.equal(items.get('File/Clear').accelerator, 'CmdOrCtrl+Shift+Backspace');
  assert.equal(items.get('File/Clear').enabled, false);
  assert.equal(items.get('File/Clear').id, 'file-clear');
  assert.equal(items.get('Edit/Settings…').accelerator, 'CmdOrCtrl+,');
  const view = [['Zoom In', 'CmdOrCtrl+=', ['zoomBy', 2]], ['Zoom Out', 'CmdOrCtrl+-', ['zoomBy', 0.5]],
    ['Actual Pixels', 'CmdOrCtrl+0', ['actualSize']], ['Natural Size', 'CmdOrCtrl+Alt+0', ['naturalSize']],
    ['Zoom to Fit', 'CmdOrCtrl+9', ['zoomToFit']], ['Show/Hide Inspector', 'CmdOrCtrl+Alt+I', ['toggleInspector']],
    ['Show Optimized', 'CmdOrCtrl+1', ['setView', 'optimized']], ['Split Comparison', 'CmdOrCtrl+D', ['toggleView', 'split']],
    ['Show Original', 'CmdOrCtrl+Y', ['toggleView', 'original']], ['Rotate Split', 'CmdOrCtrl+Alt+D', ['rotateSplit', 90]],
    ['Fewer Colors', 'CmdOrCtrl+[', ['nudge', -1]], ['More Colors', 'CmdOrCtrl+]', ['nudge', 1]]];
  for (const [text, accelerator, action] of view) {
    const item = items.get(`View/${text}`);
    assert.deepEqual([item.accelerator, item.action, item.enabled], [accelerator, action, true], text);
  }
  assert.deepEqual([items.get('View/Lite Mode').checked, items.get('View/Pro Mode').checked], [false, true]);
  assert.deepEqual(appMenu({ form: 'full', prefs, lite: false, clearable: false })[0].items.map((i) => i.item ?? i.text),
    ['Open…', 'Save…', 'Clear', 'Separator', 'CloseWindow', 'Separator', 'Quit']);
  assert.deepEqual(items.get('Help/Check for Updates…').action, ['checkForUpdates', true]);
  assert.ok(flatten(appMenu({ form: 'full', prefs, lite: false, clearable: true })).get('File/Clear').enabled);
});

test('recording drops every accelerator; the chooser form also disables all but Quit', () => {
  const prefs = normalizePreferences({});
  const accelerators = (menu) => JSON.stringify(menu).match(/accelerator/g);
  const recording = appMenu({ form: 'recording', prefs, lite: true, clearable: true });
  assert.equal(accelerators(recording), null);
  assert.ok(flatten(recording).get('File/Open…').enabled);

  const chooser = appMenu({ form: 'chooser', prefs, lite: true, clearable: true });
  assert.equal(accelerators(chooser), null);
  assert.deepEqual(chooser.map((m) => [m.text, m.enabled]), [['File', true], ['Edit', false], ['View', false], ['Help', false]]);
  assert.deepEqual(chooser[0].items.map((i) => [i.item ?? i.text, i.enabled]),
    [['Open…', false], ['Save…', false], ['Clear', false], ['Separator', undefined], ['Quit', undefined]]);
});

test('the preview\'s context menu: checks by view, Natural Size only with a DPI, Rotate only in split', () => {
  const plain = previewMenuItems({ hasDpi: false, viewMode: 'optimized' });
  assert.deepEqual(plain.map((i) => i.text ?? i.item), ['Zoom In', 'Zoom Out', 'Actual Pixels', 'Natural Size',
    'Zoom to Fit', 'Separator', 'Optimized', 'Split Comparison', 'Original', 'Separator', 'Rotate Split', 'Separator',
    'Save…', 'Clear']);
  const by = (items, text) => items.find((i) => i.text === text);
  assert.equal(by(plain, 'Natural Size').enabled, false);
  assert.equal(by(plain, 'Rotate Split').enabled, false);
  assert.equal(JSON.stringify(plain).includes('accelerator'), false);
  const split = previewMenuItems({ hasDpi: true, viewMode: 'split' });
  assert.deepEqual(['Optimized', 'Split Comparison', 'Original'].map((t) => by(split, t).checked), [false, true, false]);
  assert.equal(by(split, 'Natural Size').enabled, true);
  assert.equal(by(split, 'Rotate Split').enabled, true);
});

test('Lite forces its settings from the defaults, and only a difference counts', () => {
  const forced = liteSettings({ ...factoryDefaults, method: 'posterize', webpLossy: 1, trim: 0, filenameTemplate: '' });
  assert.deepEqual(forced.settings, {
    method: 'posterize', speed: 4, compression: 'fast', minQuality: 0, posterizeBits: 0, keepDpi: true, format: 'png',
    lossy: true, trim: false, resizePct: 100, filenameTemplate: '{name}-optimized',
  });
  assert.equal(forced.imageOptim, false);
  const same = { ...forced.settings, colors: 8, dither: false, quality: 50 };
  assert.equal(liteDiffers(same, false, forced), false);
  assert.equal(liteDiffers({ ...same, resizePct: 50 }, false, forced), true);
  assert.equal(liteDiffers(same, true, forced), true);
});

test('paths leave the recorded problems as "[a file]"', () => {
  const doc = { path: '/home/ann/Pictures/cat photo.png', name: 'cat photo.png' };
  const cases = [
    ['Couldn\'t read /home/ann/Pictures/cat photo.png: No such file', 'Couldn\'t read [a file]: No such file'],
    ['cat photo.png is too large', '[a file] is too large'],
    ['Couldn\'t save ~/out/x.png: denied', 'Couldn\'t save [a file]: denied'],
    ['Couldn\'t save /tmp/out/x.png, sorry', 'Couldn\'t save [a file], sorry'],
    ['open C:\\Users\\ann\\a.png failed', 'open [a file] failed'],
    ['share \\\\server\\share\\a.png gone', 'share [a file] gone'],
    ['"/var/lib/a.png"', '"[a file]"'],
    ['a single /root stays', 'a single /root stays'],
    ['see https://example.org/a/b and 1/2', 'see https://example.org/a/b and 1/2'],
    ['png: bad crc', 'png: bad crc'],
  ];
  for (const [text, scrubbed] of cases) assert.equal(scrubPaths(text, doc.path, doc.name), scrubbed, text);
  // Short names are left alone (a document called "a" must not eat every "a").
  assert.equal(scrubPaths('a bad day', '/x/a', 'a'), 'a bad day');
});

test('the problems list keeps the last five, timed as hh:mm:ss', () => {
  let list = [];
  for (let i = 1; i <= 6; i++) list = withProblem(list, `00:00:0${i}`, `error ${i}`);
  assert.deepEqual(list.map((p) => p.text), ['error 2', 'error 3', 'error 4', 'error 5', 'error 6']);
  assert.equal(clockTime(new Date(2024, 0, 1, 7, 5, 3)), '07:05:03');
});

test('the diagnostics: Lite with a PNG, a result and problems; no document', () => {
  const doc = { width: 1000, height: 500, originalSize: 20000, hasAlpha: true, format: 'png', dpi: null, trim: [0, 0, 1000, 500] };
  const base = { mode: 'lite', doc, colors: null, canTrim: false, settingsJson: '{"method":"quantize"}', stats: null,
    busy: true, previewError: false, window: { width: 1180, height: 780, dpr: 1 }, problems: [], fmtKB };
  assert.equal(diagnosticsText(base), [
    'Mode: Lite',
    'Image: PNG, 1000 × 500, with transparency, 19.5 KB',
    'Settings: {"method":"quantize"}',
    'Result: none yet (working)',
    'Window: 1180 × 780, 1x',
  ].join('\n'));
  const full = diagnosticsText({
    ...base, mode: 'pro', colors: 12345, canTrim: true, busy: false, previewError: true,
    doc: { ...doc, dpi: [299.6, 72.2], trim: [10, 10, 900, 400] },
    stats: { bytes: 25000, colors: 64, quality: 91, millis: 40, width: 900, height: 400 },
    problems: [{ at: '10:00:00', text: 'png: bad' }],
  });
  assert.equal(full, [
    'Mode: Pro',
    'Image: PNG, 1000 × 500, with transparency, 300×72 DPI, 19.5 KB, 12,345 colors',
    'Trimmable to: 900 × 400',
    'Settings: {"method":"quantize"}',
    'Result: 24.4 KB (+25%), 900 × 400, 64 colors, quality 91, 40 ms',
    'Preview: this format can\'t be shown here',
    'Window: 1180 × 780, 1x',
    'Recent problems:',
    '  10:00:00  png: bad',
  ].join('\n'));
  assert.match(diagnosticsText({ ...base, stats: { bytes: 5000, colors: null, quality: null, millis: 3, width: 1, height: 1 } }),
    /Result: 4\.9 KB \(-75%\), 1 × 1, 3 ms/);
  assert.equal(diagnosticsText({ ...base, doc: null, window: { width: 700, height: 500, dpr: 2 } }),
    'Mode: Lite\nImage: none open\nWindow: 700 × 500, 2x');
});

/** A stand-in element: its tag, type, editability and the selectors it lies inside. */
function element(tag, { type, editable = false, inside = [] } = {}) {
  const self = { tagName: tag.toUpperCase(), type, isContentEditable: editable };
  self.closest = (selector) => {
    const names = selector.split(',').map((s) => s.trim());
    return names.includes(tag) || names.some((n) => inside.includes(n)) ? self : null;
  };
  return self;
}

test('which targets keep the bracket keys and the compare key to themselves', () => {
  const cases = [
    // element, takes "[" and "]" itself, takes the compare key itself
    [element('input', { type: 'text' }), true, true],
    [element('input', { type: 'range' }), false, true],
    [element('input', { type: 'checkbox' }), false, true],
    [element('input', { type: 'color' }), false, true],
    [element('textarea'), true, true],
    [element('select'), false, true],
    [element('div', { editable: true }), true, false],
    [element('button', { inside: ['dialog'] }), true, true],
    [element('button'), false, false],
    [null, false, false],
  ];
  for (const [target, text, form] of cases) {
    const name = target ? `${target.tagName}${target.type ? `[${target.type}]` : ''}` : 'null';
    assert.equal(isTextEntry(target), text, `${name} text`);
    assert.equal(isFormField(target), form, `${name} form`);
  }
});

test('the MCP box: newest first, at most ten; an error anywhere flashes as an error', () => {
  const rec = (n, ok = true, blocked = false) => ({ ts: n, ok, blocked });
  let list = recentAfter([], [rec(1), rec(2), rec(3, false)]);
  assert.deepEqual(list.map((r) => r.ts), [3, 2, 1]);
  list = recentAfter(list, Array.from({ length: 9 }, (_, i) => rec(10 + i)));
  assert.deepEqual(list.map((r) => r.ts), [18, 17, 16, 15, 14, 13, 12, 11, 10, 3]);
  assert.deepEqual(recentAfter(list, undefined), list);
  assert.equal(flashKind([rec(1), rec(2, false)]), 'error');
  assert.equal(flashKind([rec(1, false, true)]), 'error');
  assert.equal(flashKind([rec(1)]), 'ok');
  assert.deepEqual([rec(1), rec(1, false), rec(1, false, true)].map(recordDot), ['is-ok', 'is-error', 'is-blocked']);
});

test('a moved dialog keeps its translation and stays inside the window', () => {
  assert.deepEqual(currentTranslation('translate(12px, -4.5px)'), { x: 12, y: -4.5 });
  assert.deepEqual(currentTranslation(''), { x: 0, y: 0 });
  const rect = { left: 100, top: 50, right: 500, bottom: 350 };
  assert.deepEqual(limitedTravel(-300, -300, rect, 800, 600), { x: -100, y: -50 });
  assert.deepEqual(limitedTravel(900, 900, rect, 800, 600), { x: 300, y: 250 });
  assert.deepEqual(limitedTravel(20, -10, rect, 800, 600), { x: 20, y: -10 });
});
