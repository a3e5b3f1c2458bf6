// The catalog's tables and its two components, driven without a browser: a stand-in for
// Alpine (reactive `value`, $refs, $nextTick), a stand-in input element and a stand-in
// framework interface that records commands and events.
process.env.TZ = 'UTC';

import assert from 'node:assert/strict';
import { mock, test } from 'node:test';
import {
  backgrounds, exactSpecs, formats, levelsFromStop, methods, openExts, optionalExts, registerFilenameField,
  registerInfoTip, steps, toleranceFromStop, webpModes,
} from '../../ui/src/catalog.js';
import { sampleValues } from '../../ui/src/filename-names.js';

test('methods, formats and WebP modes in their order', () => {
  assert.deepEqual(methods.map((m) => [m.id, m.label, m.slider, m.dithers]), [
    ['quantize', 'quantize (palette)', 'Colors', true],
    ['posterize', 'Posterize', 'Levels', true],
    ['blurize', 'Blurizer', 'Levels', true],
    ['lossy', 'Lossy filter', 'Tolerance', false],
  ]);
  assert.deepEqual(formats.map((f) => [f.id, f.label, f.ext, f.name]),
    [['png', 'PNG', 'png', 'PNG Image'], ['webp', 'WebP', 'webp', 'WebP Image'], ['avif', 'AVIF', 'avif', 'AVIF Image']]);
  assert.deepEqual(webpModes.map((m) => [m.id, m.lossy]), [['lossless', false], ['lossy', true]]);
  assert.equal(webpModes[0].info, 'The method\u2019s exact pixels, 20\u201330% smaller than PNG.');
  assert.equal(webpModes[1].help.length, 2);
  assert.deepEqual(openExts, ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tif', 'tiff']);
  assert.deepEqual(optionalExts, { heic: ['heic', 'heif', 'hif'], avif: ['avif'] });
  assert.ok(Object.isFrozen(methods) && Object.isFrozen(methods[0]));
});

test('every amount stop maps to its levels and tolerance', () => {
  const table = [
    [2, 17, 14], [4, 19, 12], [8, 23, 10], [16, 30, 8], [24, 38, 7], [32, 45, 6],
    [48, 60, 5], [64, 75, 4], [96, 105, 3], [128, 135, 2], [192, 195, 1], [256, 255, 0],
  ];
  assert.deepEqual(steps, table.map(([v]) => v));
  for (const [v, levels, tolerance] of table) {
    assert.equal(levelsFromStop(v), levels, `levels of ${v}`);
    assert.equal(toleranceFromStop(v), tolerance, `tolerance of ${v}`);
  }
  // Out-of-range stops are limited to 2..256 first.
  assert.equal(levelsFromStop(1), 17);
  assert.equal(levelsFromStop(1000), 255);
  assert.equal(toleranceFromStop(0), 14);
});

test('exact-value specs', () => {
  assert.deepEqual(Object.entries(exactSpecs).map(([id, s]) => [id, s.key, s.label, s.min, s.max, s.unit]), [
    ['quantize', 'colors', 'Colors', 2, 256, 'colors'],
    ['posterize', 'levels', 'Levels', 2, 256, 'levels'],
    ['blurize', 'levels', 'Levels', 2, 256, 'levels'],
    ['lossy', 'tolerance', 'Tolerance', 0, 32, 'tolerance'],
  ]);
  assert.deepEqual(steps.map(exactSpecs.quantize.fromStop), steps);
  assert.equal(exactSpecs.blurize.fromStop(24), 38);
  assert.equal(exactSpecs.lossy.fromStop(24), 7);
});

test('backgrounds: fifteen rows, colour rows styled, photos credited', () => {
  assert.deepEqual(backgrounds.map((b) => b.id), ['checker-light', 'checker-dark', 'white', 'black', 'red', 'green', 'blue',
    'stripes', 'gradient', 'dots', 'grid', 'spectrum', 'mcway', 'forest', 'louisville']);
  const red = backgrounds.find((b) => b.id === 'red');
  assert.deepEqual([red.name, red.color, red.style], ['Red', '#ff0000', 'background:#ff0000']);
  assert.equal(backgrounds.find((b) => b.id === 'stripes').style, '');
  const photos = backgrounds.filter((b) => b.credit);
  // The photos are not of the places the ids name: labels and credits say what they show.
  assert.deepEqual(photos.map((p) => [p.label, p.cls, p.credit.title, p.credit.by]), [
    ['Boats at sunset', 'bg-photo bg-mcway', 'Evening Glow', 'Ian Hex'],
    ['Forest path', 'bg-photo bg-forest', 'Path', 'Risto Saukonpää'],
    ['Lake at twilight', 'bg-photo bg-louisville', 'summer 1am', 'Risto Saukonpää'],
  ]);
  for (const p of photos) {
    assert.equal(p.name, `${p.label} (photo: ${p.credit.by}, KDE Plasma wallpapers)`);
    assert.match(p.credit.url, /^https:\/\/invent\.kde\.org\/plasma\/plasma-workspace-wallpapers\/-\/tree\/Plasma\/5\.27\/\w+$/);
  }
});

// ---- filenameField ----

function fakeInput() {
  return {
    value: '', selectionStart: 0, selectionEnd: 0, scrollLeft: 0, focused: false,
    focus() { this.focused = true; },
    setSelectionRange(a, b) { this.selectionStart = a; this.selectionEnd = b; },
    getBoundingClientRect: () => ({ left: 10.5, top: 20, right: 310.5, bottom: 48 }),
  };
}

function fakeBridge(label, { focusFails = false } = {}) {
  const log = { emitted: [], invoked: [], focus: 0, listeners: {} };
  const api = {
    getCurrentWindow: () => ({
      label,
      setFocus: async () => {
        log.focus += 1;
        if (focusFails) throw new Error('no focus');
      },
    }),
    listen: async (name, cb) => { log.listeners[name] = cb; return () => {}; },
    emit: async (name, payload) => { log.emitted.push([name, payload]); },
    invoke: async (cmd, args) => { log.invoked.push([cmd, args]); return null; },
  };
  return { api, log };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function mountField({ label = 'settings', values = () => sampleValues, ext = () => 'png', ...options } = {}) {
  let factory;
  registerFilenameField({ data: (name, f) => { assert.equal(name, 'filenameField'); factory = f; } });
  const { api, log } = fakeBridge(label, options);
  const data = factory(values, ext, async () => api);
  const input = fakeInput();
  const marks = { scrollLeft: 0 };
  const watchers = [];
  const ticks = [];
  const field = new Proxy(data, {
    set(target, key, v, receiver) {
      const old = target[key];
      Reflect.set(target, key, v, receiver);
      if (key === 'value' && old !== v) {
        input.value = v;  // the input's :value binding
        watchers.forEach((w) => w(v));
      }
      return true;
    },
  });
  Object.assign(data, {
    $refs: { input, marks },
    $watch: (key, cb) => { assert.equal(key, 'value'); watchers.push(cb); },
    $nextTick: (cb) => ticks.push(cb),
  });
  field.init();
  await settle();
  const flush = () => { while (ticks.length) ticks.shift()(); };
  // Types text at the caret, as the browser would, and runs the input handler.
  const type = (text) => {
    flush();
    const at = input.selectionStart;
    input.value = input.value.slice(0, at) + text + input.value.slice(input.selectionEnd);
    input.selectionStart = input.selectionEnd = at + text.length;
    field.onInput({ target: input });
  };
  const key = (name) => {
    const event = { key: name, prevented: false, stopped: false };
    event.preventDefault = () => { event.prevented = true; };
    event.stopPropagation = () => { event.stopPropagation.called = true; event.stopped = true; };
    field.onKey(event);
    return event;
  };
  const setValue = (text) => {
    field.value = text;
    input.value = text;
    input.selectionStart = input.selectionEnd = text.length;
  };
  return { field, input, marks, log, flush, type, key, setValue };
}

test('typing "{" offers the first eight tokens; the query ignores spaces and case', async () => {
  const f = await mountField();
  f.setValue('{name}-');
  f.type('{');
  assert.deepEqual(f.field.suggest.map((t) => t.id), ['name', 'srcext', 'srcsize', 'format', 'mode', 'size', 'width', 'height']);
  assert.equal(f.field._open, 7);
  f.type(' N');
  assert.deepEqual(f.field.suggest.map((t) => t.id), ['name']);
  f.setValue('');
  f.type('{ts:');
  assert.deepEqual(f.field.suggest.map((t) => t.id), ['ts:Y-m-d']);
});

test('no suggestions after a complete token until a new "{"', async () => {
  const f = await mountField();
  f.setValue('');
  f.type('{name}');
  assert.deepEqual(f.field.suggest, []);
  f.type('-x');
  assert.deepEqual(f.field.suggest, []);
  f.type('{');
  assert.equal(f.field.suggest.length, 8);
});

test('arrow keys wrap, Enter and Tab pick, other keys pass', async () => {
  const f = await mountField();
  f.setValue('');
  f.type('{');
  assert.equal(f.key('ArrowUp').prevented, true);
  assert.equal(f.field.active, 7);
  f.key('ArrowDown');
  assert.equal(f.field.active, 0);
  f.key('ArrowDown');
  assert.equal(f.key('a').prevented, false);
  const enter = f.key('Enter');
  assert.equal(enter.prevented, true);
  assert.equal(f.field.value, '{srcext}');
  assert.deepEqual(f.field.suggest, []);
  f.type('-{wi');
  assert.equal(f.key('Tab').prevented, true);
  assert.equal(f.field.value, '{srcext}-{width}');
});

test('Escape closes the suggestions and stops there; without suggestions it passes', async () => {
  const f = await mountField();
  f.setValue('');
  f.type('{');
  const esc = f.key('Escape');
  assert.deepEqual([esc.prevented, esc.stopped, f.field.suggest.length], [true, true, 0]);
  const again = f.key('Escape');
  assert.deepEqual([again.prevented, again.stopped], [false, false]);
});

test('picking replaces the typed query and never doubles a closing brace', async () => {
  const f = await mountField();
  f.setValue('x-');
  f.type('{na');
  f.field.pick(f.field.suggest[0]);
  f.flush();
  assert.equal(f.field.value, 'x-{name}');
  assert.deepEqual([f.input.selectionStart, f.input.focused], [8, true]);
  assert.deepEqual(f.field.caret, [8, 8]);

  // The caret just before a "}" typed earlier: the pick takes it over.
  f.setValue('{fo}-end');
  f.input.selectionStart = f.input.selectionEnd = 3;
  f.field.onInput({ target: f.input });
  assert.deepEqual(f.field.suggest.map((t) => t.id), ['format']);
  f.field.pick(f.field.suggest[0]);
  assert.equal(f.field.value, '{format}-end');
});

test('tokens from the palette: only for this window, appended when never focused, in arrival order', async () => {
  const f = await mountField({ label: 'settings' });
  f.setValue('{name}');
  const send = (payload) => f.log.listeners['filename-token']({ event: 'filename-token', id: 1, payload });
  send({ target: 'main', token: '{date}' });
  send({ target: 'settings', token: 42 });
  send({ target: 'settings' });
  await settle();
  assert.equal(f.field.value, '{name}');
  assert.equal(f.log.focus, 0);

  send({ target: 'settings', token: '-{width}' });
  send({ target: 'settings', token: '-{height}' });
  await settle();
  assert.equal(f.field.value, '{name}-{width}-{height}');
  assert.equal(f.log.focus, 2, 'the window asks for the focus for each token');

  // With a remembered caret the token goes there.
  f.field.remember({ target: { selectionStart: 0, selectionEnd: 0 } });
  send({ target: 'settings', token: 'x' });
  await settle();
  assert.equal(f.field.value, 'x{name}-{width}-{height}');
});

test('a token still arrives when the focus request fails', async () => {
  const f = await mountField({ label: 'main', focusFails: true });
  f.setValue('');
  f.log.listeners['filename-token']({ payload: { target: 'main', token: '{ts}' } });
  await settle();
  assert.equal(f.field.value, '{ts}');
});

test('every change is announced, and a request naming this window repeats it', async () => {
  const f = await mountField({ label: 'main' });
  assert.deepEqual(f.log.emitted, [], 'nothing at start-up');
  f.setValue('{a}');
  f.setValue('{ab}');
  await settle();
  assert.deepEqual(f.log.emitted, [
    ['filename-template', { target: 'main', value: '{a}' }],
    ['filename-template', { target: 'main', value: '{ab}' }],
  ]);
  f.log.listeners['filename-template-request']({ payload: 'settings' });
  f.log.listeners['filename-template-request']({ payload: 'main' });
  await settle();
  assert.equal(f.log.emitted.length, 3);
  assert.deepEqual(f.log.emitted[2], ['filename-template', { target: 'main', value: '{ab}' }]);
});

test('opening the palette sends the field rectangle and valid saved geometry only', async () => {
  const store = new Map();
  globalThis.localStorage = { getItem: (k) => (store.has(k) ? store.get(k) : null) };
  try {
    const f = await mountField({ label: 'settings' });
    const cases = [
      [undefined, null],
      ['[10,20,300,400]', [10, 20, 300, 400]],
      ['not json', null],
      ['{"x":1}', null],
      ['[1,2,3]', null],
      ['[1,2,3,"4"]', null],
      ['[1,2,3,1e999]', null],
    ];
    for (const [stored, saved] of cases) {
      if (stored === undefined) store.delete('lumenfold.tokens.settings');
      else store.set('lumenfold.tokens.settings', stored);
      f.log.invoked.length = 0;
      await f.field.openTokens();
      assert.deepEqual(f.log.invoked, [['open_filename_tokens', { target: 'settings', field: [10.5, 20, 310.5, 48], saved }]],
        String(stored));
    }
    await f.field.openHelp();
    assert.deepEqual(f.log.invoked.at(-1), ['open_filename_help', undefined]);
  } finally {
    delete globalThis.localStorage;
  }
});

test('a window whose label cannot be read acts as main', async () => {
  let factory;
  registerFilenameField({ data: (n, fn) => { factory = fn; } });
  const emitted = [];
  const api = {
    getCurrentWindow: () => { throw new Error('no window'); },
    listen: async () => {},
    emit: async (name, payload) => emitted.push(payload),
  };
  const data = factory(() => ({}), () => 'png', async () => api);
  let watcher;
  Object.assign(data, { $refs: {}, $watch: (k, cb) => { watcher = cb; }, $nextTick: () => {} });
  data.init();
  data.value = 'x';
  watcher('x');
  await settle();
  assert.deepEqual(emitted, [{ target: 'main', value: 'x' }]);
});

test('preview, unknown-token line and the escaped underline layer', async () => {
  const f = await mountField({ ext: () => 'webp' });
  f.setValue('{quality}-{mode}');
  assert.equal(f.field.preview, 'image.webp');
  f.setValue('');
  assert.equal(f.field.preview, 'image.webp', 'an empty field previews "image"');
  f.setValue('{name}-{colours}');
  assert.equal(f.field.preview, 'photo-{colours}.webp');
  assert.equal(f.field.unknownText, 'Unknown token: {colours} (kept as typed)');
  f.setValue('{a}{b}');
  assert.equal(f.field.unknownText, 'Unknown tokens: {a} {b} (kept as typed)');

  f.setValue('<b x-init="alert(1)">&{name}{<i>}');
  assert.equal(f.field.marked, '&lt;b x-init=&quot;alert(1)&quot;&gt;&amp;{name}<u>{&lt;i&gt;}</u> ');
  f.setValue('');
  assert.equal(f.field.marked, ' ');
});

test('blur remembers the selection and closes suggestions after 150 ms', async (t) => {
  const f = await mountField();
  t.mock.timers.enable({ apis: ['setTimeout'] });
  f.setValue('');
  f.type('{');
  f.field.onBlur({ target: { selectionStart: 1, selectionEnd: 1 } });
  assert.deepEqual(f.field.caret, [1, 1]);
  t.mock.timers.tick(149);
  assert.equal(f.field.suggest.length, 8, 'a press on a suggestion still picks it');
  t.mock.timers.tick(1);
  assert.equal(f.field.suggest.length, 0);
});

// ---- infoTip ----

function mountTip({ anchorRect, popup = { offsetWidth: 256, offsetHeight: 60 }, innerWidth = 800 }) {
  let factory;
  registerInfoTip({ data: (name, f) => { assert.equal(name, 'infoTip'); factory = f; } });
  const tip = factory();
  const root = { querySelector: (sel) => (sel === '.info-tip-pop' ? popup : null) };
  const anchor = {
    getBoundingClientRect: () => anchorRect,
    closest: (sel) => (sel === '.info-tip' ? root : null),
    matches: () => true,
  };
  const frames = [];
  globalThis.requestAnimationFrame = (cb) => frames.push(cb);
  globalThis.window = { innerWidth };
  const runFrames = () => { let n = 0; while (frames.length) { frames.shift()(); n += 1; } return n; };
  return { tip, anchor, popup, frames, runFrames };
}

const rect = (left, top, width = 16, height = 16) => ({ left, top, width, height, right: left + width, bottom: top + height });

test('a tip opens above its anchor, or below when there is no room', () => {
  const above = mountTip({ anchorRect: rect(400, 200) });
  above.tip.show(above.anchor);
  above.runFrames();
  assert.equal(above.tip.style, 'top:134px;left:280px');

  // 8 px plus the popup's height plus the gap is the least room above.
  const below = mountTip({ anchorRect: rect(400, 73) });
  below.tip.show(below.anchor);
  below.runFrames();
  assert.equal(below.tip.style, 'top:95px;left:280px');
  const justFits = mountTip({ anchorRect: rect(400, 74) });
  justFits.tip.show(justFits.anchor);
  justFits.runFrames();
  assert.equal(justFits.tip.style, 'top:8px;left:280px');
});

test('a tip near a side stays 8 px inside the window', () => {
  const cases = [
    [rect(2, 200), 800, 8],
    [rect(790, 200), 800, 536],
    [rect(100, 200), 200, -64],  // narrower than the popup: the right bound wins
  ];
  for (const [anchorRect, innerWidth, left] of cases) {
    const m = mountTip({ anchorRect, innerWidth });
    m.tip.show(m.anchor);
    m.runFrames();
    assert.equal(m.tip.style, `top:134px;left:${left}px`);
  }
});

test('an unlaid popup is retried for ten frames, then placed as 0 px wide', () => {
  const m = mountTip({ anchorRect: rect(400, 200), popup: { offsetWidth: 0, offsetHeight: 0 } });
  m.tip.show(m.anchor);
  assert.equal(m.runFrames(), 11);
  assert.equal(m.tip.style, 'top:194px;left:408px');
  assert.equal(m.tip._tries, 0);

  const none = mountTip({ anchorRect: rect(0, 0) });
  none.tip.place();
  assert.equal(none.tip.style, '', 'no anchor: nothing happens');
});

test('trigger clicks toggle at once; leaving closes after 180 ms unless the popup keeps it', (t) => {
  const m = mountTip({ anchorRect: rect(400, 200) });
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { trigger, pop } = m.tip;
  const click = (e = {}) => trigger['@click.prevent.stop'].call(m.tip, { currentTarget: m.anchor, ...e });
  assert.match(m.tip.id, /^tip-[0-9a-z]{6}$/);
  assert.equal(trigger[':aria-describedby'].call(m.tip), m.tip.id);

  click();
  assert.equal(m.tip.open, true);
  assert.equal(trigger[':aria-expanded'].call(m.tip), 'true');
  click();
  assert.equal(m.tip.open, false, 'a click on an open tip closes it at once');
  click();
  assert.equal(m.tip.open, true, 'a second click opens it again');

  trigger['@pointerleave'].call(m.tip);
  t.mock.timers.tick(100);
  pop['@pointerenter'].call(m.tip);
  t.mock.timers.tick(500);
  assert.equal(m.tip.open, true, 'the pointer reached the popup in time');
  pop['@pointerleave'].call(m.tip);
  t.mock.timers.tick(179);
  assert.equal(m.tip.open, true);
  t.mock.timers.tick(1);
  assert.equal(m.tip.open, false);

  trigger['@focus'].call(m.tip, { currentTarget: m.anchor });
  trigger['@keydown.escape.stop'].call(m.tip);
  assert.equal(m.tip.open, false);
});

test('a hover trigger respects suppression and shows on keyboard focus only', () => {
  const m = mountTip({ anchorRect: rect(400, 200) });
  const { hoverTrigger } = m.tip;
  m.tip.suppressed = true;
  hoverTrigger['@pointerenter'].call(m.tip, { currentTarget: m.anchor });
  assert.equal(m.tip.open, false);
  m.tip.suppressed = false;
  hoverTrigger['@focus'].call(m.tip, { currentTarget: { ...m.anchor, matches: () => false } });
  assert.equal(m.tip.open, false, 'a focus by mouse does not open it');
  hoverTrigger['@focus'].call(m.tip, { currentTarget: m.anchor });
  assert.equal(m.tip.open, true);
  hoverTrigger['@click'].call(m.tip);
  assert.equal(m.tip.open, false);
  assert.equal(hoverTrigger['data-tip-anchor'], '');
});

mock.reset();
