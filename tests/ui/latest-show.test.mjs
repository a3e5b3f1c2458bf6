// x-show's deferred shows and hides: only the newest change of an element lands,
// whatever order a stalled window runs the waiting ones in.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// Stands in for Alpine's toggle: it keeps each show or hide to run later, as Alpine
// does on the next animation frame.
const waiting = [];
globalThis.window = {
  Element: {
    prototype: {
      _x_toggleAndCascadeWithTransitions(el, value, show, hide) {
        waiting.push(value ? show : hide);
      },
    },
  },
};
const { latestShow } = await import('../../ui/src/shared/latest-show.js');
latestShow();
latestShow(); // a second page module taking the plugin wraps only once
const toggle = (el, value) => window.Element.prototype._x_toggleAndCascadeWithTransitions(el, value,
  () => el.shown.push(true), () => el.shown.push(false));
const runWaiting = (order) => {
  const steps = waiting.splice(0);
  for (const i of order) steps[i]();
};

test('a show asked before a later hide never lands after it', () => {
  const el = { shown: [] };
  toggle(el, true);
  toggle(el, false);
  toggle(el, true);
  toggle(el, false);
  runWaiting([0, 3, 2, 1]);
  assert.deepEqual(el.shown, [false], 'only the last hide ran');
});

test('the newest change lands even when it runs first, and elements keep their own turns', () => {
  const a = { shown: [] };
  const b = { shown: [] };
  toggle(a, false);
  toggle(b, false);
  toggle(a, true);
  runWaiting([2, 0, 1]);
  assert.deepEqual(a.shown, [true]);
  assert.deepEqual(b.shown, [false]);
});

test('elements with a transition keep Alpine\'s own handling', () => {
  const el = { shown: [], _x_transition: {} };
  toggle(el, true);
  toggle(el, false);
  runWaiting([1, 0]);
  assert.deepEqual(el.shown, [false, true]);
});
