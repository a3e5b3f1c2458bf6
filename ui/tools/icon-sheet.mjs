// Draws every icon drawing, its registry names and the two split-view cursors on one
// sheet, to look at after regenerating the glyphs:
//   node icon-sheet.mjs sheet.svg && rsvg-convert -o sheet.png sheet.svg
import fs from 'node:fs';
import { icon, iconCursor, iconRegistry, iconVariants } from '../src/icons.js';

const out = process.argv[2] || 'icon-sheet.svg';
const drawings = new Map();  // glyph -> { set, names }
const note = (glyph, set, name) => {
  if (!drawings.has(glyph)) drawings.set(glyph, { set, names: [] });
  drawings.get(glyph).names.push(name);
};
for (const [name, glyph] of Object.entries(iconRegistry)) note(glyph, '', name);
for (const [set, table] of Object.entries(iconVariants)) {
  for (const [name, glyph] of Object.entries(table)) note(glyph, set, `${name} (${set})`);
}

const columns = 6;
const cell = { w: 190, h: 120 };
const size = 48;
let body = '';
[...drawings.entries()].forEach(([glyph, { set, names }], i) => {
  const x = (i % columns) * cell.w;
  const y = Math.floor(i / columns) * cell.h;
  const markup = icon(names[0].replace(/ \(.*\)$/, ''), '', set);
  const inner = markup.replace(/^<svg[^>]*>/, '').replace(/<\/svg>$/, '');
  const width = (size * glyph.w) / glyph.h;
  body += `<g transform="translate(${x} ${y})">`
    + `<rect x="${(cell.w - width) / 2}" y="12" width="${width}" height="${size}" fill="#eef3ff"/>`
    + `<svg x="${(cell.w - width) / 2}" y="12" width="${width}" height="${size}" viewBox="0 0 ${glyph.w} ${glyph.h}" fill="#1d1d1f">${inner}</svg>`
    + `<svg x="${(cell.w - 16 * glyph.w / glyph.h) - 10}" y="12" width="${16 * glyph.w / glyph.h}" height="16" viewBox="0 0 ${glyph.w} ${glyph.h}" fill="#1d1d1f">${inner}</svg>`
    + `<text x="${cell.w / 2}" y="78" font-size="11" text-anchor="middle" font-family="sans-serif">${glyph.name} ${glyph.w}x${glyph.h}</text>`
    + names.map((n, k) => `<text x="${cell.w / 2}" y="${92 + k * 11}" font-size="9" fill="#666" text-anchor="middle" font-family="sans-serif">${n}</text>`).join('')
    + '</g>';
});

// The cursors at 3x, as data URLs turned back into SVG.
const cursorY = Math.ceil(drawings.size / columns) * cell.h + 10;
[['split', 0], ['split', 33.3], ['split', 90], ['split-rotate', 0]].forEach(([name, angle], i) => {
  const value = iconCursor(name, angle, 'grab');
  const svg = decodeURIComponent(value.match(/^url\("data:image\/svg\+xml,(.*)"\)/)[1]);
  const inner = svg.replace(/^<svg[^>]*>/, '').replace(/<\/svg>$/, '');
  body += `<g transform="translate(${20 + i * 150} ${cursorY})"><rect width="72" height="72" fill="#8a8a8a"/>`
    + `<svg width="72" height="72" viewBox="0 0 24 24">${inner}</svg>`
    + `<text x="36" y="88" font-size="11" text-anchor="middle" font-family="sans-serif">${name} ${angle}°</text></g>`;
});

const width = columns * cell.w;
const height = cursorY + 100;
fs.writeFileSync(out, `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">`
  + `<rect width="100%" height="100%" fill="#fff"/>${body}</svg>\n`);
console.log(`${drawings.size} drawings on ${out}`);
