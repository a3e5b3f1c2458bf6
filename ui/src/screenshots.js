// Screenshots for a support message: each chosen, dropped or pasted image is scaled
// down and encoded in the page so that it stays small, and so that nothing but its
// pixels leaves the machine (no location or other metadata survives a canvas).
//
// Bundled into the support window's module. The decoding and encoding steps come in
// as `tools`, so the attempts can be tested in node with stand-ins.

export const maxScreenshots = 3;
export const maxScreenshotSide = 2000;
export const maxScreenshotBytes = 1200000;
const attempts = 5;
const shrink = 0.75;
const jpegQuality = 0.85;

/** The label of a file in messages: its own name, else "That file". */
export const fileLabel = (file) => (file && file.name ? file.name : 'That file');

/** The pixel size of one attempt: scaled, rounded, at least 1. */
export function targetSize(width, height, scale) {
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/**
 * Prepares one screenshot. Answers {ok: true, shot} with the record the page keeps
 * (`name`, `type`, `data`, `url`, `bytes`, `width`, `height`), or {ok: false, error}
 * with the sentence to show. `tools`:
 *   decode(file) -> bitmap {width, height, close()}; throws when it cannot
 *   encode(bitmap, width, height, "png" | "jpeg") -> Blob or null (JPEG on white)
 *   base64(blob) -> the bytes in standard Base64
 *   objectUrl(blob) -> an address for the thumbnail
 */
export async function prepareScreenshot(file, tools) {
  const label = fileLabel(file);
  const type = file && typeof file.type === 'string' ? file.type : '';
  if (!type.startsWith('image/')) return { ok: false, error: `${label} isn't an image.` };
  let bitmap;
  try {
    bitmap = await tools.decode(file);
  } catch {
    bitmap = null;
  }
  if (!bitmap) return { ok: false, error: `${label} couldn't be read as an image. Try a PNG or JPEG.` };
  try {
    let scale = Math.min(1, maxScreenshotSide / Math.max(bitmap.width, bitmap.height));
    for (let attempt = 0; attempt < attempts; attempt += 1) {
      const size = targetSize(bitmap.width, bitmap.height, scale);
      let blob = await encodeOrNull(tools, bitmap, size, 'png');
      let jpeg = false;
      if (!blob || blob.size > maxScreenshotBytes) {
        // Transparent areas become white: JPEG has no alpha.
        blob = await encodeOrNull(tools, bitmap, size, 'jpeg');
        jpeg = true;
      }
      if (blob && blob.size <= maxScreenshotBytes) {
        const shotType = jpeg ? 'image/jpeg' : 'image/png';
        return {
          ok: true,
          shot: {
            // The file's own name even when it became JPEG.
            name: file.name || `screenshot.${jpeg ? 'jpg' : 'png'}`,
            type: shotType,
            data: await tools.base64(blob),
            url: tools.objectUrl(blob),
            bytes: blob.size,
            width: size.width,
            height: size.height,
          },
        };
      }
      scale *= shrink;
    }
    return { ok: false, error: `${label} is too large to send, even made smaller.` };
  } finally {
    try {
      bitmap.close();
    } catch {
      // Released already, or nothing to release.
    }
  }
}

async function encodeOrNull(tools, bitmap, size, format) {
  try {
    return (await tools.encode(bitmap, size.width, size.height, format)) || null;
  } catch {
    return null;
  }
}

/** The image files among clipboard items, in order. */
export function clipboardImages(items) {
  const out = [];
  for (const item of Array.from(items || [])) {
    if (item.kind !== 'file' || !String(item.type || '').startsWith('image/')) continue;
    const file = item.getAsFile();
    if (file) out.push(file);
  }
  return out;
}

// ---- the web view's own decoder and canvas encoders ------------------------------

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), type, quality));
}

function readAsBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/** The tools of the page: createImageBitmap, a canvas, FileReader, object URLs. */
export const browserTools = Object.freeze({
  decode: (file) => createImageBitmap(file),
  async encode(bitmap, width, height, format) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    if (!context) return null;
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    if (format === 'jpeg') {
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, width, height);
    }
    context.drawImage(bitmap, 0, 0, width, height);
    const blob = format === 'jpeg' ? await canvasBlob(canvas, 'image/jpeg', jpegQuality) : await canvasBlob(canvas, 'image/png');
    // Let the pixels go at once rather than with the next collection.
    canvas.width = 0;
    canvas.height = 0;
    return blob;
  },
  base64: readAsBase64,
  objectUrl: (blob) => URL.createObjectURL(blob),
});
