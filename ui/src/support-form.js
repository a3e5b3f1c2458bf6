// The rules of the Contact Support form that need no page: the size label, the
// e-mail test, the form check, the attachment limit, the open image's line and the
// saved contact. Bundled into the support window's module; tested in node.
import { supportAddress } from './maker.js';

export const supportWindowWidth = 560;
export const supportContactKey = 'lumenfold.support-contact';
const defaultAttachedLimit = 4000000;
const minimumMessage = 10;

/** One or more characters that are neither white space nor @ < > ", an @, more such
 *  characters, a dot, and an ending of two or more such characters without a dot. */
export const emailPattern = /^[^\s@<>"]+@[^\s@<>"]+\.[^\s@<>".]{2,}$/;

/** Byte counts in decimal units: "1.0 MB" from a million up, else whole kilobytes,
 *  at least 1 ("1 KB" for 0 bytes, "1000 KB" for 999,999). */
export function sizeLabel(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1000000) return `${(n / 1000000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1000))} KB`;
}

/** The first problem of the form as {field, text}, or null. */
export function formProblem({ name, email, message }) {
  if (String(name ?? '').trim() === '') return { field: 'name', text: 'Please enter your name.' };
  if (!emailPattern.test(String(email ?? '').trim())) {
    return { field: 'email', text: 'Please enter a valid email address, so we can answer.' };
  }
  if (String(message ?? '').trim().length < minimumMessage) {
    return { field: 'message', text: 'Please write a little more in your message.' };
  }
  return null;
}

/** Whether the screenshots and (when ticked) the open image exceed what may be
 *  attached together. */
export function tooLargeTogether(shots, sendImage, details) {
  let total = 0;
  for (const shot of shots) total += Number(shot.bytes) || 0;
  const image = details && details.image;
  if (sendImage && image) total += Number(image.bytes) || 0;
  const limit = details && typeof details.max_attached_bytes === 'number' ? details.max_attached_bytes : defaultAttachedLimit;
  return total > limit;
}

/** The description of the open image under its check box ("" without one). */
export function imageLine(details, locale) {
  const image = details && details.image;
  if (!image) return '';
  const number = (n) => Number(n).toLocaleString(locale);
  const facts = `${image.format}, ${number(image.width)} × ${number(image.height)}, ${sizeLabel(image.bytes)}.`;
  if (image.too_large) {
    return `${facts} Too large to send here (over ${sizeLabel(details.max_image_bytes)}); email it to ${supportAddress} instead.`;
  }
  return `${facts} As it is, by email only (not in the issue).`;
}

/** The saved name and address: an object with text `name` and `email` (empty when
 *  missing, unreadable or of another kind). */
export function readContact(storage) {
  let value = null;
  try {
    value = JSON.parse(storage.getItem(supportContactKey));
  } catch {
    value = null;
  }
  const text = (v) => (typeof v === 'string' ? v : '');
  return value && typeof value === 'object' ? { name: text(value.name), email: text(value.email) } : { name: '', email: '' };
}

/** Saves the name and address, trimmed; storage failures are ignored. */
export function saveContact(storage, name, email) {
  try {
    storage.setItem(supportContactKey, JSON.stringify({ name: String(name).trim(), email: String(email).trim() }));
  } catch {
    // Only a convenience for the next message.
  }
}

/** The request `send_support` takes: the fields as typed, the screenshots' names,
 *  types and data in order, and the two boxes. */
export function supportRequest(form) {
  return {
    name: form.name,
    email: form.email,
    message: form.message,
    screenshots: form.shots.map((shot) => ({ name: shot.name, type: shot.type, data: shot.data })),
    details: Boolean(form.sendDetails),
    image: Boolean(form.sendImage),
  };
}
