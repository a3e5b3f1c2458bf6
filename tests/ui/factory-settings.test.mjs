// The pages' factory defaults against the native settings record's initial values,
// which a small program prints as JSON: a change to either side alone fails here.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { factoryDefaults } from '../../ui/src/theme.js';
import { builtInSettings } from '../../ui/src/main/document-core.js';

// Each field of the native record by the key that holds it in the preferences'
// defaults; the page's settings record uses the native names.
const DEFAULTS_KEY = {
  method: 'method', colors: 'colors', dither: 'dither', ditherLevel: 'ditherLevel', speed: 'speed',
  compression: 'compression', minQuality: 'minQuality', posterizeBits: 'posterizeBits', keepDpi: 'keepDpi',
  format: 'format', lossy: 'webpLossy', quality: 'quality', trim: 'trim',
};
// Fields the pages never store, since they derive them: levels and tolerance from
// the amount, the resize from a percentage. Natively they start as none, so that
// the MCP tool, which gives them no argument, derives them the same way.
const DERIVED = ['levels', 'tolerance', 'resize'];

function nativeFactorySettings() {
  const program = process.env.LUMENFOLD_FACTORY_SETTINGS;
  assert.ok(program, 'LUMENFOLD_FACTORY_SETTINGS names the program that prints the native values');
  return JSON.parse(execFileSync(program, { encoding: 'utf8' }));
}

// The native dithering level is a 32-bit float.
const asStored = (value) => (typeof value === 'number' ? Math.fround(value) : value);

test('the native factory settings are the pages\' factory defaults, field by field', () => {
  const native = nativeFactorySettings();
  assert.deepEqual(Object.keys(native).sort(), [...Object.keys(DEFAULTS_KEY), ...DERIVED].sort(),
    'every native field is either shared with the pages or derived by them');
  for (const [field, key] of Object.entries(DEFAULTS_KEY)) {
    assert.equal(asStored(factoryDefaults[key]), native[field], `defaults.${key} against the native ${field}`);
    assert.equal(asStored(builtInSettings[field]), native[field], `the page's built-in ${field}`);
  }
  for (const field of DERIVED) assert.equal(native[field], null, `the native ${field} starts as none`);
});
