// The MCP Log window's list without a page: which records a filter and a query
// keep, how long a call took, and how new activity joins the list while the window
// stays open (bounded, newest first). Imports in node.
import { logSource, logWhat, logSummary } from './mcp-activity.js';

/** Records loaded when the window opens. */
export const LOAD_LIMIT = 2000;
/** The most records the open window holds; older ones drop off as calls arrive. */
export const KEEP_LIMIT = 5000;

export function passes(record, filter, query) {
  if (filter === 'calls' && record?.method !== 'tools/call') return false;
  if (filter === 'problems' && record?.ok !== false) return false;
  const needle = String(query ?? '').trim().toLowerCase();
  if (!needle) return true;
  const parent = typeof record?.parent === 'string' ? record.parent : '';
  return [logSource(record), parent, logWhat(record), logSummary(record)]
    .some((text) => String(text ?? '').toLowerCase().includes(needle));
}

export const shownRecords = (entries, filter, query) => entries.filter((r) => passes(r, filter, query));

export function took(record) {
  const ms = Number(record?.ms);
  if (!Number.isFinite(ms)) return '';
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${ms} ms`;
}

/** The list after a batch of new records (oldest first in the batch): newest
 *  first, cut to `limit`. Answers the list and how many records fell off. */
export function withActivity(entries, batch, limit = KEEP_LIMIT) {
  const incoming = Array.isArray(batch) ? [...batch].reverse() : [];
  const all = incoming.concat(entries);
  if (all.length <= limit) return { entries: all, dropped: 0 };
  return { entries: all.slice(0, limit), dropped: all.length - limit };
}

export function statusTitle(record) {
  if (record?.blocked) return 'Refused (server off)';
  return record?.ok === false ? 'Error' : 'OK';
}

export function statusClass(record) {
  if (record?.blocked) return 'is-blocked';
  return record?.ok === false ? 'is-error' : 'is-ok';
}

/** A value as the detail blocks show it: JSON indented by two spaces. */
export const detailJson = (value) => JSON.stringify(value, null, 2);
