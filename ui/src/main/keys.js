// Key and pointer facts the main window's regions share: whether Shift is held
// (the inspector's sliders read it during a drag) and which targets keep their
// keys to themselves. Pure apart from the window listeners; tested in node.
//
// Other regions may use:
//   isShiftHeld()            Shift is down (from every key and pointer event, caught
//                            before the page's own handlers; cleared when the window
//                            loses focus)
//   isTextEntry(target)      the element takes typed text (the bracket keys pass)
//   isFormField(target)      the element is an input, select, text area or dialog
//                            content (the compare key passes)

let shiftHeld = false;

/** Whether Shift is held down, as the latest key or pointer event said. */
export const isShiftHeld = () => shiftHeld;

const NOT_TEXT_INPUTS = new Set(['checkbox', 'radio', 'range', 'color']);

const isElement = (target) => Boolean(target && typeof target === 'object' && typeof target.closest === 'function');

/** A text input (any input but a check box, radio button, range or colour), a text
 *  area, an editable element, or anything inside a dialog. */
export function isTextEntry(target) {
  if (!isElement(target)) return false;
  const tag = String(target.tagName || '').toLowerCase();
  if (tag === 'input') return !NOT_TEXT_INPUTS.has(String(target.type || 'text').toLowerCase());
  if (tag === 'textarea') return true;
  if (target.isContentEditable) return true;
  return Boolean(target.closest('dialog'));
}

/** An input of any kind, a select, a text area, or anything inside a dialog. */
export function isFormField(target) {
  if (!isElement(target)) return false;
  return Boolean(target.closest('input, select, textarea, dialog'));
}

/** Watches Shift on a window: capturing listeners, so they run before the page's
 *  own handlers. Returns a function that removes them. */
export function watchShift(win) {
  const note = (event) => { shiftHeld = Boolean(event.shiftKey); };
  const release = () => { shiftHeld = false; };
  const kinds = ['keydown', 'keyup', 'pointerdown', 'pointermove'];
  for (const kind of kinds) win.addEventListener(kind, note, true);
  win.addEventListener('blur', release);
  return () => {
    for (const kind of kinds) win.removeEventListener(kind, note, true);
    win.removeEventListener('blur', release);
  };
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') watchShift(window);
