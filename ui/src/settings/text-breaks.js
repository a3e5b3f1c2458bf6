// Text that wraps only where a reader expects it: a shortcut after its "+", a path
// after its "/", never inside a word ("lumenfold-test" stays whole). The directive
// `x-breaks` sets the text as text nodes, one piece per separator, each followed by
// a <wbr>: the only places a line may break (the pieces keep their spaces and line
// ends, see `.text-piece`). Copying the text gives it back unchanged. With `hang`,
// each line of the text is a block of its own whose wrapped part is indented that
// many characters deeper than the line itself, so that it doesn't read as a line
// of its own. Imports in node.

/** The text cut after each separator, in order: "Ctrl+Alt+K" with ["+"] gives
 *  ["Ctrl+", "Alt+", "K"]. The first separator that matches at a place wins. */
export function piecesAfter(text, separators) {
  const source = String(text ?? '');
  const marks = separators.filter((s) => typeof s === 'string' && s !== '');
  const pieces = [];
  let start = 0;
  let at = 0;
  while (at < source.length) {
    const mark = marks.find((s) => source.startsWith(s, at));
    if (mark) {
      at += mark.length;
      pieces.push(source.slice(start, at));
      start = at;
    } else {
      at += 1;
    }
  }
  if (start < source.length) pieces.push(source.slice(start));
  return pieces;
}

/** The text's lines, each with the number of spaces it begins with. */
export function indentedLines(text) {
  return String(text ?? '').split('\n').map((line) => ({ line, indent: line.length - line.replace(/^ +/, '').length }));
}

function pieceNodes(text, separators) {
  const nodes = [];
  for (const piece of piecesAfter(text, separators)) {
    if (nodes.length) nodes.push(document.createElement('wbr'));
    const span = document.createElement('span');
    span.className = 'text-piece';
    span.textContent = piece;
    nodes.push(span);
  }
  return nodes;
}

// One block per line: the first row starts at the line's own indent (its spaces),
// the rows it wraps onto `hang` characters deeper.
function lineNodes(text, separators, hang) {
  return indentedLines(text).map(({ line, indent }) => {
    const block = document.createElement('span');
    block.className = 'text-line';
    block.style.paddingLeft = `${indent + hang}ch`;
    block.style.textIndent = `-${indent + hang}ch`;
    block.append(...pieceNodes(line, separators));
    if (!line) block.append(document.createElement('br'));
    return block;
  });
}

function render(el, text, separators, hang) {
  el.replaceChildren(...(hang > 0 ? lineNodes(text, separators, hang) : pieceNodes(text, separators)));
}

/** `x-breaks="{ text, after: ['/'], hang: 4 }"`: the text, breakable only after the
 *  separators; `hang` (optional) indents each line's wrapped part. */
export function textBreaksDirective(Alpine) {
  Alpine.directive('breaks', (el, { expression }, { effect, evaluateLater }) => {
    const read = evaluateLater(expression);
    effect(() => read((value) => render(el, value?.text, Array.isArray(value?.after) ? value.after : [],
      Number(value?.hang) || 0)));
  });
}
