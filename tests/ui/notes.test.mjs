// The change-history dialect to HTML, version comparison and breaking changes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import CHANGELOG from '../../ui/src/CHANGELOG.js';
import {
  MAINTENANCE_NOTE, breakingInNotes, breakingSince, compareVersions, escapeHtml, formatReleaseDate, inlineMarkdown,
  releaseNotesHtml, renderChangelog, renderSectionBody,
} from '../../ui/src/notes.js';

const doc = (...lines) => lines.join('\n');
const h2 = (version, date) =>
  `<h2><span class="version">${version}</span>${date ? `<span class="date about-muted">${date}</span>` : ''}</h2>`;

test('escapeHtml escapes four characters and leaves the single quote', () => {
  assert.equal(escapeHtml(`<a href="x">Tom & 'Jerry'</a>`), `&lt;a href=&quot;x&quot;&gt;Tom &amp; 'Jerry'&lt;/a&gt;`);
  assert.equal(escapeHtml(undefined), '');
});

test('inline markup: code and strong runs, unpaired markers stay literal', () => {
  const cases = [
    ['use `a<b>` now', 'use <code>a&lt;b&gt;</code> now'],
    ['**bold** and **more**', '<strong>bold</strong> and <strong>more</strong>'],
    ['a ` lone tick', 'a ` lone tick'],
    ['a ** lone pair', 'a ** lone pair'],
    ['``', '``'],
    ['**`x`**', '<strong><code>x</code></strong>'],
  ];
  for (const [text, html] of cases) assert.equal(inlineMarkdown(text), html, text);
});

test('release dates read as month, day with its suffix, and year', () => {
  const suffix = { 1: 'st', 2: 'nd', 3: 'rd', 4: 'th', 11: 'th', 12: 'th', 13: 'th', 21: 'st', 22: 'nd', 23: 'rd', 31: 'st' };
  for (const [day, s] of Object.entries(suffix)) {
    const dd = String(day).padStart(2, '0');
    assert.equal(formatReleaseDate(`2026-05-${dd}`), `<time datetime="2026-05-${dd}">May ${day}<sup>${s}</sup>, 2026</time>`);
  }
  assert.equal(formatReleaseDate(' 2026-12-03 '), '<time datetime="2026-12-03">Dec. 3<sup>rd</sup>, 2026</time>');
  assert.equal(formatReleaseDate('2026-13-01'), '2026-13-01');
  assert.equal(formatReleaseDate('2026-1-05'), '2026-1-05');
  assert.equal(formatReleaseDate('soon <b>'), 'soon &lt;b&gt;');
});

test('empty and headline-only versions vanish; hidden-only numbered versions get the maintenance note', () => {
  const html = renderChangelog(doc(
    '# Changelog', 'Intro for writers.', '- not shown either',
    '## Unreleased',
    '## 2.0.0 - 2026-01-02', 'Only a headline.',
    '## 1.9.0 - 2026-01-01', '### Docs', '- docs item', 'Internal', '- internal item',
    '## Preview', '### Internal', '- hidden',
    '## 1.8.0', '### Fixed', '- shown'));
  assert.equal(html,
    h2('Version 1.9.0', '<time datetime="2026-01-01">Jan. 1<sup>st</sup>, 2026</time>') + `<p>${MAINTENANCE_NOTE}</p>` +
    h2('Version 1.8.0') + '<h3>Fixed</h3><ul><li>shown</li></ul>');
});

test('hidden sub-sections are dropped up to the next heading of any name', () => {
  const html = renderChangelog(doc(
    '## 1.0.0', 'Headline', '### Docs', '- d', '### Fixed', '- f', 'Internal', '- i', '### Whatever', '- w'));
  assert.equal(html, h2('Version 1.0.0') +
    '<p class="headline">Headline</p><h3>Fixed</h3><ul><li>f</li></ul><h3>Whatever</h3><ul><li>w</li></ul>');
});

test('a bare section name is a heading; Breaking is boxed up to the next heading', () => {
  const body = renderSectionBody(['Breaking', '- gone', '  Fixed  ', '- ok', '### Breaking', '- again']);
  assert.equal(body, '<div class="notes-breaking"><h3>Breaking</h3><ul><li>gone</li></ul></div>' +
    '<h3>Fixed</h3><ul><li>ok</li></ul><div class="notes-breaking"><h3>Breaking</h3><ul><li>again</li></ul></div>');
});

test('the headline is the first non-item line; items before it do not count, headings do', () => {
  assert.equal(renderSectionBody(['- a', 'Head', 'Second']),
    '<ul><li>a</li></ul><p class="headline">Head</p><p class="">Second</p>');
  assert.equal(renderSectionBody(['### New', 'After heading', '- a']),
    '<h3>New</h3><p class="">After heading</p><ul><li>a</li></ul>');
});

test('a wrapped item line is a paragraph of its own and not part of a breaking item', () => {
  const lines = ['### Breaking', '- first line', '  continued here', '- second'];
  assert.equal(renderSectionBody(lines), '<div class="notes-breaking"><h3>Breaking</h3><ul><li>first line</li></ul>' +
    '<p class="">  continued here</p><ul><li>second</li></ul></div>');
  assert.deepEqual(breakingInNotes('3.0.0', lines.join('\n')), [{ version: '3.0.0', items: ['first line', 'second'] }]);
  assert.deepEqual(breakingInNotes('3.0.0', '### Fixed\n- x'), []);
  assert.deepEqual(breakingInNotes('3.0.0', ''), []);
});

test('version comparison', () => {
  const cases = [
    ['1.0.10', '1.0.9', 1],
    ['v1.2', '1.2.0', 0],
    ['1.2.0-beta', '1.2.0', 0],
    ['1.2.0-2', '1.2.0', 1],
    [' 2.0 ', '10.0', -1],
    ['x', '0', 0],
  ];
  for (const [a, b, sign] of cases) assert.equal(Math.sign(compareVersions(a, b)), sign, `${a} vs ${b}`);
});

test('breakingSince takes versions after the installed one up to the target, newest first', () => {
  const text = doc(
    '## 1.3.0', '### Breaking', '- too new',
    '## 1.1.0', 'Breaking', '- one-one',
    '## 1.2.0 - 2026-03-01', '### Breaking', '- one-two a', '- one-two b',
    '## 1.1.5', '### Fixed', '- nothing breaking',
    '## Unreleased', '### Breaking', '- unlabelled',
    '## 1.0.0', '### Breaking', '- installed already');
  assert.deepEqual(breakingSince(text, '1.0.0', '1.2.0'), [
    { version: '1.2.0', items: ['one-two a', 'one-two b'] },
    { version: '1.1.0', items: ['one-one'] },
  ]);
  assert.deepEqual(breakingSince('', '1.0.0', '2.0.0'), []);
  assert.deepEqual(breakingSince(undefined, '1.0.0', '2.0.0'), []);
});

test('release notes of one version', () => {
  assert.equal(releaseNotesHtml('1.1.0', '2026-12-04T10:00:00Z', 'Head\n### Docs\n- hidden\n### Fixed\n- shown'),
    h2('Version 1.1.0', '<time datetime="2026-12-04">Dec. 4<sup>th</sup>, 2026</time>') +
    '<p class="headline">Head</p><h3>Fixed</h3><ul><li>shown</li></ul>');
  assert.equal(releaseNotesHtml('1.1.0', '', '### Internal\n- hidden'),
    h2('Version 1.1.0') + '<p class="about-muted">No release notes.</p>');
});

test('a fetched history cannot inject markup', () => {
  const hostile = doc(
    '## 9.9.9<img src=x onerror=alert(1)> - <script>alert(2)</script>',
    '<b x-init="alert(3)">headline</b>',
    '### <i>New</i>',
    '- `<svg onload=alert(4)>` and **<iframe>**');
  const html = renderChangelog(hostile) + releaseNotesHtml('<img src=x>', '<x>', hostile) +
    breakingSince('## 2.0\n### Breaking\n- <img src=x>', '1.0', '3.0').map((g) => inlineMarkdown(g.items[0])).join('');
  const tags = [...html.matchAll(/<\/?([a-z0-9]+)/gi)].map((m) => m[1].toLowerCase());
  assert.deepEqual([...new Set(tags)].sort(), ['code', 'h2', 'h3', 'li', 'p', 'span', 'strong', 'ul']);
  assert.ok(!/<[^>]*\son\w+=/i.test(html));
  assert.ok(!html.includes('x-init="'));
});

test('the built-in history: its versions, newest first, with nothing breaking', () => {
  const headings = CHANGELOG.split('\n').filter((l) => l.startsWith('## '));
  assert.deepEqual(headings, ['## Unreleased', '## 1.0.2 - 2026-12-04', '## 1.0.1 - 2026-12-03', '## 1.0.0 - 2026-12-03',
    '## 0.9.0 - 2026-12-03']);
  assert.ok(CHANGELOG.startsWith('# Changelog\n'));
  const sectionCounts = (version) => {
    const section = CHANGELOG.split(/\n(?=## )/).find((s) => s.startsWith(`## ${version}`));
    const counts = {};
    let current = null;
    for (const line of section.split('\n')) {
      if (line.startsWith('### ')) current = line.slice(4);
      else if (line.startsWith('- ')) counts[current] = (counts[current] ?? 0) + 1;
    }
    return counts;
  };
  assert.deepEqual(sectionCounts('1.0.2'), { Fixed: 1 });
  assert.deepEqual(sectionCounts('1.0.1'), { Changed: 2, Internal: 2 });
  assert.deepEqual(sectionCounts('1.0.0'), { New: 1, Changed: 2, Fixed: 1, Docs: 1, Internal: 3 });
  assert.deepEqual(sectionCounts('0.9.0'), { New: 40, Internal: 7 });
  assert.deepEqual(breakingSince(CHANGELOG, '0.0.1', '1.0.2'), []);

  const html = renderChangelog(CHANGELOG);
  assert.equal((html.match(/<h2>/g) ?? []).length, 4, 'Unreleased is empty and not shown');
  assert.ok(!html.includes('Unreleased'));
  assert.ok(!/mosslight|install identifier|how to write release notes/.test(html), 'Docs and Internal stay hidden');
});
