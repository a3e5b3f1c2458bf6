// Part of the stage region (see stage.js): zoom, Fit and panning, and the device
// pixel ratio they are measured in.
//
// Fields: zoom, panX, panY, fitMode, dpr, dragging, _pan, stageW, stageH.
// Getters: deviceZoom, naturalScale, zoomLabel, zoomButtonLabel, pixelated.
// Operations: stageRect(), setZoom(z, at), zoomBy(f, at), zoomToFit(), zoomTo(z),
// actualSize(), naturalSize(), toggleFit(), clampPan(), onWheel(e), startPan(e),
// pan(e), endPan(), followStageSize(stage), watchPixelRatio().
// It reads doc (document) and viewSize (stage).
import { anchoredPan, clampPanValue, clampZoom, fitZoom, naturalScaleOf, zoomLabel, zoomStep } from './stage-core.js';

const PIXELATED_FROM = 1.5; // device pixels per image pixel

export default function stageZoom() {
  return {
    zoom: 1,
    panX: 0,
    panY: 0,
    fitMode: true,
    dpr: (typeof window !== 'undefined' && window.devicePixelRatio) || 1,
    dragging: false,
    _pan: null,
    stageW: 0,
    stageH: 0,

    get deviceZoom() {
      return this.zoom * this.dpr;
    },
    get naturalScale() {
      return naturalScaleOf(this.doc);
    },
    get zoomLabel() {
      return zoomLabel(this.deviceZoom);
    },
    get zoomButtonLabel() {
      return this.fitMode ? 'Zoom: Fit' : `Zoom: ${this.zoomLabel}`;
    },
    get pixelated() {
      return this.deviceZoom >= PIXELATED_FROM;
    },

    stageRect() {
      const stage = this.$refs.stage;
      return stage ? stage.getBoundingClientRect() : { left: 0, top: 0, width: this.stageW, height: this.stageH };
    },

    setZoom(z, at) {
      const next = clampZoom(z);
      if (at) {
        const rect = this.stageRect();
        const n = at.x - (rect.left + rect.width / 2);
        const m = at.y - (rect.top + rect.height / 2);
        Object.assign(this, anchoredPan(n, m, this.panX, this.panY, next / this.zoom));
      }
      this.zoom = next;
      this.fitMode = false;
      this.clampPan();
    },

    zoomBy(f, at) {
      if (!this.doc) return;
      this.setZoom(zoomStep(this.zoom, f, this.dpr), at);
    },

    zoomToFit() {
      if (!this.doc) return;
      const rect = this.stageRect();
      const size = this.viewSize;
      this.zoom = fitZoom(rect.width, rect.height, size.w, size.h, this.naturalScale);
      this.panX = 0;
      this.panY = 0;
      this.fitMode = true;
    },

    zoomTo(z) {
      if (!this.doc) return;
      this.zoom = z;
      this.panX = 0;
      this.panY = 0;
      this.fitMode = false;
      this.clampPan();
    },

    actualSize() {
      this.zoomTo(1 / this.dpr);
    },

    naturalSize() {
      this.zoomTo(this.naturalScale);
    },

    toggleFit() {
      if (!this.doc) return;
      if (this.fitMode && Math.abs(this.deviceZoom - 1) > 1e-6) this.actualSize();
      else this.zoomToFit();
    },

    clampPan() {
      const rect = this.stageRect();
      const size = this.viewSize;
      this.panX = clampPanValue(this.panX, size.w, this.zoom, rect.width);
      this.panY = clampPanValue(this.panY, size.h, this.zoom, rect.height);
    },

    onWheel(event) {
      if (!this.doc) return;
      if (event.ctrlKey || event.metaKey) {
        this.setZoom(this.zoom * Math.exp(-event.deltaY * 0.01), { x: event.clientX, y: event.clientY });
        return;
      }
      this.panX -= event.deltaX;
      this.panY -= event.deltaY;
      this.fitMode = false;
      this.clampPan();
    },

    startPan(event) {
      if (!this.doc || event.button !== 0) return;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      this.dragging = true;
      this._pan = { x: event.clientX, y: event.clientY, panX: this.panX, panY: this.panY };
    },

    pan(event) {
      if (!this.dragging || !this._pan) return;
      this.panX = this._pan.panX + (event.clientX - this._pan.x);
      this.panY = this._pan.panY + (event.clientY - this._pan.y);
      this.fitMode = false;
      this.clampPan();
    },

    endPan() {
      this.dragging = false;
      this._pan = null;
    },

    /** Keeps stageW and stageH, and Fit (or the pan's bounds), as the stage resizes. */
    followStageSize(stage) {
      new ResizeObserver(() => {
        this.stageW = stage.clientWidth;
        this.stageH = stage.clientHeight;
        if (this.fitMode) this.zoomToFit();
        else this.clampPan();
      }).observe(stage);
    },

    /** Follows the device pixel ratio: a move to a screen with another ratio changes
     *  the labels and the pixelated threshold, not `zoom`. */
    watchPixelRatio() {
      if (typeof matchMedia !== 'function') return;
      const query = matchMedia(`(resolution: ${this.dpr}dppx)`);
      const renew = () => {
        query.removeEventListener('change', renew);
        this.dpr = window.devicePixelRatio || 1;
        this.watchPixelRatio();
      };
      query.addEventListener('change', renew);
    },
  };
}
