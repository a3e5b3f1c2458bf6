// Files with comments that the AI-client setup edits, read back by jsonc-parser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import jsonc from 'jsonc-parser';
import { tempHome as sharedTempHome } from './temp_home.mjs';

const TOOL = process.env.MCP_SETUP_TOOL;
const EXE = '/opt/lumenfold/lumenfold';

function tempHome(t) {
  const { root, env } = sharedTempHome(t, 'lumenfold-jsonc-');
  const set = (client, add, exe = EXE) =>
    JSON.parse(execFileSync(TOOL, ['set', client, add ? 'add' : 'remove', exe], { env, encoding: 'utf8' }));
  return { root, env, set };
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// The value and the comments of a JSONC text; any parse error fails the test.
function read(text) {
  const errors = [];
  const value = jsonc.parse(text, errors, { allowTrailingComma: true, disallowComments: false });
  assert.deepEqual(errors.map((e) => jsonc.printParseErrorCode(e.error)), []);
  const comments = [];
  jsonc.visit(text, { onComment: (offset, length) => comments.push(text.slice(offset, offset + length)) });
  return { value, comments };
}

const zedSettings = [
  '// Zed settings',
  '//',
  '// For information on how to configure Zed, see the documentation.',
  '{',
  '  "theme": "One Dark", // the dark one',
  '  /* fonts */',
  '  "buffer_font_size": 15,',
  '  "context_servers": {',
  '    // a server of our own',
  '    "postgres": {',
  '      "command": { "path": "pg-mcp", "args": [], },',
  '    },',
  '  },',
  '  "vim_mode": false,',
  '}',
  '',
];

for (const [name, newline] of [['LF', '\n'], ['CRLF', '\r\n']]) {
  test(`zed settings with comments and trailing commas (${name})`, (t) => {
    const { env, set } = tempHome(t);
    const path = join(env.XDG_CONFIG_HOME, 'zed', 'settings.json');
    const original = zedSettings.join(newline);
    write(path, original);
    const before = read(original);

    assert.equal(set('zed', true).ok.status, 'added');
    const text = readFileSync(path, 'utf8');
    const after = read(text);
    assert.deepEqual(after.comments, before.comments);
    assert.deepEqual(after.value.context_servers.lumenfold, { command: EXE, args: ['--mcp'] });
    assert.deepEqual(Object.keys(after.value.context_servers), ['postgres', 'lumenfold']);
    const { lumenfold, ...others } = after.value.context_servers;
    assert.deepEqual(others, before.value.context_servers);
    assert.deepEqual({ ...after.value, context_servers: null }, { ...before.value, context_servers: null });
    // The line ends of the file are kept in what was added.
    assert.equal(text.replaceAll('\r\n', '').includes('\n'), newline === '\n');

    assert.equal(set('zed', false).ok.status, 'none');
    assert.equal(readFileSync(path, 'utf8'), original);
  });
}

test('vs code entries carry the stdio type and replace an old entry in place', (t) => {
  const { env, set } = tempHome(t);
  const path = join(env.XDG_CONFIG_HOME, 'Code', 'User', 'mcp.json');
  const original = [
    '{',
    '\t"servers": {',
    '\t\t// pointed at an old copy',
    '\t\t"lumenfold": {"type": "stdio", "command": "/old/lumenfold", "args": ["--mcp"]}, // old',
    '\t\t"github": {"type": "http", "url": "https://example.invalid/mcp"}',
    '\t},',
    '\t"inputs": []',
    '}',
    '',
  ].join('\n');
  write(path, original);
  assert.equal(JSON.parse(execFileSync(TOOL, ['info', EXE], { env, encoding: 'utf8' })).clients
    .find((c) => c.id === 'vscode').status, 'other');

  assert.equal(set('vscode', true).ok.status, 'added');
  const text = readFileSync(path, 'utf8');
  const { value, comments } = read(text);
  assert.deepEqual(comments, ['// pointed at an old copy', '// old']);
  assert.deepEqual(Object.entries(value.servers.lumenfold), [['type', 'stdio'], ['command', EXE], ['args', ['--mcp']]]);
  assert.deepEqual(Object.keys(value.servers), ['lumenfold', 'github']);
  assert.ok(text.includes('\t\t"lumenfold": {\n\t\t\t"type": "stdio",\n'), text);
  // Everything outside the entry's value is byte for byte what it was.
  const start = text.indexOf('"lumenfold": ') + '"lumenfold": '.length;
  const end = text.indexOf(', // old');
  const oldStart = original.indexOf('"lumenfold": ') + '"lumenfold": '.length;
  const oldEnd = original.indexOf(', // old');
  assert.equal(text.slice(0, start), original.slice(0, oldStart));
  assert.equal(text.slice(end), original.slice(oldEnd));
});

test('a file the editor cannot read is left alone with its problem named', (t) => {
  const { env, set } = tempHome(t);
  const path = join(env.HOME, '.cursor', 'mcp.json');
  const broken = '{\n  "mcpServers": {\n    "a": 1 "b": 2\n  }\n}\n';
  write(path, broken);
  const errors = [];
  jsonc.parse(broken, errors);
  assert.notEqual(errors.length, 0);
  assert.equal(set('cursor', true).error,
    `${path} isn't valid JSON (Expected comma on line 3 column 12), so it was left alone. Fix it, or add the entry by hand.`);
  assert.equal(readFileSync(path, 'utf8'), broken);
});
