// The error texts the image commands answer for the page to recognise, not to show:
// the native side holds the same list in src/pipeline/page_errors.h, and a test keeps
// the two equal. Every other rejection is a message for the user.
export const pageErrors = Object.freeze({
  // A newer request took the render's place, or the document it asked about is gone.
  superseded: 'superseded',
  // No palette of the allowed colours reaches the settings' minimum quality.
  qualityTooLow: 'quality-too-low',
});
