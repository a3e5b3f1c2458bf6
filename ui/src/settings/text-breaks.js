// Text that wraps only where a reader expects it: a shortcut after its "+", a path
// after its "/", never inside a word ("lumenfold-test" stays whole). The directive
// `x-breaks` sets the text as text nodes, one piece per separator, each followed by
// a <wbr>: the only places a line may break (the pieces keep their spaces and line
// ends, see `.text-piece`). Copying the text gives it back unchanged. Imports in node.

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

function render(el, text, separators) {
  const nodes = [];
  for (const piece of piecesAfter(text, separators)) {
    if (nodes.length) nodes.push(document.createElement('wbr'));
    const span = document.createElement('span');
    span.className = 'text-piece';
    span.textContent = piece;
    nodes.push(span);
  }
  el.replaceChildren(...nodes);
}

/** `x-breaks="{ text, after: ['/'] }"`: the text, breakable only after the separators. */
export function textBreaksDirective(Alpine) {
  Alpine.directive('breaks', (el, { expression }, { effect, evaluateLater }) => {
    const read = evaluateLater(expression);
    effect(() => read((value) => render(el, value?.text, Array.isArray(value?.after) ? value.after : [])));
  });
}
