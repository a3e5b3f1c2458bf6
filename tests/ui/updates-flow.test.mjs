// The main window's update region in node, on a stand-in for the framework's page
// bridge: the timers of the automatic checks, the skip and automatic-installation
// rules, quiet checks from other windows, failures and installing on quit.
import assert from 'node:assert/strict';
import { beforeEach, describe, mock, test } from 'node:test';

// ---- the stand-in bridge (in place before the page modules are imported) -------------

const calls = [];        // [command, args] of every command and window call
const emitted = [];      // update-status payloads
const listeners = new Map();
const feed = { answers: [] };   // what the next checks answer: a version text, null, or {fail: text}
const plugin = { downloadFails: null, installFails: null, changelog: null, gate: null };

class FakeUpdate {
  constructor(version) {
    this.version = version;
    this.date = '2027-01-10T09:00:00Z';
    this.body = 'Fixes.';
    this.downloaded = false;
    this.closed = false;
  }
  async download(onEvent) {
    calls.push(['download', this.version]);
    if (plugin.gate) await plugin.gate;
    onEvent({ event: 'Started', data: { contentLength: 100 } });
    onEvent({ event: 'Progress', data: { chunkLength: 60 } });
    if (plugin.downloadFails) throw plugin.downloadFails;
    onEvent({ event: 'Progress', data: { chunkLength: 40 } });
    onEvent({ event: 'Finished' });
    this.downloaded = true;
  }
  async install() {
    calls.push(['install', this.version]);
    if (plugin.installFails) throw plugin.installFails;
    if (!this.downloaded) throw 'the update has not been downloaded yet';
    this.downloaded = false;
  }
  async downloadAndInstall(onEvent) {
    calls.push(['downloadAndInstall', this.version]);
    onEvent({ event: 'Started', data: {} });
    onEvent({ event: 'Progress', data: { chunkLength: 10 } });
    if (plugin.installFails) throw plugin.installFails;
    onEvent({ event: 'Finished' });
  }
  async close() {
    this.closed = true;
  }
}

const fakeWindow = {
  setBadgeLabel: (label) => calls.push(['badge', label]),
  requestUserAttention: (kind) => calls.push(['attention', kind]),
};

globalThis.__LUMENFOLD__ = {
  label: 'main',
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (cmd === 'fetch_changelog') {
      if (plugin.changelog === null) throw 'could not load the changelog: offline';
      return plugin.changelog;
    }
    return null;
  },
  async listen(event, handler) {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
  async emit(event, payload) {
    if (event === 'update-status') emitted.push(payload);
  },
  getCurrentWindow: () => fakeWindow,
  updater: {
    async check() {
      calls.push(['check']);
      const answer = feed.answers.length ? feed.answers.shift() : null;
      if (answer && typeof answer === 'object') throw answer.fail;
      return answer === null ? null : new FakeUpdate(answer);
    },
  },
  process: { relaunch: async () => calls.push(['relaunch']) },
};
globalThis.localStorage = {
  store: new Map([['lumenfold.prefs.v1', JSON.stringify({ skippedUpdate: '3.0.0' })]]),
  getItem(key) { return this.store.has(key) ? this.store.get(key) : null; },
  setItem(key, value) { this.store.set(key, String(value)); },
};

const { default: updatesRegion } = await import('../../ui/src/main/updates.js');
const { mergeRegions } = await import('../../ui/src/main/regions.js');

// ---- a component made of the updates region and stand-ins for its neighbours --------------

function fakeDialog() {
  return { open: false, showModal() { this.open = true; }, close() { this.open = false; } };
}

function makeApp(updates = {}, info = {}) {
  const toasts = [];
  const neighbours = {
    prefs: { updates: { check_on_launch: true, check_periodically: true, install_automatically: false, ...updates } },
    appInfo: { version: '1.0.2', os: 'Linux (x86_64)', installId: '', ...info },
    flash(text, error = false) { toasts.push({ text, error }); },
    persist() { calls.push(['persist', this.skippedUpdate]); },
    $refs: { updateDialog: fakeDialog(), breakingDialog: fakeDialog() },
    $watch() {},
  };
  const app = mergeRegions([['document', neighbours], ['updates', updatesRegion()]]);
  app.reach('preferences');
  return { app, toasts, dialog: neighbours.$refs.updateDialog, breaking: neighbours.$refs.breakingDialog };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const commands = (name) => calls.filter(([cmd]) => cmd === name);

beforeEach(() => {
  calls.length = 0;
  emitted.length = 0;
  listeners.clear();
  feed.answers = [];
  Object.assign(plugin, { downloadFails: null, installFails: null, changelog: null, gate: null });
});

describe('scheduling', () => {
  test('start-up: a check after 4 s, then every 6 hours; the events are listened to', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const { app } = makeApp();
    app.init();
    await settle();
    assert.deepEqual([...listeners.keys()].sort(), ['check-for-updates', 'install-update-on-quit', 'update-status-request']);
    t.mock.timers.tick(3999);
    assert.equal(commands('check').length, 0);
    t.mock.timers.tick(1);
    assert.equal(commands('check').length, 1);
    await settle();
    t.mock.timers.tick(21_600_000);
    assert.equal(commands('check').length, 2);
  });

  test('changing the update settings restarts the period and runs no launch check; turning it off stops it', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const { app } = makeApp({ check_on_launch: false });
    app.init();
    await settle();
    t.mock.timers.tick(20_000_000);
    const old = app.prefs;
    app.prefs = { updates: { ...old.updates, install_automatically: true } };
    app.preferencesChanged(old, app.prefs);
    t.mock.timers.tick(2_000_000);
    assert.equal(commands('check').length, 0, 'the period started again');
    t.mock.timers.tick(19_600_000);
    assert.equal(commands('check').length, 1);
    await settle();

    const before = app.prefs;
    app.prefs = { updates: { ...before.updates, check_periodically: false } };
    app.preferencesChanged(before, app.prefs);
    t.mock.timers.tick(3 * 21_600_000);
    assert.equal(commands('check').length, 1);
    app.preferencesChanged(app.prefs, { updates: { ...app.prefs.updates } });
    t.mock.timers.tick(21_600_000);
    assert.equal(commands('check').length, 1, 'an unchanged document changes nothing');
  });

  test('with both automatic checks off nothing runs until asked', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const { app } = makeApp({ check_on_launch: false, check_periodically: false });
    app.init();
    await settle();
    t.mock.timers.tick(10 * 21_600_000);
    assert.equal(commands('check').length, 0);
    assert.match(app.updateDot.title, /^Automatic update checks are off/);
  });
});

describe('a build without updates', () => {
  const reason = 'This copy of Lumenfold was built without the key that verifies updates, so it doesn’t look for them. '
    + 'Get new versions from brackwell.net/lumenfold.';

  test('runs no automatic check and says so calmly; a manual check answers with the reason', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    const { app, toasts } = makeApp({}, { updatable: false });
    app.init();
    await settle();
    assert.deepEqual(app.updateLine, {
      text: 'No updates in this build', title: reason, action: 'check', checking: false, accent: false, warn: false,
    });
    assert.deepEqual(app.updateDot, { state: 'unchecked', title: 'This build doesn’t check for updates. Click to see why.' });
    app.preferencesChanged(app.prefs, { updates: { ...app.prefs.updates, check_on_launch: false } });
    t.mock.timers.tick(10 * 21_600_000);
    assert.equal(commands('check').length, 0);
    assert.equal(app._launchCheckTimer, null);

    // The updater refuses as it does in such a build; the area stays calm.
    feed.answers = [{ fail: 'Updates are not available in this build of Lumenfold.' }, { fail: 'the same' }];
    app.onUpdateLine();
    await settle();
    assert.deepEqual(toasts, [{ text: reason, error: false }]);
    assert.equal(app.updateLine.text, 'No updates in this build');
    assert.equal(app.updateLine.warn, false);
    await listeners.get('check-for-updates')();
    assert.equal(toasts.length, 1, 'a check from another window answers through update-status');
    assert.deepEqual(emitted.at(-1), { text: `No updates in this build: ${reason}`, checking: false });
  });

  test('an app_info without the field, or none, counts as a build with updates', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    for (const info of [{}, { updatable: true }, { version: '' }]) {
      calls.length = 0;
      const { app } = makeApp({}, info);
      app.init();
      await settle();
      assert.equal(app.updateLine.text, '');
      t.mock.timers.tick(4000);
      assert.equal(commands('check').length, 1, JSON.stringify(info));
      await settle();
    }
  });
});

describe('checks', () => {
  test('an automatic check passes over the skipped version; a manual one offers it', async () => {
    const { app, dialog } = makeApp();
    assert.equal(app.skippedUpdate, '3.0.0', 'read from the stored UI state');
    feed.answers = ['3.0.0', '3.0.0'];
    await app.checkForUpdates(false);
    assert.equal(app.update, null);
    assert.equal(app.updateLine.text, 'Up to date');
    assert.equal(dialog.open, false);
    await app.checkForUpdates(true);
    assert.equal(app.update.version, '3.0.0');
    assert.equal(dialog.open, true);
  });

  test('a found version sets the badge once and opens the dialog once; a manual check opens it again', async () => {
    const { app, dialog } = makeApp();
    feed.answers = ['2.0.0', '2.0.0', '2.0.0'];
    await app.checkForUpdates(false);
    assert.deepEqual(app.update, { version: '2.0.0', notes: 'Fixes.', date: '2027-01-10T09:00:00Z' });
    assert.deepEqual(commands('badge'), [['badge', '1']]);
    assert.deepEqual(commands('attention'), [['attention', 'informational']]);
    assert.equal(dialog.open, true);
    dialog.close();
    await app.checkForUpdates(false);
    assert.equal(dialog.open, false, 'the same version again');
    assert.equal(commands('badge').length, 1);
    await app.checkForUpdates(true);
    assert.equal(dialog.open, true);
    assert.equal(app.updateLine.text, 'Version 2.0.0 is available');
  });

  test('toasts only for checks from this window; other windows learn it from update-status', async () => {
    const { app, toasts } = makeApp();
    const unavailable = { fail: 'Updates are not available in this build of Lumenfold.' };
    feed.answers = [null, unavailable, null, unavailable, { fail: 'offline' }];
    await app.checkForUpdates(true);
    await app.checkForUpdates(true);
    assert.deepEqual(toasts, [
      { text: 'You have the latest version (1.0.2).', error: false },
      { text: 'Could not check for updates: Updates are not available in this build of Lumenfold.', error: true },
    ]);
    await app.checkForUpdates(true, true);
    await app.checkForUpdates(true, true);
    await app.checkForUpdates(false);
    assert.equal(toasts.length, 2);
    assert.deepEqual(emitted.at(-1), { text: 'Couldn’t check for updates: offline', checking: false });
    assert.deepEqual(app.updateDot.state, 'unchecked');
  });

  test('a check while another runs only re-broadcasts the status', async () => {
    const { app } = makeApp();
    feed.answers = [null];
    const first = app.checkForUpdates(false);
    assert.equal(app.updateState, 'checking');
    await app.checkForUpdates(true);
    assert.deepEqual(emitted, [{ text: 'Checking for updates…', checking: true }]);
    await first;
    assert.equal(commands('check').length, 1);
    assert.deepEqual(emitted.at(-1), { text: 'Up to date', checking: false });
  });
});

describe('automatic installation', () => {
  test('downloads in the background, flags the update for quitting, and a quit installs it', async () => {
    const { app, dialog } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0'];
    plugin.changelog = '## 2.0.0\n- Things.';
    await app.checkForUpdates(false);
    await settle();
    assert.equal(dialog.open, false);
    assert.equal(app.updateDownloaded, true);
    assert.deepEqual(commands('set_update_ready'), [['set_update_ready', { ready: true }]]);
    assert.equal(app.updateLine.text, 'Version 2.0.0 installs when you quit');

    await app.checkForUpdates(false);
    assert.equal(commands('check').length, 1, 'no check while a downloaded update waits');
    await app.checkForUpdates(true);
    assert.equal(dialog.open, true, 'a manual check shows it');

    calls.length = 0;
    await app.installUpdateAndQuit();
    assert.deepEqual(calls, [['install', '2.0.0'], ['set_update_ready', { ready: false }], ['quit_app', undefined]]);
  });

  test('breaking changes in the fetched history hold the update back and ask', async () => {
    const { app, dialog, breaking } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0'];
    plugin.changelog = '## 2.0.0\n### Breaking\n- Presets moved.\n## 1.0.2\n- Installed.';
    await app.checkForUpdates(false);
    await settle();
    assert.equal(commands('download').length, 0, 'nothing downloaded');
    assert.equal(dialog.open, true);
    assert.equal(app.updateHeldBack, true);
    assert.deepEqual(app.updateBreaking, [{ version: '2.0.0', items: ['Presets moved.'] }]);
    await app.installUpdate();
    assert.equal(breaking.open, true, 'Install and Restart… asks first');
    assert.equal(commands('downloadAndInstall').length, 0);
    await app.installUpdate(true);
    assert.equal(breaking.open, false);
    assert.deepEqual(commands('downloadAndInstall'), [['downloadAndInstall', '2.0.0']]);
    assert.equal(commands('relaunch').length, 1);
  });

  test('a failed background download counts as a failed check and is tried again', async () => {
    const { app } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0', '2.0.0'];
    plugin.changelog = '## 2.0.0\n- Things.';
    plugin.downloadFails = 'Could not connect to server';
    await app.checkForUpdates(false);
    await settle();
    assert.equal(app.updateDownloaded, false);
    assert.equal(app.lastCheckError, 'The update could not be downloaded: Could not connect to server');
    assert.equal(app.updateLine.text, 'Version 2.0.0 is available', 'still offered');
    assert.equal(commands('set_update_ready').length, 0);
    plugin.downloadFails = null;
    await app.checkForUpdates(false);
    await settle();
    assert.equal(app.updateDownloaded, true);
  });

  test('skipping during a background download drops the downloaded bytes', async () => {
    const { app } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0'];
    plugin.changelog = '## 2.0.0\n- Things.';
    let open;
    plugin.gate = new Promise((resolve) => { open = resolve; });
    await app.checkForUpdates(false);
    assert.ok(app.bgDownload);
    app.skipUpdate();
    open();
    await settle();
    await settle();
    assert.equal(app.updateDownloaded, false);
    assert.equal(commands('set_update_ready').length, 0);
    assert.equal(app.updateLine.text, 'Up to date');
    assert.deepEqual(commands('persist'), [['persist', '2.0.0']]);
  });
});

describe('installing now', () => {
  test('a failure keeps the dialog open with the classified text and the failure buttons', async () => {
    const { app, dialog } = makeApp();
    feed.answers = ['2.0.0'];
    await app.checkForUpdates(true);
    plugin.installFails = 'the update signature does not match the release key';
    await app.installUpdate();
    assert.equal(app.updateState, '');
    assert.equal(app.updateFailed, true);
    assert.match(app.updateError, /^The update couldn't be verified, so it wasn't installed\. Download the new version from brackwell\.net\/lumenfold instead\. \(the update signature/);
    assert.equal(dialog.open, true);
    assert.equal(commands('relaunch').length, 0);
    plugin.installFails = null;
    await app.installUpdate();
    assert.equal(app.updateFailed, false);
    assert.equal(commands('relaunch').length, 1);
  });

  test('a downloaded update is installed from its bytes, the flag cleared, then the app restarts', async () => {
    const { app } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0'];
    plugin.changelog = '## 2.0.0\n- Things.';
    await app.checkForUpdates(false);
    await settle();
    calls.length = 0;
    await app.installUpdate();
    assert.deepEqual(calls.map(([cmd]) => cmd), ['install', 'set_update_ready', 'relaunch']);
    assert.equal(app.updateState, 'installing');
    assert.equal(app.closeUpdateDialog(), undefined);
  });

  test('Escape does not close the dialog while an installation runs', async () => {
    const { app, dialog } = makeApp();
    feed.answers = ['2.0.0'];
    await app.checkForUpdates(true);
    app.updateState = 'downloading';
    app.closeUpdateDialog();
    assert.equal(dialog.open, true);
    app.updateState = '';
    app.closeUpdateDialog();
    assert.equal(dialog.open, false);
  });
});

describe('quitting', () => {
  test('a failed installation on quit still quits; two quit requests install once', async () => {
    const { app } = makeApp({ install_automatically: true });
    feed.answers = ['2.0.0'];
    plugin.changelog = '## 2.0.0\n- Things.';
    await app.checkForUpdates(false);
    await settle();
    calls.length = 0;
    plugin.installFails = 'Permission denied';
    const errors = mock.method(console, 'error', () => {});
    await Promise.all([app.installUpdateAndQuit(), app.installUpdateAndQuit()]);
    errors.mock.restore();
    assert.deepEqual(calls.map(([cmd]) => cmd), ['install', 'set_update_ready', 'quit_app']);
  });

  test('without a downloaded update a quit request only clears the flag and quits', async () => {
    const { app } = makeApp();
    await app.installUpdateAndQuit();
    assert.deepEqual(calls.map(([cmd]) => cmd), ['set_update_ready', 'quit_app']);
  });
});
