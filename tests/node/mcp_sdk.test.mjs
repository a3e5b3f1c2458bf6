// The official MCP TypeScript SDK talks to the real `lumenfold --mcp` through its
// stdio client transport.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const exe = process.env.LUMENFOLD_EXE;

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
// An RGBA PNG of `width` x `height`: a colour gradient with a transparent border.
function makePng(width, height) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) {
      const edge = x === 0 || y === 0 || x === width - 1 || y === height - 1;
      row.set([(x * 37) & 255, (y * 53) & 255, ((x + y) * 11) & 255, edge ? 0 : 255], 1 + x * 4);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 0 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

test("the SDK client lists the tools and compresses an image", async () => {
  const root = mkdtempSync(join(tmpdir(), "lumenfold-sdk-"));
  const home = join(root, "home");
  const config = join(root, "config");
  mkdirSync(home);
  const source = join(root, "pic.png");
  writeFileSync(source, makePng(48, 32));

  // The transport hands the server only a few variables unless told otherwise.
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: config };
  const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env, stderr: "pipe" });
  const client = new Client({ name: "sdk-test", version: "3.1" });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: "lumenfold", title: "Lumenfold", version: "1.0.2" });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["image_info", "compress_image"]);
    assert.deepEqual(tools[1].inputSchema.required, ["path"]);

    const info = await client.callTool({ name: "image_info", arguments: { path: source } });
    assert.equal(info.isError, false);
    assert.equal(info.structuredContent.width, 48);
    assert.equal(info.structuredContent.hasAlpha, true);

    const result = await client.callTool({
      name: "compress_image",
      arguments: { path: source, colors: 16 },
    });
    assert.equal(result.isError, false, JSON.stringify(result.content));
    const out = result.structuredContent;
    assert.equal(out.output, join(root, "pic-optimized.png"));
    assert.equal(out.format, "png");
    assert.equal(out.width, 48);
    assert.equal(out.height, 32);
    assert.ok(out.colors <= 16);
    assert.equal(JSON.parse(result.content[0].text).outputBytes, out.outputBytes);

    const written = readFileSync(out.output);
    assert.equal(written.length, out.outputBytes);
    assert.deepEqual([...written.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    assert.equal(written.toString("latin1", 12, 16), "IHDR");
    assert.equal(written.readUInt32BE(16), 48);
    assert.equal(written.readUInt32BE(20), 32);

    // Calling again must not replace the file.
    const again = await client.callTool({ name: "compress_image", arguments: { path: source } });
    assert.equal(again.isError, true);
    assert.match(again.content[0].text, /already exists/);

    const log = readFileSync(join(config, "net.brackwell.lumenfold", "mcp-log.jsonl"), "utf8")
      .trim().split("\n").map((line) => JSON.parse(line));
    assert.deepEqual(log.map((e) => e.tool ?? e.method),
      ["initialize", "tools/list", "image_info", "compress_image", "compress_image"]);
    assert.equal(log[0].client, "sdk-test 3.1");
  } finally {
    await client.close();
    rmSync(root, { recursive: true, force: true });
  }
  assert.ok(!existsSync(root));
});
