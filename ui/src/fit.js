// Helpers of the windows that size themselves to their content (Contact Support,
// the first-launch chooser, About). Bundled into their modules.

// A hidden web view draws no frames, so waiting for an animation frame alone would
// never end in a window that is built hidden and shown by its page: the wait also
// ends after a short time.
const renderWait = 50;

/** Resolves after the next frame is drawn, or after a moment when none is. */
export function afterRender() {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    requestAnimationFrame(finish);
    setTimeout(finish, renderWait);
  });
}

/** Waits for the page's fonts (a failure counts as ready), then for a render. */
export async function afterFontsAndRender() {
  try {
    await document.fonts.ready;
  } catch {
    // Fit with whatever fonts there are.
  }
  await afterRender();
}

/** Runs `fit` on the next frame after each size change of `element`, at most once
 *  per frame (a pending frame is dropped when a newer change arrives); failures of
 *  `fit` are ignored. */
export function refitOnResize(element, fit) {
  let frame = 0;
  const observer = new ResizeObserver(() => {
    if (frame) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = 0;
      Promise.resolve().then(fit).catch(() => {});
    });
  });
  observer.observe(element);
  return observer;
}
