// The date and time codes against a table computed independently by Python's datetime
// (tests/ui/date_codes.py), in time zones with daylight saving, half-hour and
// three-quarter-hour offsets, across year ends, leap days and clock changes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dateCodeGroups, formatDate } from '../../ui/src/filename-names.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const python = process.env.LUMENFOLD_PYTHON || '/usr/bin/python3';

const utc = (y, mo, d, h = 0, mi = 0, s = 0, ms = 0) => Date.UTC(y, mo - 1, d, h, mi, s, ms);
function instants() {
  const list = [];
  // Around every New Year from 2019 to 2028: ISO weeks 52, 53 and 1 meet there.
  for (let year = 2019; year <= 2028; year++) {
    for (let day = -4; day <= 4; day++) list.push(utc(year, 1, 1 + day, 12, 30, 5, 7));
    list.push(utc(year, 1, 1, 0, 0, 0, 0), utc(year, 12, 31, 23, 59, 59, 999));
  }
  // Leap days, month ends, midnight and noon.
  list.push(utc(2024, 2, 29, 10), utc(2100, 2, 28, 10), utc(2000, 2, 29, 10), utc(2026, 4, 30, 16), utc(2026, 6, 15, 0, 0),
    utc(2026, 6, 15, 12, 0), utc(2026, 6, 15, 11, 59, 59, 999));
  // Both sides of the 2026 clock changes in North America, Europe and Australia.
  for (const t of [utc(2026, 3, 8, 6, 59), utc(2026, 3, 8, 7, 1), utc(2026, 11, 1, 5, 59), utc(2026, 11, 1, 6, 1),
    utc(2026, 3, 29, 0, 59), utc(2026, 3, 29, 1, 1), utc(2026, 4, 4, 14, 59), utc(2026, 4, 4, 15, 1)]) list.push(t);
  // A spread of instants from 1995 to 2040 (a fixed linear congruential walk).
  let x = 12345;
  for (let i = 0; i < 150; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    list.push(utc(1995, 1, 1) + Math.floor((x / 2147483648) * (utc(2040, 1, 1) - utc(1995, 1, 1))));
  }
  return list;
}

const zones = [
  { tz: 'America/New_York', abbreviations: true },
  { tz: 'UTC', abbreviations: true },
  { tz: 'Asia/Kolkata' },
  { tz: 'America/St_Johns' },
  { tz: 'Australia/Lord_Howe' },
  { tz: 'Pacific/Chatham' },
  { tz: 'Pacific/Kiritimati' },
  { tz: 'Europe/Berlin' },
];

const allCodes = dateCodeGroups.flatMap((g) => g.codes.map((c) => c.code)).filter((c) => !c.startsWith('\\') && c !== 'e');

test('the code table names every code once, in seven groups', () => {
  assert.deepEqual(dateCodeGroups.map((g) => g.name), ['Day', 'Week', 'Month', 'Year', 'Time', 'Time zone', 'Other']);
  assert.equal(new Set(allCodes).size, allCodes.length);
  assert.equal(allCodes.length, 32);
});

for (const { tz, abbreviations } of zones) {
  test(`codes in ${tz} match Python's datetime`, () => {
    const list = instants();
    const reference = JSON.parse(execFileSync(python, [path.join(here, 'date_codes.py')], {
      input: JSON.stringify(list), env: { ...process.env, TZ: tz },
    }));
    process.env.TZ = tz;
    for (let i = 0; i < list.length; i++) {
      const when = new Date(list[i]);
      for (const code of allCodes) {
        if (code === 'T' && !abbreviations) continue;
        assert.equal(formatDate(code, when), reference[i][code], `${tz} ${when.toISOString()} code ${code}`);
      }
      if (!abbreviations) assert.notEqual(formatDate('T', when), '', `${tz} has a short name`);
    }
    if (tz !== 'Asia/Kolkata') assert.equal(formatDate('e'), tz);  // ICU calls it Asia/Calcutta
  });
}

test('a format mixes codes, literal text and escapes', () => {
  process.env.TZ = 'America/New_York';
  const when = new Date(utc(2026, 12, 3, 15, 4, 5, 60));  // 10:04:05.060 EST, a Thursday
  const cases = [
    ['Y-m-d', '2026-12-03'],
    ['D, jS F Y \\a\\t g:i:s A T', 'Thu, 3rd December 2026 at 10:04:05 AM EST'],
    ['\\Y\\W', 'YW'],
    ['Y\\', '2026'],
    ['Hi', '1004'],
    ['v u', '060 060000'],
    ['P O', '-05:00 -0500'],
    ['xqk #', 'xqk #'],
    ['', ''],
  ];
  for (const [format, expected] of cases) assert.equal(formatDate(format, when), expected, format);
  assert.equal(formatDate('U', utc(1970, 1, 1, 0, 0, 1, 999)), '1');
});

test('day of the year counts local midnights across a clock change', () => {
  process.env.TZ = 'America/New_York';
  assert.equal(formatDate('z', new Date(2026, 2, 9, 0, 30)), '67');
  assert.equal(formatDate('z', new Date(2024, 11, 31, 23, 59)), '365');
  assert.equal(formatDate('z', new Date(2026, 0, 1, 0, 0)), '0');
});
