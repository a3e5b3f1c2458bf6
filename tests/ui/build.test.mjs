// The page build: the exact set of 44 files, the script hash list, the pages' heads,
// references between files, the stylesheet's colour tokens, and a repeatable table.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const source = process.env.LUMENFOLD_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const build = (out) => execFileSync(process.execPath, [path.join(source, 'ui/build.mjs'), '--out', out, '--cpp',
  path.join(out, 'table.cpp')], { cwd: path.join(source, 'ui') });

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenfold-ui-'));
build(out);
const walk = (dir, prefix = '') => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? walk(path.join(dir, e.name), `${prefix}/${e.name}`) : [`${prefix}/${e.name}`]);
const built = walk(out).filter((f) => f !== '/table.cpp').sort();
const text = (file) => fs.readFileSync(path.join(out, file), 'utf8');
const sha256 = (data) => createHash('sha256').update(data);

const MODULES = ['main', 'settings', 'support', 'setup', 'about', 'license', 'changelog', 'mcp-log', 'filename-help',
  'filename-tokens', 'theme', 'catalog', 'filename-names', 'notes', 'CHANGELOG', 'mcp-activity', 'icons',
  'doc-window', 'index', 'dist-js', 'module.esm'];
const PLAIN = ['/index.html', '/settings.html', '/support.html', '/setup.html', '/about.html', '/license.html',
  '/changelog.html', '/mcp-log.html', '/filename-help.html', '/filename-tokens.html', '/theme-early.js', '/icon.png',
  ...['mcway-falls', 'forest', 'louisville'].flatMap((p) => ['1920', '3840', 'thumb'].map((s) => `/backgrounds/${p}-${s}.webp`))];
const HASHED = [...MODULES.map((m) => [m, 'js']), ['theme', 'css'], ['marrowgate-logo', 'svg']];

// The built name of a hashed file: "/assets/main-1a2b3c4d.js".
const nameOf = (base, ext) => {
  const found = built.filter((f) => f.startsWith(`/assets/${base}-`) && new RegExp(`^/assets/${base.replace('.', '\\.')}-[0-9a-f]{8}\\.${ext}$`).test(f));
  assert.equal(found.length, 1, `one built ${base}.${ext}`);
  return found[0];
};

test('the build gives exactly the 44 files', () => {
  const expected = [...PLAIN, ...HASHED.map(([b, e]) => nameOf(b, e))].sort();
  assert.equal(expected.length, 44);
  assert.deepEqual(built, expected);
});

test('hashed names carry the first eight hex digits of their content hash', () => {
  for (const [base, ext] of HASHED) {
    const file = nameOf(base, ext);
    const digest = sha256(fs.readFileSync(path.join(out, file))).digest('hex');
    assert.equal(file, `/assets/${base}-${digest.slice(0, 8)}.${ext}`);
  }
});

test('the table embeds every file and lists the 22 script hashes, sorted, and empty page lists', () => {
  const table = fs.readFileSync(path.join(out, 'table.cpp'), 'utf8');
  for (const f of built) assert.ok(table.includes(`{${JSON.stringify(f)}, file`), `${f} not in the table`);
  const listed = [...table.matchAll(/"('sha256-[^']+')"/g)].map((m) => m[1]);
  const expected = built.filter((f) => f.endsWith('.js'))
    .map((f) => `'sha256-${sha256(fs.readFileSync(path.join(out, f))).digest('base64')}'`).sort();
  assert.equal(listed.length, 22);
  assert.deepEqual(listed, expected);
  assert.deepEqual([...listed].sort(), listed);
  for (const h of listed) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
  const pages = [...table.matchAll(/\{"(\/[\w-]+\.html)", \{\}\}/g)].map((m) => m[1]).sort();
  assert.deepEqual(pages, PLAIN.filter((p) => p.endsWith('.html')).sort());
});

test('every reference between files resolves', () => {
  const refsOf = (file) => {
    const body = text(file);
    const dir = path.posix.dirname(file);
    const local = (ref) => (ref.startsWith('/') ? ref : path.posix.join(dir, ref));
    // Plain attributes only: a bound one (":src", "x-bind:href") holds an expression.
    // Web addresses (the About window's links and credits) are not files.
    if (file.endsWith('.html')) {
      return [...body.matchAll(/(?<![\w:.-])(?:src|href)="([^"]+)"/g)].filter((m) => !/^https:\/\//.test(m[1])).map((m) => local(m[1]));
    }
    if (file.endsWith('.css')) return [...body.matchAll(/url\(["']?(\/[^"')]+)["']?\)/g)].map((m) => m[1]);
    return [...body.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}\/[^"']+|\/[^"']+)["']/g)].map((m) => local(m[1]));
  };
  let count = 0;
  for (const file of built.filter((f) => /\.(html|js|css)$/.test(f))) {
    for (const ref of refsOf(file)) {
      count += 1;
      assert.ok(built.includes(ref), `${file} refers to missing ${ref}`);
    }
    assert.doesNotMatch(text(file), /["'(]\/src\/|@lumenfold-asset\//, `${file} keeps a source reference`);
  }
  assert.ok(count > 60, 'references were found');
});

// Title, body class, entry module and the modules the head preloads, per page.
const PAGES = {
  'index.html': ['Lumenfold', null, 'main', 'theme module.esm icons filename-names catalog index dist-js notes CHANGELOG mcp-activity'],
  // The catalog's file-name field escapes through notes' escapeHtml (the pages' one
  // escaper), so Settings loads notes too.
  'settings.html': ['Settings', 'settings-window', 'settings', 'theme module.esm icons filename-names catalog notes mcp-activity dist-js'],
  'support.html': ['Contact Support', 'settings-window', 'support', 'theme module.esm icons dist-js'],
  'setup.html': ['Welcome to Lumenfold', 'setup-window', 'setup', 'theme module.esm icons dist-js'],
  'about.html': ['About Lumenfold', 'about-window', 'about', 'theme dist-js icons'],
  'license.html': ['License', 'doc-window', 'license', 'theme notes doc-window'],
  'changelog.html': ['Version History', 'doc-window', 'changelog', 'theme CHANGELOG notes doc-window'],
  'mcp-log.html': ['MCP Log', 'doc-window mcp-log-window', 'mcp-log', 'theme module.esm index mcp-activity doc-window'],
  'filename-help.html': ['Filename Format', 'doc-window', 'filename-help', 'theme module.esm filename-names notes doc-window'],
  'filename-tokens.html': ['Tokens', 'palette-window', 'filename-tokens', 'theme module.esm filename-names notes doc-window'],
};

test('each page has its head in order: title, early script, entry module, preloads, stylesheet', () => {
  const css = nameOf('theme', 'css');
  for (const [page, [title, bodyClass, entry, preloads]] of Object.entries(PAGES)) {
    const html = text(`/${page}`);
    assert.match(html, /^<!doctype html>\s*<html lang="en">/i, page);
    assert.match(html, /<meta charset="UTF-8">/, page);
    assert.equal(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1.0">'), page === 'index.html', page);
    const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
    const items = [...head.matchAll(/<(title)>([^<]*)<\/title>|<script( type="module")? src="([^"]+)"><\/script>|<link rel="(modulepreload|stylesheet)" href="([^"]+)">/g)]
      .map((m) => (m[1] ? `title:${m[2]}` : m[4] ? `${m[3] ? 'module' : 'script'}:${m[4]}` : `${m[5]}:${m[6]}`));
    const expectedPreloads = preloads.split(' ').map((m) => `modulepreload:${nameOf(m, 'js')}`);
    assert.equal(items[0], `title:${title}`, page);
    assert.equal(items[1], 'script:/theme-early.js', page);
    assert.equal(items[2], `module:${nameOf(entry, 'js')}`, page);
    assert.deepEqual(items.slice(3, -1).sort(), expectedPreloads.sort(), `${page} preloads`);
    assert.equal(items.at(-1), `stylesheet:${css}`, page);
    const body = /<body([^>]*)>/.exec(html)[1];
    const cls = /class="([^"]*)"/.exec(body);
    assert.equal(cls ? cls[1] : null, bodyClass, `${page} body class`);
    assert.doesNotMatch(html, /<script>|<script [^>]*>[^<]+<\/script>/, `${page} has an inline script`);
  }
});

test('helper sources are bundled into the module that imports them', () => {
  const main = text(nameOf('main', 'js'));
  assert.match(main, /function mergeRegions\(/);
  assert.ok(!built.some((f) => /regions|document|toolbar/.test(f)));
  // The main page is assembled from its region partials; no include marker is left.
  assert.doesNotMatch(text('/index.html'), /include:/);
  assert.match(text('/index.html'), /x-data="app"/);
});

test('a shared partial stands in both pages with its parameters filled in', () => {
  const inputs = (page) => [...text(page).matchAll(/<input id="([^"]*)" x-ref="input"/g)].map((m) => m[1]);
  assert.deepEqual(inputs('/index.html'), ['filename-template']);
  assert.deepEqual(inputs('/settings.html'), ['set-filename-template']);
  for (const page of ['/index.html', '/settings.html']) {
    assert.doesNotMatch(text(page), /include:|\{\{/, page);
    assert.match(text(page), /class="fn-input"[\s\S]*class="fn-actions"/, page);
  }
});

test('the build refuses a shared partial without its parameter or with one it does not use', () => {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenfold-ui-src-'));
  fs.cpSync(path.join(source, 'ui'), path.join(copy, 'ui'), { recursive: true, filter: (f) => !f.includes('node_modules') });
  fs.symlinkSync(path.join(source, 'ui', 'node_modules'), path.join(copy, 'ui', 'node_modules'));
  for (const f of ['COPYING']) if (fs.existsSync(path.join(source, f))) fs.copyFileSync(path.join(source, f), path.join(copy, f));
  const general = path.join(copy, 'ui/pages/settings/general.html');
  const original = fs.readFileSync(general, 'utf8');
  const attempt = (include) => {
    fs.writeFileSync(general, original.replace(/<!-- include: shared\/filename-field\.html[^>]*-->/, include));
    try {
      execFileSync(process.execPath, [path.join(copy, 'ui/build.mjs'), '--out', path.join(copy, 'out'), '--cpp',
        path.join(copy, 'out.cpp')], { cwd: path.join(copy, 'ui'), stdio: 'pipe' });
      return 'built';
    } catch (error) {
      return String(error.stderr);
    }
  };
  try {
    assert.match(attempt('<!-- include: shared/filename-field.html -->'), /no value for \{\{id\}\}/);
    assert.match(attempt('<!-- include: shared/filename-field.html id=a extra=b -->'), /unused parameter extra/);
    assert.equal(attempt('<!-- include: shared/filename-field.html id=set-filename-template -->'), 'built');
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
  }
});

// The colour tokens, light and dark ("=" means the dark value is the light one).
const TOKENS = `
--bg-app #e3e3e6 #121212
--bg-chrome #ececec #18181b
--bg-sidebar #f6f6f6 #1e1e22
--bg-elevated #fff #27272a
--bg-toast #2c2c2e #2c2c2e
--border-subtle #d4d4d4 #3a3a3c
--border-control #c6c6c8 #52525b
--text-primary #1d1d1f #f4f4f5
--text-muted #6e6e73 #a1a1aa
--accent #007aff #0a84ff
--accent-hover #1a8cff #409cff
--accent-pressed #0062cc #06c
--accent-tint #007aff1f #0a84ff29
--accent-tint-hover #007aff2e #0a84ff3d
--accent-glow 0_2px_8px_#007aff40 0_2px_8px_#0a84ff59
--focus-ring #007aff66 #0a84ff47
--focus-width 3px 4px
--input-focus #007aff4d #0a84ff59
--halo 0_0_0_4px_#007aff33 0_0_0_4px_#0a84ff40
--slider-halo 0_0_0_5px_#007aff38 0_0_0_5px_#0a84ff4d
--link #007aff #409cff
--link-hover #0062cc #64b5ff
--switch-off #0003 #39393d
--switch-off-hover #00000047 #48484d
--switch-on-track var(--accent) #0a84ff59
--switch-on-track-hover var(--accent-hover) #0a84ff73
--switch-on-knob #fff #0a84ff
--switch-on-knob-hover #fff #409cff
--track-off var(--border-control) #39393d
--input-bg #fff #1c1c1e
--input-bg-hover #fff #222225
--input-border #c6c6c8 #3a3a3c
--input-border-hover #aeaeb2 #636366
--check-bg #fff #2c2c2e
--check-bg-hover #fff #3a3a3e
--check-border #b0b0b5 #52525b
--check-border-hover #8e8e93 #8e8e93
--check-mark #fff #000
--disabled-bg #e5e5ea #2c2c2e
--disabled-text #a1a1a6 #636366
--seg-on-bg var(--bg-elevated) #0a84ff
--seg-on-bg-hover var(--bg-elevated) #409cff
--seg-on-text inherit #fff
--warn #b25000 #ffb340
--danger #d70015 #ff6961
--hover #0000000f #ffffff12
--pressed #0000001a #ffffff1f
--swatch-reduced linear-gradient(to_bottom_right,#ff3b30_0_25%,#fc0_0_50%,#32ade6_0_75%,#af52de_0) =
--swatch-smooth linear-gradient(to_bottom_right,#ff3b30,#ff9500,#fc0,#34c759,#00c7be,#32ade6,#5856d6,#af52de) =
color-scheme light dark`;

test('the stylesheet holds every colour token light and dark, and no scheme media query', () => {
  const css = text(nameOf('theme', 'css'));
  assert.doesNotMatch(css, /prefers-color-scheme/);
  const block = (selector) => {
    const found = [...css.matchAll(new RegExp(`(?:^|})${selector.replace('.', '\\.')}\\{([^}]*)\\}`, 'g'))].map((m) => m[1]).join(';');
    return Object.fromEntries(found.split(';').filter(Boolean).map((d) => [d.slice(0, d.indexOf(':')), d.slice(d.indexOf(':') + 1)]));
  };
  const light = block(':root');
  const dark = { ...light, ...block(':root.dark') };
  for (const line of TOKENS.trim().split('\n')) {
    const [name, lightValue, darkValue] = line.split(' ').map((v) => v.replaceAll('_', ' '));
    const normal = (v) => v.replace(/\s*,\s*/g, ',');
    assert.equal(normal(light[name] || ''), normal(lightValue), `${name} light`);
    assert.equal(normal(dark[name] || ''), normal(darkValue === '=' ? lightValue : darkValue), `${name} dark`);
  }
  // The chrome colour is the main window's background before the page paints.
  assert.equal(light['--bg-chrome'], '#ececec');
  assert.equal(dark['--bg-chrome'], '#18181b');
});

test('the build is repeatable', () => {
  const again = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenfold-ui-'));
  build(again);
  assert.deepEqual(walk(again).sort(), walk(out).sort());
  assert.equal(fs.readFileSync(path.join(again, 'table.cpp'), 'utf8'), fs.readFileSync(path.join(out, 'table.cpp'), 'utf8'));
  fs.rmSync(again, { recursive: true, force: true });
});

test.after(() => fs.rmSync(out, { recursive: true, force: true }));
