// The rules of the main window's update flow that need no page: when checks run,
// what a check's answer leads to, the status line and the dot, the failure texts
// of an installation, and the release notes and breaking changes of an offer.
// Pure: tested in node.
import { breakingInNotes, breakingSince, escapeHtml, inlineMarkdown, releaseNotesHtml, renderChangelog } from '../notes.js';
import { icon } from '../icons.js';

import { siteUrl } from './site.js';

// The product's web site: the manual download and the failure texts name it.
export { siteUrl };
export const LAUNCH_CHECK_DELAY_MS = 4000;
export const CHECK_PERIOD_MS = 21_600_000;

/** An address without its scheme and the "://" after it. */
export const siteName = (url) => String(url).replace(/^https?:\/\//i, '');

/** A failure as text: its message when it has one, else the value itself, trimmed
 *  ("" for none). Commands reject with plain strings; thrown errors carry a message. */
export function errorText(error) {
  if (error === undefined || error === null) return '';
  const message = typeof error === 'object' && typeof error.message === 'string' ? error.message : error;
  return String(message).trim();
}

const VERIFY_WORDS = ['signature', 'minisign', 'invalid symbol', 'base64', 'public key', 'pubkey', 'verify'];
const NETWORK_WORDS = ['network', 'connect', 'dns', 'resolve', 'offline', 'request'];

/** What the update dialog says about a failed installation. */
export function updateFailureText(error, site = siteUrl) {
  const detail = errorText(error);
  const lower = detail.toLowerCase();
  const where = siteName(site);
  if (VERIFY_WORDS.some((word) => lower.includes(word))) {
    return `The update couldn't be verified, so it wasn't installed. Download the new version from ${where} instead. (${detail})`;
  }
  if (NETWORK_WORDS.some((word) => lower.includes(word)) || /timed? ?out/.test(lower)) {
    return `The update couldn't be downloaded: check the connection and try again. (${detail})`;
  }
  const inParens = detail ? ` (${detail})` : '';
  return `The update couldn't be installed${inParens}. Try again, or download the new version from ${where}.`;
}

// ---- a build without updates ------------------------------------------------------------

/** Whether this build takes updates: `app_info` says so, and a reply that does not
 *  tell (or none) counts as yes, so that only an explicit no changes the flow. */
export const takesUpdates = (appInfo) => !(appInfo && appInfo.updatable === false);

// What the update area says in a build made without the key that verifies updates:
// calmly, with the reason as its tooltip and as the answer to a check.
export const NO_UPDATES_TEXT = 'No updates in this build';
export const noUpdatesReason = (site = siteUrl) => 'This copy of Lumenfold was built without the key that verifies '
  + `updates, so it doesn’t look for them. Get new versions from ${siteName(site)}.`;
export const NO_UPDATES_DOT = 'This build doesn’t check for updates. Click to see why.';

// ---- scheduling ----------------------------------------------------------------------

const UPDATE_DEFAULTS = { check_on_launch: true, check_periodically: true, install_automatically: false };

/** One switch of the preferences' `updates`, its default when it is missing. */
export function updateSetting(updates, key) {
  const value = updates && typeof updates === 'object' ? updates[key] : undefined;
  return value === undefined ? UPDATE_DEFAULTS[key] : Boolean(value);
}

/** Which automatic checks (re)arming sets up: a launch check only at start-up and
 *  when checks on launch are on; the periodic check whenever it is on; none in a
 *  build that takes no updates. */
export function checkPlan(updates, atLaunch, updatable = true) {
  return {
    launchCheck: Boolean(updatable) && Boolean(atLaunch) && updateSetting(updates, 'check_on_launch'),
    periodic: Boolean(updatable) && updateSetting(updates, 'check_periodically'),
  };
}

/** Whether a preferences change touches the update settings (compared as JSON text). */
export const updateSettingsChanged = (oldUpdates, nextUpdates) =>
  JSON.stringify(oldUpdates ?? null) !== JSON.stringify(nextUpdates ?? null);

// ---- a check's answer --------------------------------------------------------------------

/**
 * What a check's answer leads to:
 *   {kind: "none"}                     nothing newer on offer
 *   {kind: "ignore"}                   the skipped version, found by an automatic check
 *   {kind: "offer", isNew}             offer it; new unless that version is already held
 */
export function checkAnswer({ found, manual, skippedUpdate, heldVersion }) {
  if (!found) return { kind: 'none' };
  if (!manual && skippedUpdate && found.version === skippedUpdate) return { kind: 'ignore' };
  return { kind: 'offer', isNew: heldVersion == null || heldVersion !== found.version };
}

/** After an offer: "background" (download it for installation on quit), "dialog"
 *  (show it) or "quiet" (the same version again, found automatically). The held-back
 *  test needs the fetched history, so it is asked only for an automatic
 *  installation. */
export function offerAction({ manual, isNew, installAutomatically, heldBack }) {
  if (!manual && installAutomatically && !heldBack) return 'background';
  return isNew || manual ? 'dialog' : 'quiet';
}

/** The offer as the component keeps it. */
export function offerRecord(found) {
  const text = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
  return { version: text(found.version), notes: text(found.body).trim(), date: text(found.date) };
}

// ---- progress, status line and dot --------------------------------------------------------

/** Whole per cent of a download, 0 for an unknown size, never above 100. */
export function percentOf(progress) {
  const total = progress ? Number(progress.total) || 0 : 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.round((Number(progress.done) * 100) / total));
}

const percentSuffix = (progress) => (progress && Number(progress.total) > 0 ? ` ${percentOf(progress)}%` : '');

/** The status bar's update line: the first row of the table that applies. */
export function updateLine(s) {
  const line = (text, extra = {}) => ({ text, title: '', action: '', checking: false, accent: false, warn: false, ...extra });
  const next = s.update ? s.update.version : '';
  if (s.updateState === 'checking') return line('Checking for updates…', { checking: true });
  if (s.updateState === 'downloading') {
    return line(`Downloading ${next}…${percentSuffix(s.updateProgress)}`, { checking: true });
  }
  if (s.updateState === 'installing') return line(`Installing ${next}…`, { checking: true });
  if (s.bgDownload) return line(`Downloading ${next}…${percentSuffix(s.bgDownload)}`, { checking: true });
  if (s.updateDownloaded && s.update) return line(`Version ${next} installs when you quit`, { action: 'dialog' });
  if (s.update) return line(`Version ${next} is available`, { action: 'dialog', accent: true });
  if (!takesUpdates(s.appInfo)) return line(NO_UPDATES_TEXT, { title: noUpdatesReason(), action: 'check' });
  if (s.lastCheck === 'error') {
    return line('Couldn’t check for updates', { title: s.lastCheckError || '', action: 'check', warn: true });
  }
  if (s.lastCheck === 'ok') return line('Up to date');
  return line('');
}

/** The `update-status` payload of a line. */
export function statusPayload(line) {
  return { text: line.title ? `${line.text}: ${line.title}` : line.text, checking: Boolean(line.checking) };
}

/** The update dot's state and tooltip. */
export function updateDot(s, updates) {
  if (s.updateState === 'checking') return { state: 'checking', title: 'Checking for updates…' };
  if (s.update) return { state: 'update', title: `Version ${s.update.version} is available. Click to see it.` };
  if (!takesUpdates(s.appInfo)) return { state: 'unchecked', title: NO_UPDATES_DOT };
  if (s.lastCheck === 'ok') return { state: 'latest', title: 'You have the latest version. Click to check again.' };
  if (s.lastCheck === 'error') return { state: 'unchecked', title: 'Couldn’t check for updates. Click to try again.' };
  if (!updateSetting(updates, 'check_on_launch') && !updateSetting(updates, 'check_periodically')) {
    return { state: 'unchecked', title: 'Automatic update checks are off (Settings → Updates). Click to check now.' };
  }
  return { state: 'unchecked', title: 'Not checked for updates yet. Click to check.' };
}

/** The dot's four stacked icons; the one of the current state is shown. */
export function updateDotIcons() {
  return [
    { state: 'unchecked', html: icon('update-unchecked') },
    { state: 'latest', html: icon('update-dot') },
    { state: 'checking', html: icon('update-checking', 'animate-spin') },
    { state: 'update', html: icon('update-dot', '', 'solid') },
  ];
}

// ---- release notes and breaking changes ---------------------------------------------------

const historyFor = (update, changelog) => (update && changelog && changelog.version === update.version ? changelog.text : null);

/** Breaking-change groups between the installed and the offered version: from the
 *  fetched history when it is that version's, else from the release's own notes. */
export function updateBreaking(update, changelog, installed) {
  if (!update) return [];
  const history = historyFor(update, changelog);
  if (history !== null) return breakingSince(history, installed, update.version);
  return breakingInNotes(update.version, update.notes);
}

/** The dialog's notes: the fetched history (with the release's block on top when it
 *  lacks the offered version's heading), else the release's block above the
 *  built-in history. Every text goes through the escaping renderers. */
export function updateNotesHtml(update, changelog, builtInHistory) {
  if (!update) return '';
  const release = releaseNotesHtml(update.version, update.date, update.notes);
  const history = historyFor(update, changelog);
  if (history !== null) {
    const rendered = renderChangelog(history);
    const heading = `<span class="version">${escapeHtml(`Version ${update.version}`)}</span>`;
    return rendered.includes(heading) ? rendered : release + rendered;
  }
  return release + renderChangelog(builtInHistory);
}

/** The rows of the breaking box, one per item of every group: the group's version as
 *  a badge and the item through the inline renderer. `count` rows; `html(from, to)`
 *  renders rows from..to-1 only, so that thousands of rows cost what is shown. */
export function breakingRows(groups) {
  const rows = groups.flatMap((group) => group.items.map((item) => [group.version, item]));
  const row = ([version, item]) => `<div class="breaking-row"><span class="breaking-version">${escapeHtml(version)
  }</span><span class="breaking-text">${inlineMarkdown(item)}</span></div>`;
  return { count: rows.length, html: (from, to) => rows.slice(from, to).map(row).join('') };
}

/** All the rows of the breaking box as HTML. */
export function breakingRowsHtml(groups) {
  const rows = breakingRows(groups);
  return rows.html(0, rows.count);
}

/** `compute` remembered for its last key (a list compared item by item with ===):
 *  the derived values of a megabyte of notes are worked out once per offer, not
 *  once per binding that reads them. */
export function rememberLast(compute) {
  let lastKey = null;
  let last;
  return (key, ...args) => {
    if (lastKey && key.length === lastKey.length && key.every((part, i) => part === lastKey[i])) return last;
    lastKey = key;
    last = compute(...args);
    return last;
  };
}
