// The theme module in node: preferences normalisation (damaged documents too),
// loading and saving, shortcuts and key combinations, platform facts, the colour
// scheme's pure parts, and the early script run against a stand-in page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import vm from 'node:vm';
import * as theme from '../../ui/src/theme.js';

const {
  normalizePreferences, factoryDefaults, plainCopy, loadPreferences, savePreferences, shortcutTable, shortcutFor,
  keyName, acceleratorFromEvent, isUsableAccelerator, formatAccelerator, platformFrom, modes, isDarkScheme,
  normalizeSchemeChoice, colorNumbers,
} = theme;

const source = process.env.LUMENFOLD_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const KEYS = ['mode', 'quitWhenAllClosed', 'mcpEnabled', 'iconStyle', 'theme', 'updates', 'shortcuts', 'defaults'];
const ALL_DEFAULTS = {
  mode: null, quitWhenAllClosed: true, mcpEnabled: true, iconStyle: 'color', theme: 'system',
  updates: { check_on_launch: true, check_periodically: true, install_automatically: false },
  shortcuts: {}, defaults: { ...factoryDefaults },
};

// A stand-in for the page bridge: records calls, answers from `replies`.
function withBridge(replies, body) {
  const calls = [];
  globalThis.__LUMENFOLD__ = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const reply = replies[cmd];
      if (reply instanceof Error) throw reply.message;
      return typeof reply === 'function' ? reply(args) : reply;
    },
  };
  return body(calls).finally(() => { delete globalThis.__LUMENFOLD__; });
}

describe('normalizePreferences', () => {
  test('an empty or unreadable document gives every default with mode null', () => {
    for (const value of [{}, undefined, null, 'text', 42, true, [], [{ mode: 'pro' }]]) {
      assert.deepEqual(normalizePreferences(value), ALL_DEFAULTS, JSON.stringify(value));
    }
  });

  test('factory defaults are the documented values, in order', () => {
    assert.equal(JSON.stringify(factoryDefaults), JSON.stringify({
      apply: 'launch', view: 'optimized', splitVertical: false, zoom: 'fit', inspector: 'remember', original: false,
      method: 'quantize', colors: 256, dither: true, ditherLevel: 1, speed: 4, compression: 'fast', minQuality: 0,
      posterizeBits: 0, keepDpi: true, trim: false, filenameTemplate: '{name}-optimized', format: 'png',
      webpLossy: false, quality: 80, background: 'checker-light', customColor: '#ff00ff', imageOptim: false,
    }));
    assert.ok(Object.isFrozen(factoryDefaults));
  });

  test('each key reads its stored value by its own rule', () => {
    const cases = [
      // [stored, key, expected]
      [{ mode: 'lite' }, 'mode', 'lite'],
      [{ mode: 'pro' }, 'mode', 'pro'],
      [{ mode: 'Pro' }, 'mode', null],
      [{ mode: '' }, 'mode', null],
      [{ mcpEnabled: false }, 'mcpEnabled', false],
      [{ mcpEnabled: 'false' }, 'mcpEnabled', true],
      [{ mcpEnabled: 0 }, 'mcpEnabled', true],
      [{ mcpEnabled: null }, 'mcpEnabled', true],
      [{ quitWhenAllClosed: false }, 'quitWhenAllClosed', false],
      [{ quitWhenAllClosed: 'no' }, 'quitWhenAllClosed', true],
      [{ iconStyle: 'mono' }, 'iconStyle', 'mono'],
      [{ iconStyle: 'Mono' }, 'iconStyle', 'color'],
      [{ theme: 'dark' }, 'theme', 'dark'],
      [{ theme: 'light' }, 'theme', 'light'],
      [{ theme: 'Dark' }, 'theme', 'system'],
      [{ theme: ['dark'] }, 'theme', 'system'],
    ];
    for (const [stored, key, expected] of cases) {
      assert.deepEqual(normalizePreferences(stored)[key], expected, JSON.stringify(stored));
    }
  });

  test('defaults.inspector: false reads as "hide", other unknown values as "remember"', () => {
    const cases = [[false, 'hide'], [true, 'remember'], ['Shown', 'remember'], [null, 'remember'], [0, 'remember'],
      ['show', 'show'], ['hide', 'hide'], ['remember', 'remember']];
    for (const [stored, expected] of cases) {
      assert.equal(normalizePreferences({ defaults: { inspector: stored } }).defaults.inspector, expected, String(stored));
    }
  });

  test('unknown top-level keys are dropped; unknown keys inside the three objects are kept in order', () => {
    const stored = {
      extra: 1, mode: 'pro',
      updates: { install_automatically: true, later: 'x' },
      shortcuts: { save: 'F5', open: '' },
      defaults: { resizePct: 50, colors: 64, inspector: 'show' },
    };
    const prefs = normalizePreferences(stored);
    assert.deepEqual(Object.keys(prefs), KEYS);
    assert.ok(!('extra' in prefs));
    assert.deepEqual(Object.keys(prefs.updates), ['check_on_launch', 'check_periodically', 'install_automatically', 'later']);
    assert.equal(prefs.updates.install_automatically, true);
    assert.deepEqual(prefs.shortcuts, { save: 'F5', open: '' });
    assert.deepEqual(Object.keys(prefs.defaults), [...Object.keys(factoryDefaults), 'resizePct']);
    assert.equal(prefs.defaults.colors, 64);
    assert.equal(prefs.defaults.resizePct, 50);
  });

  test('stored values inside updates and defaults are carried unvalidated', () => {
    const prefs = normalizePreferences({ updates: { check_on_launch: 'sometimes' }, defaults: { colors: 'many', format: null } });
    assert.equal(prefs.updates.check_on_launch, 'sometimes');
    assert.equal(prefs.defaults.colors, 'many');
    assert.equal(prefs.defaults.format, null);
  });

  test('damaged documents: wrong types in place of the objects give their defaults', () => {
    for (const bad of [null, 5, true, 'text', [1, 2], ['a']]) {
      const prefs = normalizePreferences({ updates: bad, shortcuts: bad, defaults: bad });
      assert.deepEqual(prefs.updates, ALL_DEFAULTS.updates, JSON.stringify(bad));
      assert.deepEqual(prefs.shortcuts, {}, JSON.stringify(bad));
      assert.deepEqual(prefs.defaults, factoryDefaults, JSON.stringify(bad));
    }
  });

  test('a stored "__proto__" key stays an ordinary key and changes no prototype', () => {
    const stored = JSON.parse('{"defaults":{"__proto__":{"polluted":1},"colors":8},"shortcuts":{"__proto__":"x"},"__proto__":{"mode":"pro"}}');
    const prefs = normalizePreferences(stored);
    assert.equal(prefs.mode, null);
    assert.equal(Object.getPrototypeOf(prefs.defaults), Object.prototype);
    assert.equal(Object.getPrototypeOf(prefs.shortcuts), Object.prototype);
    assert.equal(prefs.defaults.polluted, undefined);
    assert.equal(prefs.defaults.colors, 8);
    assert.deepEqual(JSON.parse(JSON.stringify(prefs.shortcuts)), JSON.parse('{"__proto__":"x"}'));
    assert.equal({}.polluted, undefined);
  });

  test('two windows normalising the same document write the same JSON text; normalising is stable', () => {
    const a = { defaults: { zoom: 'actual', apply: 'image' }, theme: 'dark', mode: 'lite', junk: [] };
    const b = { mode: 'lite', theme: 'dark', defaults: { apply: 'image', zoom: 'actual' } };
    const textA = JSON.stringify(normalizePreferences(a));
    assert.equal(textA, JSON.stringify(normalizePreferences(b)));
    assert.equal(JSON.stringify(normalizePreferences(JSON.parse(textA))), textA);
    assert.equal(JSON.stringify(normalizePreferences(normalizePreferences(a))), textA);
  });

  test('the result shares nothing with its input or with the factory values', () => {
    const stored = { shortcuts: { open: 'F2' }, defaults: {} };
    const prefs = normalizePreferences(stored);
    prefs.shortcuts.open = 'F3';
    prefs.defaults.colors = 2;
    assert.equal(stored.shortcuts.open, 'F2');
    assert.equal(factoryDefaults.colors, 256);
  });
});

describe('loading and saving', () => {
  test('loadPreferences normalises the reply, and gives all defaults when the command fails', async () => {
    await withBridge({ load_preferences: { mode: 'pro', theme: 'Dark', stray: 1 } }, async (calls) => {
      const prefs = await loadPreferences();
      assert.equal(prefs.mode, 'pro');
      assert.equal(prefs.theme, 'system');
      assert.deepEqual(calls, [['load_preferences', undefined]]);
    });
    await withBridge({ load_preferences: new Error('Permission denied') }, async () => {
      assert.deepEqual(await loadPreferences(), ALL_DEFAULTS);
    });
    // Outside the application (no bridge) loading still answers.
    assert.deepEqual(await loadPreferences(), ALL_DEFAULTS);
  });

  test('savePreferences sends a plain copy and passes the command\'s error on', async () => {
    const prefs = normalizePreferences({ mode: 'lite' });
    prefs.defaults.when = new Date(0);
    await withBridge({ save_preferences: null }, async (calls) => {
      assert.equal(await savePreferences(prefs), null);
      const [cmd, args] = calls[0];
      assert.equal(cmd, 'save_preferences');
      assert.notEqual(args.preferences, prefs);
      assert.equal(args.preferences.defaults.when, '1970-01-01T00:00:00.000Z');
      assert.equal(JSON.stringify(args.preferences), JSON.stringify(prefs));
    });
    await withBridge({ save_preferences: new Error('No space left on device') }, async () => {
      await assert.rejects(savePreferences(prefs), (e) => e === 'No space left on device');
    });
  });

  test('plainCopy is a deep copy through JSON text', () => {
    const value = { a: [1, { b: 2 }], u: undefined, f() {} };
    const copy = plainCopy(value);
    assert.deepEqual(copy, { a: [1, { b: 2 }] });
    copy.a[1].b = 3;
    assert.equal(value.a[1].b, 2);
  });
});

describe('shortcuts', () => {
  test('the table has seventeen actions in their order, and only compare is held', () => {
    assert.deepEqual(shortcutTable.map((r) => r.id), ['open', 'save', 'clear', 'settings', 'viewOptimized', 'viewSplit',
      'viewOriginal', 'rotateSplit', 'zoomIn', 'zoomOut', 'actualSize', 'naturalSize', 'zoomFit', 'inspector', 'fewer',
      'more', 'compare']);
    assert.deepEqual(shortcutTable.filter((r) => r.hold).map((r) => r.id), ['compare']);
    assert.deepEqual(shortcutTable.filter((r) => r.hint).map((r) => r.id), ['viewOriginal', 'more']);
    for (const row of shortcutTable) assert.equal(formatAccelerator(row.default, 'linux'), row.default.replace('CmdOrCtrl', 'Ctrl'));
  });

  test('shortcutFor: the user\'s binding, an empty or null one meaning none, else the default', () => {
    assert.equal(shortcutFor(undefined, 'open'), 'CmdOrCtrl+O');
    assert.equal(shortcutFor(normalizePreferences({}), 'clear'), 'CmdOrCtrl+Shift+Backspace');
    assert.equal(shortcutFor({ shortcuts: { open: 'F2' } }, 'open'), 'F2');
    assert.equal(shortcutFor({ shortcuts: { open: '' } }, 'open'), '');
    assert.equal(shortcutFor({ shortcuts: { open: null } }, 'open'), '');
    assert.equal(formatAccelerator(shortcutFor({ shortcuts: { open: null } }, 'open')), '');
    assert.equal(shortcutFor({ shortcuts: { open: '' } }, 'save'), 'CmdOrCtrl+S');
    assert.equal(shortcutFor({}, 'nothing'), '');
    assert.equal(shortcutFor({ shortcuts: 'broken' }, 'zoomIn'), 'CmdOrCtrl+=');
  });

  test('keyName names the physical key', () => {
    const cases = {
      KeyA: 'A', KeyZ: 'Z', Digit0: '0', Digit9: '9', F1: 'F1', F12: 'F12', F24: 'F24',
      Equal: '=', Minus: '-', BracketLeft: '[', BracketRight: ']', Comma: ',', Period: '.', Slash: '/',
      Semicolon: ';', Quote: "'", Backquote: '`', Backslash: '\\', Backspace: 'Backspace', Delete: 'Delete',
      Enter: 'Enter', Space: 'Space', Tab: 'Tab', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left',
      ArrowRight: 'Right', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
      Escape: '', ShiftLeft: '', ControlRight: '', Numpad1: '', NumpadEnter: '', IntlBackslash: '', AudioVolumeUp: '',
      F0: '', F100: '', Keya: '', '': '', toString: '', constructor: '',
    };
    for (const [code, name] of Object.entries(cases)) assert.equal(keyName({ code, key: 'x' }), name, code);
    // By position, not by the character typed (a French layout's A key is KeyQ).
    assert.equal(keyName({ code: 'KeyQ', key: 'a' }), 'Q');
    assert.equal(keyName(undefined), '');
  });

  test('acceleratorFromEvent puts the modifiers in their order, per platform', () => {
    const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
    const all = { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true };
    assert.equal(acceleratorFromEvent(key('KeyK', all), 'linux'), 'CmdOrCtrl+Alt+Shift+Super+K');
    assert.equal(acceleratorFromEvent(key('KeyK', all), 'macos'), 'CmdOrCtrl+Ctrl+Alt+Shift+K');
    assert.equal(acceleratorFromEvent(key('KeyK', { metaKey: true }), 'macos'), 'CmdOrCtrl+K');
    assert.equal(acceleratorFromEvent(key('KeyK', { ctrlKey: true }), 'macos'), 'Ctrl+K');
    assert.equal(acceleratorFromEvent(key('Digit0', { ctrlKey: true, altKey: true }), 'linux'), 'CmdOrCtrl+Alt+0');
    assert.equal(acceleratorFromEvent(key('Space'), 'linux'), 'Space');
    assert.equal(acceleratorFromEvent(key('Escape', { ctrlKey: true }), 'linux'), '');
    assert.equal(acceleratorFromEvent(key('ShiftLeft', { shiftKey: true }), 'linux'), '');
  });

  test('isUsableAccelerator accepts a modifier other than Shift, or a function key', () => {
    const cases = [['F5', true], ['Shift+F5', true], ['F12', true], ['Alt+K', true], ['CmdOrCtrl+K', true],
      ['Ctrl+K', true], ['Super+K', true], ['K', false], ['Shift+K', false], ['Space', false], ['', false],
      [null, false], ['F', false], ['Shift+Space', false]];
    for (const [text, usable] of cases) assert.equal(isUsableAccelerator(text), usable, String(text));
  });

  test('formatAccelerator shows bindings as the platform writes them', () => {
    const cases = [
      ['CmdOrCtrl+Alt+0', 'linux', 'Ctrl+Alt+0'],
      ['CmdOrCtrl+Ctrl+K', 'linux', 'Ctrl+K'],
      ['CmdOrCtrl+Shift+Backspace', 'linux', 'Ctrl+Shift+Backspace'],
      ['CmdOrCtrl+,', 'linux', 'Ctrl+,'],
      ['Space', 'linux', 'Space'],
      ['Shift+Super+Alt+K', 'linux', 'Alt+Shift+Super+K'],
      ['Super+K', 'windows', 'Win+K'],
      ['', 'linux', ''],
      [undefined, 'linux', ''],
      ['CmdOrCtrl+Shift+Backspace', 'macos', '⇧⌘⌫'],
      ['CmdOrCtrl+Ctrl+Alt+Up', 'macos', '⌃⌥⌘↑'],
      ['CmdOrCtrl+O', 'macos', '⌘O'],
    ];
    for (const [text, os, shown] of cases) assert.equal(formatAccelerator(text, os), shown, `${text} on ${os}`);
    // On this machine (node, no bridge) the platform is Linux.
    assert.equal(formatAccelerator('CmdOrCtrl+Alt+0'), 'Ctrl+Alt+0');
  });
});

describe('platform, modes and colour scheme', () => {
  test('platform: the plugin\'s value, else a guess from the user agent, else linux', () => {
    assert.equal(platformFrom('linux', 'Macintosh'), 'linux');
    assert.equal(platformFrom(null, 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)'), 'macos');
    assert.equal(platformFrom('', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)'), 'windows');
    assert.equal(platformFrom(undefined, 'Mozilla/5.0 (X11; Linux x86_64)'), 'linux');
    assert.equal(platformFrom(undefined, undefined), 'linux');
    assert.equal(theme.platform, 'linux');
    assert.equal(theme.isMac, false);
  });

  test('the two layout modes', () => {
    assert.deepEqual(modes.map((m) => [m.id, m.label, m.points.length]), [['lite', 'Lite', 3], ['pro', 'Pro', 3]]);
    assert.equal(modes[0].summary, 'Just the essentials: open an image, pick how many colors, save.');
  });

  test('a choice reads as system unless it is one of the three; dark follows the system only for system', () => {
    assert.deepEqual(['system', 'light', 'dark', 'Dark', '', null, 7].map(normalizeSchemeChoice),
      ['system', 'light', 'dark', 'system', 'system', 'system', 'system']);
    const cases = [['dark', false, true], ['dark', true, true], ['light', true, false], ['system', true, true],
      ['system', false, false], ['bogus', true, true], [undefined, false, false]];
    for (const [choice, systemDark, dark] of cases) assert.equal(isDarkScheme(choice, systemDark), dark, `${choice}/${systemDark}`);
  });

  test('the mirrored background takes the first three numbers of the computed colour', () => {
    assert.deepEqual(colorNumbers('rgb(24, 24, 27)'), [24, 24, 27]);
    assert.deepEqual(colorNumbers('rgba(236, 236, 236, 0.5)'), [236, 236, 236]);
    assert.equal(colorNumbers('transparent'), null);
    assert.equal(colorNumbers('rgb(1, 2)'), null);
  });

  test('followColorScheme listens before it loads, and a save told during the load wins over it', async () => {
    // A stand-in bridge whose load answers only when the test says so.
    const follow = async (told) => {
      const calls = [];
      let handler = null;
      let answer = null;
      globalThis.__LUMENFOLD__ = {
        listen: async (event, h) => { calls.push(`listen ${event}`); handler = h; },
        invoke: (cmd) => {
          calls.push(cmd);
          return new Promise((resolve) => { answer = resolve; });
        },
      };
      try {
        const following = theme.followColorScheme();
        while (!answer) await new Promise((resolve) => setImmediate(resolve));
        for (const choice of told) handler({ event: 'preferences-changed', payload: { theme: choice } });
        answer({ theme: 'dark' });
        assert.equal((await following).theme, 'dark');
        assert.deepEqual(calls, ['listen preferences-changed', 'load_preferences']);
        return [theme.colorSchemeChoice(), handler];
      } finally {
        delete globalThis.__LUMENFOLD__;
      }
    };
    await theme.applyColorScheme('system');
    assert.equal((await follow([]))[0], 'dark', 'nothing told meanwhile: the loaded scheme');
    const [choice, handler] = await follow(['dark', 'light']);
    assert.equal(choice, 'light', 'the last save told during the load');
    handler({ payload: { theme: 'dark' } });
    assert.equal(theme.colorSchemeChoice(), 'dark', 'and every save after it');
  });

  test('applyColorScheme never fails outside a page', async () => {
    await theme.applyColorScheme('dark');
    assert.equal(theme.colorSchemeChoice(), 'dark');
    await theme.applyColorScheme('nonsense');
    assert.equal(theme.colorSchemeChoice(), 'system');
  });
});

describe('the early script', () => {
  const script = fs.readFileSync(path.join(source, 'ui/theme-early.js'), 'utf8');
  // Runs the script against a stand-in page and answers whether the root is dark.
  const run = ({ stored, systemDark = false, storageFails = false, startDark = false }) => {
    const classes = new Set(startDark ? ['dark'] : []);
    const context = {
      localStorage: { getItem: (key) => { if (storageFails) throw new Error('denied'); return key === 'lumenfold.theme' ? stored : null; } },
      matchMedia: (query) => ({ matches: query === '(prefers-color-scheme: dark)' && systemDark }),
      document: { documentElement: { classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) } } },
    };
    vm.runInNewContext(script, context);
    return classes.has('dark');
  };

  test('the stored choice decides before the first paint; system follows the system', () => {
    const cases = [
      [{ stored: 'dark' }, true], [{ stored: 'dark', systemDark: false }, true],
      [{ stored: 'light', systemDark: true }, false], [{ stored: 'system', systemDark: true }, true],
      [{ stored: null, systemDark: true }, true], [{ stored: null }, false], [{ stored: 'Dark', systemDark: false }, false],
    ];
    for (const [page, dark] of cases) assert.equal(run(page), dark, JSON.stringify(page));
  });

  test('unreadable storage leaves the page as it is', () => {
    assert.equal(run({ storageFails: true, startDark: true }), true);
    assert.equal(run({ storageFails: true, systemDark: true }), false);
  });
});
