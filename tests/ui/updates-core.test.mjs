// The rules of the main window's update flow that need no page: failure texts,
// scheduling, what a check's answer leads to, the status line, the dot, and the
// notes and breaking changes of an offer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  breakingRows, breakingRowsHtml, checkAnswer, checkPlan, errorText, offerAction, offerRecord, percentOf, rememberLast,
  siteName, statusPayload, updateBreaking, updateDot, updateDotIcons, updateFailureText, updateLine, updateNotesHtml,
  updateSetting, updateSettingsChanged,
} from '../../ui/src/main/updates-core.js';
import { icon } from '../../ui/src/icons.js';

const SITE = 'https://brackwell.net/lumenfold';
const verified = (detail) =>
  `The update couldn't be verified, so it wasn't installed. Download the new version from brackwell.net/lumenfold instead. (${detail})`;
const downloaded = (detail) => `The update couldn't be downloaded: check the connection and try again. (${detail})`;
const installed = (detail) => `The update couldn't be installed (${detail}). Try again, or download the new version from brackwell.net/lumenfold.`;

describe('updateFailureText', () => {
  test('classifies by words, case-insensitively, verification first', () => {
    const cases = [
      ['the update signature does not match', verified],
      ['Minisign: unknown algorithm', verified],
      ['Invalid symbol 33, offset 4.', verified],
      ['not BASE64', verified],
      ['the public key is malformed', verified],
      ['no PubKey configured', verified],
      ['could not verify the download', verified],
      ['signature request failed', verified],
      ['Network is unreachable', downloaded],
      ['Could not connect to server', downloaded],
      ['DNS lookup failed', downloaded],
      ["Couldn't resolve host name", downloaded],
      ['the machine is offline', downloaded],
      ['HTTP request refused', downloaded],
      ['operation timed out after 15000 ms', downloaded],
      ['Timeout was reached', downloaded],
      ['time out', downloaded],
      ['timed-out', installed],
      ['the folder is not writable', installed],
      ['Updates are not available in this build of Lumenfold.', installed],
    ];
    for (const [detail, text] of cases) assert.equal(updateFailureText(detail, SITE), text(detail), detail);
  });

  test('the detail is the message, else the value, trimmed; none leaves out the parentheses', () => {
    assert.equal(updateFailureText(new Error('  disk full \n'), SITE), installed('disk full'));
    assert.equal(updateFailureText({ message: 'bad signature' }, SITE), verified('bad signature'));
    assert.equal(updateFailureText(42, SITE), installed('42'));
    const bare = "The update couldn't be installed. Try again, or download the new version from brackwell.net/lumenfold.";
    for (const nothing of [undefined, null, '', '   ']) assert.equal(updateFailureText(nothing, SITE), bare);
  });

  test('the site is named without its scheme', () => {
    assert.equal(siteName('https://example.org/app'), 'example.org/app');
    assert.equal(siteName('http://example.org'), 'example.org');
    assert.match(updateFailureText('x', 'http://example.org'), /from example\.org\.$/);
  });

  test('errorText', () => {
    assert.equal(errorText(' not a version number '), 'not a version number');
    assert.equal(errorText(new TypeError('Load failed')), 'Load failed');
    assert.equal(errorText(null), '');
  });
});

describe('scheduling', () => {
  test('a launch check only at start-up and when on; the period whenever it is on', () => {
    const on = { check_on_launch: true, check_periodically: true, install_automatically: false };
    const cases = [
      [on, true, { launchCheck: true, periodic: true }],
      [on, false, { launchCheck: false, periodic: true }],
      [{ ...on, check_on_launch: false }, true, { launchCheck: false, periodic: true }],
      [{ ...on, check_periodically: false }, true, { launchCheck: true, periodic: false }],
      [{ check_on_launch: false, check_periodically: false }, true, { launchCheck: false, periodic: false }],
      [{}, true, { launchCheck: true, periodic: true }],
      [undefined, true, { launchCheck: true, periodic: true }],
    ];
    for (const [updates, atLaunch, plan] of cases) {
      assert.deepEqual(checkPlan(updates, atLaunch), plan, `${JSON.stringify(updates)} ${atLaunch}`);
    }
    for (const [updates, atLaunch] of cases) {
      assert.deepEqual(checkPlan(updates, atLaunch, false), { launchCheck: false, periodic: false },
        'a build without updates checks nothing by itself');
    }
  });

  test('settings default when missing; a change is any difference of the JSON text', () => {
    assert.equal(updateSetting({}, 'install_automatically'), false);
    assert.equal(updateSetting(null, 'check_on_launch'), true);
    assert.equal(updateSetting({ check_on_launch: 0 }, 'check_on_launch'), false);
    const a = { check_on_launch: true, check_periodically: true, install_automatically: false };
    assert.equal(updateSettingsChanged(a, { ...a }), false);
    assert.equal(updateSettingsChanged(a, { ...a, install_automatically: true }), true);
    assert.equal(updateSettingsChanged(a, { check_periodically: true, check_on_launch: true, install_automatically: false }),
      true, 'compared as text, so the key order counts');
  });
});

describe('a check answer', () => {
  const found = { version: '2.0.0' };
  test('skipped versions pass automatic checks only; a held version is not new', () => {
    const cases = [
      [{ found: null, manual: true }, { kind: 'none' }],
      [{ found, manual: false, skippedUpdate: '2.0.0' }, { kind: 'ignore' }],
      [{ found, manual: true, skippedUpdate: '2.0.0' }, { kind: 'offer', isNew: true }],
      [{ found, manual: false, skippedUpdate: '1.9.0' }, { kind: 'offer', isNew: true }],
      [{ found, manual: false, skippedUpdate: '', heldVersion: '2.0.0' }, { kind: 'offer', isNew: false }],
      [{ found, manual: false, heldVersion: '1.5.0' }, { kind: 'offer', isNew: true }],
    ];
    for (const [input, answer] of cases) assert.deepEqual(checkAnswer(input), answer, JSON.stringify(input));
  });

  test('what an offer leads to', () => {
    const cases = [
      [{ manual: false, isNew: true, installAutomatically: true, heldBack: false }, 'background'],
      [{ manual: false, isNew: false, installAutomatically: true, heldBack: false }, 'background'],
      [{ manual: false, isNew: true, installAutomatically: true, heldBack: true }, 'dialog'],
      [{ manual: false, isNew: false, installAutomatically: true, heldBack: true }, 'quiet'],
      [{ manual: false, isNew: true, installAutomatically: false, heldBack: false }, 'dialog'],
      [{ manual: false, isNew: false, installAutomatically: false, heldBack: false }, 'quiet'],
      [{ manual: true, isNew: false, installAutomatically: false, heldBack: false }, 'dialog'],
      [{ manual: true, isNew: false, installAutomatically: false, heldBack: true }, 'dialog'],
    ];
    for (const [input, action] of cases) assert.equal(offerAction(input), action, JSON.stringify(input));
  });

  test('the offer keeps trimmed notes and empty texts for what is missing', () => {
    assert.deepEqual(offerRecord({ version: '2.0.0', body: '\n  Fixes.\n', date: '2026-12-04T10:00:00Z' }),
      { version: '2.0.0', notes: 'Fixes.', date: '2026-12-04T10:00:00Z' });
    assert.deepEqual(offerRecord({ version: '2.0.0', body: null }), { version: '2.0.0', notes: '', date: '' });
  });
});

describe('progress, status line and dot', () => {
  test('per cent: 0 for an unknown size, rounded, never above 100', () => {
    const cases = [[{ done: 10, total: 0 }, 0], [{ done: 1, total: 3 }, 33], [{ done: 2, total: 3 }, 67],
      [{ done: 500, total: 100 }, 100], [null, 0]];
    for (const [progress, percent] of cases) assert.equal(percentOf(progress), percent, JSON.stringify(progress));
  });

  const idle = {
    updateState: '', update: null, updateProgress: { done: 0, total: 0 }, bgDownload: null, updateDownloaded: false,
    lastCheck: '', lastCheckError: '',
  };
  const offer = { version: '2.0.0', notes: '', date: '' };

  test('the first row that applies gives the line', () => {
    const cases = [
      [{}, { text: '' }],
      [{ updateState: 'checking', update: offer }, { text: 'Checking for updates…', checking: true }],
      [{ updateState: 'downloading', update: offer, updateProgress: { done: 50, total: 200 } },
        { text: 'Downloading 2.0.0… 25%', checking: true }],
      [{ updateState: 'downloading', update: offer, updateProgress: { done: 50, total: 0 } },
        { text: 'Downloading 2.0.0…', checking: true }],
      [{ updateState: 'installing', update: offer }, { text: 'Installing 2.0.0…', checking: true }],
      [{ bgDownload: { done: 300, total: 200 }, update: offer, updateDownloaded: true },
        { text: 'Downloading 2.0.0… 100%', checking: true }],
      [{ updateDownloaded: true, update: offer }, { text: 'Version 2.0.0 installs when you quit', action: 'dialog' }],
      [{ update: offer, lastCheck: 'error' }, { text: 'Version 2.0.0 is available', action: 'dialog', accent: true }],
      [{ lastCheck: 'error', lastCheckError: 'offline' },
        { text: 'Couldn’t check for updates', title: 'offline', action: 'check', warn: true }],
      [{ lastCheck: 'ok' }, { text: 'Up to date' }],
    ];
    const none = { title: '', action: '', checking: false, accent: false, warn: false };
    for (const [state, line] of cases) {
      assert.deepEqual(updateLine({ ...idle, ...state }), { ...none, ...line }, JSON.stringify(state));
    }
  });

  test('update-status carries the tooltip after the text', () => {
    const failed = updateLine({ ...idle, lastCheck: 'error', lastCheckError: 'Updates are not available in this build of Lumenfold.' });
    assert.deepEqual(statusPayload(failed),
      { text: 'Couldn’t check for updates: Updates are not available in this build of Lumenfold.', checking: false });
    assert.deepEqual(statusPayload(updateLine({ ...idle, updateState: 'checking' })), { text: 'Checking for updates…', checking: true });
  });

  test('the dot', () => {
    const on = { check_on_launch: true, check_periodically: true };
    const off = { check_on_launch: false, check_periodically: false };
    const cases = [
      [{ updateState: 'checking', update: offer }, on, 'checking', 'Checking for updates…'],
      [{ update: offer, lastCheck: 'ok' }, on, 'update', 'Version 2.0.0 is available. Click to see it.'],
      [{ lastCheck: 'ok' }, off, 'latest', 'You have the latest version. Click to check again.'],
      [{ lastCheck: 'error' }, off, 'unchecked', 'Couldn’t check for updates. Click to try again.'],
      [{}, off, 'unchecked', 'Automatic update checks are off (Settings → Updates). Click to check now.'],
      [{}, { ...off, check_periodically: true }, 'unchecked', 'Not checked for updates yet. Click to check.'],
    ];
    for (const [state, updates, dotState, title] of cases) {
      assert.deepEqual(updateDot({ ...idle, ...state }, updates), { state: dotState, title }, JSON.stringify(state));
    }
  });

  test('the dot has four stacked icons, the checking one spinning and the update one solid', () => {
    const icons = updateDotIcons();
    assert.deepEqual(icons.map((i) => i.state), ['unchecked', 'latest', 'checking', 'update']);
    assert.equal(icons[0].html, icon('update-unchecked'));
    assert.match(icons[2].html, /class="fa animate-spin"/);
    assert.notEqual(icons[3].html, icons[1].html);
    assert.equal(icons[3].html, icon('update-dot', '', 'solid'));
  });
});

describe('notes and breaking changes of an offer', () => {
  const history = [
    '# Changelog', '', '## 2.1.0 - 2027-02-01', 'Newer than offered.', '### Breaking', '- Not yet.', '',
    '## 2.0.0 - 2027-01-10', 'Big one.', '### Breaking', '- Presets moved to `~/.config`.', '- **Old** format dropped.',
    '### New', '- Things.', '', '## 1.1.0 - 2026-12-20', '### Breaking', '- Renamed a flag.', '',
    '## 1.0.2 - 2026-12-04', '### Breaking', '- Installed already.',
  ].join('\n');
  const offer = { version: '2.0.0', notes: 'Big one.\n### Breaking\n- From the notes.', date: '2027-01-10T09:00:00Z' };

  test('breaking changes come from the fetched history of that version, else from the notes', () => {
    assert.deepEqual(updateBreaking(offer, { version: '2.0.0', text: history }, '1.0.2'), [
      { version: '2.0.0', items: ['Presets moved to `~/.config`.', '**Old** format dropped.'] },
      { version: '1.1.0', items: ['Renamed a flag.'] },
    ]);
    const notes = [{ version: '2.0.0', items: ['From the notes.'] }];
    assert.deepEqual(updateBreaking(offer, null, '1.0.2'), notes);
    assert.deepEqual(updateBreaking(offer, { version: '1.9.0', text: history }, '1.0.2'), notes, 'another version’s history');
    assert.deepEqual(updateBreaking({ ...offer, notes: 'Fixes only.' }, null, '1.0.2'), []);
    assert.deepEqual(updateBreaking(null, { version: '2.0.0', text: history }, '1.0.2'), []);
  });

  test('notes: the history alone when it has the version, else the release block on top', () => {
    const withHeading = updateNotesHtml(offer, { version: '2.0.0', text: history }, 'built-in');
    assert.match(withHeading, /^<h2><span class="version">Version 2\.1\.0<\/span>/);
    assert.equal(withHeading.match(/Version 2\.0\.0/g).length, 1);

    const without = updateNotesHtml(offer, { version: '2.0.0', text: '## 1.9.0\n- Older.' }, 'built-in');
    assert.match(without, /^<h2><span class="version">Version 2\.0\.0<\/span><span class="date about-muted"><time datetime="2027-01-10">/);
    assert.match(without, /Version 1\.9\.0/);

    const builtIn = '## 1.0.2 - 2026-12-04\n- The installed one.';
    const fallback = updateNotesHtml(offer, null, builtIn);
    assert.ok(fallback.indexOf('Version 2.0.0') < fallback.indexOf('Version 1.0.2'));
    assert.match(fallback, /The installed one\./);
    assert.equal(updateNotesHtml({ version: '2.0.0', notes: '', date: '' }, null, '').includes('No release notes.'), true);
    assert.equal(updateNotesHtml(null, null, builtIn), '');
  });

  test('outside text reaches the notes escaped', () => {
    const hostile = {
      version: '2.0.0<img src=x onerror=alert(1)>',
      notes: '<b x-init="alert(1)">bold</b>\n- <script>alert(2)</script>',
      date: '<i>',
    };
    const html = updateNotesHtml(hostile, { version: hostile.version, text: '## 9.9.9\n- <svg onload=alert(3)>' }, '');
    assert.doesNotMatch(html, /<(img|b|script|svg|i)[ >]/);
    assert.match(html, /&lt;b x-init=&quot;alert\(1\)&quot;&gt;/);
  });

  test('the breaking rows: a badge of the group\'s version and the item, escaped', () => {
    const rows = breakingRowsHtml([
      { version: '2.0.0', items: ['Presets moved to `~/.config`.', '**Old** format dropped.'] },
      { version: '1.1.0<b>', items: ['<script>alert(1)</script>'] },
    ]);
    assert.equal(rows, '<div class="breaking-row"><span class="breaking-version">2.0.0</span>'
      + '<span class="breaking-text">Presets moved to <code>~/.config</code>.</span></div>'
      + '<div class="breaking-row"><span class="breaking-version">2.0.0</span>'
      + '<span class="breaking-text"><strong>Old</strong> format dropped.</span></div>'
      + '<div class="breaking-row"><span class="breaking-version">1.1.0&lt;b&gt;</span>'
      + '<span class="breaking-text">&lt;script&gt;alert(1)&lt;/script&gt;</span></div>');
    assert.equal(breakingRowsHtml([]), '');
    const lazy = breakingRows([{ version: '2.0.0', items: ['a', 'b'] }, { version: '1.1.0', items: ['c'] }]);
    assert.equal(lazy.count, 3);
    assert.equal(lazy.html(1, 2), '<div class="breaking-row"><span class="breaking-version">2.0.0</span>'
      + '<span class="breaking-text">b</span></div>');
  });

  test('derived values are worked out once per key', () => {
    let runs = 0;
    const notes = 'x'.repeat(10);
    const cached = rememberLast((text) => { runs += 1; return text.length; });
    assert.equal(cached(['2.0.0', notes], notes), 10);
    assert.equal(cached(['2.0.0', 'x'.repeat(10)], notes), 10);
    assert.equal(runs, 1, 'an equal key answers the remembered value');
    assert.equal(cached(['2.0.1', notes], 'abc'), 3);
    assert.equal(cached(['2.0.0', notes], notes), 10);
    assert.equal(runs, 3, 'any other key works it out again');
  });
});
