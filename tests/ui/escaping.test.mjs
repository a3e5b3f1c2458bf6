// Outside text (a hostile file name, log records, change histories) reaches the pages
// only as text or through the escaping renderers: no element or attribute of its own
// survives any of them.
process.env.TZ = 'UTC';

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { registerFilenameField } from '../../ui/src/catalog.js';
import { renderFilename, tokenValues } from '../../ui/src/filename-names.js';
import { logSource, logSummary } from '../../ui/src/mcp-activity.js';
import { inlineMarkdown, releaseNotesHtml, renderChangelog } from '../../ui/src/notes.js';

const hostile = '<img src=x onerror=alert(1)>.png';
const tagsIn = (html) => [...new Set([...html.matchAll(/<\/?([a-zA-Z][\w-]*)/g)].map((m) => m[1].toLowerCase()))].sort();

test('a hostile file name saves as a plain name', () => {
  const values = tokenValues({ settings: { format: 'png', method: 'quantize', colors: 256 }, doc: {
    name: hostile, width: 10, height: 10, dpi: null, trim: [0, 0, 10, 10] }, outSize: { w: 10, h: 10 } });
  assert.equal(values.name, '<img src=x onerror=alert(1)>');
  assert.equal(renderFilename('{name}-optimized', values, new Date(0)), 'img src=x onerror=alert(1)--optimized');
});

test('the format field escapes the underline layer', () => {
  let factory;
  registerFilenameField({ data: (name, f) => { factory = f; } });
  const field = factory(() => ({}), () => 'png', async () => { throw new Error('no framework in node'); });
  for (const value of [hostile, `{${hostile}}`, '<b x-init="alert(1)">{name}</b>']) {
    field.value = value;
    assert.deepEqual(tagsIn(field.marked).filter((t) => t !== 'u'), [], value);
  }
});

test('release notes escape a hostile history', () => {
  const history = `## 1.0 - ${hostile}\n${hostile}\n### ${hostile}\n- ${hostile} \`${hostile}\` **${hostile}**`;
  const html = renderChangelog(history) + releaseNotesHtml(hostile, hostile, history) + inlineMarkdown(hostile);
  assert.deepEqual(tagsIn(html), ['code', 'h2', 'h3', 'li', 'p', 'span', 'strong', 'ul']);
});

test('log texts keep the name as text, for x-text', () => {
  const r = { ok: true, blocked: false, method: 'tools/call', tool: 'image_info', client: hostile,
    args: { path: `/tmp/${hostile}` }, result: { width: 1, height: 1 } };
  assert.equal(logSummary(r), `${hostile}, 1 × 1`);
  assert.equal(logSource(r), hostile);
});
