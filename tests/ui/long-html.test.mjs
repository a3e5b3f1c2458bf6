// Long HTML given to its box in parts: the parts put together are the HTML, a long
// list goes on in its own element, and a first part of a megabyte costs what it gives.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ROW_ELEMENTS, htmlParts, rowParts } from '../../ui/src/main/long-html.js';
import { releaseNotesHtml } from '../../ui/src/notes.js';

/** Every step of the parts, `budget` elements at a time: [steps of each call]. */
function allParts(html, budget, limit) {
  const parts = htmlParts(html, limit);
  const calls = [];
  for (let steps = parts.next(budget); steps.length; steps = parts.next(budget)) calls.push(steps);
  return calls;
}

/** The box's element path after each step: where the next html step goes. */
function replay(calls) {
  const path = [];
  let text = '';
  for (const steps of calls) {
    for (const [kind, part] of steps) {
      text += part;
      if (kind === 'open') path.push(/^<([\w-]+)/.exec(part)[1]);
      if (kind === 'close') assert.equal(part, `</${path.pop()}>`, 'a close leaves the element it entered');
    }
  }
  assert.deepEqual(path, [], 'every element entered is left');
  return text;
}

const items = (n, from = 0) => Array.from({ length: n }, (_, i) => `- Item ${from + i}: the \`option\` reads **this**.`);
const longNotes = ['The headline.', '### Breaking', ...items(300), '### New', ...items(3000, 300)].join('\n');

describe('htmlParts', () => {
  test('put together, the parts are the HTML, whatever the budget and limit', () => {
    const fixtures = [
      ['rendered notes with a breaking section', releaseNotesHtml('2.0.0', '2027-01-10', longNotes), 400, 4096],
      ['a small limit splits even short elements', releaseNotesHtml('2.0.0', '', items(40).join('\n')), 7, 64],
      ['text, void and self-closing tags, nesting', 'a<p>b<br>c<img src="x"/><b>d<i>e</i></b></p>f<hr>g', 1, 8],
      ['text alone', 'only text &amp; no tags', 1, 4],
      ['empty', '', 10, 10],
    ];
    for (const [name, html, budget, limit] of fixtures) {
      assert.equal(replay(allParts(html, budget, limit)), html, name);
    }
  });

  test('a long list is entered and given a few items at a time, in order', () => {
    const html = releaseNotesHtml('2.0.0', '', items(5000).join('\n'));
    const calls = allParts(html, 400);
    const first = calls[0];
    assert.deepEqual(first.filter(([kind]) => kind === 'open').map(([, tag]) => tag), ['<ul>']);
    const given = first.filter(([kind]) => kind === 'html').map(([, text]) => text).join('');
    const shown = given.match(/<li>/g).length;
    assert.ok(shown >= 50 && shown <= 140, `a few hundred elements: ${shown} items`);
    assert.ok(given.length < 40_000, 'the first part is a small slice of a long HTML');
    assert.ok(calls.length > 30, `the rest follows in parts (${calls.length})`);
    const numbers = [...replay(calls).matchAll(/Item (\d+)/g)].map((m) => Number(m[1]));
    assert.deepEqual(numbers, items(5000).map((_, i) => i));
  });

  test('a long text comes in pieces cut after a space, never inside a character reference', () => {
    const words = Array.from({ length: 400 }, (_, i) => `w${i} &amp; &lt;b&gt;`).join(' ');
    const html = `<ul><li>${words}</li></ul><p>${'x'.repeat(1000)}</p><p>${'a&amp;'.repeat(300)}</p>`;
    const calls = allParts(html, 3, 256);
    assert.equal(replay(calls), html);
    const texts = calls.flat().filter(([kind]) => kind === 'html').map(([, text]) => text);
    assert.ok(texts.length >= 15, `in pieces: ${texts.length}`);
    for (const text of texts) {
      assert.ok(text.length <= 256 * 3, `about the limit at a time: ${text.length}`);
      assert.doesNotMatch(text, /&[a-z]*$/, 'no piece ends inside a character reference');
    }
    assert.ok(texts.filter((text) => text.startsWith('w')).every((text) => text.endsWith(' ')), 'cut after a space');
  });

  test('a stray end tag at the top is dropped, an unclosed element is entered', () => {
    assert.deepEqual(allParts('a</b>c', 10, 64).flat(), [['html', 'a'], ['html', 'c']]);
    const unclosed = allParts(`<ul>${'<li>x</li>'.repeat(20)}`, 100, 32).flat();
    assert.deepEqual(unclosed[0], ['open', '<ul>']);
    assert.equal(unclosed.slice(1).map(([, text]) => text).join(''), '<li>x</li>'.repeat(20));
  });
});

test('rows are rendered a few at a time, each once, in order', () => {
  const rendered = [];
  const rows = { count: 1000, html: (from, to) => { rendered.push([from, to]); return `[${from}-${to}]`; } };
  const parts = rowParts(rows);
  assert.deepEqual(parts.next(400), [['html', '[0-80]']]);
  assert.deepEqual(rendered, [[0, 400 / ROW_ELEMENTS]], 'only the rows given are rendered');
  const rest = [];
  for (let steps = parts.next(400); steps.length; steps = parts.next(400)) rest.push(...steps.map(([, text]) => text));
  assert.equal(rest.at(-1), '[960-1000]');
  assert.deepEqual(rendered.flat(), [0, ...Array.from({ length: 12 }, (_, i) => [80 * (i + 1), 80 * (i + 1)]).flat(), 1000]);
  assert.deepEqual(rowParts({ count: 0, html: () => 'never' }).next(400), []);
});
