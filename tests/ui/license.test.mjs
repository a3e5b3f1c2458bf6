// The License window's renderers, the licence text itself, the notices, and the
// credits of the About window, in node.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { flatForm, paragraphs, renderLicense, renderNotices } from '../../ui/src/license-render.js';
import { backgrounds } from '../../ui/src/catalog.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const license = read('COPYING');
const blocks = (html, tag) => [...html.matchAll(new RegExp(`<${tag}(?: [^>]*)?>([\\s\\S]*?)</${tag}>`, 'g'))].map((m) => m[1]);
const tagsIn = (html) => [...new Set([...html.matchAll(/<\/?([a-zA-Z][\w-]*)/g)].map((m) => m[1].toLowerCase()))].sort();

test('the licence is the GNU GPL version 3 as the system ships it', () => {
  const system = '/usr/share/common-licenses/GPL-3';
  if (fs.existsSync(system)) assert.equal(license, fs.readFileSync(system, 'utf8'));
  assert.match(license, /^ +GNU GENERAL PUBLIC LICENSE\n +Version 3, 29 June 2007\n/);
});

test('the licence renders as a title, the section headings, flowing text and the sample notices', () => {
  const html = renderLicense(license);
  assert.deepEqual(blocks(html, 'h1'), ['GNU GENERAL PUBLIC LICENSE']);
  assert.match(html, /^<h1>GNU GENERAL PUBLIC LICENSE<\/h1>\n<p class="about-muted">Version 3, 29 June 2007<\/p>\n/);
  const headings = blocks(html, 'h2');
  assert.deepEqual(headings.slice(0, 3), ['Preamble', 'TERMS AND CONDITIONS', '0. Definitions.']);
  assert.deepEqual(headings.slice(-3), ['17. Interpretation of Sections 15 and 16.', 'END OF TERMS AND CONDITIONS',
    'How to Apply These Terms to Your New Programs']);
  assert.equal(headings.filter((h) => /^\d+\. /.test(h)).length, 18);
  assert.ok(headings.includes("3. Protecting Users' Legal Rights From Anti-Circumvention Law."));

  const samples = blocks(html, 'pre');
  assert.equal(samples.length, 5);
  assert.equal(samples[0].split('\n')[0], "&lt;one line to give the program's name and a brief idea of what it does.&gt;");
  assert.ok(samples[0].includes('\nCopyright (C) &lt;year&gt;  &lt;name of author&gt;'), 'lines keep their own spacing');
  assert.ok(samples.every((s) => !s.split('\n').some((line) => line.startsWith('    '))), 'four spaces removed');
  assert.match(samples[4], /^&lt;program&gt;  Copyright \(C\) &lt;year&gt;  &lt;name of author&gt;\nThis program comes/);

  // Every other paragraph is one line of flowing text.
  for (const p of blocks(html, 'p')) assert.ok(!p.includes('\n') && p === p.trim(), p.slice(0, 40));
  assert.deepEqual(tagsIn(html), ['h1', 'h2', 'p', 'pre']);
});

test('paragraph rules on small texts', () => {
  assert.deepEqual(paragraphs('a\r\nb\n \n\t\n\nc  \n\n\n'), ['a\nb', 'c', '']);
  assert.equal(flatForm('  one\n   two  \n three '), 'one two three');
  const cases = [
    // A title block that is not the first paragraph is an ordinary paragraph.
    ['Intro\n\n GNU GENERAL PUBLIC LICENSE\n Version 9', '<p>Intro</p>\n<p>GNU GENERAL PUBLIC LICENSE Version 9</p>'],
    [' GNU GENERAL PUBLIC LICENSE ', '<h1>GNU GENERAL PUBLIC LICENSE</h1>'],
    ['  7. Additional Terms.', '<h2>7. Additional Terms.</h2>'],
    ['  7. additional terms.', '<p>7. additional terms.</p>'],
    ['  123. Too Many Digits.', '<p>123. Too Many Digits.</p>'],
    ['  1. Has. A stop inside.', '<p>1. Has. A stop inside.</p>'],
    // Indented but without a sample's marks, or on one line only: flowing text.
    ['    a) The work must carry\n    prominent notices.', '<p>a) The work must carry prominent notices.</p>'],
    ['    This program is one line', '<p>This program is one line</p>'],
    ['  This program\n      is <free>', '<pre>  This program\n  is &lt;free&gt;</pre>'],
  ];
  for (const [text, html] of cases) assert.equal(renderLicense(text), html, text);
});

test('hostile text stays text in both renderers', () => {
  const hostile = '<img src=x onerror=alert(1)> <b x-init="alert(1)">';
  const text = ` GNU GENERAL PUBLIC LICENSE\n ${hostile}\n\n${hostile}\n\n    ${hostile}\n    This program ${hostile}`;
  assert.deepEqual(tagsIn(renderLicense(text)), ['h1', 'p', 'pre']);
  const notes = `# ${hostile}\n\n| a | b |\n|---|---|\n| ${hostile} | \`${hostile}\` |\n\n- ${hostile}\n\n${hostile}`;
  assert.deepEqual(tagsIn(renderNotices(notes)), ['code', 'h1', 'li', 'p', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul']);
});

test('the notices: headings, tables, lists and paragraphs of the notes file', () => {
  const html = renderNotices('# Title\n\n## Part `x`\ntext right under\nthe heading\n\n| a | b |\n|---|:--|\n| 1 | `2` |\n\n'
    + '- one\n  more\n- two');
  assert.equal(html, ['<h1>Title</h1>', '<h2>Part <code>x</code></h2>', '<p>text right under the heading</p>',
    '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><code>2</code></td></tr></tbody></table>',
    '<ul><li>one more</li><li>two</li></ul>'].join('\n'));
});

test('the notes name every embedded third-party work', () => {
  const notes = read('ui/THIRD-PARTY.md');
  const html = renderNotices(notes);
  for (const name of ['Alpine.js', 'Tailwind CSS', 'Phosphor Icons', 'KDE Plasma wallpapers']) {
    assert.ok(blocks(html, 'h2').some((h) => h.includes(name)), name);
  }
  for (const photo of backgrounds.filter((b) => b.credit)) assert.ok(notes.includes(photo.credit.by), photo.credit.by);
});

test('About credits the photographers of the catalog and the icon set', () => {
  const about = read('ui/about.html');
  const credits = blocks(about, 'p').find((p) => p.includes('Background photos from')).replace(/\s+/g, ' ');
  const links = [...credits.matchAll(/href="([^"]+)">([^<]+)<\/a>/g)].map((m) => [m[2], m[1]]);
  const photos = backgrounds.filter((b) => b.credit);
  const names = [...new Set(photos.map((p) => p.credit.by))];
  assert.deepEqual(links.map(([text]) => text), ['KDE Plasma wallpapers', ...names, 'Phosphor Icons']);
  for (const [name, address] of links.slice(1, -1)) {
    assert.equal(address, photos.find((p) => p.credit.by === name).credit.url, name);
  }
  assert.match(credits, /^Background photos from <a[^>]*>KDE Plasma wallpapers<\/a> by <a[^>]*>Ian Hex<\/a> and <a[^>]*>Risto Saukonpää<\/a>\. Icons from /);
});
