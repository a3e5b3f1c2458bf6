// Regenerates the glyph table of ui/src/icons.js from the Phosphor icon set.
//
// Phosphor draws on a 256 x 256 grid with its live area between 16 and 240; our
// icons are drawn in boxes 512 high and 384 to 640 wide. Every glyph is scaled by
// the same factor, so that the live area fills the 512 height and all icons keep
// one stroke weight, and centred horizontally in its box. A glyph too wide for its
// box is shrunk to fit.
//
//   cd ui/tools && npm ci && node gen-icons.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import svgpath from 'svgpath';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const target = path.resolve(here, '../src/icons.js');
const { icons: catalog } = await import('@phosphor-icons/core');

// Our drawing names, their boxes and the Phosphor drawing each is made from.
// `flip` mirrors the drawing left to right.
export const drawings = [
  // regular weight
  { key: 'folder-open', box: 576, from: 'folder-open' },
  { key: 'arrow-down-to-line', box: 384, from: 'arrow-line-down' },
  { key: 'xmark', box: 448, from: 'x' },
  { key: 'minus', box: 448, from: 'minus' },
  { key: 'plus', box: 448, from: 'plus' },
  { key: 'sidebar-flip', box: 512, from: 'sidebar-simple', flip: true },
  { key: 'image', box: 448, from: 'image' },
  { key: 'sparkles', box: 640, from: 'sparkle' },
  { key: 'square-half-stroke', box: 448, from: 'square-half' },
  { key: 'arrows-left-right', box: 640, from: 'arrows-horizontal' },
  { key: 'arrow-rotate-right', box: 512, from: 'arrow-clockwise' },
  { key: 'arrows-rotate', box: 512, from: 'arrows-clockwise' },
  { key: 'arrow-up-right-from-square', box: 512, from: 'arrow-square-out' },
  { key: 'chevron-right', box: 384, from: 'caret-right' },
  { key: 'arrow-rotate-left', box: 512, from: 'arrow-counter-clockwise' },
  { key: 'gear', box: 576, from: 'gear' },
  { key: 'palette', box: 512, from: 'palette' },
  { key: 'plug', box: 448, from: 'plug' },
  { key: 'wave-pulse', box: 576, from: 'pulse' },
  { key: 'folder-magnifying-glass', box: 512, from: 'file-magnifying-glass' },
  { key: 'messages', box: 576, from: 'chats' },
  { key: 'terminal', box: 576, from: 'terminal' },
  { key: 'code', box: 640, from: 'code' },
  { key: 'keyboard', box: 576, from: 'keyboard' },
  { key: 'sliders', box: 512, from: 'sliders-horizontal' },
  { key: 'brackets-curly', box: 576, from: 'brackets-curly' },
  { key: 'ghost', box: 384, from: 'ghost' },
  { key: 'circle-info', box: 512, from: 'info' },
  { key: 'circle-question', box: 512, from: 'question' },
  { key: 'check', box: 512, from: 'check' },
  { key: 'chevron-down', box: 512, from: 'caret-down' },
  { key: 'desktop', box: 512, from: 'desktop' },
  { key: 'sun-bright', box: 576, from: 'sun' },
  { key: 'moon', box: 512, from: 'moon' },
  { key: 'circle', box: 512, from: 'circle' },
  // the two rings of the update dot: thin rings, so drawn from the regular weight
  { key: 'circle-dashed', box: 512, from: 'circle-dashed' },
  { key: 'circle-notch', box: 512, from: 'circle-notch' },
  // filled
  { key: 'circle-solid', box: 512, from: 'circle', weight: 'fill' },
  { key: 'desktop-solid', box: 512, from: 'desktop', weight: 'fill' },
  { key: 'sun-bright-solid', box: 576, from: 'sun', weight: 'fill' },
  { key: 'moon-solid', box: 512, from: 'moon', weight: 'fill' },
  // thin
  { key: 'desktop-light', box: 512, from: 'desktop', weight: 'light' },
  { key: 'sun-bright-light', box: 576, from: 'sun', weight: 'light' },
  { key: 'moon-light', box: 512, from: 'moon', weight: 'light' },
];

const HEIGHT = 512;
const LIVE_TOP = 16;
const LIVE = 224;
const SCALE = HEIGHT / LIVE;

function readPath(name, weight) {
  const file = weight === 'regular' ? `${name}.svg` : `${name}-${weight}.svg`;
  const svg = fs.readFileSync(require.resolve(`@phosphor-icons/core/assets/${weight}/${file}`), 'utf8');
  const paths = [...svg.matchAll(/<path d="([^"]+)"/g)].map((m) => m[1]);
  if (paths.length === 0 || /<(circle|rect|line|poly|ellipse)\b/.test(svg)) {
    throw new Error(`${file}: expected plain path data`);
  }
  return paths.join(' ');
}

// Bounding box of path data, with curves sampled finely enough for placement.
export function bounds(d) {
  const box = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  const add = (x, y) => {
    box.x0 = Math.min(box.x0, x); box.x1 = Math.max(box.x1, x);
    box.y0 = Math.min(box.y0, y); box.y1 = Math.max(box.y1, y);
  };
  const steps = 64;
  svgpath(d).abs().unarc().unshort().iterate((s, i, x, y) => {
    const [cmd, ...a] = s;
    if (cmd === 'M' || cmd === 'L') add(a[0], a[1]);
    else if (cmd === 'H') add(a[0], y);
    else if (cmd === 'V') add(x, a[0]);
    else if (cmd === 'C' || cmd === 'Q') {
      for (let k = 1; k <= steps; k++) {
        const t = k / steps, u = 1 - t;
        if (cmd === 'C') {
          add(u * u * u * x + 3 * u * u * t * a[0] + 3 * u * t * t * a[2] + t * t * t * a[4],
            u * u * u * y + 3 * u * u * t * a[1] + 3 * u * t * t * a[3] + t * t * t * a[5]);
        } else {
          add(u * u * x + 2 * u * t * a[0] + t * t * a[2], u * u * y + 2 * u * t * a[1] + t * t * a[3]);
        }
      }
    }
  });
  return box;
}

function refit({ key, box: width, from, weight = 'regular', flip = false }) {
  const meta = catalog.find((icon) => icon.name === from);
  if (!meta) throw new Error(`${from}: not in the Phosphor catalog`);
  let source = svgpath(readPath(from, weight));
  if (flip) source = source.scale(-1, 1).translate(256, 0);
  const b = bounds(source.toString());
  // Shrink a glyph too large for its box, keeping a small margin at the sides.
  const scale = Math.min(SCALE, (width - 8) / (b.x1 - b.x0), HEIGHT / (b.y1 - b.y0));
  const dx = width / 2 - ((b.x0 + b.x1) / 2) * scale;
  // Keep Phosphor's vertical placement, moved in when a glyph reaches past its live area.
  let dy = HEIGHT / 2 - (LIVE_TOP + LIVE / 2) * scale;
  dy -= Math.min(0, b.y0 * scale + dy) + Math.max(0, b.y1 * scale + dy - HEIGHT);
  const d = source.scale(scale).translate(dx, dy).round(1).toString();
  const placed = bounds(d);
  if (placed.x0 < -1 || placed.x1 > width + 1 || placed.y0 < -1 || placed.y1 > HEIGHT + 1) {
    throw new Error(`${key}: drawing outside its ${width} x ${HEIGHT} box`);
  }
  if (scale !== SCALE) console.log(`${key}: shrunk by ${(scale / SCALE).toFixed(3)} to fit its box`);
  const aliases = [from, meta.alias?.name].filter(Boolean);
  return { key, w: width, h: HEIGHT, d, name: key.replace(/-(solid|light)$/, ''), aliases, unicode: meta.codepoint.toString(16) };
}

function table(records) {
  const lines = records.map((g) => `  ${JSON.stringify(g.key)}: { w: ${g.w}, h: ${g.h}, name: ${JSON.stringify(g.name)}, `
    + `aliases: ${JSON.stringify(g.aliases)}, unicode: ${JSON.stringify(g.unicode)},\n    d: ${JSON.stringify(g.d)} },`);
  return `const glyphs = {\n${lines.join('\n')}\n};`;
}

const BEGIN = '// <generated glyphs: ui/tools/gen-icons.mjs>';
const END = '// </generated glyphs>';

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const records = drawings.map(refit);
  const text = fs.readFileSync(target, 'utf8');
  const start = text.indexOf(BEGIN);
  const end = text.indexOf(END);
  if (start < 0 || end < start) throw new Error(`${target}: markers not found`);
  const out = `${text.slice(0, start)}${BEGIN}\n${table(records)}\n${text.slice(end)}`;
  fs.writeFileSync(target, out);
  console.log(`${records.length} glyphs written to ${path.relative(process.cwd(), target)}`);
}
