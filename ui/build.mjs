// The page build: turns ui/ into the 44 files the application embeds, and writes a
// C++ source that holds every file Brotli-compressed with its path, the script
// hashes of the page policy and the (empty) per-page hash lists.
//   node build.mjs --out DIR [--cpp FILE]
//
// - Modules: each of the 21 asset modules is ui/src/<name>.js bundled with esbuild;
//   any other source it imports (ui/src/main/*.js and the like) is bundled into it,
//   while imports of other asset modules and of Alpine.js ("alpinejs", the asset
//   module.esm) stay imports of their built files.
// - The licence text (../COPYING) and ui/THIRD-PARTY.md are bundled as strings into
//   the module that imports them.
// - Built modules, the stylesheet and the logo get an eight-character content hash
//   in their names ("/assets/main-1a2b3c4d.js"); a module's hash covers the hashed
//   names of what it imports, so a change anywhere renames everything that leads
//   to it.
// - Pages: ui/<page>.html with `<!-- include: main/x.html -->` replaced by the
//   partial ui/pages/main/x.html (every partial used exactly once, but those under
//   shared/, which take parameters: `<!-- include: shared/x.html id=a -->`); the entry
//   module's script tag gets the built name and module-preload links for the
//   modules it imports statically; other "/src/<file>" references get built names.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

let esbuild;
try {
  esbuild = await import('esbuild');
} catch {
  throw new Error('page build: esbuild is missing: run scripts/install-deps (npm ci in ui/)');
}

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(uiDir, 'src');
const pagesDir = path.join(uiDir, 'pages');
const args = process.argv.slice(2);
const option = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const outDir = path.resolve(option('--out') || path.join(uiDir, 'dist'));
const cppFile = option('--cpp');

// ---- the file set ----------------------------------------------------------------

const PAGES = ['index', 'settings', 'support', 'setup', 'about', 'license', 'changelog', 'mcp-log',
  'filename-help', 'filename-tokens'].map((name) => `${name}.html`);
const PAGE_MODULES = ['main', 'settings', 'support', 'setup', 'about', 'license', 'changelog', 'mcp-log',
  'filename-help', 'filename-tokens'];
const SHARED_MODULES = ['theme', 'catalog', 'filename-names', 'notes', 'CHANGELOG', 'mcp-activity', 'icons',
  'doc-window', 'index', 'dist-js'];
const ALPINE = 'module.esm';
const SOURCE_MODULES = [...PAGE_MODULES, ...SHARED_MODULES];
const BACKGROUNDS = ['mcway-falls', 'forest', 'louisville']
  .flatMap((photo) => ['1920', '3840', 'thumb'].map((size) => `backgrounds/${photo}-${size}.webp`));
// Hashed files that are not modules, by their source under ui/src/.
const HASHED_FILES = ['marrowgate-logo.svg'];
const EXPECTED_COUNT = 44;

const fail = (message) => { throw new Error(`page build: ${message}`); };
const sha256 = (data) => createHash('sha256').update(data);
const shortHash = (data) => sha256(data).digest('hex').slice(0, 8);
const hashedName = (base, ext, data) => `/assets/${base}-${shortHash(data)}.${ext}`;
const read = (file) => {
  if (!fs.existsSync(file)) fail(`missing ${path.relative(uiDir, file)}`);
  return fs.readFileSync(file);
};

const files = new Map(); // URL path -> Buffer
const builtName = new Map(); // "src/<file>" and module names -> URL path

// ---- files with hashed names that are not modules -----------------------------------

for (const file of HASHED_FILES) {
  const data = read(path.join(srcDir, file));
  const ext = path.extname(file).slice(1);
  const name = hashedName(path.basename(file, `.${ext}`), ext, data);
  files.set(name, data);
  builtName.set(`src/${file}`, name);
}

// The stylesheet, compiled by the Tailwind CLI.
{
  fs.mkdirSync(outDir, { recursive: true });
  const cssTemp = path.join(outDir, '.theme.css');
  execFileSync(process.execPath, [path.join(uiDir, 'node_modules/tailwindcss/lib/cli.js'), '-c',
    path.join(uiDir, 'tailwind.config.cjs'), '-i', path.join(srcDir, 'theme.css'), '-o', cssTemp, '--minify'],
  { cwd: uiDir, stdio: 'pipe', env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: '1' } });
  const css = fs.readFileSync(cssTemp);
  fs.rmSync(cssTemp);
  if (/prefers-color-scheme/.test(css)) fail('the stylesheet must not follow the system scheme by media query');
  const name = hashedName('theme', 'css', css);
  files.set(name, css);
  builtName.set('src/theme.css', name);
}

// ---- modules ---------------------------------------------------------------------

const PLACEHOLDER = '@lumenfold-asset/';
const assetOfPath = new Map(SOURCE_MODULES.map((name) => [path.join(srcDir, `${name}.js`), name]));

// Bundles one asset module; imports of other assets become placeholders that are
// replaced by their hashed names once those are known.
async function bundle(name) {
  const entry = path.join(srcDir, `${name}.js`);
  read(entry);
  const plugin = {
    name: 'lumenfold-assets',
    setup(build) {
      build.onResolve({ filter: /^alpinejs$/ }, () => ({ path: PLACEHOLDER + ALPINE, external: true }));
      build.onResolve({ filter: /^\.\.?\// }, (a) => {
        const target = path.resolve(a.resolveDir, a.path);
        const asset = assetOfPath.get(target);
        if (asset && asset !== name) return { path: PLACEHOLDER + asset, external: true };
        if (HASHED_FILES.some((file) => path.join(srcDir, file) === target)) {
          return { path: target, namespace: 'lumenfold-url' };
        }
        return undefined;
      });
      // Texts bundled into a module as strings: the licence (the repository's
      // COPYING) and the third-party notes.
      build.onLoad({ filter: /[\\/](COPYING|THIRD-PARTY\.md)$/ }, (a) => ({
        contents: fs.readFileSync(a.path, 'utf8'), loader: 'text',
      }));
      // `import url from './marrowgate-logo.svg'` gives the file's built address.
      build.onLoad({ filter: /.*/, namespace: 'lumenfold-url' }, (a) => ({
        contents: `export default ${JSON.stringify(builtName.get(`src/${path.relative(srcDir, a.path)}`))};`,
        loader: 'js',
      }));
    },
  };
  const result = await esbuild.build({
    entryPoints: [entry], bundle: true, format: 'esm', write: false, charset: 'utf8',
    absWorkingDir: uiDir, logLevel: 'silent', plugins: [plugin],
  });
  const text = result.outputFiles[0].text;
  const names = (pattern) => [...text.matchAll(pattern)].map((m) => m[1]);
  const escaped = PLACEHOLDER.replace(/[/.-]/g, '\\$&');
  const dynamic = names(new RegExp(`\\bimport\\s*\\(\\s*"${escaped}([^"]+)"\\s*\\)`, 'g'));
  const statik = names(new RegExp(`(?:\\bfrom\\s*|\\bimport\\s*)"${escaped}([^"]+)"`, 'g'));
  return { text, statik: [...new Set(statik)], dynamic: [...new Set(dynamic)] };
}

const bundles = new Map();
for (const name of SOURCE_MODULES) {
  try {
    bundles.set(name, await bundle(name));
  } catch (error) {
    fail(`${name}.js: ${error.message}`);
  }
}
bundles.set(ALPINE, {
  text: read(path.join(uiDir, 'node_modules/alpinejs/dist/module.esm.js')).toString('utf8'),
  statik: [], dynamic: [],
});

// Hashed names in dependency order: a module's text holds its imports' names.
function finish(name, stack = []) {
  if (builtName.has(name)) return builtName.get(name);
  if (stack.includes(name)) fail(`import cycle: ${[...stack, name].join(' -> ')}`);
  const entry = bundles.get(name);
  let text = entry.text;
  for (const dep of [...entry.statik, ...entry.dynamic]) {
    const target = finish(dep, [...stack, name]);
    text = text.split(`"${PLACEHOLDER}${dep}"`).join(`"./${path.posix.basename(target)}"`);
  }
  if (text.includes(PLACEHOLDER)) fail(`${name}: an import could not be resolved`);
  const data = Buffer.from(text);
  const built = hashedName(name, 'js', data);
  files.set(built, data);
  builtName.set(name, built);
  return built;
}
for (const name of bundles.keys()) finish(name);

// The modules a module loads before it runs: its static imports, depth first.
function preloads(name, seen = []) {
  for (const dep of bundles.get(name).statik) {
    if (!seen.includes(dep)) {
      seen.push(dep);
      preloads(dep, seen);
    }
  }
  return seen;
}

// ---- pages -------------------------------------------------------------------------

const usedPartials = new Set();
// `<!-- include: shared/x.html id=value -->`: a partial under shared/ may stand in
// several pages, its {{name}} placeholders filled from the include's parameters.
function fillParameters(text, ref, parameters) {
  const unused = new Set(Object.keys(parameters));
  const filled = text.replace(/\{\{([\w-]+)\}\}/g, (m, name) => {
    if (!(name in parameters)) fail(`${ref}: no value for {{${name}}}`);
    unused.delete(name);
    return parameters[name];
  });
  if (unused.size) fail(`${ref}: unused parameter ${[...unused].join(', ')}`);
  return filled;
}

function expandIncludes(html, from, stack = []) {
  return html.replace(/<!--\s*include:\s*([\w./-]+)((?:\s+[\w-]+=[\w-]+)*)\s*-->/g, (m, ref, args) => {
    const file = path.join(pagesDir, ref);
    if (!file.startsWith(pagesDir + path.sep) || !ref.endsWith('.html')) fail(`${from}: bad include ${ref}`);
    if (stack.includes(ref)) fail(`${from}: ${ref} includes itself`);
    const shared = ref.startsWith('shared/');
    if (usedPartials.has(ref) && !shared) fail(`${ref} is included twice`);
    usedPartials.add(ref);
    const parameters = Object.fromEntries(args.trim().split(/\s+/).filter(Boolean).map((a) => a.split('=')));
    const text = fillParameters(read(file).toString('utf8').trimEnd(), ref, parameters);
    return expandIncludes(text, ref, [...stack, ref]);
  });
}

for (const page of PAGES) {
  let html = expandIncludes(read(path.join(uiDir, page)).toString('utf8'), page);
  let entries = 0;
  html = html.replace(/<script type="module" src="\/src\/([\w.-]+)\.js"><\/script>/g, (m, name) => {
    if (!PAGE_MODULES.includes(name)) fail(`${page}: ${name} is not a page module`);
    entries += 1;
    const links = preloads(name).map((dep) => `\n    <link rel="modulepreload" href="${builtName.get(dep)}">`).join('');
    return `<script type="module" src="${builtName.get(name)}"></script>${links}`;
  });
  if (entries !== 1) fail(`${page}: expected one entry module, found ${entries}`);
  html = html.replace(/(["'])\/(src\/[\w./-]+)\1/g, (m, quote, ref) => {
    if (!builtName.has(ref)) fail(`${page}: unknown reference /${ref}`);
    return `${quote}${builtName.get(ref)}${quote}`;
  });
  if (/["']\/src\//.test(html)) fail(`${page}: unresolved /src/ reference`);
  files.set(`/${page}`, Buffer.from(html));
}

const partials = (dir, prefix = '') => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? partials(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]);
for (const partial of fs.existsSync(pagesDir) ? partials(pagesDir) : []) {
  if (!usedPartials.has(partial)) fail(`pages/${partial} is included by no page`);
}

// ---- files kept under their plain names ----------------------------------------------

for (const file of ['theme-early.js', 'icon.png', ...BACKGROUNDS]) files.set(`/${file}`, read(path.join(uiDir, file)));

if (files.size !== EXPECTED_COUNT) fail(`${files.size} files instead of ${EXPECTED_COUNT}: ${[...files.keys()].join(' ')}`);

// ---- output ----------------------------------------------------------------------

const sorted = [...files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
fs.rmSync(path.join(outDir, 'assets'), { recursive: true, force: true });
for (const [urlPath, data] of sorted) {
  const target = path.join(outDir, urlPath);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, data);
}

if (cppFile) {
  const scriptHashes = sorted.filter(([p]) => p.endsWith('.js'))
    .map(([, data]) => `'sha256-${sha256(data).digest('base64')}'`).sort();
  let out = '// Generated by ui/build.mjs: the embedded pages, Brotli-compressed.\n';
  out += '#include "ui_assets.h"\n\nnamespace {\n\nusing lumenfold::framework::EmbeddedFile;\nusing lumenfold::framework::PageHashes;\n\n';
  sorted.forEach(([, data], i) => {
    const packed = zlib.brotliCompressSync(data, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length } });
    let body = '';
    for (let k = 0; k < packed.length; k += 40) body += Array.from(packed.subarray(k, k + 40)).join(',') + ',\n';
    out += `alignas(16) const unsigned char file${i}[] = {\n${body}};\n`;
  });
  out += '\nconst EmbeddedFile files[] = {\n';
  sorted.forEach(([p], i) => { out += `  {${JSON.stringify(p)}, file${i}, sizeof file${i}},\n`; });
  out += '};\n\nconst std::string_view script_hashes[] = {\n';
  out += scriptHashes.map((h) => `  ${JSON.stringify(h)},\n`).join('');
  out += '};\n\n// No page has inline scripts: every page list is empty.\nconst PageHashes pages[] = {\n';
  out += PAGES.map((p) => `  {${JSON.stringify(`/${p}`)}, {}},\n`).join('');
  out += '};\n\n}  // namespace\n\nnamespace lumenfold {\n\nconst framework::AssetSet& ui_assets() {\n';
  out += '  static const framework::AssetSet set{files, script_hashes, pages};\n  return set;\n}\n\n}  // namespace lumenfold\n';
  fs.mkdirSync(path.dirname(path.resolve(cppFile)), { recursive: true });
  fs.writeFileSync(cppFile, out);
}
