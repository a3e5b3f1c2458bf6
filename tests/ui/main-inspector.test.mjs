// The inspector's amount scale, colour cap, resize bounds and texts, in node.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  capPosition, clampAmount, colorCap, dpiLabel, nearestStop, resizeFromField, resizePctLabel, scaleDirection,
  sizeChange, sliderPosition, specFor, stopText, stopValueBeyond, valueAtPosition,
} from '../../ui/src/main/inspector-core.js';
import { outSize } from '../../ui/src/main/document-core.js';

const quantize = specFor('quantize');
const lossy = specFor('lossy');
const posterize = specFor('posterize');

describe('the amount scale', () => {
  test('between two stops the value follows the position linearly, rounded', () => {
    assert.equal(valueAtPosition(5.5, quantize), 40, 'halfway between 32 and 48');
    assert.equal(valueAtPosition(5.5, lossy), 6, 'tolerances 6 and 5: 5.5 rounds up');
    assert.equal(valueAtPosition(0, quantize), 2);
    assert.equal(valueAtPosition(11, quantize), 256);
    assert.equal(valueAtPosition(11.4, quantize), 256);
  });

  test('positions of values, and the nearest stop', () => {
    assert.equal(sliderPosition(40, quantize), 5.5);
    assert.equal(sliderPosition(256, quantize), 11);
    assert.equal(sliderPosition(2, quantize), 0);
    assert.equal(sliderPosition(0, lossy), 11, 'lossless is the right end for the lossy filter');
    assert.equal(sliderPosition(31, lossy), 0, 'beyond every stop: the nearer end');
    assert.equal(sliderPosition(1, quantize), 0);
    assert.equal(nearestStop(40, quantize), 5, 'a tie goes to the lower position');
    assert.equal(nearestStop(100, quantize), 8);
    assert.equal(nearestStop(0, lossy), 11);
  });

  test('stepping to the next stop value, in the slider\u2019s direction', () => {
    assert.equal(stopValueBeyond(100, 1, quantize), 128);
    assert.equal(stopValueBeyond(256, 1, quantize), null);
    assert.equal(stopValueBeyond(2, -1, quantize), null);
    assert.equal(stopValueBeyond(5, 1, lossy), 6);
    assert.equal(scaleDirection(quantize), 1);
    assert.equal(scaleDirection(lossy), -1, 'tolerance falls from left to right');
    assert.equal(scaleDirection(posterize), 1);
  });

  test('labels and titles of the stops', () => {
    assert.deepEqual(stopText('quantize', 32), { text: '32', title: '32 colors', tip: '32 colors' });
    assert.deepEqual(stopText('lossy', 256), { text: '±0', title: 'Lossless', tip: '±0 tolerance' });
    assert.deepEqual(stopText('blurize', 2).title, '17 levels per channel');
  });
});

describe('the colour cap', () => {
  test('applies to quantize when the source has fewer than 256 colours', () => {
    assert.equal(colorCap('quantize', 40), 40);
    assert.equal(colorCap('quantize', 1), 2);
    assert.equal(colorCap('quantize', 256), null);
    assert.equal(colorCap('quantize', null), null);
    assert.equal(colorCap('posterize', 40), null);
  });
  test('a cap of 40 lies halfway between stops 32 and 48 and limits the colours', () => {
    assert.equal(capPosition(40), 5.5);
    assert.equal(capPosition(2), 0);
    assert.equal(clampAmount(48, quantize, 40), 40);
    assert.equal(clampAmount(1, quantize, 40), 2);
    assert.equal(clampAmount(300, posterize, 40), 256, 'the cap is for colours only');
    assert.equal(clampAmount(-3, lossy, null), 0);
  });
});

describe('resizing', () => {
  const t = { w: 1000, h: 500 };
  test('typed width, height or scale give one percentage, within both bounds', () => {
    const cases = [
      ['w', '500', 50], ['h', '250 px', 50], ['p', '25%', 25],
      ['w', '20000', 1638.4], // 16384 × 8192
      ['p', '0.1', 0.2], // 2 × 1
    ];
    for (const [which, text, pct] of cases) assert.ok(Math.abs(resizeFromField(which, text, t) - pct) < 1e-9, `${which} ${text}`);
    for (const bad of ['', 'abc', '0', '-']) assert.equal(resizeFromField('p', bad, t), null, `"${bad}"`);
    assert.equal(resizeFromField('p', '50', { w: 0, h: 0 }), null);
  });
  test('for an extreme aspect ratio the 16384 cap still holds', () => {
    const wide = { w: 40000, h: 2 };
    for (const text of ['1', '100', '300']) {
      const pct = resizeFromField('p', text, wide);
      assert.ok(Math.round((wide.w * pct) / 100) <= 16384, `${text}%: no side beyond 16384`);
      assert.ok(Math.max(1, Math.round((wide.h * pct) / 100)) >= 1);
    }
  });
  test('a side typed past 16384 keeps the shape, as the server\'s resize by one side does', () => {
    const cases = [
      [{ width: 1000, height: 10 }, 'w', '20000', { w: 16384, h: 164 }],
      [{ width: 10, height: 1000 }, 'h', '20000', { w: 164, h: 16384 }],
      [{ width: 400, height: 300 }, 'w', '20000', { w: 16384, h: 12288 }],
      [{ width: 10, height: 1000 }, 'w', '500', { w: 164, h: 16384 }],
    ];
    for (const [doc, which, text, size] of cases) {
      const resizePct = resizeFromField(which, text, { w: doc.width, h: doc.height });
      assert.deepEqual(outSize(doc, { resizePct }), size, `${which} ${text} of ${doc.width} x ${doc.height}`);
    }
  });
  test('the scale as shown', () => {
    assert.equal(resizePctLabel(50), '50');
    assert.equal(resizePctLabel(33.333), '33.3');
    assert.equal(resizePctLabel(99.96), '100');
    assert.equal(resizePctLabel(0), '100');
    assert.equal(resizePctLabel(undefined), '100');
  });
});

describe('texts of the Image section', () => {
  test('DPI', () => {
    assert.equal(dpiLabel(null), 'Not set (96 assumed)');
    assert.equal(dpiLabel([72, 72.2]), '72 DPI');
    assert.equal(dpiLabel([299.9, 300]), '300 DPI');
    assert.equal(dpiLabel([72, 96.25]), '72 × 96.3 DPI');
  });
  test('the optimized size against the source', () => {
    assert.equal(sizeChange(880, 1000), '−12%');
    assert.equal(sizeChange(1000, 1000), 'no smaller');
    assert.equal(sizeChange(1050, 1000), '+5% larger');
  });
});
