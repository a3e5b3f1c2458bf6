// Regenerates ui/src/mcp-logos.js, the AI clients' one-colour logos of the Settings
// window, from the Simple Icons set (npm package `simple-icons`). Simple Icons draws
// every logo as one path on a 24 x 24 grid, which is the box the pane uses as it is.
//
// A drawing is taken only when its entry carries no licence of its own (the set is
// CC0 1.0) or a licence in FREE_LICENCES; anything else stops the run, so that a
// later version of the set that changes a logo's terms is noticed. Clients without
// a drawing here fall back to the generic icons in the page.
//
//   cd ui/tools && npm ci && node gen-mcp-logos.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
const here = path.dirname(fileURLToPath(import.meta.url));
const target = path.resolve(here, '../src/mcp-logos.js');
const packageDir = path.join(here, 'node_modules/simple-icons');
const version = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8')).version;

// Client id -> the Simple Icons slug of its logo. "codex" and "antigravity" have
// no drawing in the set, and "vscode" takes no logo by design.
export const logos = [
  { id: 'claude-desktop', slug: 'claude', name: 'Claude' },
  { id: 'claude-code', slug: 'claudecode', name: 'Claude Code' },
  { id: 'cursor', slug: 'cursor', name: 'Cursor' },
  { id: 'windsurf', slug: 'windsurf', name: 'Windsurf' },
  { id: 'gemini', slug: 'googlegemini', name: 'Google Gemini' },
  { id: 'zed', slug: 'zedindustries', name: 'Zed' },
];

const FREE_LICENCES = ['CC0-1.0'];

function catalogue() {
  const data = JSON.parse(fs.readFileSync(path.join(packageDir, 'data/simple-icons.json'), 'utf8'));
  return Array.isArray(data) ? data : data.icons;
}

function slugOf(entry) {
  return entry.slug ?? entry.title.toLowerCase().replace(/[^a-z0-9]/g, '');
}

function pathOf(slug) {
  const svg = fs.readFileSync(path.join(packageDir, 'icons', `${slug}.svg`), 'utf8');
  const views = svg.match(/viewBox="([^"]+)"/);
  if (!views || views[1] !== '0 0 24 24') throw new Error(`${slug}: not drawn on the 24 x 24 grid`);
  const paths = [...svg.matchAll(/<path d="([^"]+)"/g)].map((m) => m[1]);
  if (paths.length !== 1) throw new Error(`${slug}: expected one path, found ${paths.length}`);
  if (!/^[MmLlHhVvCcSsQqTtAaZz0-9 .,-]+$/.test(paths[0])) throw new Error(`${slug}: unexpected path data`);
  return paths[0];
}

export function buildLogos() {
  const entries = catalogue();
  return logos.map((logo) => {
    const entry = entries.find((e) => slugOf(e) === logo.slug);
    if (!entry) throw new Error(`simple-icons ${version} has no ${logo.slug}`);
    const licence = entry.license?.type ?? 'CC0-1.0';
    if (!FREE_LICENCES.includes(licence)) throw new Error(`${logo.slug}: licence ${licence} is not one we take`);
    const comment = `<!-- Simple Icons ${version} (simpleicons.org), "${entry.title}", CC0 1.0. `
      + `The ${logo.name} logo is a trademark of its owner. -->`;
    const svg = '<svg class="mcp-logo-svg" viewBox="0 0 24 24" width="1em" height="1em" fill="currentColor" '
      + `aria-hidden="true"><path d="${pathOf(logo.slug)}"/></svg>`;
    return { ...logo, licence, markup: comment + svg };
  });
}

function render(built) {
  const rows = built.map((logo) => `  ${JSON.stringify(logo.id)}:\n    ${JSON.stringify(logo.markup)},`).join('\n');
  return `// The AI clients' one-colour logos for the Settings window's MCP pane: inline SVG on
// a 24 x 24 grid, filled with the text colour and sized 1em. Made from Simple Icons
// (CC0 1.0) by ui/tools/gen-mcp-logos.mjs; regenerate rather than edit. Each logo is
// a trademark of its owner; the licence notes are in ui/THIRD-PARTY.md.

// <generated logos: ui/tools/gen-mcp-logos.mjs>
const logos = {
${rows}
};
// </generated logos>

/** The logo markup of a client id, or the empty text when it has none. */
export function mcpLogo(id) {
  return typeof id === 'string' && Object.hasOwn(logos, id) ? logos[id] : '';
}

/** Whether a client id has a logo. */
export const hasMcpLogo = (id) => mcpLogo(id) !== '';
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const built = buildLogos();
  fs.writeFileSync(target, render(built));
  for (const logo of built) console.log(`${logo.id}: ${logo.slug} (${logo.licence})`);
}
