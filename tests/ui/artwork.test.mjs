// The committed artwork: application icon, maker's logo and the background photographs
// in the formats and exact sizes the pages and the window icon rely on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';

const source = process.env.LUMENFOLD_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const ui = (...parts) => path.join(source, 'ui', ...parts);

function pngChunks(data) {
  assert.deepEqual([...data.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'PNG signature');
  const chunks = [];
  for (let at = 8; at < data.length;) {
    const length = data.readUInt32BE(at);
    chunks.push({ type: data.toString('latin1', at + 4, at + 8), body: data.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return chunks;
}

test('the application icon is a 256 x 256 8-bit RGBA PNG with transparent corners', () => {
  const chunks = pngChunks(fs.readFileSync(ui('icon.png')));
  const ihdr = chunks[0].body;
  assert.equal(chunks[0].type, 'IHDR');
  assert.deepEqual([ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[8], ihdr[9], ihdr[12]], [256, 256, 8, 6, 0]);
  // The first pixel of the first row is stored as is under every filter type.
  const pixels = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.body)));
  assert.equal(pixels.length, 256 * (1 + 256 * 4));
  assert.equal(pixels[1 + 3], 0, 'top-left corner is transparent');
});

test('the maker\'s logo is a self-contained SVG in its view box and two colours', () => {
  const svg = fs.readFileSync(ui('src/marrowgate-logo.svg'), 'utf8');
  assert.match(svg, /<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="30 19 456 170"/);
  const colours = new Set([...svg.matchAll(/(?:fill|stroke)="(#[0-9a-f]+)"/gi)].map((m) => m[1].toLowerCase()));
  assert.deepEqual([...colours].sort(), ['#80bc00', '#9ea1a2']);
  assert.doesNotMatch(svg, /<text|<image|<script|href=|url\(/, 'no fonts, images, scripts or references');
});

// name -> [width, height] of the 1920, 3840 and thumb files
const photos = {
  'mcway-falls': [[1920, 1280], [3840, 2560], [320, 213]],
  forest: [[1920, 1280], [3840, 2560], [320, 213]],
  louisville: [[1920, 843], [3840, 1686], [320, 140]],
};

// Width and height of a simple-format lossy WebP (a RIFF "WEBP" holding one "VP8 " frame).
function lossyWebpSize(data) {
  assert.equal(data.toString('latin1', 0, 4), 'RIFF');
  assert.equal(data.readUInt32LE(4), data.length - 8, 'RIFF size');
  assert.equal(data.toString('latin1', 8, 16), 'WEBPVP8 ', 'lossy frame');
  assert.deepEqual([...data.subarray(23, 26)], [0x9d, 0x01, 0x2a], 'key frame start code');
  return [data.readUInt16LE(26) & 0x3fff, data.readUInt16LE(28) & 0x3fff];
}

test('the nine background files are lossy WebP at their exact sizes, each one credited', () => {
  const sources = fs.readFileSync(ui('backgrounds/SOURCES.md'), 'utf8');
  const expected = [];
  for (const [name, sizes] of Object.entries(photos)) {
    ['1920', '3840', 'thumb'].forEach((variant, i) => {
      const file = `${name}-${variant}.webp`;
      expected.push(file);
      assert.deepEqual(lossyWebpSize(fs.readFileSync(ui('backgrounds', file))), sizes[i], file);
      assert.ok(sources.includes(file), `${file} is in SOURCES.md`);
    });
  }
  const present = fs.readdirSync(ui('backgrounds')).filter((f) => f.endsWith('.webp')).sort();
  assert.deepEqual(present, expected.sort());
});
