// The Contact Support form's rules and the screenshot preparation, in node.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  clipboardImages, maxScreenshotBytes, prepareScreenshot, targetSize,
} from '../../ui/src/screenshots.js';
import {
  emailPattern, formProblem, imageLine, readContact, saveContact, sizeLabel, supportContactKey, supportRequest,
  tooLargeTogether,
} from '../../ui/src/support-form.js';
import { supportAddress } from '../../ui/src/maker.js';

test('size labels in decimal units', () => {
  const cases = [[0, '1 KB'], [400, '1 KB'], [1499, '1 KB'], [1500, '2 KB'], [999999, '1000 KB'],
    [1000000, '1.0 MB'], [3000000, '3.0 MB'], [3000001, '3.0 MB'], [1250000, '1.3 MB']];
  for (const [bytes, label] of cases) assert.equal(sizeLabel(bytes), label, String(bytes));
});

test('e-mail addresses: an ending of two characters after the last dot, no spaces', () => {
  const good = ['a@b.co', 'first.last@mail.example.org', 'x+y@sub.domain.io', 'ü@bücher.de'];
  const bad = ['', 'a@b.c', 'a @b.co', 'a@.co', 'a@b.', '@b.co', 'a@b@c.co', 'a<b@c.co', 'a@b.c"o', 'ab.co', 'a@b.co.'];
  for (const text of good) assert.ok(emailPattern.test(text), text);
  for (const text of bad) assert.ok(!emailPattern.test(text), text);
});

test('the form check: name, then address, then a message of ten characters', () => {
  const form = (name, email, message) => ({ name, email, message });
  const cases = [
    [form('', 'bad', ''), 'name', 'Please enter your name.'],
    [form('   ', 'a@b.co', 'long enough message'), 'name', 'Please enter your name.'],
    [form('Ann', 'a@b.c', 'long enough message'), 'email', 'Please enter a valid email address, so we can answer.'],
    [form('Ann', ' a@b.co ', '  ninechars  '), 'message', 'Please write a little more in your message.'],
  ];
  for (const [values, field, text] of cases) assert.deepEqual(formProblem(values), { field, text });
  assert.equal(formProblem(form(' Ann ', ' a@b.co ', '  tenletters ')), null);
});

describe('the attachment limit', () => {
  const shots = (...bytes) => bytes.map((b) => ({ bytes: b }));
  const details = (imageBytes, max = 4000000) => ({ image: { bytes: imageBytes }, max_attached_bytes: max });

  test('screenshots and the ticked image together', () => {
    assert.equal(tooLargeTogether(shots(1200000, 1200000, 1200000), true, details(500000)), true);
    assert.equal(tooLargeTogether(shots(1200000, 1200000, 1100000), true, details(500000)), false, 'exactly 4,000,000');
    assert.equal(tooLargeTogether(shots(1200000, 1200000, 1200000), false, details(500000)), false, 'image unticked');
  });

  test('4,000,000 bytes when the details are missing or lack the limit', () => {
    assert.equal(tooLargeTogether(shots(4000001), true, null), true);
    assert.equal(tooLargeTogether(shots(4000000), true, { image: null }), false);
    assert.equal(tooLargeTogether(shots(100), true, details(200, 250)), true);
  });
});

test('the open image line', () => {
  const details = (bytes, tooLarge) => ({
    image: { format: 'PNG', width: 12000, height: 800, bytes, too_large: tooLarge }, max_image_bytes: 3000000,
  });
  assert.equal(imageLine({ image: null }), '');
  assert.equal(imageLine(null), '');
  assert.equal(imageLine(details(3000000, false), 'en-US'), 'PNG, 12,000 × 800, 3.0 MB. As it is, by email only (not in the issue).');
  assert.equal(imageLine(details(3000001, true), 'en-US'),
    `PNG, 12,000 × 800, 3.0 MB. Too large to send here (over 3.0 MB); email it to ${supportAddress} instead.`);
  assert.match(imageLine(details(1, false), 'de-DE'), /^PNG, 12\.000 × 800, 1 KB\./);
});

test('the saved contact: trimmed on save, empty when unreadable', () => {
  const store = new Map();
  const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) };
  assert.deepEqual(readContact(storage), { name: '', email: '' });
  saveContact(storage, '  Ann Lee ', ' ann@example.org ');
  assert.equal(store.get(supportContactKey), '{"name":"Ann Lee","email":"ann@example.org"}');
  assert.deepEqual(readContact(storage), { name: 'Ann Lee', email: 'ann@example.org' });
  for (const text of ['not json', '[1]', '{"name": 3}', 'null']) {
    store.set(supportContactKey, text);
    assert.deepEqual(readContact(storage), { name: '', email: '' }, text);
  }
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  assert.deepEqual(readContact(broken), { name: '', email: '' });
  saveContact(broken, 'a', 'b');
});

test('the request keeps the fields as typed and sends only name, type and data of each screenshot', () => {
  const request = supportRequest({
    name: ' Ann ', email: ' a@b.co ', message: ' Hello there ', sendDetails: true, sendImage: false,
    shots: [{ name: 'a.png', type: 'image/png', data: 'QUJD', url: 'blob:x', bytes: 3, width: 1, height: 1 }],
  });
  assert.deepEqual(request, {
    name: ' Ann ', email: ' a@b.co ', message: ' Hello there ',
    screenshots: [{ name: 'a.png', type: 'image/png', data: 'QUJD' }], details: true, image: false,
  });
  assert.deepEqual(Object.keys(request), ['name', 'email', 'message', 'screenshots', 'details', 'image']);
});

describe('preparing a screenshot', () => {
  // Stand-ins for the web view: each encode is recorded and answers a blob whose size
  // comes from the table `sizes` (format -> function of the pixel count).
  function tools(sizes, { decodeFails = false } = {}) {
    const calls = [];
    let closed = 0;
    return {
      calls,
      closed: () => closed,
      async decode(file) {
        if (decodeFails) throw new Error('bad data');
        return { width: file.width, height: file.height, close() { closed += 1; } };
      },
      async encode(bitmap, width, height, format) {
        calls.push([format, width, height]);
        const size = sizes[format](width * height);
        return size === null ? null : { size, format };
      },
      base64: async (blob) => `b64:${blob.format}`,
      objectUrl: (blob) => `blob:${blob.format}`,
    };
  }
  const file = (name, type, width, height) => ({ name, type, width, height });

  test('a small image stays PNG at its own size', async () => {
    const t = tools({ png: () => 5000, jpeg: () => 1000 });
    const result = await prepareScreenshot(file('shot.png', 'image/png', 800, 600), t);
    assert.deepEqual(result, { ok: true, shot: { name: 'shot.png', type: 'image/png', data: 'b64:png', url: 'blob:png',
      bytes: 5000, width: 800, height: 600 } });
    assert.deepEqual(t.calls, [['png', 800, 600]]);
    assert.equal(t.closed(), 1);
  });

  test('a 5000 x 2500 image is scaled to 2000 x 1000; a large PNG becomes JPEG under its own name', async () => {
    const t = tools({ png: () => maxScreenshotBytes + 1, jpeg: () => 900000 });
    const result = await prepareScreenshot(file('photo.png', 'image/png', 5000, 2500), t);
    assert.equal(result.ok, true);
    assert.deepEqual([result.shot.name, result.shot.type, result.shot.width, result.shot.height, result.shot.bytes],
      ['photo.png', 'image/jpeg', 2000, 1000, 900000]);
    assert.deepEqual(t.calls, [['png', 2000, 1000], ['jpeg', 2000, 1000]]);
  });

  test('five attempts, each three quarters of the last, then the too-large sentence', async () => {
    const t = tools({ png: () => null, jpeg: () => maxScreenshotBytes + 1 });
    const result = await prepareScreenshot(file('huge.png', 'image/png', 4000, 4000), t);
    assert.deepEqual(result, { ok: false, error: 'huge.png is too large to send, even made smaller.' });
    const sides = [2000, 1500, 1125, 844, 633];  // 2000 × 0.75^k, rounded
    assert.deepEqual(t.calls, sides.flatMap((s) => [['png', s, s], ['jpeg', s, s]]));
    assert.equal(t.closed(), 1, 'the bitmap is released after a failure too');
  });

  test('a later attempt that fits is taken', async () => {
    // The PNG fits once the image has a quarter of the pixels or fewer.
    const t = tools({ png: (pixels) => (pixels <= 1000000 ? 1000 : maxScreenshotBytes + 1), jpeg: () => null });
    const result = await prepareScreenshot(file('', 'image/png', 2000, 2000), t);
    assert.deepEqual([result.shot.name, result.shot.type, result.shot.width], ['screenshot.png', 'image/png', 844]);
    assert.equal(t.calls.filter(([format]) => format === 'png').length, 4);  // 2000, 1500, 1125, 844
  });

  test('the unnamed file that became JPEG is screenshot.jpg', async () => {
    const t = tools({ png: () => maxScreenshotBytes * 2, jpeg: () => 10 });
    const result = await prepareScreenshot(file(undefined, 'image/webp', 10, 10), t);
    assert.deepEqual([result.shot.name, result.shot.type], ['screenshot.jpg', 'image/jpeg']);
  });

  test('not an image, or not readable as one', async () => {
    const t = tools({ png: () => 1, jpeg: () => 1 });
    assert.deepEqual(await prepareScreenshot(file('notes.txt', 'text/plain', 1, 1), t),
      { ok: false, error: "notes.txt isn't an image." });
    assert.deepEqual(await prepareScreenshot(file('', '', 1, 1), t), { ok: false, error: "That file isn't an image." });
    assert.deepEqual(await prepareScreenshot(file('bad.png', 'image/png', 1, 1), tools({}, { decodeFails: true })),
      { ok: false, error: "bad.png couldn't be read as an image. Try a PNG or JPEG." });
  });

  test('target sizes round and never reach zero', () => {
    assert.deepEqual(targetSize(5000, 1, 0.4), { width: 2000, height: 1 });
    assert.deepEqual(targetSize(3, 3, 0.1), { width: 1, height: 1 });
  });
});

test('clipboard items: only image files, in order', () => {
  const item = (kind, type, name) => ({ kind, type, getAsFile: () => ({ name }) });
  const items = [item('string', 'text/plain', 's'), item('file', 'image/png', 'a'), item('file', 'text/plain', 'b'),
    item('file', 'image/jpeg', 'c')];
  assert.deepEqual(clipboardImages(items).map((f) => f.name), ['a', 'c']);
  assert.deepEqual(clipboardImages(undefined), []);
});
