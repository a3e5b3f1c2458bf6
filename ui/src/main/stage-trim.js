// Part of the stage region (see stage.js): the trim frame drawn over the image while
// Trim is on or the pointer is over the Trim option, which fades out where it was.
//
// Getters: trimOverlay (the frame's values while wanted, else null), trimShown,
// trimFrameStyle, trimParts. Operations: forgetTrimOverlay().
// It reads doc, settings, outSize, trimSize (document), trimHover (inspector) and
// the bed's box on the stage, layerBed(size) (stage.js).
import { placedAt, trimBoxes, trimFrame } from './stage-core.js';

// One page, one component: the overlay last drawn lives outside the reactive data.
let lastTrimOverlay = null;

const GROUP = new Intl.NumberFormat();

export default function stageTrim() {
  return {
    /** The trim frame's values while it is wanted, else null. */
    get trimOverlay() {
      return trimFrame({
        doc: this.doc,
        trimOn: Boolean(this.settings?.trim),
        hovering: Boolean(this.trimHover),
        outSize: this.outSize,
        trimSize: this.trimSize,
        group: (n) => GROUP.format(n),
      });
    },
    /** The overlay drawn: the wanted one (shown), else the last one (fading out). */
    get trimShown() {
      const current = this.trimOverlay;
      if (current) lastTrimOverlay = current;
      const frame = current ?? lastTrimOverlay;
      return frame ? { frame, shown: Boolean(current) } : null;
    },
    get trimFrameStyle() {
      const shown = this.trimShown;
      if (!shown) return { visibility: 'hidden' };
      return { visibility: '', ...placedAt(this.layerBed({ w: shown.frame.fw, h: shown.frame.fh })) };
    },
    /** The hatched margins and the kept box, placed inside the frame. */
    get trimParts() {
      const shown = this.trimShown;
      if (!shown) return { cuts: [], keep: '' };
      const { cuts, keep } = trimBoxes(shown.frame, this.zoom, this.dpr);
      return { cuts: cuts.map((style, id) => ({ id, style })), keep, label: shown.frame.label };
    },

    forgetTrimOverlay() {
      lastTrimOverlay = null;
    },
  };
}
