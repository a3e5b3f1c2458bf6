// The directive x-long-html (registered as "long-html"): x-html for long, inert HTML
// such as a release's notes, in a box that scrolls by itself. Its value is the HTML,
// or rows that render themselves a few at a time ({count, html(from, to)}). A manifest
// may carry a megabyte of notes, tens of thousands of list items, and a page that
// parses, styles and lays them all out at once freezes for seconds. So the box
// receives its content a few hundred elements at a time: a first part at once, then
// more whenever its visible end comes near what it holds (it is scrolled, or it grows,
// as when its dialog opens). Only the parts given are parsed. Unlike x-html, Alpine
// does not look inside, so the HTML must come from the escaping renderers and carry
// no directives.

// Elements that the box receives at once, and with each later part: a screenful of
// list items or rows several times over.
export const PART_ELEMENTS = 400;
// An element whose HTML is longer than this is given in parts: its start tag, then
// its children, then its end, so that one long list does not arrive whole; a longer
// text is given in pieces of about this length, cut after a space where it can be.
const WHOLE_LIMIT = 4096;
// Characters of text that count as one element of a part.
const TEXT_PER_ELEMENT = 10;
// Parts given at most for one scroll or resize: a text that never wraps gets no higher
// however much of it the box holds.
const PARTS_PER_TOP_UP = 4;

const TAG = /<(\/?)([a-zA-Z][\w-]*)(?:\s[^>]*)?>/y;
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track',
  'wbr']);

/** The tag at `pos`, or null: {end, name, closing, opens} (opens: an element that
 *  waits for its end tag). */
function tagAt(html, pos) {
  TAG.lastIndex = pos;
  const m = TAG.exec(html);
  if (!m) return null;
  const name = m[2].toLowerCase();
  const selfClosing = VOID.has(name) || m[0].endsWith('/>');
  return { end: TAG.lastIndex, name, closing: m[1] === '/', opens: m[1] !== '/' && !selfClosing };
}

/** Where a piece of the text at `pos` that ends at `end` at the latest is cut: after
 *  the last space of its second half, else at `end`, never inside a character
 *  reference. */
function textCut(html, pos, end) {
  const space = html.lastIndexOf(' ', end - 1);
  let cut = space >= pos + (end - pos) / 2 ? space + 1 : end;
  const amp = html.lastIndexOf('&', cut - 1);
  if (amp > pos && html.indexOf(';', amp) >= cut) cut = amp;
  return cut;
}

/** The node at `pos` when its HTML ends within `limit` characters: {end, elements};
 *  null for a longer element. A text run ends before the next tag, or is cut into
 *  pieces of about `limit` characters. */
function nodeAt(html, pos, limit) {
  const first = tagAt(html, pos);
  if (!first) {
    const next = html.indexOf('<', pos + 1);
    let end = next < 0 ? html.length : next;
    if (end - pos > limit) end = textCut(html, pos, pos + limit);
    return { end, elements: Math.floor((end - pos) / TEXT_PER_ELEMENT) };
  }
  if (!first.opens) return { end: first.end, elements: 1 };
  let depth = 1;
  let elements = 1;
  let at = first.end;
  while (depth > 0) {
    const next = html.indexOf('<', at);
    if (next < 0 || next - pos > limit) return null;
    const tag = tagAt(html, next);
    if (!tag) {
      at = next + 1;
      continue;
    }
    at = tag.end;
    if (tag.closing) depth -= 1;
    else if (tag.opens) {
      depth += 1;
      elements += 1;
    } else elements += 1;
  }
  return at - pos > limit ? null : { end: at, elements };
}

/**
 * The HTML in parts, in document order. `next(budget)` answers the steps that give
 * about `budget` more elements: ["html", text] (complete sibling nodes to append
 * where the box stands), ["open", startTag] (an element whose children follow: the
 * box goes into it) and ["close", endTag] (the box goes back out); an empty list once
 * everything is given. Put together, the steps' texts are the HTML.
 */
export function htmlParts(html, limit = WHOLE_LIMIT) {
  let pos = 0;
  let depth = 0;
  return {
    next(budget) {
      const steps = [];
      let left = budget;
      while (left > 0 && pos < html.length) {
        const start = pos;
        while (left > 0 && pos < html.length) {
          const tag = tagAt(html, pos);
          if (tag && tag.closing) break;
          const node = nodeAt(html, pos, limit);
          if (!node) break;
          pos = node.end;
          left -= node.elements;
        }
        if (pos > start) {
          steps.push(['html', html.slice(start, pos)]);
          continue;
        }
        if (left <= 0 || pos >= html.length) break;
        const tag = tagAt(html, pos);
        if (tag.closing) {
          // The end of an element given in parts; at the top a stray end tag, dropped
          // as the parser would drop it.
          if (depth > 0) {
            steps.push(['close', html.slice(pos, tag.end)]);
            depth -= 1;
          }
        } else {
          steps.push(['open', html.slice(pos, tag.end)]);
          depth += 1;
          left -= 1;
        }
        pos = tag.end;
      }
      return steps;
    },
  };
}

/** Rows {count, html(from, to)} in parts: ["html", text] steps of about `budget`
 *  elements, counting `ROW_ELEMENTS` per row. */
export const ROW_ELEMENTS = 5;
export function rowParts(rows) {
  let next = 0;
  return {
    next(budget) {
      if (next >= rows.count) return [];
      const from = next;
      next = Math.min(rows.count, from + Math.max(1, Math.floor(budget / ROW_ELEMENTS)));
      return [['html', rows.html(from, next)]];
    },
  };
}

/** Keeps `box` showing its value (HTML or rows), given in parts as it is scrolled. */
function longHtmlBox(box) {
  let shown = null;
  let parts = null;
  let into = [box];
  const parse = (text) => {
    const template = document.createElement('template');
    template.innerHTML = text;
    return template.content;
  };
  const give = () => {
    const steps = parts.next(PART_ELEMENTS);
    if (!steps.length) parts = null;
    for (const [kind, text] of steps) {
      const where = into[into.length - 1];
      if (kind === 'html') where.append(parse(text));
      else if (kind === 'close') into.pop();
      else {
        const shell = parse(text).firstElementChild;
        where.append(shell);
        into.push(shell);
      }
    }
  };
  // The box holds less than its HTML and its visible end is within a box's height of
  // what it holds: give it more. A box that is not laid out has no height and waits.
  const topUp = () => {
    for (let given = 0; parts && given < PARTS_PER_TOP_UP; given += 1) {
      const rest = box.scrollHeight - box.scrollTop - box.clientHeight;
      if (box.clientHeight === 0 || rest > box.clientHeight) return;
      give();
    }
  };
  box.addEventListener('scroll', topUp, { passive: true });
  const resizes = typeof ResizeObserver === 'function' ? new ResizeObserver(topUp) : null;
  resizes?.observe(box);
  return {
    show(value) {
      if (value === shown) return;
      shown = value;
      box.replaceChildren();
      box.scrollTop = 0;
      parts = typeof value === 'string' ? htmlParts(value) : rowParts(value);
      into = [box];
      give();
      topUp();
    },
    stop() {
      resizes?.disconnect();
      box.removeEventListener('scroll', topUp);
      parts = null;
    },
  };
}

/** Alpine.js plugin: the directive x-long-html. */
export function longHtmlDirective(Alpine) {
  Alpine.directive('long-html', (el, { expression }, { effect, evaluateLater, cleanup }) => {
    const evaluate = evaluateLater(expression);
    const box = longHtmlBox(el);
    const rows = (value) => value && typeof value === 'object' && typeof value.html === 'function';
    effect(() => evaluate((value) => box.show(rows(value) ? value : value == null ? '' : String(value))));
    cleanup(() => box.stop());
  });
}
