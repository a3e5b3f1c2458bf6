// The Filename Format window's content: the header bar with its tabs and the three
// sections, every example computed by the template module with the fixed sample at
// one instant. Bundled into the window's module; tested in node.
import { dateCodeGroups, formatDate, renderFilename, sampleValues, tokens } from '../filename-names.js';
import { escapeHtml } from '../notes.js';

export const SECTIONS = Object.freeze([
  Object.freeze({ id: 'rules', label: 'Rules' }),
  Object.freeze({ id: 'tokens', label: 'Tokens' }),
  Object.freeze({ id: 'timestamps', label: 'Formatting Timestamps' }),
]);
export const PHP_DATE_CODES_URL = 'https://www.php.net/manual/en/datetime.format.php';
const GROUP_TITLES = { Source: 'Source', Output: 'Output', Method: 'Method', Time: 'Time (when you press Save)' };

/** A section id that is not one of the three counts as the rules. */
export const sectionOrRules = (id) => (SECTIONS.some((s) => s.id === id) ? id : 'rules');

const code = (text) => `<code>${escapeHtml(text)}</code>`;
const rendered = (format, instant) => renderFilename(format, sampleValues, instant);
const example = (format, instant) => `${code(format)} → ${code(`${rendered(format, instant)}.png`)}`;
const table = (rows, kind = '') => `<table class="fn-table${kind}"><tbody>${rows.map((cells) =>
  `<tr>${cells.map((c) => `<td>${c}</td>`).join('')}</tr>`).join('')}</tbody></table>`;

function rulesSection(instant) {
  const forbidden = ['/', '\\', ':', '*', '?', '"', '<', '>', '|'].join(' ');
  return `<p>The name <strong>Save…</strong> suggests, made from a format with tokens in braces. The extension always follows
 the save format (.png, .webp, .avif), so it isn't part of the format.</p>
<p>${example('{name}-optimized', instant)} (the default)</p>
<ul>
<li><strong>Case and spaces in a token don't matter:</strong> ${code('{ NAME }')}, ${code('{Name}')} and ${code('{name}')} are the same. Your format is kept exactly as you type it.</li>
<li><strong>A token that doesn't apply is left out</strong>, with one separator next to it: ${example('{name}-{quality}', instant)} (a PNG has no quality).</li>
<li><strong>An unknown token stays as typed</strong> and is underlined in red, so a typo is easy to spot: ${example('{name}-{colours}', instant)}.</li>
<li>Characters a filename can't have (${code(forbidden)}) become ${code('-')}.</li>
<li>Insert tokens from <strong>Tokens</strong> under the field, or type ${code('{')} for suggestions (↑↓ to choose, Return or Tab to insert).</li>
</ul>`;
}

function tokensSection(instant) {
  const groups = Object.keys(GROUP_TITLES).map((group) => {
    const rows = tokens.filter((t) => t.group === group && !t.id.includes(':')).map((t) => {
      const value = rendered(`{${t.id}}`, instant);
      return [code(`{${t.id}}`), escapeHtml(t.hint), value === 'image' ? '<span class="about-muted">(empty here)</span>' : code(value)];
    });
    return `<h3>${escapeHtml(GROUP_TITLES[group])}</h3>${table(rows)}`;
  }).join('');
  return `<p class="about-muted">Examples use a sample: <em>photo.png</em>, 1024 × 768, quantize at 256 colors.</p>
${groups}
<p>For any other date or time layout, see <a href="#pane-timestamps" data-section="timestamps">Formatting Timestamps</a>.</p>`;
}

function timestampsSection(instant) {
  const examples = ['{name}-{ts:Y-m-d}', '{name}-{ts:Y-m-d_His}', '{name}-{ts:D-j-M}'].map((f) => `<li>${example(f, instant)}</li>`);
  examples.push(`<li>${example('{name}-{ts:Y-\\WW}', instant)} (week ${code('W')}, with a literal ${code('W')} before it)</li>`);
  examples.push(`<li>${example('{name}-{ts}', instant)}</li>`);
  const groups = dateCodeGroups.map((group) => {
    const rows = group.codes.map(({ code: c, description }) =>
      [code(c), escapeHtml(description), c.startsWith('\\') ? '' : code(formatDate(c, instant))]);
    return `<h3>${escapeHtml(group.name)}</h3>${table(rows, ' is-codes')}`;
  }).join('');
  return `<p>Use ${code('{ts:FORMAT}')} (or ${code('{timestamp:FORMAT}')}) with <a href="${PHP_DATE_CODES_URL}">PHP date() codes</a>
 for the time you press Save. The token's name ignores case and spaces; the format after the colon is case-sensitive
 (${code('m')} is the month, ${code('i')} the minutes). Characters that aren't codes are kept, and a backslash keeps a code
 letter as a letter. ${code('{ts}')} alone is Unix seconds.</p>
<ul>${examples.join('')}</ul>
<p class="about-muted">A colon in a filename shows as a slash in Finder and isn't allowed on Windows, so ${code('{ts:H:i}')}
 saves as ${code(formatDate('H-i', instant))}.</p>
${groups}`;
}

const builders = { rules: rulesSection, tokens: tokensSection, timestamps: timestampsSection };

/** The header bar: the title (macOS only) and the tab bar hanging below it. */
export function helpBarHtml() {
  const tabs = SECTIONS.map((s) => `<button type="button" role="tab" id="tab-${s.id}" aria-controls="pane-${s.id}"`
    + ` data-section="${s.id}" aria-selected="false" aria-pressed="false">${escapeHtml(s.label)}</button>`).join('');
  return `<header id="help-bar" class="fn-help-bar" data-drag-region>
<span class="fn-help-title" data-drag-region>Filename Format</span>
<nav class="fn-help-tabs" role="tablist" aria-label="Filename Format"><div class="segmented">${tabs}</div></nav>
</header>`;
}

/** The document: one hidden pane per section, each headed by its tab label. */
export function helpDocumentHtml(instant) {
  const panes = SECTIONS.map((s) => `<section id="pane-${s.id}" role="tabpanel" aria-labelledby="tab-${s.id}" hidden>
<h2>${escapeHtml(s.label)}</h2>
${builders[s.id](instant)}
</section>`).join('\n');
  return `<main id="help" class="fn-doc">\n${panes}\n</main>`;
}

/** The tab that ArrowLeft (-1) or ArrowRight (+1) moves to, wrapping at the ends. */
export function neighbourSection(current, step) {
  const index = SECTIONS.findIndex((s) => s.id === sectionOrRules(current));
  return SECTIONS[(index + step + SECTIONS.length) % SECTIONS.length].id;
}
