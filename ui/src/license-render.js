// The License window's text as HTML: the GNU GPL in its plain-text form, and the
// notices of what the pages embed (ui/THIRD-PARTY.md). Every text is escaped before
// markup is added. Bundled into the license module; tested in node.
import { escapeHtml, inlineMarkdown } from './notes.js';

const TITLE_MARK = 'GNU GENERAL PUBLIC LICENSE';
const SECTION_HEADINGS = new Set(['Preamble', 'TERMS AND CONDITIONS', 'END OF TERMS AND CONDITIONS',
  'How to Apply These Terms to Your New Programs']);
// The numbered section titles ("0. Definitions.").
const NUMBERED_TITLE = /^[0-9]{1,2}\. [A-Z][^.]{2,60}\.$/;
const INDENTED_LINE = /^ {4,}\S/m;

/** The paragraphs of a plain text: blank-line runs separate them; leading line
 *  breaks and trailing white space are removed. */
export function paragraphs(text) {
  return String(text ?? '').replace(/\r/g, '').split(/\n\s*\n/)
    .map((p) => p.replace(/^\n+/, '').replace(/\s+$/, ''));
}

/** A paragraph on one line: every line break and the white space around it become
 *  one space. */
export const flatForm = (paragraph) => paragraph.replace(/[^\S\n]*\n\s*/g, ' ').trim();

function isSample(paragraph, flat) {
  if (!paragraph.includes('\n') || !INDENTED_LINE.test(paragraph)) return false;
  return flat.includes('<') || flat.includes('Copyright (C) <year>') || flat.includes('This program');
}

/** The licence as HTML: the title block, the section headings, the sample notices
 *  of the appendix as preformatted blocks, and flowing paragraphs. */
export function renderLicense(text) {
  const out = [];
  paragraphs(text).forEach((paragraph, index) => {
    const flat = flatForm(paragraph);
    if (!flat) return;
    if (index === 0 && flat.includes(TITLE_MARK)) {
      const lines = paragraph.split('\n').map((l) => l.trim()).filter(Boolean);
      out.push(`<h1>${escapeHtml(lines[0])}</h1>`);
      if (lines.length > 1) out.push(`<p class="about-muted">${escapeHtml(lines.slice(1).join(' '))}</p>`);
    } else if (SECTION_HEADINGS.has(flat) || NUMBERED_TITLE.test(flat)) {
      out.push(`<h2>${escapeHtml(flat)}</h2>`);
    } else if (isSample(paragraph, flat)) {
      const lines = paragraph.split('\n').map((l) => (l.startsWith('    ') ? l.slice(4) : l));
      out.push(`<pre>${escapeHtml(lines.join('\n'))}</pre>`);
    } else {
      out.push(`<p>${escapeHtml(flat)}</p>`);
    }
  });
  return out.join('\n');
}

// ---- the notices: the small part of Markdown the notes file uses ----------------------

const cells = (row) => row.trim().replace(/^\||\|$/g, '').split('|').map((c) => c.trim());
const isRule = (row) => /^\|?[\s:|-]+\|?$/.test(row.trim()) && row.includes('-');

function renderTable(lines) {
  const [head, ...rest] = lines;
  const body = rest.filter((row) => !isRule(row));
  const row = (tag, values) => `<tr>${values.map((v) => `<${tag}>${inlineMarkdown(v)}</${tag}>`).join('')}</tr>`;
  return `<table><thead>${row('th', cells(head))}</thead><tbody>${body.map((r) => row('td', cells(r))).join('')}</tbody></table>`;
}

/** The notes file as HTML: headings ("#" to "###"), tables, lists of "- " items and
 *  paragraphs with inline code; anything else stays literal (escaped) text. */
export function renderNotices(markdown) {
  const out = [];
  for (const block of paragraphs(markdown)) renderBlock(block.split('\n'), out);
  return out.join('\n');
}

function renderBlock(lines, out) {
  if (lines.length === 0 || lines.every((l) => !l.trim())) return;
  const heading = /^(#{1,3}) (.*)$/.exec(lines[0]);
  if (heading) {
    const level = heading[1].length;
    out.push(`<h${level}>${inlineMarkdown(heading[2].trim())}</h${level}>`);
    renderBlock(lines.slice(1), out);
  } else if (lines.every((l) => l.trim().startsWith('|'))) {
    out.push(renderTable(lines));
  } else if (lines[0].startsWith('- ') && lines.every((l) => /^(- | {2})/.test(l))) {
    const items = lines.join('\n').split(/\n(?=- )/).map((item) => `<li>${inlineMarkdown(flatForm(item.slice(2)))}</li>`);
    out.push(`<ul>${items.join('')}</ul>`);
  } else {
    out.push(`<p>${inlineMarkdown(flatForm(lines.join('\n')))}</p>`);
  }
}
