// The directive x-movable (registered as "movable"): a modal dialog of the main
// window can be dragged by any part that is not a control, a link, text meant for
// selecting or inserted HTML, and always stays inside the window. Closing the
// dialog puts it back in the centre for the next time.

// Presses here keep their own meaning (clicking, typing, selecting text).
const NOT_A_HANDLE = 'button, a, input, textarea, select, label, summary, [x-html], [x-long-html], .select-text, .update-notes';

/** The two pixel values of a translation ("translate(12px, -4px)"), else 0 0. */
export function currentTranslation(transform) {
  const m = /translate\(\s*(-?[\d.]+)px\s*,\s*(-?[\d.]+)px\s*\)/.exec(String(transform ?? ''));
  return m ? { x: Number(m[1]), y: Number(m[2]) } : { x: 0, y: 0 };
}

/** The pointer's travel, limited so that the start rectangle stays in the window. */
export function limitedTravel(dx, dy, rect, winW, winH) {
  return {
    x: Math.min(Math.max(dx, -rect.left), winW - rect.right),
    y: Math.min(Math.max(dy, -rect.top), winH - rect.bottom),
  };
}

function makeMovable(el) {
  let start = null;
  const move = (event) => {
    if (!start || event.pointerId !== start.pointerId) return;
    const travel = limitedTravel(event.clientX - start.x, event.clientY - start.y, start.rect,
      window.innerWidth, window.innerHeight);
    el.style.transform = `translate(${start.tx + travel.x}px, ${start.ty + travel.y}px)`;
  };
  const end = (event) => {
    if (!start || event.pointerId !== start.pointerId) return;
    start = null;
    el.classList.remove('is-moving');
  };
  el.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element) || event.target.closest(NOT_A_HANDLE)) return;
    const { x: tx, y: ty } = currentTranslation(el.style.transform);
    start = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, tx, ty, rect: el.getBoundingClientRect() };
    el.setPointerCapture?.(event.pointerId);
    el.classList.add('is-moving');
  });
  el.addEventListener('pointermove', move);
  el.addEventListener('pointerup', end);
  el.addEventListener('pointercancel', end);
  el.addEventListener('close', () => { el.style.transform = ''; });
}

/** Alpine.js plugin: the directive x-movable. */
export function movableDirective(Alpine) {
  Alpine.directive('movable', (el) => makeMovable(el));
}
