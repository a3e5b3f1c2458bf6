// The Settings window's rules in node: shortcut recording, the Defaults tab's
// derived values, the AI clients pane's texts, the logos, and the MCP Log list.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { normalizePreferences } from '../../ui/src/theme.js';
import {
  tabId, judgePress, withShortcut, isChanged, shortcutHint, sampleTokenValues, saveAsValue, withSaveAs, withAmount,
  amountLabel, percentOf, withOwnSave, takeOwnEcho, MAX_UNECHOED_SAVES,
} from '../../ui/src/settings/rules.js';
import {
  foundClients, missingLabels, serviceStatus, countText, lastCall, commandLine, serverJson, clientIcon,
} from '../../ui/src/settings/mcp-rules.js';
import { mcpLogo } from '../../ui/src/mcp-logos.js';
import { indentedLines, piecesAfter } from '../../ui/src/settings/text-breaks.js';
import { passes, took, withActivity } from '../../ui/src/mcp-log-rows.js';

const key = (code, mods = {}, keyText) => ({
  code, key: keyText ?? code.replace(/^Key|^Digit/, ''), ctrlKey: false, altKey: false, shiftKey: false, metaKey: false,
  repeat: false, ...mods,
});

describe('recording a shortcut', () => {
  const prefs = normalizePreferences({});
  test('the refusals and acceptances of the Save shortcut, in order of the rules', () => {
    const cases = [
      [key('KeyK'), { action: 'refuse', message: 'Include Ctrl or Alt (or use F1–F12), so typing in fields still works.' }],
      [key('F5', {}, 'F5'), { action: 'set', accelerator: 'F5' }],
      [key('KeyC', { ctrlKey: true }), { action: 'refuse', message: 'Ctrl+C is kept by the system.' }],
      [key('F4', { altKey: true }, 'F4'), { action: 'refuse', message: 'Alt+F4 is kept by the system.' }],
      [key('KeyO', { ctrlKey: true }), { action: 'refuse', message: 'Ctrl+O is already used by “Open…”.' }],
      [key('ControlLeft', { ctrlKey: true }, 'Control'), { action: 'ignore' }],
      [key('Escape', {}, 'Escape'), { action: 'cancel' }],
      [key('Backspace', {}, 'Backspace'), { action: 'set', accelerator: '' }],
      [key('KeyK', { ctrlKey: true, repeat: true }), { action: 'ignore' }],
      [key('KeyK', { ctrlKey: true, shiftKey: true }), { action: 'set', accelerator: 'CmdOrCtrl+Shift+K' }],
    ];
    for (const [event, expected] of cases) assert.deepEqual(judgePress(event, 'save', prefs, 'linux'), expected, event.code);
  });

  test('Compare takes one plain key, Backspace included', () => {
    assert.deepEqual(judgePress(key('KeyA'), 'compare', prefs, 'linux'), { action: 'set', accelerator: 'A' });
    assert.deepEqual(judgePress(key('Backspace', {}, 'Backspace'), 'compare', prefs, 'linux'),
      { action: 'set', accelerator: 'Backspace' });
    assert.equal(judgePress(key('Space', { ctrlKey: true }, ' '), 'compare', prefs, 'linux').message,
      'Compare uses a single key you hold down, without ⌘, Ctrl, ⌥ or ⇧.');
  });

  test('a binding taken from another shortcut by the user counts as used', () => {
    const taken = normalizePreferences({ shortcuts: { clear: 'F5' } });
    assert.equal(judgePress(key('F5', {}, 'F5'), 'save', taken, 'linux').message, 'F5 is already used by “Clear”.');
  });

  test('only bindings that differ from the default are stored', () => {
    assert.deepEqual(withShortcut({ save: 'F5' }, 'save', 'CmdOrCtrl+S'), {});
    assert.deepEqual(withShortcut({}, 'save', ''), { save: '' });
    assert.equal(isChanged(normalizePreferences({ shortcuts: { save: 'CmdOrCtrl+S' } }), 'save'), false);
    assert.equal(isChanged(normalizePreferences({ shortcuts: { save: '' } }), 'save'), true);
  });

  test('the Show Original hint names the Compare key, or says there is none', () => {
    const hint = 'Hold {compare} to see';
    assert.equal(shortcutHint(hint, normalizePreferences({}), 'linux'), 'Hold Space to see');
    assert.equal(shortcutHint(hint, normalizePreferences({ shortcuts: { compare: '' } }), 'linux'),
      'Hold the Compare key (none set) to see');
  });

  test('unknown tab ids read as general', () => {
    assert.deepEqual(['mcp', 'nope', null, '__proto__'].map(tabId), ['mcp', 'general', 'general', 'general']);
  });
});

describe('telling own saves from other windows\' saves', () => {
  test('an own save is recognised even when its event comes back after a newer save', () => {
    const pending = withOwnSave(withOwnSave([], 'A'), 'B');
    assert.deepEqual(takeOwnEcho(pending, 'A'), ['B'], 'the older echo is own and leaves the newer waiting');
    assert.deepEqual(takeOwnEcho(pending, 'B'), [], 'the newer echo retires the older one too');
    assert.equal(takeOwnEcho(pending, 'C'), null, 'another window\'s document');
    assert.equal(takeOwnEcho(['A'], 'A')?.length, 0);
  });

  test('saves whose events never come back do not pile up', () => {
    let pending = [];
    for (let i = 0; i < 3 * MAX_UNECHOED_SAVES; i += 1) pending = withOwnSave(pending, String(i));
    assert.equal(pending.length, MAX_UNECHOED_SAVES);
    assert.equal(pending.at(-1), String(3 * MAX_UNECHOED_SAVES - 1));
  });
});

describe('the Defaults tab', () => {
  const d = normalizePreferences({}).defaults;
  test('sample token values follow the save format', () => {
    const cases = [
      [{}, { format: 'png', mode: '', quality: '', dpi: 144, trim: '' }],
      [{ format: 'webp' }, { mode: 'lossless', quality: '', dpi: '' }],
      [{ format: 'webp', webpLossy: true, quality: 70 }, { mode: 'lossy', quality: 70 }],
      [{ format: 'avif', trim: true }, { mode: 'lossy', quality: 80, trim: 'trimmed' }],
      [{ keepDpi: false }, { dpi: '' }],
    ];
    for (const [change, expected] of cases) {
      const values = sampleTokenValues({ ...d, ...change });
      for (const [k, v] of Object.entries(expected)) assert.equal(values[k], v, `${JSON.stringify(change)} ${k}`);
      assert.equal(values.name, 'photo');
    }
  });

  test('save-as and amount choices', () => {
    assert.equal(saveAsValue(withSaveAs(d, 'webp-lossy')), 'webp-lossy');
    assert.deepEqual([withSaveAs(d, 'avif').format, withSaveAs(d, 'avif').webpLossy], ['avif', false]);
    const original = withAmount({ ...d, colors: 64 }, 'original');
    assert.deepEqual([original.original, original.colors], [true, 64]);
    assert.deepEqual([withAmount(original, '16').original, withAmount(original, '16').colors], [false, 16]);
  });

  test('amount labels by method', () => {
    assert.deepEqual([2, 24, 256].map((s) => amountLabel(s, 'posterize')),
      ['17 levels per channel', '38 levels per channel', '255 levels per channel']);
    assert.deepEqual([2, 16, 256].map((s) => amountLabel(s, 'lossy')), ['Tolerance ±14', 'Tolerance ±8', 'Lossless']);
    assert.equal(amountLabel(48, 'nonsense'), '48 colors');
    assert.deepEqual([percentOf(1, 1, 100), percentOf(0.55, 0.1, 1), percentOf(100, 0, 100)], ['0%', '50%', '100%']);
  });
});

describe('the AI clients pane', () => {
  const client = (id, label, detected, status) => ({ id, label, detected, status, path: '', appMissing: false, note: '' });
  const info = (clients) => ({ command: '/usr/bin/lumenfold', args: ['--mcp'], devBuild: false, clients });

  test('found and missing clients, and the service line', () => {
    const mcp = info([client('claude-desktop', 'Claude Desktop', false, 'none'), client('cursor', 'Cursor', true, 'none'),
      client('zed', 'Zed', false, 'added'), client('codex', 'ChatGPT & Codex', false, 'other')]);
    assert.deepEqual(foundClients(mcp).map((c) => c.id), ['cursor', 'zed', 'codex']);
    assert.deepEqual(missingLabels(mcp), ['Claude Desktop']);
    assert.equal(serviceStatus(true, mcp), 'On · added to Zed');
    assert.equal(serviceStatus(true, info([client('a', 'A', 1, 'added'), client('b', 'B', 1, 'added')])), 'On · added to 2 tools');
    assert.equal(serviceStatus(true, info([client('codex', 'C', 1, 'other')])), 'On · not added to any AI tool yet');
    assert.equal(serviceStatus(false, mcp), 'Off · AI tools can still start it, but every tool call is refused');
    assert.deepEqual([foundClients(null), missingLabels(null)], [[], []]);
  });

  test('the count badge and the last call', () => {
    assert.deepEqual([0, 1, 2, 1234].map((n) => countText(n, 'en-US')),
      ['No Activity Recorded', '1 request', '2 requests', '1,234 requests']);
    const now = new Date(2026, 0, 2, 10, 0, 0);
    const entry = { ts: new Date(2026, 0, 2, 9, 5, 7).getTime(), client: null, parent: 'claude (pid 9)', method: 'tools/list',
      result: { tools: 2 }, ok: true, blocked: false };
    assert.match(lastCall(entry, now), /^Last: .*9:05:07.*, claude — 2 tools$/);
    assert.match(lastCall({ ...entry, method: 'ping', result: null }, now), / — ping$/);
    assert.equal(lastCall(null), '');
  });

  test('the command line quotes only what needs it; the JSON keeps --mcp on one line', () => {
    assert.equal(commandLine(info([])), '/usr/bin/lumenfold --mcp');
    assert.equal(commandLine({ command: '/opt/My Apps/say "hi"/lumenfold', args: ['--mcp'] }),
      '"/opt/My Apps/say \\"hi\\"/lumenfold" --mcp');
    assert.equal(serverJson({ command: '/opt/My Apps/lumenfold', args: ['--mcp'] }),
      '{\n  "mcpServers": {\n    "lumenfold": {\n      "command": "/opt/My Apps/lumenfold",\n      "args": ["--mcp"]\n    }\n  }\n}');
    assert.equal(commandLine(null), '');
    assert.equal(serverJson(null), '');
  });

  test('which icon a client shows', () => {
    const icons = { cursor: 'data:image/png;base64,AAAA', zed: 'javascript:alert(1)' };
    const cases = [['cursor', 'app'], ['zed', 'logo'], ['claude-desktop', 'logo'], ['vscode', 'mcp-editor'],
      ['codex', 'mcp-cli'], ['antigravity', 'mcp-editor'], ['__proto__', 'mcp-editor']];
    for (const [id, expected] of cases) assert.equal(clientIcon({ id }, icons), expected, id);
  });

  test('every logo is a one-colour 24 x 24 drawing that names its source and licence', () => {
    for (const id of ['claude-desktop', 'claude-code', 'cursor', 'windsurf', 'gemini', 'zed']) {
      const markup = mcpLogo(id);
      assert.match(markup, /^<!-- Simple Icons [\d.]+ \(simpleicons\.org\), "[^"]+", CC0 1\.0\. The .+ logo is a trademark of its owner\. -->/, id);
      assert.match(markup, /<svg [^>]*viewBox="0 0 24 24"[^>]*fill="currentColor"/, id);
      assert.match(markup, /width="1em" height="1em"/, id);
    }
    assert.deepEqual(['vscode', 'codex', 'antigravity', 'constructor'].map(mcpLogo), ['', '', '', '']);
  });
});

describe('text that breaks only after its separators', () => {
  test('the pieces end at each separator and give the text back whole', () => {
    const json = serverJson({ command: '/opt/lumenfold-test', args: ['--mcp'] });
    const cases = [
      ['Ctrl+Alt+Shift+Super+Backspace', ['+'], ['Ctrl+', 'Alt+', 'Shift+', 'Super+', 'Backspace']],
      ['Space', ['+'], ['Space']],
      ['Ctrl++', ['+'], ['Ctrl+', '+']],
      ['', ['+'], []],
      [null, ['/'], []],
      ['/opt/lumenfold-test', [], ['/opt/lumenfold-test']],
      ['"command": "/opt/lumenfold-test"', ['/', ': '], ['"command": ', '"/', 'opt/', 'lumenfold-test"']],
    ];
    for (const [text, after, pieces] of cases) assert.deepEqual(piecesAfter(text, after), pieces, String(text));
    const jsonPieces = piecesAfter(json, ['/', ': ']);
    assert.equal(jsonPieces.join(''), json);
    assert.ok(jsonPieces.some((piece) => piece.includes('lumenfold-test')), 'the name with its hyphen stays one piece');
  });

  test('the lines of a text, each with its indent, give the text back whole', () => {
    const cases = [
      ['{\n  "a": 1\n}', [['{', 0], ['  "a": 1', 2], ['}', 0]]],
      ['x\n\n\ty', [['x', 0], ['', 0], ['\ty', 0]]],
      ['   ', [['   ', 3]]],
      [null, [['', 0]]],
    ];
    for (const [text, lines] of cases) {
      assert.deepEqual(indentedLines(text).map(({ line, indent }) => [line, indent]), lines, String(text));
    }
    const json = serverJson({ command: '/opt/lumenfold-test', args: ['--mcp'] });
    assert.equal(indentedLines(json).map(({ line }) => line).join('\n'), json);
    assert.deepEqual(indentedLines(json).map(({ indent }) => indent), [0, 2, 4, 6, 6, 4, 2, 0]);
  });
});

describe('the MCP Log list', () => {
  const record = (fields) => ({ ts: 0, ms: 5, session: 'abcd1234', client: null, parent: null, method: 'tools/call',
    tool: 'image_info', args: { path: '/x/a.png' }, ok: true, blocked: false, result: null, error: null, ...fields });

  test('filters and the query', () => {
    const init = record({ method: 'initialize', tool: null, args: null, result: { protocolVersion: '2025-06-18' } });
    const refused = record({ ok: false, blocked: true });
    const byParent = record({ parent: 'claude (pid 4242)' });
    const cases = [
      [init, 'calls', '', false], [init, 'all', '', true], [refused, 'problems', '', true],
      [byParent, 'problems', '', false], [byParent, 'calls', ' PID 4242 ', true], [byParent, 'calls', 'claude', true],
      [byParent, 'calls', 'A.PNG', true], [byParent, 'calls', 'b.png', false],
    ];
    for (const [r, filter, query, expected] of cases) assert.equal(passes(r, filter, query), expected, `${filter} ${query}`);
  });

  test('durations', () => {
    assert.deepEqual([240, 999, 1000, 1500, 12345].map((ms) => took({ ms })), ['240 ms', '999 ms', '1.0 s', '1.5 s', '12.3 s']);
  });

  test('new activity goes first, newest first, and the list stays bounded', () => {
    const batch = [record({ ts: 1 }), record({ ts: 2 })];
    const { entries, dropped } = withActivity([record({ ts: 0 })], batch);
    assert.deepEqual(entries.map((r) => r.ts), [2, 1, 0]);
    assert.equal(dropped, 0);
    const full = withActivity(entries, [record({ ts: 3 }), record({ ts: 4 })], 3);
    assert.deepEqual(full.entries.map((r) => r.ts), [4, 3, 2]);
    assert.equal(full.dropped, 2);
    assert.deepEqual(withActivity(entries, undefined).entries.length, 3);
  });
});

describe('the activity figures of the MCP tab', () => {
  // The pane calls the native side through the bridge; a stand-in answers here.
  const answers = [];
  globalThis.__LUMENFOLD__ = {
    invoke: async (cmd) => {
      assert.equal(cmd, 'mcp_log_stats');
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return next;
    },
  };

  test('a count that could not be made is said, keeps the figures, and clears on the next success', async () => {
    const { mcpPane } = await import('../../ui/src/settings/mcp-pane.js');
    const pane = mcpPane();
    const latest = { ts: 1, method: 'tools/call', tool: 'image_info' };
    answers.push({ count: 3, latest }, null, new Error('gone'), { count: 0, latest: null });
    await pane.loadMcpLog();
    assert.deepEqual([pane.mcpCount, pane.mcpLatest, pane.mcpStatsFailed], [3, latest, false]);
    await pane.loadMcpLog(); // the native job failed: null
    assert.deepEqual([pane.mcpCount, pane.mcpLatest, pane.mcpStatsFailed], [3, latest, true]);
    await pane.loadMcpLog(); // the call itself failed: ignored
    assert.deepEqual([pane.mcpCount, pane.mcpStatsFailed], [3, true]);
    await pane.loadMcpLog();
    assert.deepEqual([pane.mcpCount, pane.mcpLatest, pane.mcpStatsFailed], [0, null, false]);
    pane.onMcpActivity([{ ts: 2 }, { ts: 3 }, { ts: 4 }]);
    pane.onMcpActivity([]);
    assert.deepEqual([pane.mcpCount, pane.mcpLatest.ts], [3, 4]);
  });
});
