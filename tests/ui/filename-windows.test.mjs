// The pure parts of the Tokens palette and the Filename Format window.
process.env.TZ = 'UTC';

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { tokens } from '../../ui/src/filename-names.js';
import {
  SECTIONS, helpBarHtml, helpDocumentHtml, neighbourSection, sectionOrRules,
} from '../../ui/src/filename-help/sections.js';
import {
  USED_TITLE, applyUsedMarks, geometryRecord, paletteHtml, targetFromPayload, targetFromQuery,
} from '../../ui/src/filename-tokens/palette.js';

test('the palette serves Settings only when asked exactly', () => {
  const cases = [['?target=settings', 'settings'], ['?target=main', 'main'], ['', 'main'], [undefined, 'main'],
    ['?target=Settings', 'main'], ['?target=settings%20', 'main'], ['?x=1&target=settings', 'settings']];
  for (const [search, target] of cases) assert.equal(targetFromQuery(search), target, String(search));
  assert.deepEqual(['settings', 'main', 'SETTINGS', null, 3].map(targetFromPayload), ['settings', 'main', 'main', 'main', 'main']);
});

test('the palette lists all 26 tokens by group, with the intro for its target', () => {
  const html = paletteHtml('main');
  assert.ok(html.startsWith('<p class="fn-tw-intro">Click to insert at the cursor.</p>'));
  assert.ok(paletteHtml('settings').startsWith('<p class="fn-tw-intro">Click to insert at the cursor in Settings.</p>'));
  assert.deepEqual([...html.matchAll(/<h2 class="fn-tw-group">([^<]+)</g)].map((m) => m[1]), ['SOURCE', 'OUTPUT', 'METHOD', 'TIME']);
  const ids = [...html.matchAll(/data-token-id="([^"]+)" data-token="([^"]+)"/g)];
  assert.deepEqual(ids.map((m) => m[1]), tokens.map((t) => t.id));
  assert.deepEqual(ids.map((m) => m[2]), tokens.map((t) => `{${t.id}}`));
  // The hints are escaped: the trim hint carries double quotes.
  assert.ok(html.includes('&quot;trimmed&quot; when Trim is on'));
  assert.ok(html.endsWith('<p class="fn-tw-foot">Case and spaces in a token don\'t matter. '
    + '<button type="button" class="fn-tw-help">How filename formats work</button></p>'));
});

test('used marks follow the used ids', () => {
  const button = (id) => ({
    dataset: { tokenId: id }, title: '', classes: new Set(),
    classList: { toggle(c, on) { if (on) this.owner.classes.add(c); else this.owner.classes.delete(c); } },
    removeAttribute(name) { if (name === 'title') this.title = ''; },
  });
  const buttons = ['name', 'date', 'ts:Y-m-d', 'width'].map(button);
  for (const b of buttons) b.classList.owner = b;
  const root = { querySelectorAll: () => buttons };
  applyUsedMarks(root, ['name', 'ts:Y-m-d']);
  assert.deepEqual(buttons.map((b) => [b.classes.has('is-used'), b.title]),
    [[true, USED_TITLE], [false, ''], [true, USED_TITLE], [false, '']]);
  applyUsedMarks(root, []);
  assert.deepEqual(buttons.map((b) => b.classes.has('is-used') || b.title !== ''), [false, false, false, false]);
});

test('geometry is stored in whole logical pixels', () => {
  assert.deepEqual(geometryRecord({ x: 301, y: 151 }, { width: 420, height: 750 }, 1.5), [201, 101, 280, 500]);
  assert.deepEqual(geometryRecord({ x: -40, y: 0 }, { width: 280, height: 500 }, 1), [-40, 0, 280, 500]);
});

test('help navigation: unknown sections are the rules, arrows wrap', () => {
  assert.deepEqual(SECTIONS.map((s) => s.label), ['Rules', 'Tokens', 'Formatting Timestamps']);
  assert.deepEqual(['rules', 'tokens', 'timestamps', 'nope', undefined].map(sectionOrRules),
    ['rules', 'tokens', 'timestamps', 'rules', 'rules']);
  assert.equal(neighbourSection('timestamps', 1), 'rules');
  assert.equal(neighbourSection('rules', -1), 'timestamps');
  assert.equal(neighbourSection('rules', 1), 'tokens');
  const bar = helpBarHtml();
  for (const s of SECTIONS) {
    assert.ok(bar.includes(`role="tab" id="tab-${s.id}" aria-controls="pane-${s.id}" data-section="${s.id}"`));
  }
  assert.ok(bar.includes('role="tablist" aria-label="Filename Format"'));
});

test('help examples are rendered from the sample at the page instant', () => {
  const instant = new Date(Date.UTC(2027, 0, 1, 9, 5, 7));
  const html = helpDocumentHtml(instant);
  const text = html.replace(/<[^>]+>/g, '').replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&').replace(/\s+/g, ' ');
  for (const line of [
    '{name}-optimized → photo-optimized.png (the default)',
    '{name}-{quality} → photo.png (a PNG has no quality)',
    '{name}-{colours} → photo-{colours}.png',
    '{name}-{ts:Y-m-d} → photo-2027-01-01.png',
    '{name}-{ts:Y-\\WW} → photo-2027-W53.png (week W, with a literal W before it)',
    `{name}-{ts} → photo-${instant.getTime() / 1000}.png`,
    '{ts:H:i} saves as 09-05.',
    '(/ \\ : * ? " < > |) become -.',
  ]) assert.ok(text.includes(line), line);

  const rows = [...html.matchAll(/<tr><td><code>\{([^}]+)\}<\/code><\/td><td>[^<]*<\/td><td>(.*?)<\/td><\/tr>/g)];
  assert.equal(rows.length, 25);
  const empty = rows.filter((r) => r[2].includes('(empty here)')).map((r) => r[1]);
  assert.deepEqual(empty, ['mode', 'scale', 'trim', 'levels', 'tolerance', 'quality', 'minquality', 'posterize']);
  assert.ok(html.includes('<td><code>{dpi}</code></td><td>Kept DPI, empty when stripped or unknown</td><td><code>144</code></td>'));
  assert.ok(html.includes('<h3>Time (when you press Save)</h3>'));
  // The date-code tables: the backslash row has an empty last cell.
  assert.ok(html.includes('<td><code>\\x</code></td><td>A backslash shows the next character as is (\\T → T)</td><td></td>'));
  assert.ok(html.includes('<td><code>W</code></td><td>ISO week number (01–53)</td><td><code>53</code></td>'));
  assert.ok(html.includes('href="https://www.php.net/manual/en/datetime.format.php"'));
  assert.ok(html.includes('<a href="#pane-timestamps" data-section="timestamps">Formatting Timestamps</a>'));
  assert.equal((html.match(/role="tabpanel"/g) ?? []).length, 3);
  assert.equal((html.match(/ hidden>/g) ?? []).length, 3, 'every pane starts hidden');
});
