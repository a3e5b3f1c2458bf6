// The page build: hashed module names, rewritten references, the embedded table.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const source = process.env.LUMENFOLD_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const build = (out) => execFileSync(process.execPath, [path.join(source, 'ui/build.mjs'), '--out', out, '--cpp',
  path.join(out, 'table.cpp')], { cwd: path.join(source, 'ui') });

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenfold-ui-'));
build(out);
const files = (dir, prefix = '') => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? files(path.join(dir, e.name), `${prefix}/${e.name}`) : [`${prefix}/${e.name}`]);
const built = files(out).filter((f) => f !== '/table.cpp');

test('every page and module reference names a built file', () => {
  const pages = built.filter((f) => f.endsWith('.html'));
  assert.equal(pages.length, 10);
  for (const file of built.filter((f) => f.endsWith('.html') || f.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(out, file), 'utf8');
    const refs = [...text.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]);
    const imports = [...text.matchAll(/(?:from|import)\s*\(?\s*["'](\.\/[^"']+)["']/g)]
      .map((m) => path.posix.join(path.posix.dirname(file), m[1]));
    for (const ref of [...refs, ...imports]) assert.ok(built.includes(ref), `${file} refers to missing ${ref}`);
    assert.doesNotMatch(text, /["']\/src\//, `${file} keeps a source path`);
  }
});

test('built modules carry an eight-character content hash', () => {
  const modules = built.filter((f) => f.startsWith('/assets/'));
  assert.ok(modules.some((f) => /^\/assets\/main-[0-9a-f]{8}\.js$/.test(f)));
  assert.ok(modules.some((f) => /^\/assets\/module\.esm-[0-9a-f]{8}\.js$/.test(f)));
  assert.ok(modules.some((f) => /^\/assets\/theme-[0-9a-f]{8}\.css$/.test(f)));
  for (const f of modules) assert.match(f, /-[0-9a-f]{8}\.(js|css)$/);
});

test('the table lists every file and the sorted hashes of every script', () => {
  const table = fs.readFileSync(path.join(out, 'table.cpp'), 'utf8');
  for (const f of built) assert.ok(table.includes(`{${JSON.stringify(f)}, file`), `${f} not in the table`);
  const hashes = built.filter((f) => f.endsWith('.js'))
    .map((f) => `'sha256-${createHash('sha256').update(fs.readFileSync(path.join(out, f))).digest('base64')}'`).sort();
  const listed = [...table.matchAll(/"('sha256-[^']+')"/g)].map((m) => m[1]);
  assert.deepEqual(listed, hashes);
});

test('the build is repeatable', () => {
  const again = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenfold-ui-'));
  build(again);
  assert.deepEqual(files(again).sort(), files(out).sort());
  assert.equal(fs.readFileSync(path.join(again, 'table.cpp'), 'utf8'), fs.readFileSync(path.join(out, 'table.cpp'), 'utf8'));
  fs.rmSync(again, { recursive: true, force: true });
});

test.after(() => fs.rmSync(out, { recursive: true, force: true }));
