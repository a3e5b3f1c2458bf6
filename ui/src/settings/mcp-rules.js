// The AI clients pane's derived texts without a page: the service line, the activity
// count, the last call, the command line and JSON to copy, and which icon a client
// shows. Imports in node.
import { logTime, logSource, logSummary } from '../mcp-activity.js';
import { hasMcpLogo } from '../mcp-logos.js';

const clientsOf = (mcp) => (mcp && Array.isArray(mcp.clients) ? mcp.clients : []);

/** Clients that are detected or already hold an entry, in list order. */
export const foundClients = (mcp) => clientsOf(mcp).filter((c) => c.detected || c.status !== 'none');

/** Labels of the clients that are neither detected nor configured. */
export const missingLabels = (mcp) => clientsOf(mcp).filter((c) => !c.detected && c.status === 'none').map((c) => c.label);

export function serviceStatus(enabled, mcp) {
  if (!enabled) return 'Off · AI tools can still start it, but every tool call is refused';
  const added = clientsOf(mcp).filter((c) => c.status === 'added');
  if (added.length === 0) return 'On · not added to any AI tool yet';
  if (added.length === 1) return `On · added to ${added[0].label}`;
  return `On · added to ${added.length} tools`;
}

export function countText(count, locale = undefined) {
  if (!count) return 'No Activity Recorded';
  return `${new Intl.NumberFormat(locale).format(count)} ${count === 1 ? 'request' : 'requests'}`;
}

export function lastCall(entry, now = new Date()) {
  if (!entry) return '';
  const what = logSummary(entry) || entry.tool || entry.method || '';
  return `Last: ${logTime(entry, now)}, ${logSource(entry)} — ${what}`;
}

// One part of a command line: bare, or in double quotes (with inner quotes escaped)
// when it holds white space or a double quote.
const shellPart = (part) => {
  const text = String(part);
  return /[\s"]/.test(text) ? `"${text.replace(/"/g, '\\"')}"` : text;
};

export function commandLine(mcp) {
  if (!mcp) return '';
  const args = Array.isArray(mcp.args) ? mcp.args : [];
  return [mcp.command, ...args].map(shellPart).join(' ');
}

/** The mcpServers block to paste into a client's configuration; the one-string
 *  argument list stands on its key's line. */
export function serverJson(mcp) {
  if (!mcp) return '';
  const text = JSON.stringify({ mcpServers: { lumenfold: { command: mcp.command, args: mcp.args } } }, null, 2);
  return text.replace(/\[\n\s*("[^"]*")\n\s*\]/, '[$1]');
}

const GENERIC_ICONS = Object.freeze({ 'claude-desktop': 'mcp-chat', 'claude-code': 'mcp-cli', gemini: 'mcp-cli', codex: 'mcp-cli' });

/** "app" (its own icon), "logo", or the generic icon's name. */
export function clientIcon(client, icons) {
  const id = client?.id;
  const own = icons && typeof id === 'string' && Object.hasOwn(icons, id) ? icons[id] : null;
  if (typeof own === 'string' && own.startsWith('data:')) return 'app';
  if (hasMcpLogo(id)) return 'logo';
  return Object.hasOwn(GENERIC_ICONS, id) ? GENERIC_ICONS[id] : 'mcp-editor';
}

/** The status line's words. */
export function statusText(status) {
  if (status === 'added') return 'Added';
  if (status === 'other') return 'Added, for another copy of Lumenfold';
  return 'Not added';
}
