// An entry written by the AI-client setup really starts our MCP server: the
// official SDK client launches the entry's command line and lists the tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import jsonc from 'jsonc-parser';
import { tempHome } from './temp_home.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const TOOL = process.env.MCP_SETUP_TOOL;
const EXE = process.env.LUMENFOLD_EXE;

const cases = [
  { client: 'claude-desktop', file: (env) => join(env.XDG_CONFIG_HOME, 'Claude', 'claude_desktop_config.json'), key: 'mcpServers' },
  { client: 'vscode', file: (env) => join(env.XDG_CONFIG_HOME, 'Code', 'User', 'mcp.json'), key: 'servers' },
  { client: 'zed', file: (env) => join(env.XDG_CONFIG_HOME, 'zed', 'settings.json'), key: 'context_servers' },
];

for (const { client, file, key } of cases) {
  test(`the ${client} entry starts a server the SDK client can use`, async (t) => {
    const { env } = tempHome(t, 'lumenfold-sdk-');
    const reply = JSON.parse(execFileSync(TOOL, ['set', client, 'add', EXE], { env, encoding: 'utf8' }));
    assert.equal(reply.ok.status, 'added');

    const errors = [];
    const config = jsonc.parse(readFileSync(file(env), 'utf8'), errors);
    assert.deepEqual(errors, []);
    const entry = config[key].lumenfold;
    if (client === 'vscode') assert.equal(entry.type, 'stdio');

    const transport = new StdioClientTransport({ command: entry.command, args: entry.args, env, stderr: 'pipe' });
    const sdk = new Client({ name: 'lumenfold-setup-test', version: '1.0.0' });
    await sdk.connect(transport);
    try {
      assert.equal(sdk.getServerVersion().name, 'lumenfold');
      const { tools } = await sdk.listTools();
      assert.deepEqual(tools.map((tool) => tool.name).sort(), ['compress_image', 'image_info']);
    } finally {
      await sdk.close();
    }
  });
}
