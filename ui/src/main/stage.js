// Region "stage" of the main window: the preview between the toolbar and the status
// bar: which image is shown, split comparison along a movable and rotatable line,
// holding the compare key, zoom with its menu and typed percentage, panning, the
// background on the bed and its photo credit, the trim frame, the empty window and
// the drop frame.
//
// The region is cut by concern into files joined into one object (getters stay
// getters): this file (the images and the bed on the stage, the corner tags, the
// backgrounds, the empty window, the compare key, start-up), stage-zoom.js (zoom,
// Fit, panning), stage-zoom-menu.js, stage-split.js (the dividing line and its
// divider) and stage-trim.js (the trim frame); their arithmetic is stage-core.js.
//
// Other regions may use:
//   split, showOriginal, spaceHeld, zoom, panX, panY, fitMode, dpr, zoomMenu,
//   splitAngle, splitX, splitY                          (fields)
//   viewMode, deviceZoom, naturalScale, zoomLabel, viewSize  (getters)
//   setView(v), zoomBy(f), zoomToFit(), actualSize(), naturalSize(), zoomTo(z),
//   toggleFit(), rotateSplit(step), centerSplit(), refreshDisplay(),
//   forgetTrimOverlay(), toggleZoomMenu(), closeZoomMenu(focusButton)
//   onKeyDown(e), onKeyUp(e)   the window's key handlers (the toolbar's bracket keys
//                              run first through handleBracketKey(e))
// It uses the document region's doc, stats, settings, isOriginal, resultUrl,
// originalUrl, displayUrl (which it sets), dropHover, caps, outSize, trimSize,
// fmtKB, persist and onPreviewError; the inspector's background, customColor and
// trimHover; and the toolbar's sc(id), flash, previewMenu and its view tab ($refs.viewTab,
// whose size it follows to keep the rotate buttons and the corner tags clear of it).
import { backgrounds } from '../catalog.js';
import { openUrl } from '../dist-js.js';
import { shortcutFor, keyName } from '../theme.js';
import { isFormField } from './keys.js';
import { joinParts } from './regions.js';
import { bedBox, boxInBed, placedAt, scaledInto, stageTags } from './stage-core.js';
import stageSplit from './stage-split.js';
import stageTrim from './stage-trim.js';
import stageZoom from './stage-zoom.js';
import stageZoomMenu from './stage-zoom-menu.js';

const FORMAT_REASONS = {
  HEIC: 'Needs libheif with its HEVC plugin (libheif1, libheif-plugin-libde265).',
  AVIF: 'Needs libheif with an AV1 plugin (libheif1, libheif-plugin-dav1d).',
};

// One page, one component: the corner tags' size observer lives outside the reactive data.
let tagObserver = null;
const observedTags = new Map(); // tag id -> its element

export default function stageRegion() {
  return joinParts([
    ['stage', stageView()],
    ['stage-zoom', stageZoom()],
    ['stage-zoom-menu', stageZoomMenu()],
    ['stage-split', stageSplit()],
    ['stage-trim', stageTrim()],
  ]);
}

function stageView() {
  return {
    showOriginal: false,
    spaceHeld: false,
    viewTabSize: { width: 0, bottom: 0 }, // the toolbar's view tab over the stage (0 wide when hidden)
    tagWidths: {}, // the corner tags' widths by id, as laid out

    get viewMode() {
      return this.split ? 'split' : this.showOriginal ? 'original' : 'optimized';
    },
    get viewSize() {
      const frame = this.trimOverlay;
      if (frame) return { w: frame.fw, h: frame.fh };
      return this.outSize ?? { w: 1, h: 1 };
    },

    // ---- the layers: the bed and the images, on one pixel grid ------------------------

    /** The bed's box on the stage for `size` output pixels at the current zoom and pan. */
    layerBed(size) {
      return bedBox({
        stageW: this.stageW, stageH: this.stageH, panX: this.panX, panY: this.panY, zoom: this.zoom, dpr: this.dpr, size,
      });
    },
    get bedBox() {
      return this.layerBed(this.viewSize);
    },
    // The layers' styles are objects: a binding then sets only these properties and
    // leaves x-show's display alone (a text would replace the whole style attribute
    // and show the layer without a document).
    get bedStyle() {
      return { ...placedAt(this.bedBox), background: this.bgColor };
    },
    /** The base image and the split layer's original: the whole bed, or, with Trim
     *  on while the trim frame is drawn, the kept box where it lies in the frame. */
    get imageStyle() {
      const size = this.outSize ?? { w: 0, h: 0 };
      const frame = this.trimOverlay;
      const within = frame && this.settings?.trim ? frame : { x: 0, y: 0, w: size.w, h: size.h };
      return scaledInto(boxInBed(this.bedBox, this.zoom, this.dpr, within), size);
    },
    get stageCursor() {
      if (this.splitDrag === 'rotate') return this.splitRotateCursor;
      if (this.splitDrag === 'move') return this.splitMoveCursor;
      if (this.dragging) return 'grabbing';
      return this.doc ? 'grab' : 'default';
    },

    // ---- the view tab over the stage, and the corner tags ---------------------------------

    /** The view tab's box in stage coordinates; it hangs centred over the stage. */
    get viewTabCover() {
      const { width, bottom } = this.viewTabSize;
      if (!(width > 0)) return null;
      const centre = (this.stageW > 0 ? this.stageW : 1) / 2;
      return { left: centre - width / 2, right: centre + width / 2, bottom };
    },
    /** The tags in the stage's corners: {id, text, accent, style}. */
    get stageTags() {
      if (!this.doc) return [];
      let optimized = 'Optimized';
      if (this.spaceHeld) optimized = 'Original';
      else if (this.stats && this.resultUrl && !this.isOriginal) optimized = `Optimized · ${this.fmtKB(this.stats.bytes)}`;
      return stageTags({
        split: this.split,
        showOriginal: this.showOriginal,
        spaceHeld: this.spaceHeld,
        geom: this.splitGeom,
        optimized,
        creditShown: Boolean(this.bgCredit),
        widths: this.tagWidths,
        tab: this.viewTabCover,
      });
    },
    /** Follows a corner tag's width (its text changes it), by which it keeps clear of
     *  the view tab. */
    measureTag(element, id) {
      if (typeof ResizeObserver === 'undefined') return;
      tagObserver ??= new ResizeObserver((entries) => {
        const widths = { ...this.tagWidths };
        let changed = false;
        for (const { target } of entries) {
          const width = target.getBoundingClientRect().width;
          if (width > 0 && widths[target.dataset.tag] !== width) {
            widths[target.dataset.tag] = width;
            changed = true;
          }
        }
        if (changed) this.tagWidths = widths;
      });
      const previous = observedTags.get(id);
      if (previous && previous !== element) tagObserver.unobserve(previous);
      observedTags.set(id, element);
      element.dataset.tag = id;
      tagObserver.observe(element);
    },

    // ---- backgrounds and the photo credit -------------------------------------------------------

    get bgRow() {
      return backgrounds.find((row) => row.id === this.background) ?? null;
    },
    get bgClass() {
      if (this.background === 'custom') return '';
      return (this.bgRow ?? backgrounds[0]).cls ?? '';
    },
    /** The bed's plain colour; empty for the backgrounds drawn by a class. */
    get bgColor() {
      if (this.background === 'custom') return this.customColor || '#ff00ff';
      return this.bgRow?.color ?? '';
    },
    get bgCredit() {
      return this.bgRow?.credit ?? null;
    },
    get bgPhotoName() {
      return this.bgCredit?.title ?? '';
    },
    get bgCreditLabel() {
      const credit = this.bgCredit;
      if (!credit) return '';
      const service = this.bgRow.name.match(/, ([^,()]+)\)$/)?.[1] ?? 'the photo service';
      return `Photo “${credit.title}” by ${credit.by}, on ${service}. Opens in your browser.`;
    },
    openBgCredit() {
      const url = this.bgCredit?.url;
      if (url) Promise.resolve().then(() => openUrl(url)).catch(() => {});
    },

    // ---- the empty window -------------------------------------------------------------------

    get openFormats() {
      const always = ['PNG', 'JPEG', 'GIF', 'WebP', 'BMP', 'TIFF'].map((label) => ({ label, available: true, reason: '' }));
      const optional = [['HEIC', this.caps?.openHeic], ['AVIF', this.caps?.openAvif]]
        .map(([label, on]) => ({ label, available: on === true, reason: on === true ? '' : FORMAT_REASONS[label] }));
      return [...always, ...optional];
    },

    // ---- which image is shown ---------------------------------------------------------------

    refreshDisplay() {
      const useOriginal = this.showOriginal !== this.spaceHeld || !this.resultUrl;
      this.displayUrl = useOriginal ? this.originalUrl : this.resultUrl;
    },

    setView(v) {
      this.split = v === 'split';
      this.showOriginal = v === 'original';
      this.refreshDisplay();
      this.storeView();
    },

    storeView() {
      if (typeof this.persist === 'function') this.persist();
    },

    // ---- the compare key --------------------------------------------------------------------

    onKeyDown(event) {
      if (typeof this.handleBracketKey === 'function' && this.handleBracketKey(event)) return;
      if (isFormField(event.target)) return;
      const compare = shortcutFor(this.prefs, 'compare');
      if (!compare || keyName(event) !== compare) return;
      if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
      event.preventDefault();
      if (event.repeat || this.spaceHeld) return;
      this.spaceHeld = true;
      this.refreshDisplay();
    },

    onKeyUp(event) {
      if (!this.spaceHeld) return;
      const compare = shortcutFor(this.prefs, 'compare');
      if (!compare || keyName(event) !== compare) return;
      this.releaseCompare();
    },

    releaseCompare() {
      if (!this.spaceHeld) return;
      this.spaceHeld = false;
      this.refreshDisplay();
    },

    // ---- start-up ---------------------------------------------------------------------------

    init() {
      if (typeof window === 'undefined') return;
      window.addEventListener('keydown', (event) => this.onKeyDown(event));
      window.addEventListener('keyup', (event) => this.onKeyUp(event));
      // A key released while another window has focus never reaches this page.
      window.addEventListener('blur', () => this.releaseCompare());
      this.watchPixelRatio();
      this.$nextTick(() => this.observeStage());
    },

    observeStage() {
      const stage = this.$refs.stage;
      if (!stage || typeof ResizeObserver === 'undefined') return;
      this.followStageSize(stage);
      this.followViewTab(stage);
    },

    /** The view tab (the toolbar's) hangs over the stage's top edge: its width
     *  changes as it shows, hides and drops its labels. */
    followViewTab(stage) {
      const tab = this.$refs.viewTab;
      if (!tab) return;
      const measureTab = () => {
        const width = tab.offsetWidth;
        const bottom = width > 0 ? tab.getBoundingClientRect().bottom - stage.getBoundingClientRect().top : 0;
        if (width !== this.viewTabSize.width || bottom !== this.viewTabSize.bottom) this.viewTabSize = { width, bottom };
      };
      new ResizeObserver(measureTab).observe(tab);
    },
  };
}
