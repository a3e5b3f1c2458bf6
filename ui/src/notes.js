// The change-history document (a small Markdown dialect) turned into HTML, version
// comparison and the breaking changes between two versions. Every text is escaped
// before markup is added, so a fetched history cannot inject markup; `escapeHtml` is
// the one HTML escaper of the pages.

export const SECTION_NAMES = Object.freeze(['Breaking', 'New', 'Changed', 'Fixed', 'Removed', 'Security', 'Docs', 'Internal']);
export const HIDDEN_SECTIONS = Object.freeze(['Docs', 'Internal']);
export const MAINTENANCE_NOTE =
  'Under-the-hood improvements and internal maintenance to keep things running smoothly. No user-facing changes.';
const MONTHS = ['Jan.', 'Feb.', 'Mar.', 'Apr.', 'May', 'Jun.', 'Jul.', 'Aug.', 'Sep.', 'Oct.', 'Nov.', 'Dec.'];

const htmlEntities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"]/g, (c) => htmlEntities[c]);
}

export function inlineMarkdown(text) {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
}

const isBlank = (line) => line.trim() === '';
const isItem = (line) => line.startsWith('- ');
const startsWithDigit = (text) => /^[0-9]/.test(text);
const splitLines = (text) => String(text ?? '').split(/\r?\n/);

// The sub-section name of a heading line ("### Fixed" or a bare "Fixed"), else null.
function headingName(line) {
  if (line.startsWith('### ')) return line.slice(4);
  const trimmed = line.trim();
  return SECTION_NAMES.includes(trimmed) ? trimmed : null;
}

export function formatReleaseDate(text) {
  const trimmed = String(text ?? '').trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(trimmed);
  const month = m ? Number(m[2]) : 0;
  if (month < 1 || month > 12) return escapeHtml(text);
  const day = Number(m[3]);
  const suffix = day >= 11 && day <= 13 ? 'th' : { 1: 'st', 2: 'nd', 3: 'rd' }[day % 10] || 'th';
  return `<time datetime="${trimmed}">${MONTHS[month - 1]} ${day}<sup>${suffix}</sup>, ${m[1]}</time>`;
}

export function versionHeading(label, date) {
  const text = startsWithDigit(label) ? `Version ${label}` : label;
  const dateSpan = date ? `<span class="date about-muted">${formatReleaseDate(date)}</span>` : '';
  return `<h2><span class="version">${escapeHtml(text)}</span>${dateSpan}</h2>`;
}

export function dropHiddenSections(lines) {
  let hidden = false;
  return lines.filter((line) => {
    const name = headingName(line);
    if (name !== null) hidden = HIDDEN_SECTIONS.includes(name.trim());
    return !hidden;
  });
}

export function renderSectionBody(lines) {
  let html = '';
  let listOpen = false;
  let breakingOpen = false;
  let seenNonItem = false;
  const closeList = () => {
    if (listOpen) html += '</ul>';
    listOpen = false;
  };
  for (const line of lines) {
    if (isBlank(line)) continue;
    if (isItem(line)) {
      if (!listOpen) html += '<ul>';
      listOpen = true;
      html += `<li>${inlineMarkdown(line.slice(2))}</li>`;
      continue;
    }
    closeList();
    const name = headingName(line);
    if (name !== null) {
      if (breakingOpen) html += '</div>';
      breakingOpen = name.trim() === 'Breaking';
      if (breakingOpen) html += '<div class="notes-breaking">';
      html += `<h3>${inlineMarkdown(name)}</h3>`;
    } else {
      html += `<p class="${seenNonItem ? '' : 'headline'}">${inlineMarkdown(line)}</p>`;
    }
    seenNonItem = true;
  }
  closeList();
  if (breakingOpen) html += '</div>';
  return html;
}

// The version sections of a document: { label, date, body } per "## " heading.
function versionSections(text) {
  const sections = [];
  let current = null;
  for (const line of splitLines(text)) {
    if (line.startsWith('## ')) {
      current = [line];
      sections.push(current);
    } else if (current) {
      current.push(line);
    }
  }
  return sections.map((piece) => {
    const [heading, ...body] = piece.join('\n').trimEnd().split('\n');
    const [label, date] = heading.slice(3).split(' - ');
    return { label, date: date ?? '', body };
  });
}

export function renderChangelog(text) {
  let html = '';
  for (const { label, date, body } of versionSections(text)) {
    const kept = dropHiddenSections(body);
    if (!kept.some(isItem)) {
      // A release whose only changes are hidden still says that something changed.
      if (startsWithDigit(label.trim()) && body.some(isItem)) {
        html += versionHeading(label, date) + `<p>${escapeHtml(MAINTENANCE_NOTE)}</p>`;
      }
      continue;
    }
    html += versionHeading(label, date) + renderSectionBody(kept);
  }
  return html;
}

export function releaseNotesHtml(version, date, notes) {
  const body = renderSectionBody(dropHiddenSections(splitLines(notes)));
  const heading = versionHeading(String(version ?? ''), String(date ?? '').slice(0, 10));
  return heading + (body || '<p class="about-muted">No release notes.</p>');
}

// Positive when a is newer than b: 1.0.10 > 1.0.9, v1.2 == 1.2.0, 1.2.0-2 > 1.2.0.
export function compareVersions(a, b) {
  const parts = (v) =>
    String(v ?? '').trim().replace(/^v/, '').split(/[.-]/).map((p) => {
      const digits = /^\d+/.exec(p);
      return digits ? parseInt(digits[0], 10) : 0;
    });
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const diff = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (diff !== 0) return diff;
  }
  return 0;
}

export function breakingItems(lines) {
  const items = [];
  let breaking = false;
  for (const line of lines) {
    const name = headingName(line);
    if (name !== null) breaking = name.trim() === 'Breaking';
    else if (breaking && isItem(line)) items.push(line.slice(2).trim());
  }
  return items;
}

// Breaking changes of the versions after `installed` up to and including `target`,
// newest first.
export function breakingSince(text, installed, target) {
  if (!text) return [];
  const groups = [];
  for (const { label: heading, body } of versionSections(text)) {
    const label = heading.trim();
    if (!startsWithDigit(label)) continue;
    if (compareVersions(label, installed) <= 0 || compareVersions(label, target) > 0) continue;
    const items = breakingItems(body);
    if (items.length) groups.push({ version: label, items });
  }
  return groups.sort((a, b) => compareVersions(b.version, a.version));
}

export function breakingInNotes(version, notes) {
  const items = breakingItems(splitLines(notes));
  return items.length ? [{ version, items }] : [];
}
