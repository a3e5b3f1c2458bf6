// The icons module: registry and variants, icon markup, cursors, x-icon and fillIcons.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

const source = process.env.LUMENFOLD_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const hadDocument = typeof globalThis.document !== 'undefined';
const { icon, iconCursor, iconDirective, fillIcons, iconRegistry, iconVariants } =
  await import(path.join(source, 'ui/src/icons.js'));

// name -> drawing box width; every height is 512.
const boxes = {
  open: 576, save: 384, clear: 448, minus: 448, plus: 448, inspector: 512, image: 448,
  'view-optimized': 640, 'view-split': 448, 'view-original': 448, split: 640, rotate: 512,
  'split-rotate': 512, external: 512, chevron: 384, reset: 512, general: 576, appearance: 512,
  updates: 512, mcp: 448, activity: 576, reveal: 512, 'mcp-chat': 576, 'mcp-cli': 576,
  'mcp-editor': 640, shortcuts: 576, defaults: 512, filename: 576, gear: 576, ghost: 384,
  info: 512, help: 512, tokens: 576, check: 512, caret: 512, 'theme-system': 512,
  'theme-light': 576, 'theme-dark': 512, 'update-dot': 512, 'update-unchecked': 512,
  'update-checking': 512,
};

// Arguments per SVG path command; a tokenizer strict enough to catch damaged data.
const arity = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };
function checkPathData(d) {
  const tokens = d.match(/[A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g);
  assert.equal(tokens.join('').length, d.replace(/[\s,]/g, '').length, 'stray characters');
  assert.match(tokens[0], /^[Mm]$/);
  let i = 0;
  while (i < tokens.length) {
    const command = tokens[i++].toUpperCase();
    assert.ok(command in arity, `unknown command ${command}`);
    let count = 0;
    while (i < tokens.length && !/[A-Za-z]/.test(tokens[i])) { count++; i++; }
    if (arity[command] === 0) assert.equal(count, 0);
    else assert.ok(count > 0 && count % arity[command] === 0, `${command} with ${count} numbers`);
  }
}

test('the module loads without a document', () => {
  assert.equal(hadDocument, false);
});

test('the registry names 41 icons in their drawing boxes, with the shared drawings', () => {
  assert.deepEqual(Object.keys(iconRegistry).sort(), Object.keys(boxes).sort());
  for (const [name, width] of Object.entries(boxes)) {
    assert.equal(iconRegistry[name].w, width, name);
    assert.equal(iconRegistry[name].h, 512, name);
  }
  for (const [a, b] of [['view-original', 'image'], ['updates', 'split-rotate'], ['gear', 'general'], ['tokens', 'filename']]) {
    assert.equal(iconRegistry[a], iconRegistry[b], `${a} and ${b}`);
  }
  assert.deepEqual(Object.keys(iconVariants.light).sort(), ['theme-dark', 'theme-light', 'theme-system']);
  assert.deepEqual(Object.keys(iconVariants.solid).sort(), ['theme-dark', 'theme-light', 'theme-system', 'update-dot']);
});

test('44 distinct drawings, each with well-formed path data and the box of its subject', () => {
  const all = [...Object.values(iconRegistry), ...Object.values(iconVariants.light), ...Object.values(iconVariants.solid)];
  const distinct = new Set(all);
  assert.equal(distinct.size, 44);
  assert.equal(new Set([...distinct].map((g) => (Array.isArray(g.d) ? g.d.join(' ') : g.d))).size, 44);
  for (const glyph of distinct) checkPathData(Array.isArray(glyph.d) ? glyph.d.join(' ') : glyph.d);
  for (const [set, table] of Object.entries(iconVariants)) {
    for (const [name, glyph] of Object.entries(table)) {
      assert.notEqual(glyph, iconRegistry[name], `${set} ${name} is a drawing of its own`);
      assert.equal(glyph.w, iconRegistry[name].w, `${set} ${name} keeps the box`);
    }
  }
});

test('icon markup: one svg of class fa holding the glyph path', () => {
  const glyph = iconRegistry.open;
  assert.equal(icon('open'), `<svg class="fa" viewBox="0 0 576 512" fill="currentColor" aria-hidden="true"><path d="${glyph.d}"></path></svg>`);
  assert.match(icon('update-checking', 'animate-spin'), /^<svg class="fa animate-spin" viewBox="0 0 512 512"/);
  assert.match(icon('save', 'a "b" <c>'), /^<svg class="fa a &quot;b&quot; &lt;c>" /);
});

test('icon picks the variant set when it has the name, else the registry', () => {
  const d = (markup) => markup.match(/ d="([^"]+)"/)[1];
  const cases = [
    ['theme-dark', 'solid', iconVariants.solid['theme-dark']],
    ['theme-dark', '', iconRegistry['theme-dark']],
    ['theme-light', 'light', iconVariants.light['theme-light']],
    ['update-dot', 'solid', iconVariants.solid['update-dot']],
    ['update-dot', 'light', iconRegistry['update-dot']],
    ['open', 'solid', iconRegistry.open],
    ['open', 'no-such-set', iconRegistry.open],
    ['gear', 'constructor', iconRegistry.gear],
  ];
  for (const [name, set, glyph] of cases) assert.equal(d(icon(name, '', set)), glyph.d, `${name} ${set}`);
});

test('unknown names give empty markup and the bare fallback cursor', () => {
  for (const name of ['', 'nope', 'Open', 'constructor', '__proto__', 'toString', undefined, null]) {
    assert.equal(icon(name), '', String(name));
    assert.equal(icon(name, 'x', 'solid'), '', String(name));
    assert.equal(iconCursor(name, 30, 'grab'), 'grab', String(name));
  }
  assert.equal(iconCursor('nope'), 'default');
});

function decodeCursor(value) {
  const m = value.match(/^url\("data:image\/svg\+xml,([^"]*)"\) 12 12, (.+)$/);
  assert.ok(m, value.slice(0, 80));
  return { svg: decodeURIComponent(m[1]), fallback: m[2], encoded: m[1] };
}

test('a cursor centres the glyph at 16 px in a 24 px square, turned about its middle', () => {
  const move = decodeCursor(iconCursor('split', 33.333, 'grab'));
  assert.equal(move.fallback, 'grab');
  assert.match(move.svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" [^>]*viewBox="0 0 24 24"/);
  assert.match(move.svg, /<g transform="translate\(12 12\) rotate\(33\.3\) scale\(0\.025\) translate\(-320 -256\)">/);
  assert.match(move.svg, /fill="#1d1d1f" stroke="#fff" stroke-width="88\.0" stroke-linejoin="round" paint-order="stroke"/);
  assert.ok(move.svg.includes(`d="${iconRegistry.split.d}"`));
  assert.doesNotMatch(move.encoded, /[<>"# ]/, 'the SVG is percent-encoded');

  const rotateCursor = decodeCursor(iconCursor('split-rotate'));
  assert.equal(rotateCursor.fallback, 'default');
  assert.match(rotateCursor.svg, /rotate\(0\) scale\(0\.03125\) translate\(-256 -256\)/);
  assert.match(rotateCursor.svg, /stroke-width="70\.4"/);
});

test('cursor angles are written to one decimal', () => {
  const turn = (angle) => decodeCursor(iconCursor('split', angle, 'grab')).svg.match(/rotate\(([^)]*)\)/)[1];
  const cases = [[90, '90'], [33.333, '33.3'], [-12.36, '-12.4'], [179.96, '180'], [0, '0'], [NaN, '0']];
  for (const [angle, written] of cases) assert.equal(turn(angle), written, String(angle));
});

test('cursors use the registry even where a variant set has the name', () => {
  const svg = decodeCursor(iconCursor('update-dot')).svg;
  assert.ok(svg.includes(`d="${iconRegistry['update-dot'].d}"`));
});

test('x-icon takes its trimmed expression literally as a name, once', () => {
  const registered = {};
  iconDirective({ directive: (name, handler) => { registered[name] = handler; } });
  assert.deepEqual(Object.keys(registered), ['icon']);
  const cases = [['gear', icon('gear')], ['  check \n', icon('check')], ['nope', ''], ["'gear'", ''], ['', '']];
  for (const [expression, html] of cases) {
    const el = { innerHTML: '<i>old</i>' };
    registered.icon(el, { expression, value: '', modifiers: [] }, {});
    assert.equal(el.innerHTML, html, JSON.stringify(expression));
  }
});

test('fillIcons fills every data-icon element under the root, the document by default', () => {
  const elements = [['info'], ['nope'], ['gear']].map(([name]) => ({ innerHTML: 'x', getAttribute: (a) => (a === 'data-icon' ? name : null) }));
  const root = { querySelectorAll: (selector) => { assert.equal(selector, '[data-icon]'); return elements; } };
  fillIcons(root);
  assert.deepEqual(elements.map((e) => e.innerHTML), [icon('info'), '', icon('gear')]);

  const lone = { innerHTML: '', getAttribute: () => 'help' };
  globalThis.document = { querySelectorAll: () => [lone] };
  try {
    fillIcons();
  } finally {
    delete globalThis.document;
  }
  assert.equal(lone.innerHTML, icon('help'));
});
