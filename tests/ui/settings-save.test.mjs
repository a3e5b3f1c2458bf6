// The Settings window's save of the preferences document, on a stand-in bridge whose
// save_preferences answers are held until the test settles them.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { normalizePreferences } from '../../ui/src/theme.js';
import { settingsWindow } from '../../ui/src/settings/window.js';

const FAILED = 'Is a directory (os error 21)';
// Each save sent: the document's theme and the functions that settle its answer.
const sent = [];
globalThis.__LUMENFOLD__ = {
  invoke: (cmd, args) => {
    assert.equal(cmd, 'save_preferences');
    return new Promise((resolve, reject) => sent.push({ theme: args.preferences.theme, resolve, reject }));
  },
};

let open = [];
function settingsWith(theme) {
  const window = settingsWindow();
  window.prefs = normalizePreferences({ theme });
  window.savedJson = JSON.stringify(window.prefs);
  open.push(window);
  return window;
}

// Starts a save of `theme` and waits until it has been sent.
function saveTheme(window, theme) {
  window.prefs.theme = theme;
  const count = sent.length;
  const done = window.save();
  assert.equal(sent.length, count + 1, `a save of ${theme} was sent`);
  return done;
}

afterEach(() => {
  for (const window of open) clearTimeout(window.toastTimer);
  open = [];
  sent.length = 0;
});

describe('a failed save in Settings', () => {
  test('is told in the toast, and the same document is sent again and stored', async () => {
    const window = settingsWith('system');
    const failed = saveTheme(window, 'dark');
    sent[0].reject(FAILED);
    await failed;
    assert.equal(window.toast, `Couldn't save the setting: ${FAILED}`);
    assert.equal(window.toastText, window.toast);
    assert.equal(window.toastError, true);
    // Unchanged since the failure, yet still to be stored: a retry sends it.
    const retried = saveTheme(window, 'dark');
    sent[1].resolve(null);
    await retried;
    assert.equal(window.toast, '', 'the stored document takes the error away');
    assert.equal(window.toastText, `Couldn't save the setting: ${FAILED}`, 'kept while the toast fades');
    // Now stored: the same document is not sent a third time.
    await window.save();
    assert.equal(sent.length, 2);
  });

  test('leaves a newer document that is on its way as it is', async () => {
    // [which of the two saves fails, whether the newer one's document is then unsaved, toast]
    const cases = [
      ['older', false, ''],
      ['newer', true, `Couldn't save the setting: ${FAILED}`],
    ];
    for (const [failing, newerUnsaved, toast] of cases) {
      const window = settingsWith('system');
      const older = saveTheme(window, 'dark');
      const newer = saveTheme(window, 'light');
      const [first, second] = sent.slice(-2);
      if (failing === 'older') first.reject(FAILED);
      else first.resolve(null);
      await older;
      if (failing === 'newer') second.reject(FAILED);
      else second.resolve(null);
      await newer;
      assert.equal(window.toast, toast, failing);
      const count = sent.length;
      window.save();
      assert.equal(sent.length - count, newerUnsaved ? 1 : 0, `${failing}: sent again`);
      sent.at(-1).resolve(null);
    }
  });
});
