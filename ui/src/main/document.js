// Region "document" of the main window: the preferences document of the page, the
// open image, previews (requested, cached, shown), the source preview, the status
// line's texts, saving and closing, the stored UI state and the default settings.
//
// Other regions may use:
//   prefs                    the normalised preferences (replaced, never edited in place)
//   doc                      the open image as open_image answered, or null
//   stats                    RenderStats of the result shown, or null
//   resultPending            a result for newer settings is on its way: stats are out of date
//   busy, status, statusWarning   the status bar's spinner, text and warning colour
//   resultUrl, originalUrl   object URLs of the result shown and of the source preview
//   displayUrl               the image the stage draws (the stage's refreshDisplay sets it)
//   previewError, originalColors, caps, appInfo, settings, isOriginal, dropHover
//   trimSize, isResized, outSize, isLossy, isLarger, openableExts, formatInfo,
//   fileTokenValues, currentAsDefaults              (getters)
//   openDialog(), openPath(path, {restored}), openDropped(paths), noteMoreDropped(n), saveDialog(),
//   clearImage(), onSettingsChanged(delay), render(), effectiveSettings(forSave),
//   updateStatus(), persist(), applyDefaults(atLaunch), onPreviewError(), fmtKB(n),
//   fmtBytes(n), savePrefs(prefs)   (a failed save is told in an error toast)
// It calls, when the region that owns them is there: flash(text, error) (toast),
// refreshDisplay() (choose displayUrl), forgetTrimOverlay(), zoomToFit(),
// actualSize(), naturalSize(), applyLiteSettings(render), and reads the view fields
// split, showOriginal, splitAngle, splitX, splitY, viewMode, fitMode, zoom,
// naturalScale, deviceZoom and the updates' skippedUpdate (all optional).
// Milestone reached: 'preferences' (prefs loaded, scheme applied, defaults applied).
import {
  applyColorScheme, emit, getCurrentWindow, inApp, invoke, listen, loadPreferences, normalizePreferences,
  path as pathApi, plainCopy, savePreferences,
} from '../theme.js';
import * as dialog from '../index.js';
import { formats, openExts, optionalExts } from '../catalog.js';
import { tokenValues } from '../filename-names.js';
import {
  NOT_AN_IMAGE, PreviewCache, QUALITY_TOO_LOW_SAVE, acceptableDrops, decodeRenderReply, effectiveSettings,
  extensionOf, fmtBytes, fmtKB, geometryKey, initialSettings, isLossyOutput, isResized, largerQuestion,
  moreDroppedText, outSize, previewBudgetFor, previewErrorText, previewKey, qualityTooLowText, saveFilters,
  saveName, saveTarget, savedToast, settingsAsDefaults, settingsFromDefaults, statusSummary, trimSize,
} from './document-core.js';
import { pageErrors } from './page-errors.js';
import { storedSplit, storedUiState, writeStoredUiState } from './stored-state.js';

// One page, one component: the preview cache lives outside the reactive data (its
// entries hold decoded image elements).
const previewCache = new PreviewCache((url) => URL.revokeObjectURL(url));

const INITIAL_STATUS = 'Open an image, or drop one onto the window.';
const OUTSIDE_APP = 'Open this page in the Lumenfold application.';
const MORE_DROPPED_DELAY_MS = 400;
const ORIGINAL_REVOKE_DELAY_MS = 1000;
const SHORT_DELAY_MS = 60;

/** A time stamp for the page benchmark, kept only when it has put an array there. */
const mark = (what) => {
  const marks = globalThis.__lumenfoldMarks;
  if (Array.isArray(marks)) marks.push([performance.now(), what]);
};

/** The one text of a rejection (commands reject with a string). */
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));
const pngUrl = (bytes) => URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
const isOpenedImage = (reply) => reply && typeof reply === 'object' && Number.isInteger(reply.id)
  && Number.isFinite(reply.width) && Number.isFinite(reply.height);

function setWindowTitle(title) {
  try {
    Promise.resolve(getCurrentWindow().setTitle(title)).catch(() => {});
  } catch {
    // Cosmetic.
  }
}

export default function documentRegion() {
  const stored = storedUiState();
  return {
    prefs: normalizePreferences({}),
    doc: null,
    stats: null,
    resultPending: false,
    busy: false,
    status: INITIAL_STATUS,
    statusWarning: false,
    resultUrl: null,
    originalUrl: null,
    displayUrl: null,
    previewError: false,
    originalColors: null,
    caps: { platform: 'unknown', imageOptim: false, openHeic: false, openAvif: false },
    appInfo: { version: '', os: '', installId: '' },
    settings: initialSettings(stored.settings),
    isOriginal: false,
    dropHover: false,
    _reqSeq: 0,
    // The opens waiting for their answer since the latest Clear, and the number of
    // Clears so far: an open asked before the latest Clear is dropped whatever it
    // answers.
    _opening: 0,
    _clears: 0,
    _debounce: null,
    _origKey: undefined,

    // ---- geometry and derived values ----------------------------------------------

    get trimSize() {
      return trimSize(this.doc, this.settings);
    },
    get isResized() {
      return isResized(this.settings);
    },
    get outSize() {
      return outSize(this.doc, this.settings);
    },
    get isLossy() {
      return isLossyOutput(this.settings);
    },
    get isLarger() {
      return Boolean(this.resultUrl && this.stats && this.doc && !this.isOriginal && this.stats.bytes >= this.doc.originalSize);
    },
    /** What Clear would end: the document shown, or an open on its way. */
    get clearable() {
      return Boolean(this.doc) || this._opening > 0;
    },
    get openableExts() {
      return [...openExts, ...(this.caps.openHeic ? optionalExts.heic : []), ...(this.caps.openAvif ? optionalExts.avif : [])];
    },
    get formatInfo() {
      return formats.find((f) => f.id === this.settings.format) ?? formats[0];
    },
    get fileTokenValues() {
      return tokenValues(this);
    },

    /** The current settings in the form of the preferences' `defaults`. */
    get currentAsDefaults() {
      const out = settingsAsDefaults(this.settings);
      out.original = Boolean(this.isOriginal);
      out.background = this.background;
      out.customColor = this.customColor;
      out.imageOptim = Boolean(this.imageOptim);
      out.view = this.viewMode ?? (this.split ? 'split' : this.showOriginal ? 'original' : 'optimized');
      out.splitVertical = Math.abs(Math.round((this.splitAngle ?? 0) / 90)) % 2 === 1;
      out.zoom = this.zoomAsDefault();
      out.inspector = this.prefs.defaults.inspector;
      return out;
    },

    zoomAsDefault() {
      if (!this.doc || this.fitMode !== false || typeof this.zoom !== 'number') return 'fit';
      if (typeof this.naturalScale === 'number' && Math.abs(this.zoom - this.naturalScale) < 1e-6) return 'natural';
      if (typeof this.deviceZoom === 'number' && Math.abs(this.deviceZoom - 1) < 1e-6) return 'actual';
      return 'fit';
    },

    fmtKB(n) {
      return fmtKB(n);
    },
    fmtBytes(n) {
      return fmtBytes(n);
    },

    // ---- start-up -------------------------------------------------------------------

    async init() {
      if (!inApp) {
        this.status = OUTSIDE_APP;
        return;
      }
      const capabilities = invoke('capabilities').catch(() => null);
      const info = invoke('app_info').catch(() => null);
      const preferences = loadPreferences();
      this.takeCapabilities(await capabilities);
      const appInfo = await info;
      if (appInfo && typeof appInfo === 'object') this.appInfo = { ...this.appInfo, ...appInfo };
      this.prefs = await preferences;
      await applyColorScheme(this.prefs.theme);
      // A page loaded again after its web process ended keeps the choices the last
      // one stored, and its picture comes back with them.
      this._restored = appInfo?.pageRestored === true;
      if (!this._restored && this.prefs.defaults.apply !== 'never') this.applyDefaults(true);
      if (this.prefs.mode !== 'pro') this.callRegion('applyLiteSettings', false);
      this.reach('preferences');

      const quiet = (promise) => Promise.resolve(promise).catch(() => {});
      quiet(listen('preferences-changed', (event) => this.takePreferences(event?.payload)));
      quiet(listen('defaults-current-request', () => quiet(emit('defaults-current', plainCopy(this.currentAsDefaults)))));
      try {
        quiet(getCurrentWindow().onDragDropEvent((event) => this.onDragDrop(event?.payload)));
      } catch {
        // No drops without the window interface.
      }
      quiet(listen('open-file', () => this.openPending()));
      quiet(listen('more-dropped', (event) => this.noteMoreDropped(event?.payload)));
      await this.openPending();
    },

    takeCapabilities(reply) {
      if (!reply || typeof reply !== 'object') return;
      this.caps = { ...this.caps, ...reply };
      previewCache.budget = previewBudgetFor(reply.totalMemory);
    },

    /** A saved document from `preferences-changed`: normalised into `prefs`, its
     *  scheme applied when it changed, then every region's preferencesChanged. */
    takePreferences(payload) {
      const old = this.prefs;
      const next = normalizePreferences(payload);
      this.prefs = next;
      if (old.theme !== next.theme) applyColorScheme(next.theme);
      this.preferencesChanged(old, next);
    },

    async openPending() {
      const restored = this._restored;
      this._restored = false;
      const pending = await invoke('take_pending_open').catch(() => null);
      if (typeof pending === 'string' && pending) await this.openPath(pending, { restored });
    },

    /** Calls another region's operation when that region is on the page. */
    callRegion(name, ...args) {
      return typeof this[name] === 'function' ? this[name](...args) : undefined;
    },

    /** The toolbar's toast, when the toolbar is on the page. */
    tell(text, error = false) {
      if (typeof this.flash === 'function') this.flash(text, error);
      else if (error) console.error(text);
    },

    /** Saves a changed preferences document. A failed save is told: the page keeps
     *  the change, but it would be gone at the next start. */
    async savePrefs(prefs) {
      try {
        await savePreferences(prefs);
      } catch (error) {
        this.tell(`Couldn't save the setting: ${errorText(error)}`, true);
      }
    },

    redisplay() {
      if (typeof this.refreshDisplay === 'function') this.refreshDisplay();
      else this.displayUrl = this.resultUrl ?? this.originalUrl;
    },

    // ---- opening ----------------------------------------------------------------------

    async openDialog() {
      let chosen;
      try {
        chosen = await dialog.open({ multiple: false, filters: [{ name: 'Images', extensions: this.openableExts }] });
      } catch (error) {
        this.tell(`The open dialog couldn’t open: ${errorText(error)}`, true);
        return;
      }
      if (typeof chosen === 'string' && chosen) await this.openPath(chosen);
    },

    onDragDrop(payload) {
      const type = payload?.type;
      if (type === 'enter' || type === 'over') this.dropHover = true;
      else if (type === 'leave') this.dropHover = false;
      else if (type === 'drop') {
        this.dropHover = false;
        this.openDropped(Array.isArray(payload.paths) ? payload.paths : []);
      }
    },

    async openDropped(paths) {
      const kept = acceptableDrops(paths, this.openableExts, optionalExts);
      if (!kept.length) {
        this.tell(NOT_AN_IMAGE, true);
        return;
      }
      await this.openPath(kept[0]);
      if (kept.length > 1) this.noteMoreDropped(kept.length - 1);
    },

    noteMoreDropped(n) {
      const count = Number(n);
      if (!Number.isFinite(count) || count < 1) return;
      setTimeout(() => this.tell(moreDroppedText(count)), MORE_DROPPED_DELAY_MS);
    },

    /** Empties the preview cache and lets go of every preview URL. */
    dropPreviews() {
      const shown = this.resultUrl;
      const cachedShown = shown && previewCache.holdsUrl(shown);
      previewCache.clear();
      if (shown && !cachedShown) URL.revokeObjectURL(shown);
      if (this.originalUrl) URL.revokeObjectURL(this.originalUrl);
      this.resultUrl = null;
      this.originalUrl = null;
      this.displayUrl = null;
      clearTimeout(this._debounce);
      this._debounce = null;
    },

    async openPath(path, { restored = false } = {}) {
      const clears = this._clears;
      this.busy = true;
      this.status = 'Opening…';
      let id = null;
      let rendering = false;
      try {
        this._opening += 1;
        let reply;
        try {
          reply = await invoke('open_image', { path });
        } finally {
          if (this._clears === clears) this._opening -= 1;
        }
        if (this._clears !== clears) return;
        if (!isOpenedImage(reply)) throw new Error('The image couldn’t be opened.');
        id = reply.id;
        this.callRegion('forgetTrimOverlay');
        this.dropPreviews();
        if (this.prefs.defaults.apply === 'image' && !restored) this.applyDefaults(false);
        this.doc = reply;
        this.stats = null;
        this.showOriginal = false;
        this.originalColors = null;
        this.previewError = false;
        const s = this.effectiveSettings(false);
        this._origKey = `${id}|${geometryKey(s)}`;
        // The first preview, the longest wait, is asked for first and does not wait
        // for the source preview: the native side renders while the colours are
        // counted and the source's bytes travel to the page and decode here.
        this.render();
        rendering = true;
        invoke('count_colors', { docId: id }).then((count) => {
          if (this.doc?.id === id && Number.isFinite(count)) this.originalColors = count;
        }, () => {});
        setWindowTitle(`${reply.name} — Lumenfold`);
        const png = await invoke('original_image', { docId: id, settings: s });
        if (this.doc?.id !== id) return;
        if (!(png instanceof ArrayBuffer)) throw new Error('The image couldn’t be shown.');
        this.originalUrl = pngUrl(png);
        this.redisplay();
        mark('source shown');
        this.$nextTick(() => this.applyDefaultZoom());
      } catch (error) {
        const superseded = errorText(error) === pageErrors.superseded;
        // A document opened since then owns the status line; so does a newer open (or
        // a close) that took the place of this one while it waited for memory, and so
        // does a Clear since it was asked.
        if ((id !== null && this.doc?.id !== id) || (id === null && (superseded || this._clears !== clears))) return;
        // Without its source preview the document waits for the next settings change.
        if (rendering) this._reqSeq += 1;
        const text = errorText(error);
        this.busy = false;
        this.resultPending = false;
        this.status = text;
        this.statusWarning = false;
        this.tell(text, true);
      }
    },

    applyDefaultZoom() {
      const zoom = this.prefs.defaults.zoom;
      if (zoom === 'actual') this.callRegion('actualSize');
      else if (zoom === 'natural') this.callRegion('naturalSize');
      else this.callRegion('zoomToFit');
    },

    // ---- previews -----------------------------------------------------------------------

    effectiveSettings(forSave) {
      return effectiveSettings(this.settings, { doc: this.doc, isOriginal: this.isOriginal }, forSave);
    },

    onSettingsChanged(delay) {
      this.persist();
      if (this.doc) this.resultPending = true;
      clearTimeout(this._debounce);
      this._debounce = null;
      const ms = delay === true ? SHORT_DELAY_MS : typeof delay === 'number' && delay > 0 ? delay : 0;
      if (!ms) {
        this.render();
        return;
      }
      this._debounce = setTimeout(() => {
        this._debounce = null;
        this.render();
      }, ms);
    },

    render() {
      if (!this.doc) return;
      const seq = this._reqSeq + 1;
      this._reqSeq = seq;
      const id = this.doc.id;
      const s = this.effectiveSettings(false);
      const size = this.outSize;
      this.syncOriginal(s);
      const key = previewKey(id, s);
      const hit = previewCache.get(key);
      if (hit) {
        previewCache.put(key, hit, hit.url);
        this.showResult(hit);
        this.busy = false;
        this.resultPending = false;
        return;
      }
      this.busy = true;
      this.resultPending = true;
      const current = () => seq === this._reqSeq;
      invoke('render', { docId: id, settings: s })
        .then(async (reply) => {
          if (!current() || this.doc?.id !== id) return;
          const { stats, bytes } = decodeRenderReply(reply);
          const url = pngUrl(bytes);
          const img = new Image();
          img.src = url;
          mark('result decoding');
          await img.decode().catch(() => {});
          mark('result decoded');
          if (this.doc?.id !== id) {
            URL.revokeObjectURL(url);
            return;
          }
          const entry = { url, stats, img, cost: size.w * size.h * 4 + bytes.byteLength };
          previewCache.put(key, entry, this.resultUrl);
          if (current()) this.showResult(entry);
        })
        .catch((error) => this.renderFailed(errorText(error), current()))
        .finally(() => {
          if (!current()) return;
          this.busy = false;
          this.resultPending = false;
        });
    },

    renderFailed(text, current) {
      if (text === pageErrors.superseded || !current) return;
      if (text === pageErrors.qualityTooLow) {
        if (this.resultUrl && !previewCache.holdsUrl(this.resultUrl)) URL.revokeObjectURL(this.resultUrl);
        this.resultUrl = null;
        this.stats = null;
        this.redisplay();
        this.statusWarning = true;
        this.status = qualityTooLowText(this.settings.colors, this.settings.minQuality);
        return;
      }
      this.status = text;
      this.statusWarning = false;
      this.tell(text, true);
    },

    showResult(entry) {
      this.statusWarning = false;
      const previous = this.resultUrl;
      if (previous && previous !== entry.url && !previewCache.holdsUrl(previous)) URL.revokeObjectURL(previous);
      this.resultUrl = entry.url;
      this.stats = entry.stats;
      this.redisplay();
      this.updateStatus();
      mark('result shown');
    },

    /** Asks for the source preview again when its trim or output size changed. */
    syncOriginal(s) {
      if (!this.doc) return;
      const id = this.doc.id;
      const key = `${id}|${geometryKey(s)}`;
      if (this._origKey === key) return;
      this._origKey = key;
      if (this.fitMode) this.$nextTick(() => this.callRegion('zoomToFit'));
      invoke('original_image', { docId: id, settings: { ...s } }).then((png) => {
        if (this.doc?.id !== id || this._origKey !== key || !(png instanceof ArrayBuffer)) return;
        const old = this.originalUrl;
        this.originalUrl = pngUrl(png);
        this.redisplay();
        if (old) setTimeout(() => URL.revokeObjectURL(old), ORIGINAL_REVOKE_DELAY_MS);
      }, () => {
        if (this._origKey === key) this._origKey = null;
      });
    },

    updateStatus() {
      if (!this.doc || !this.stats) return;
      this.status = statusSummary({
        stats: this.stats,
        originalSize: this.doc.originalSize,
        settings: this.settings,
        isOriginal: this.isOriginal,
        isLossy: this.isLossy,
        formatLabel: this.formatInfo.label,
      });
    },

    onPreviewError() {
      if (!this.doc || !this.resultUrl || this.displayUrl !== this.resultUrl) return;
      this.previewError = true;
      this.statusWarning = true;
      this.status = previewErrorText(this.formatInfo.label);
    },

    // ---- saving and closing -------------------------------------------------------------

    async saveDialog() {
      const doc = this.doc;
      if (!doc) return;
      if (this.isLarger) {
        let answer = 'Save Anyway';
        try {
          answer = await dialog.message(largerQuestion(this.stats.bytes, doc.originalSize), {
            title: 'The result is no smaller than the original',
            kind: 'warning',
            buttons: { ok: 'Save Anyway', cancel: 'Cancel' },
          });
        } catch {
          answer = 'Save Anyway';
        }
        if (answer !== 'Save Anyway') return;
      }
      const current = this.formatInfo;
      const name = saveName(this.settings.filenameTemplate, this.fileTokenValues, new Date(), current.ext);
      let defaultPath = name;
      try {
        defaultPath = await pathApi.join(await pathApi.dirname(doc.path), name);
      } catch {
        // A path without a folder: the dialog starts in its own folder.
      }
      let chosen;
      try {
        chosen = await dialog.save({ defaultPath, filters: saveFilters(current.id) });
      } catch (error) {
        this.tell(`The save dialog couldn’t open: ${errorText(error)}`, true);
        return;
      }
      if (typeof chosen !== 'string' || !chosen) return;
      const target = saveTarget(chosen, extensionOf(chosen), current.id);
      const before = { status: this.status, warning: this.statusWarning };
      this.busy = true;
      this.status = 'Saving…';
      this.statusWarning = false;
      try {
        const settings = this.effectiveSettings(true);
        settings.format = target.format;
        const reply = await invoke('save_image', {
          docId: doc.id,
          settings,
          path: target.path,
          imageOptim: Boolean(this.imageOptim && this.caps.imageOptim && target.format === 'png'),
        });
        if (!reply || typeof reply !== 'object' || !Number.isFinite(reply.bytes)) throw new Error('The image couldn’t be saved.');
        let shown = String(reply.path ?? target.path);
        try {
          shown = await pathApi.basename(shown);
        } catch {
          // Keep the whole path.
        }
        const saved = savedToast(shown, reply.bytes, doc.originalSize, reply.imageOptimLaunched === true, reply.warning);
        this.tell(saved.text, saved.error);
      } catch (error) {
        const text = errorText(error);
        this.tell(text === pageErrors.qualityTooLow ? QUALITY_TOO_LOW_SAVE : text, true);
      } finally {
        this.busy = false;
        if (this.doc && this.stats) {
          this.updateStatus();
        } else if (this.status === 'Saving…') {
          this.status = before.status;
          this.statusWarning = before.warning;
        }
      }
    },

    /** Closes the document, and drops the opens still on their way (the first one
     *  too, before any document is shown): the native close takes their place. */
    clearImage() {
      if (!this.clearable) return;
      this._clears += 1;
      this._opening = 0;
      this.callRegion('forgetTrimOverlay');
      this.dropPreviews();
      this.doc = null;
      this.stats = null;
      this.busy = false;
      this.resultPending = false;
      this.status = '';
      this.statusWarning = false;
      this.previewError = false;
      this.originalColors = null;
      this._origKey = undefined;
      setWindowTitle('Lumenfold');
      invoke('close_image').catch(() => {});
    },

    // ---- stored state and defaults ------------------------------------------------------

    persist() {
      const split = storedSplit(storedUiState());
      const pick = (value, fallback) => (value === undefined ? fallback : value);
      writeStoredUiState({
        settings: this.settings,
        background: this.background || 'checker-light',
        customColor: this.customColor || '#ff00ff',
        imageOptim: Boolean(this.imageOptim),
        skippedUpdate: this.skippedUpdate || '',
        infoOpen: this.infoOpen !== false,
        sectionsOpen: {
          background: Boolean(this.sectionsOpen?.background),
          filename: Boolean(this.sectionsOpen?.filename),
          advanced: Boolean(this.sectionsOpen?.advanced),
        },
        split: Boolean(pick(this.split, split.split)),
        splitAngle: pick(this.splitAngle, split.splitAngle),
        splitX: pick(this.splitX, split.splitX),
        splitY: pick(this.splitY, split.splitY),
        inspectorOpen: this.inspectorOpen !== false,
      });
    },

    applyDefaults(atLaunch) {
      const d = this.prefs.defaults;
      this.settings = settingsFromDefaults(d);
      this.isOriginal = Boolean(d.original);
      this.background = typeof d.background === 'string' && d.background ? d.background : 'checker-light';
      this.customColor = typeof d.customColor === 'string' && d.customColor ? d.customColor : '#ff00ff';
      this.imageOptim = Boolean(d.imageOptim);
      this.split = d.view === 'split';
      this.showOriginal = d.view === 'original';
      this.splitAngle = d.splitVertical ? 90 : 0;
      this.splitX = 0.5;
      this.splitY = 0.5;
      if (atLaunch && d.inspector !== 'remember') this.inspectorOpen = d.inspector === 'show';
      if (this.prefs.mode !== 'pro') this.callRegion('applyLiteSettings', false);
      this.redisplay();
      this.persist();
    },
  };
}
