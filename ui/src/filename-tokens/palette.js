// The Tokens palette's content and its pure rules: the target from the page address,
// the body's HTML and the used marks. Bundled into the palette module; tested in node.
import { tokens } from '../filename-names.js';
import { escapeHtml } from '../notes.js';

export const GROUPS = Object.freeze(['Source', 'Output', 'Method', 'Time']);
export const USED_TITLE = 'Already in the format';

/** "settings" only when the page's `target` parameter is exactly that, else "main". */
export function targetFromQuery(search) {
  return new URLSearchParams(search ?? '').get('target') === 'settings' ? 'settings' : 'main';
}

/** The same rule for the payload of `filename-tokens-target`. */
export const targetFromPayload = (payload) => (payload === 'settings' ? 'settings' : 'main');

// A hint may break after a slash: "Posterize/Blurizer" is wider than the hint's
// room in the narrowest palette.
const hintHtml = (hint) => escapeHtml(hint).replaceAll('/', '/<wbr>');

function tokenButton(row) {
  const text = `{${row.id}}`;
  return `<li><button type="button" class="fn-tw-token" data-token-id="${escapeHtml(row.id)}" data-token="${escapeHtml(text)}">`
    + `<code>${escapeHtml(text)}</code><span class="fn-tw-hint">${hintHtml(row.hint)}</span></button></li>`;
}

/** The palette body: intro, one list per group with every token, and the foot. */
export function paletteHtml(target) {
  const intro = `<p class="fn-tw-intro">Click to insert at the cursor${target === 'settings' ? ' in Settings' : ''}.</p>`;
  const groups = GROUPS.map((group) => `<h2 class="fn-tw-group">${escapeHtml(group.toUpperCase())}</h2>`
    + `<ul class="fn-tw-list">${tokens.filter((t) => t.group === group).map(tokenButton).join('')}</ul>`).join('');
  const foot = '<p class="fn-tw-foot">Case and spaces in a token don\'t matter. '
    + '<button type="button" class="fn-tw-help">How filename formats work</button></p>';
  return intro + groups + foot;
}

/** Marks the token buttons whose id is among `usedIds`; the others lose the mark. */
export function applyUsedMarks(root, usedIds) {
  for (const button of root.querySelectorAll('[data-token-id]')) {
    const used = usedIds.includes(button.dataset.tokenId);
    button.classList.toggle('is-used', used);
    if (used) button.title = USED_TITLE;
    else button.removeAttribute('title');
  }
}

/** [x, y, width, height] in whole logical pixels: the outer position and inner size. */
export function geometryRecord(position, size, scale) {
  const s = scale > 0 ? scale : 1;
  return [position.x / s, position.y / s, size.width / s, size.height / s].map(Math.round);
}
