// The main window's document region against a stand-in for the native side: the
// guards that keep stale render replies off the screen and out of the cache, the
// page's cache answering without a command, the replies the page must survive
// ("superseded", "quality-too-low", other rejections, a null reply), the first
// preview asked for beside the source preview, a failed open, an open that a newer one
// took the place of, a save dialog that cannot open and a save's warning.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

// Commands answer through promises the tests settle themselves.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

let calls = [];
let answer = () => Promise.resolve(null);
globalThis.__LUMENFOLD__ = {
  invoke: (command, args) => {
    calls.push({ command, args });
    return answer(command, args);
  },
  getCurrentWindow: () => ({ setTitle: () => Promise.resolve() }),
  path: {
    dirname: async (p) => p.slice(0, p.lastIndexOf('/')),
    join: async (...parts) => parts.join('/'),
    basename: async (p) => p.slice(p.lastIndexOf('/') + 1),
  },
};

// Decoding a picture waits while a test holds the gate.
let decodeGate = null;
globalThis.Image = class {
  decode() {
    return decodeGate ? decodeGate.promise : Promise.resolve();
  }
};

const { default: documentRegion } = await import('../../ui/src/main/document.js');

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
};

function renderReply(stats) {
  const json = new TextEncoder().encode(JSON.stringify({ quality: null, millis: 5, width: 40, height: 30, ...stats }));
  const out = new Uint8Array(4 + json.length + 3);
  new DataView(out.buffer).setUint32(0, json.length, true);
  out.set(json, 4);
  out.set([137, 80, 78], 4 + json.length);
  return out.buffer;
}

const openedImage = (id) => ({
  id, path: `/pictures/photo${id}.png`, name: `photo${id}.png`, width: 40, height: 30, originalSize: 5000,
  hasAlpha: false, format: 'PNG', dpi: null, trim: [0, 0, 40, 30],
});

let renders;
let nextDoc;
let saveDialog;
let toasts;

function makeApp() {
  const app = documentRegion();
  app.$nextTick = (fn) => fn();
  app.flash = (text, error) => toasts.push({ text, error: Boolean(error) });
  return app;
}

beforeEach(() => {
  calls = [];
  renders = [];
  toasts = [];
  decodeGate = null;
  nextDoc = 1;
  saveDialog = () => Promise.resolve(null);
  answer = (command) => {
    switch (command) {
      case 'open_image': return Promise.resolve(openedImage(nextDoc));
      case 'original_image': return Promise.resolve(new ArrayBuffer(8));
      case 'count_colors': return Promise.resolve(1000);
      case 'render': {
        const pending = deferred();
        renders.push(pending);
        return pending.promise;
      }
      case 'plugin:dialog|save': return saveDialog();
      default: return Promise.resolve(null);
    }
  };
});

const renderCalls = () => calls.filter((c) => c.command === 'render').length;

async function openOne(app, id = 1) {
  nextDoc = id;
  await app.openPath(`/pictures/photo${id}.png`);
  await settle();
}

describe('stale render replies', () => {
  test('a reply for an older request is neither shown nor cached', async () => {
    const app = makeApp();
    await openOne(app);
    assert.equal(renders.length, 1);
    app.settings.colors = 8;
    app.onSettingsChanged();
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    assert.equal(app.resultUrl, null);
    assert.equal(app.stats, null);
    assert.equal(app.busy, true, 'the newer request is still out');
    // Back to 256 colours: not cached, so it is asked for again.
    app.settings.colors = 256;
    app.onSettingsChanged();
    assert.equal(renderCalls(), 3);
    renders[2].resolve(renderReply({ bytes: 901, colors: 256 }));
    renders[1].resolve(renderReply({ bytes: 400, colors: 8 }));
    await settle();
    assert.equal(app.stats.bytes, 901, 'only the latest request is shown');
    assert.equal(app.busy, false);
  });

  test('a reply whose picture is still decoding when the settings change is cached, not shown; a return answers from the cache', async () => {
    const app = makeApp();
    await openOne(app);
    decodeGate = deferred();
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    app.settings.colors = 8;
    app.onSettingsChanged();
    decodeGate.resolve();
    await settle();
    assert.equal(app.resultUrl, null, 'decoded after a newer request: not shown');
    renders[1].resolve(renderReply({ bytes: 400, colors: 8 }));
    await settle();
    assert.equal(app.stats.bytes, 400);
    const seq = app._reqSeq;
    app.settings.colors = 256;
    app.onSettingsChanged();
    assert.equal(renderCalls(), 2, 'no render for a result seen before');
    assert.equal(app.stats.bytes, 900);
    assert.equal(app.busy, false);
    assert.equal(app._reqSeq, seq + 1, 'a cache hit still makes older replies stale');
    assert.match(app.status, /^Image size: 900 bytes \(saved 82% of 5,000 bytes\) · 256 colors · 5 ms$/);
  });

  test('a reply for a cleared or a replaced document is dropped', async () => {
    const app = makeApp();
    await openOne(app, 1);
    app.clearImage();
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    assert.deepEqual([app.doc, app.resultUrl, app.stats, app.status, app.busy], [null, null, null, '', false]);

    await openOne(app, 2);
    await openOne(app, 3);
    renders[1].resolve(renderReply({ bytes: 111, colors: 256 }));
    await settle();
    assert.equal(app.resultUrl, null, 'the reply for photo2 is not shown over photo3');
    renders[2].resolve(renderReply({ bytes: 222, colors: 256 }));
    await settle();
    assert.equal(app.stats.bytes, 222);
  });
});

describe('opening', () => {
  test('the first preview is asked for before the source preview answers, and a later source does not hide it', async () => {
    const source = deferred();
    const plain = answer;
    answer = (command, args) => (command === 'original_image' ? source.promise : plain(command, args));
    const app = makeApp();
    const opening = app.openPath('/pictures/photo1.png');
    await settle();
    assert.equal(renderCalls(), 1, 'the render does not wait for the source preview');
    assert.equal(calls.filter((c) => c.command === 'original_image').length, 1);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    assert.equal(app.displayUrl, app.resultUrl);
    assert.ok(app.status.startsWith('Image size: '));
    source.resolve(new ArrayBuffer(8));
    await opening;
    assert.notEqual(app.originalUrl, null);
    assert.equal(app.displayUrl, app.resultUrl, 'the result stays shown');
    assert.equal(renderCalls(), 1);
    assert.equal(app.busy, false);
  });

  test('a source preview that fails while opening shows its error, and the first preview\'s reply is dropped', async () => {
    const plain = answer;
    answer = (command, args) => (command === 'original_image' ? Promise.reject('png: out of memory') : plain(command, args));
    const app = makeApp();
    await app.openPath('/pictures/photo1.png');
    assert.equal(app.doc.id, 1, 'the document is open');
    assert.deepEqual([app.status, app.busy], ['png: out of memory', false]);
    assert.deepEqual(toasts, [{ text: 'png: out of memory', error: true }]);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    assert.deepEqual([app.resultUrl, app.stats, app.status], [null, null, 'png: out of memory']);
    app.settings.colors = 8;
    app.onSettingsChanged();
    assert.equal(renderCalls(), 2, 'the next settings change renders');
  });
});

describe('replies the page survives', () => {
  test('"superseded" is never shown; another rejection is shown as it comes; a null reply is an error, not a crash', async () => {
    const app = makeApp();
    await openOne(app);
    renders[0].reject('superseded');
    await settle();
    assert.equal(app.status, 'Opening…');
    assert.deepEqual(toasts, []);

    app.settings.colors = 64;
    app.onSettingsChanged();
    renders[1].resolve(renderReply({ bytes: 700, colors: 64 }));
    await settle();
    const shown = app.resultUrl;

    app.settings.colors = 8;
    app.onSettingsChanged();
    renders[2].reject('mosslight: <quantizer failed>');
    await settle();
    assert.equal(app.status, 'mosslight: <quantizer failed>');
    assert.deepEqual(toasts, [{ text: 'mosslight: <quantizer failed>', error: true }]);
    assert.equal(app.resultUrl, shown, 'the previous result stays shown');
    assert.equal(app.busy, false);

    app.settings.colors = 16;
    app.onSettingsChanged();
    renders[3].resolve(null);
    await settle();
    assert.equal(app.status, 'The preview reply is empty.');
    assert.equal(toasts.at(-1).error, true);
    assert.equal(app.resultUrl, shown);
    assert.equal(app.busy, false);
  });

  test('"quality-too-low" shows the source with the warning; the next result clears it', async () => {
    const app = makeApp();
    await openOne(app);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    app.settings.colors = 8;
    app.settings.minQuality = 90;
    app.onSettingsChanged();
    renders[1].reject('quality-too-low');
    await settle();
    assert.equal(app.status, '8 colors can\'t reach the minimum quality (90); showing the original. '
      + 'Use more colors or lower the minimum in Advanced.');
    assert.deepEqual([app.statusWarning, app.resultUrl, app.stats], [true, null, null]);
    assert.equal(app.displayUrl, app.originalUrl);
    assert.deepEqual(toasts, []);
    app.settings.minQuality = 0;
    app.onSettingsChanged();
    renders[2].resolve(renderReply({ bytes: 300, colors: 8 }));
    await settle();
    assert.equal(app.statusWarning, false);
    assert.ok(app.status.startsWith('Image size: '));
  });

  test('a failed open leaves the open document as it was, with the error on the status line', async () => {
    const app = makeApp();
    await openOne(app, 1);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    const before = { doc: app.doc, resultUrl: app.resultUrl, originalUrl: app.originalUrl };
    answer = (command) => (command === 'open_image' ? Promise.reject('Couldn\'t decode image: <truncated>') : Promise.resolve(null));
    await app.openPath('/pictures/broken.png');
    assert.deepEqual({ doc: app.doc, resultUrl: app.resultUrl, originalUrl: app.originalUrl }, before);
    assert.equal(app.status, 'Couldn\'t decode image: <truncated>');
    assert.deepEqual(toasts, [{ text: 'Couldn\'t decode image: <truncated>', error: true }]);
    assert.equal(app.busy, false);
  });

  test('an open that a newer one took the place of while it waited tells nothing; the newer one opens', async () => {
    const app = makeApp();
    await openOne(app, 1);
    const first = deferred();
    answer = (command) => {
      if (command === 'open_image') return nextDoc === 2 ? first.promise : Promise.resolve(openedImage(3));
      if (command === 'render') return new Promise(() => {});
      return Promise.resolve(command === 'count_colors' ? 1000 : new ArrayBuffer(8));
    };
    nextDoc = 2;
    const waiting = app.openPath('/pictures/photo2.png');
    nextDoc = 3;
    await app.openPath('/pictures/photo3.png');
    first.reject('superseded');
    await waiting;
    await settle();
    assert.equal(app.doc.id, 3);
    assert.deepEqual(toasts, []);
    assert.notEqual(app.status, 'superseded');
  });
});

describe('saving', () => {
  test('a save dialog that cannot open says so, and nothing is saved', async () => {
    const app = makeApp();
    await openOne(app);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    saveDialog = () => Promise.reject('invalid arguments');
    await app.saveDialog();
    assert.deepEqual(toasts, [{ text: 'The save dialog couldn’t open: invalid arguments', error: true }]);
    assert.equal(calls.filter((c) => c.command === 'save_image').length, 0);
    assert.equal(app.busy, false);
  });

  test('the dialog proposes the generated name beside the source, and a name without extension is saved as PNG', async () => {
    const app = makeApp();
    await openOne(app);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    answer = (command, args) => {
      if (command === 'plugin:dialog|save') return Promise.resolve('/pictures/chosen');
      if (command === 'save_image') return Promise.resolve({ path: args.path, bytes: 900, imageOptimLaunched: false });
      return Promise.resolve(null);
    };
    await app.saveDialog();
    const dialogArgs = calls.find((c) => c.command === 'plugin:dialog|save').args.options;
    assert.equal(dialogArgs.defaultPath, '/pictures/photo1-optimized.png');
    const saved = calls.find((c) => c.command === 'save_image').args;
    assert.equal(saved.path, '/pictures/chosen.png');
    assert.equal(saved.settings.format, 'png');
    assert.deepEqual(toasts, [{ text: 'Saved chosen.png (900 B)', error: false }]);
  });

  test('a save whose folder could not be synced shows the reply\'s warning in its toast', async () => {
    const app = makeApp();
    await openOne(app);
    renders[0].resolve(renderReply({ bytes: 900, colors: 256 }));
    await settle();
    const warning = "Saved /pictures/chosen.png, but its folder couldn't be synced (Input/output error (os error 5)): "
      + 'a power cut soon after may still lose the file.';
    answer = (command, args) => {
      if (command === 'plugin:dialog|save') return Promise.resolve('/pictures/chosen.png');
      if (command === 'save_image') return Promise.resolve({ path: args.path, bytes: 900, imageOptimLaunched: false, warning });
      return Promise.resolve(null);
    };
    await app.saveDialog();
    assert.deepEqual(toasts, [{ text: `Saved chosen.png (900 B). ${warning}`, error: true }]);
    assert.equal(app.busy, false);
  });
});

describe('drops', () => {
  test('the drop well follows the drag; the first image of three opens, then a note on the others', async () => {
    const app = makeApp();
    app.onDragDrop({ type: 'enter', paths: [] });
    assert.equal(app.dropHover, true);
    app.onDragDrop({ type: 'leave' });
    assert.equal(app.dropHover, false);
    app.onDragDrop({ type: 'over' });
    app.onDragDrop({ type: 'drop', paths: ['/pictures/notes.txt', '/pictures/a.PNG', '/pictures/b.webp', '/pictures/c.jpg'] });
    assert.equal(app.dropHover, false);
    await settle();
    assert.deepEqual(calls.filter((c) => c.command === 'open_image').map((c) => c.args.path), ['/pictures/a.PNG']);
    assert.deepEqual(toasts, []);
    await new Promise((resolve) => setTimeout(resolve, 450));
    assert.deepEqual(toasts, [{ text: 'Opened the first image. Lumenfold works on one image at a time (2 more not opened).', error: false }]);
  });

  test('a drop of no image says so and opens nothing; a HEIC file goes to the native side for its reason', async () => {
    const app = makeApp();
    app.onDragDrop({ type: 'drop', paths: ['/pictures/notes.txt', '/pictures/no-extension'] });
    app.onDragDrop({ type: 'drop' });
    await settle();
    assert.deepEqual(toasts, [
      { text: 'That file isn’t an image Lumenfold can open.', error: true },
      { text: 'That file isn’t an image Lumenfold can open.', error: true },
    ]);
    assert.equal(calls.filter((c) => c.command === 'open_image').length, 0);
    answer = (command) => (command === 'open_image' ? Promise.reject('HEIC images can\'t be opened on this system.') : Promise.resolve(null));
    app.onDragDrop({ type: 'drop', paths: ['/pictures/phone.heic'] });
    await settle();
    assert.equal(app.status, 'HEIC images can\'t be opened on this system.');
  });
});
