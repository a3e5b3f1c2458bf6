// The wording of one MCP activity-log record.
process.env.TZ = 'America/New_York';

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { logSource, logSummary, logTime, logTimeParts, logWhat } from '../../ui/src/mcp-activity.js';

const record = (over = {}) => ({
  ts: Date.UTC(2026, 11, 3, 15, 4, 5), ms: 240, session: '0a1b2c3d', client: null, parent: null,
  method: 'tools/call', tool: null, args: null, ok: true, blocked: false, result: null, error: null, ...over,
});

test('summaries, rule by rule', () => {
  const cases = [
    [{ blocked: true, ok: false, tool: 'compress_image', args: { path: '/home/u/a.png' } }, 'a.png — refused, the server is off'],
    [{ blocked: true, ok: false, tool: 'image_info', args: {} }, 'refused, the server is off'],
    [{ ok: false, tool: 'image_info', args: {}, error: 'Not a supported image format.' }, 'Not a supported image format.'],
    [{ ok: false, tool: 'image_info', args: { path: 'C:\\images\\a.png' }, error: 'bad' }, 'a.png — bad'],
    [{ ok: false, tool: 'image_info', args: { path: 'x.png' } }, 'x.png'],
    [{ tool: 'compress_image', args: { path: 'C:\\images\\a.png' }, result: { output: '/tmp/a-optimized.png', savedPercent: 12.5 } },
      'a.png → a-optimized.png, 12.5% smaller'],
    [{ tool: 'compress_image', args: { path: 'a.png' }, result: { output: 'b.png', savedPercent: 0 } }, 'a.png → b.png, 0% larger (warned)'],
    [{ tool: 'compress_image', args: { path: 'a.png' }, result: { output: 'b.png', savedPercent: -3.1 } }, 'a.png → b.png, 3.1% larger (warned)'],
    [{ tool: 'compress_image', args: { path: 'a.png' }, result: { output: 'b.png', savedPercent: null } }, 'a.png → b.png'],
    [{ tool: 'compress_image', args: { path: 'a.png' }, result: null }, 'a.png → '],
    [{ tool: 'image_info', args: { path: '/home/u/a.png' }, result: { width: 640, height: 480 } }, 'a.png, 640 × 480'],
    [{ tool: 'image_info', args: { path: 'a.png' }, result: { width: 0, height: 0 } }, 'a.png'],
    [{ method: 'tools/list', result: { tools: 2 } }, '2 tools'],
    [{ method: 'tools/list' }, '0 tools'],
    [{ method: 'initialize', result: { protocolVersion: '2025-06-18' } }, 'Connected (protocol 2025-06-18)'],
    [{ method: 'initialize', result: { protocolVersion: '' } }, 'Connected (protocol ?)'],
    [{ method: 'resources/list' }, ''],
    [{ tool: 'image_info', args: { path: 42 } }, ''],
  ];
  for (const [over, text] of cases) assert.equal(logSummary(record(over)), text, JSON.stringify(over));
  assert.equal(logSummary(undefined), '');
});

test('a record whose long path and error were cut for the log still names its file', () => {
  const mark = '\u2026[1048000 bytes cut]\u2026';
  const path = `/home/u/${'d'.repeat(2040)}${mark}${'d'.repeat(2038)}/photo.png`;
  const error = `Couldn't read /home/u/${'d'.repeat(2026)}${mark}${'d'.repeat(2018)}/photo.png: File name too long (os error 36)`;
  const summary = logSummary(record({ ok: false, tool: 'image_info', args: { path }, error }));
  assert.equal(summary, `photo.png — ${error}`);
  assert.equal(logSummary(record({ tool: 'image_info', args: { path }, result: { width: 4, height: 3 } })), 'photo.png, 4 × 3');
});

test('the source: client, else the starting process without its pid, else Unknown app', () => {
  const cases = [
    [{ client: 'claude-code 1.2', parent: 'node (pid 5)' }, 'claude-code 1.2'],
    [{ client: '', parent: 'Cursor (pid 812)' }, 'Cursor'],
    [{ parent: 'pid 812' }, 'pid 812'],
    [{ parent: 'node (pid 5) (pid x)' }, 'node (pid 5) (pid x)'],
    [{ parent: '' }, 'Unknown app'],
    [{}, 'Unknown app'],
  ];
  for (const [over, text] of cases) assert.equal(logSource(record(over)), text, JSON.stringify(over));
});

test('what was called: the tool, else the method', () => {
  assert.equal(logWhat(record({ tool: 'compress_image' })), 'compress_image');
  assert.equal(logWhat(record({ method: 'initialize' })), 'initialize');
});

test('a record from an earlier day shows its month and day before the time', () => {
  const now = new Date(Date.UTC(2026, 11, 3, 18));
  const today = logTime(record(), now);
  assert.match(today, /^\d{1,2}:04:05/);
  assert.ok(!today.includes('Dec'));
  const earlier = logTime(record({ ts: Date.UTC(2026, 11, 1, 15, 4, 5) }), now);
  assert.ok(earlier.endsWith(` ${today}`), earlier);
  assert.notEqual(earlier, today);
  assert.equal(logTime(record({ ts: 'nonsense' }), now), '');
});

test('the time in its two parts: the day only for an earlier day, and the clock', () => {
  const now = new Date(Date.UTC(2026, 11, 3, 18));
  const earlierRecord = record({ ts: Date.UTC(2026, 11, 1, 15, 4, 5) });
  const today = logTimeParts(record(), now);
  assert.equal(today.day, '');
  assert.equal(today.clock, logTime(record(), now));
  const earlier = logTimeParts(earlierRecord, now);
  assert.ok(earlier.day.includes('Dec'), earlier.day);
  assert.equal(`${earlier.day} ${earlier.clock}`, logTime(earlierRecord, now));
  assert.deepEqual(logTimeParts(record({ ts: 'nonsense' }), now), { day: '', clock: '' });
});
