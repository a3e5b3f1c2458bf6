// The error texts the pages recognise against the native side's list: both name the
// same kinds with the same texts, so a text changed or added on one side alone fails.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { pageErrors } from '../../ui/src/main/page-errors.js';

const HEADER = new URL('../../src/pipeline/page_errors.h', import.meta.url);

/** The header's constants as { jsName: text }: kQualityTooLow is qualityTooLow. */
function nativePageErrors() {
  const code = readFileSync(HEADER, 'utf8').replace(/\/\/.*$/gm, '');
  const constants = [...code.matchAll(/constexpr\s+std::string_view\s+k(\w+)\s*=\s*"([^"\\]*)"\s*;/g)];
  const literals = code.match(/"[^"\n]*"/g) ?? [];
  assert.equal(constants.length, literals.length, 'every text of the header is one named constant');
  return Object.fromEntries(constants.map(([, name, text]) => [name[0].toLowerCase() + name.slice(1), text]));
}

test('the pages know the native side\'s error kinds: the same names, the same texts', () => {
  const native = nativePageErrors();
  assert.ok(Object.keys(native).length > 0, 'the header was read');
  assert.deepEqual({ ...pageErrors }, native);
});
