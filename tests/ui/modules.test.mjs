// The main window's region merge, and the dialog and opener bindings, in node.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { joinParts, mergeRegions } from '../../ui/src/main/regions.js';
import * as dialog from '../../ui/src/index.js';
import { openUrl } from '../../ui/src/dist-js.js';

describe('mergeRegions', () => {
  test('fields, methods and getters of every region end up on one object', () => {
    const app = mergeRegions([
      ['document', { doc: null, name: 'a.png', get title() { return `${this.name} — Lumenfold`; }, open() { this.doc = 1; } }],
      ['stage', { zoom: 1, zoomIn() { this.zoom *= 2; this.open(); } }],
    ]);
    app.zoomIn();
    assert.equal(app.zoom, 2);
    assert.equal(app.doc, 1, 'a region calls another region through this');
    app.name = 'b.png';
    assert.equal(app.title, 'b.png — Lumenfold', 'getters stay getters');
  });

  test('a name defined by two regions is refused, naming both', () => {
    assert.throws(() => mergeRegions([['document', { status: '' }], ['toolbar', { status: 'x' }]]),
      /status is defined by both document and toolbar/);
    assert.throws(() => mergeRegions([['stage', { reach() {} }]]), /reach is defined by both main and stage/);
  });

  test('hooks run in merge order; a failing hook is reported and the others still run', async () => {
    const order = [];
    const errors = [];
    const original = console.error;
    console.error = (...args) => errors.push(args.join(' '));
    try {
      const app = mergeRegions([
        ['document', { init() { order.push(`document:${this.tag}`); }, preferencesChanged(old, next) { order.push(`doc ${old}>${next}`); } }],
        ['stage', { init() { throw new Error('boom'); } }],
        ['updates', { async init() { order.push('updates'); throw new Error('late'); } }],
        ['mcpBox', { tag: 'T', init() { order.push('mcpBox'); } }],
      ]);
      app.init();
      app.preferencesChanged('a', 'b');
      await new Promise((r) => setTimeout(r, 0));
      assert.deepEqual(order, ['document:T', 'updates', 'mcpBox', 'doc a>b']);
      assert.equal(errors.length, 2);
      assert.match(errors[0], /stage\.init failed/);
      assert.match(errors[1], /updates\.init failed/);
    } finally {
      console.error = original;
    }
  });

  test('milestones: waiting before or after a region reaches one', async () => {
    const seen = [];
    const app = mergeRegions([
      ['document', { async init() { await Promise.resolve(); this.reach('preferences'); } }],
      ['toolbar', { async init() { await this.reached('preferences'); seen.push('toolbar'); } }],
    ]);
    assert.equal(app.hasReached('preferences'), false);
    app.init();
    await app.reached('preferences');
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(seen, ['toolbar']);
    assert.equal(app.hasReached('preferences'), true);
    await app.reached('preferences');
    // Each component has its own milestones.
    assert.equal(mergeRegions([]).hasReached('preferences'), false);
  });
});

describe('joinParts', () => {
  test('a region cut into files is one object whose getters stay getters; a name twice is refused', () => {
    const region = joinParts([
      ['stage', { zoom: 2, get deviceZoom() { return this.zoom * this.dpr; } }],
      ['stage-zoom', { dpr: 1, zoomIn() { this.zoom *= 2; } }],
    ]);
    assert.equal(typeof Object.getOwnPropertyDescriptor(region, 'deviceZoom').get, 'function', 'not evaluated');
    const app = mergeRegions([['stage', region]]);
    app.zoomIn();
    app.dpr = 2;
    assert.equal(app.deviceZoom, 8, 'the getter reads the merged component');
    assert.throws(() => joinParts([['stage', { zoom: 1 }], ['stage-zoom', { zoom: 2 }]]),
      /zoom is defined by both stage and stage-zoom/);
  });
});

describe('the dialog and opener bindings', () => {
  async function withBridge(answer, body) {
    const calls = [];
    globalThis.__LUMENFOLD__ = { invoke: async (cmd, args) => { calls.push([cmd, args]); return answer(cmd, args); } };
    try {
      await body(calls);
    } finally {
      delete globalThis.__LUMENFOLD__;
    }
  }

  test('open and save pass their options to the plugin', async () => {
    await withBridge(() => '/tmp/a.png', async (calls) => {
      const filters = [{ name: 'Images', extensions: ['png'] }];
      assert.equal(await dialog.open({ multiple: false, filters }), '/tmp/a.png');
      await dialog.save({ defaultPath: '/tmp/b.png', filters });
      assert.deepEqual(calls, [
        ['plugin:dialog|open', { options: { multiple: false, filters } }],
        ['plugin:dialog|save', { options: { defaultPath: '/tmp/b.png', filters } }],
      ]);
    });
  });

  test('ask: the given labels, or the plain Yes/No pair; true only for the OK label', async () => {
    await withBridge((cmd, args) => (args.buttons === 'YesNo' ? 'Yes' : args.buttons.cancel), async (calls) => {
      assert.equal(await dialog.ask('Clear the log?', { title: 'MCP Log', kind: 'warning', okLabel: 'Clear', cancelLabel: 'No' }), false);
      assert.equal(await dialog.ask('Replace?'), true);
      assert.deepEqual(calls[0], ['plugin:dialog|message', { message: 'Clear the log?', title: 'MCP Log', kind: 'warning', buttons: { ok: 'Clear', cancel: 'No' } }]);
      assert.deepEqual(calls[1][1].buttons, 'YesNo');
    });
    await withBridge(() => 'Save Anyway', async () => {
      assert.equal(await dialog.ask('Overwrite?', { okLabel: 'Save Anyway', cancelLabel: 'Cancel' }), true);
    });
  });

  test('openUrl goes to the opener plugin; outside the application it rejects', async () => {
    await withBridge(() => null, async (calls) => {
      await openUrl('https://example.org/');
      assert.deepEqual(calls, [['plugin:opener|open_url', { url: 'https://example.org/', with: null }]]);
    });
    await assert.rejects(openUrl('https://example.org/'), /only inside the Lumenfold application/);
  });
});
