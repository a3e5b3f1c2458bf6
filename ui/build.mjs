// Builds the pages into a folder of assets with hashed module names, and writes a
// C++ source that embeds every file Brotli-compressed with its path and the
// script hashes of the page policy.
//   node build.mjs --out DIR [--cpp FILE]
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const outDir = path.resolve(option('--out') || path.join(uiDir, 'dist'));
const cppFile = option('--cpp');

const sha256 = (data) => createHash('sha256').update(data);
const shortHash = (data) => sha256(data).digest('hex').slice(0, 8);

// Module sources: ui/src/*.js and Alpine.js as "module.esm".
const sources = new Map();
for (const file of fs.readdirSync(path.join(uiDir, 'src')).sort()) {
  if (file.endsWith('.js')) sources.set(file.slice(0, -3), fs.readFileSync(path.join(uiDir, 'src', file), 'utf8'));
}
sources.set('module.esm', fs.readFileSync(path.join(uiDir, 'node_modules/alpinejs/dist/module.esm.js'), 'utf8'));

const importPattern = /(\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])(\.\/([\w.-]+)\.js|alpinejs)\2/g;
const depsOf = (text) => [...text.matchAll(importPattern)].map((m) => (m[3] === 'alpinejs' ? 'module.esm' : m[4]));

// Each module's hashed name depends on the hashed names of what it imports.
const built = new Map();  // base -> { name, text }
function build(base, stack = []) {
  if (built.has(base)) return built.get(base);
  if (stack.includes(base)) throw new Error(`import cycle: ${[...stack, base].join(' -> ')}`);
  const text = sources.get(base);
  if (text === undefined) throw new Error(`unknown module ${base}`);
  for (const dep of depsOf(text)) build(dep, [...stack, base]);
  const rewritten = text.replace(importPattern, (m, lead, quote, specifier, name) => {
    const dep = specifier === 'alpinejs' ? 'module.esm' : name;
    return `${lead}${quote}./${path.basename(built.get(dep).name)}${quote}`;
  });
  const entry = { name: `/assets/${base}-${shortHash(rewritten)}.js`, text: rewritten };
  built.set(base, entry);
  return entry;
}
for (const base of sources.keys()) build(base);

function closure(base, seen = new Set()) {
  for (const dep of depsOf(sources.get(base))) {
    if (!seen.has(dep)) { seen.add(dep); closure(dep, seen); }
  }
  return seen;
}

const files = new Map();  // URL path -> Buffer

// The stylesheet, compiled by the Tailwind CLI.
const cssTemp = path.join(outDir, '.theme.css');
fs.mkdirSync(outDir, { recursive: true });
execFileSync(process.execPath, [path.join(uiDir, 'node_modules/tailwindcss/lib/cli.js'), '-c',
  path.join(uiDir, 'tailwind.config.cjs'), '-i', path.join(uiDir, 'src/theme.css'), '-o', cssTemp, '--minify'],
{ cwd: uiDir, stdio: 'pipe', env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: '1' } });
const css = fs.readFileSync(cssTemp);
fs.rmSync(cssTemp);
const cssName = `/assets/theme-${shortHash(css)}.css`;
files.set(cssName, css);

for (const entry of built.values()) files.set(entry.name, Buffer.from(entry.text));

// Pages: "/src/<name>.js" and "/src/theme.css" become the built names; the entry
// module's imports get module-preload links.
for (const file of fs.readdirSync(uiDir).sort()) {
  if (!file.endsWith('.html')) continue;
  let html = fs.readFileSync(path.join(uiDir, file), 'utf8');
  html = html.replace(/<script type="module" src="\/src\/([\w.-]+)\.js"><\/script>/g, (m, base) => {
    const preload = [...closure(base)].map((dep) => `\n    <link rel="modulepreload" href="${built.get(dep).name}">`).join('');
    return `<script type="module" src="${build(base).name}"></script>${preload}`;
  });
  html = html.replace(/\/src\/theme\.css/g, cssName);
  if (/\/src\//.test(html)) throw new Error(`${file}: unresolved /src/ reference`);
  files.set('/' + file, Buffer.from(html));
}

// Files kept under their plain names.
for (const file of ['theme-early.js', 'icon.png']) {
  const full = path.join(uiDir, file);
  if (fs.existsSync(full)) files.set('/' + file, fs.readFileSync(full));
}
const backgrounds = path.join(uiDir, 'backgrounds');
if (fs.existsSync(backgrounds)) {
  // Only the photographs: SOURCES.md beside them is for us, not for the pages.
  for (const file of fs.readdirSync(backgrounds).sort().filter((f) => f.endsWith('.webp'))) {
    files.set(`/backgrounds/${file}`, fs.readFileSync(path.join(backgrounds, file)));
  }
}

fs.rmSync(path.join(outDir, 'assets'), { recursive: true, force: true });
for (const [urlPath, data] of files) {
  const target = path.join(outDir, urlPath);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, data);
}

if (cppFile) {
  const scriptHashes = [...files].filter(([p]) => p.endsWith('.js'))
    .map(([, data]) => `'sha256-${sha256(data).digest('base64')}'`).sort();
  const pages = [...files.keys()].filter((p) => p.endsWith('.html'));
  const entries = [...files];
  let out = '// Generated by ui/build.mjs: the embedded pages, Brotli-compressed.\n';
  out += '#include "ui_assets.h"\n\nnamespace {\n\nusing lumenfold::framework::EmbeddedFile;\nusing lumenfold::framework::PageHashes;\n\n';
  entries.forEach(([, data], i) => {
    const packed = zlib.brotliCompressSync(data, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length } });
    let body = '';
    for (let k = 0; k < packed.length; k += 40) body += Array.from(packed.subarray(k, k + 40)).join(',') + ',\n';
    out += `alignas(16) const unsigned char file${i}[] = {\n${body}};\n`;
  });
  out += '\nconst EmbeddedFile files[] = {\n';
  entries.forEach(([p], i) => { out += `  {${JSON.stringify(p)}, file${i}, sizeof file${i}},\n`; });
  out += '};\n\nconst std::string_view script_hashes[] = {\n';
  out += scriptHashes.map((h) => `  ${JSON.stringify(h)},\n`).join('');
  out += '};\n\n// No page has inline scripts: every page list is empty.\nconst PageHashes pages[] = {\n';
  out += pages.map((p) => `  {${JSON.stringify(p)}, {}},\n`).join('');
  out += '};\n\n}  // namespace\n\nnamespace lumenfold {\n\nconst framework::AssetSet& ui_assets() {\n';
  out += '  static const framework::AssetSet set{files, script_hashes, pages};\n  return set;\n}\n\n}  // namespace lumenfold\n';
  fs.mkdirSync(path.dirname(path.resolve(cppFile)), { recursive: true });
  fs.writeFileSync(cppFile, out);
}
