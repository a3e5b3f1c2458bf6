// Region "inspector" of the main window: the side panel with the image's facts and
// every control of the image settings (format, quality, method, amount, dithering,
// background, file-name format, advanced options), beside the stage in wide
// windows and as a drawer over it in narrow ones.
//
// Other regions may use:
//   inspectorOpen, drawerOpen, inspectorVisible (getter), toggleInspector()
//   background, customColor, imageOptim, infoOpen, sectionsOpen, trimHover
//   formatMenu, closeFormatMenu(focusButton)   (a switch to Lite closes the menu)
//   nudge(d)        one stop along the amount scale ("[" / "]", Fewer/More Colors)
//   canTrim (getter), colorCap, exactValue, stepIndex, colorsLabel
// It reads, when the toolbar region is there: lite, narrow, shiftHeld, setMode(m);
// it saves the preferences through the document region's savePrefs(prefs).
import { applyColorScheme, modes, plainCopy } from '../theme.js';
import { backgrounds, formats, levelsFromStop, methods, steps, toleranceFromStop, webpModes } from '../catalog.js';
import { defaultTemplate, renderFilename } from '../filename-names.js';
import { icon } from '../icons.js';
import { openUrl } from '../dist-js.js';
import {
  ORIGINAL, capPosition, clampAmount, colorCap, dpiLabel, nearestStop, resizeFromField, resizePctLabel,
  scaleDirection, sizeChange, sliderPosition, specFor, stopText, stopValueBeyond, valueAtPosition,
} from './inspector-core.js';
import { storedField, storedSections, storedUiState } from './stored-state.js';
import { resizePercent } from './document-core.js';

const AMOUNT_DRAG_MS = 200;
const STOP_JUMP_MS = 60;
const SCROLLING_MS = 900;
const NARROW_WIDTH = 760;
const MENU_MIN_WIDTH = 268;
const EDGE = 8;
const LABEL_POSITIONS = [0, 2, 5, 9];

const png = formats.find((f) => f.id === 'png');
const avif = formats.find((f) => f.id === 'avif');
const [lossless, lossy] = ['lossless', 'lossy'].map((id) => webpModes.find((m) => m.id === id));
export const formatChoices = Object.freeze([
  { id: 'png', format: 'png', lossy: false, label: 'PNG', mode: '', text: png.hint, help: [png.hint] },
  { id: 'webp-lossless', format: 'webp', lossy: false, label: 'WebP', mode: 'LOSSLESS', text: lossless.info, help: lossless.help },
  { id: 'webp-lossy', format: 'webp', lossy: true, label: 'WebP', mode: 'LOSSY', text: lossy.info, help: lossy.help },
  { id: 'avif', format: 'avif', lossy: true, label: 'AVIF', mode: '', text: avif.hint, help: [avif.hint] },
].map((row) => Object.freeze(row)));

export const posterizeFloors = Object.freeze([
  { value: 0, label: 'Off (full precision)' },
  { value: 1, label: '1 bit (7 bits per channel)' },
  { value: 2, label: '2 bits (6 bits, like RGB666)' },
  { value: 3, label: '3 bits (5 bits, like RGB555 / RGB565)' },
  { value: 4, label: '4 bits (4 bits, like RGB444)' },
]);

export const themeChoices = Object.freeze([
  { id: 'system', label: 'Match system appearance' },
  { id: 'light', label: 'Light' },
  { id: 'dark', label: 'Dark' },
]);

const grouped = (n) => Number(n).toLocaleString();

export default function inspectorRegion() {
  const stored = storedUiState();
  return {
    inspectorOpen: storedField(stored, 'inspectorOpen', true),
    drawerOpen: false,
    infoOpen: storedField(stored, 'infoOpen', true),
    sectionsOpen: storedSections(stored),
    formatMenu: false,
    formatMenuStyle: '',
    background: storedField(stored, 'background', 'checker-light'),
    customColor: storedField(stored, 'customColor', '#ff00ff'),
    imageOptim: storedField(stored, 'imageOptim', false),
    trimHover: false,
    inspectorScrolling: false,
    _scrollTimer: null,
    _sliderShift: false,
    formatChoices,
    posterizeFloors,
    themeChoices,
    backgrounds,
    methods,

    // ---- layout -------------------------------------------------------------------------

    get isNarrow() {
      return typeof this.narrow === 'boolean' ? this.narrow : window.innerWidth < NARROW_WIDTH;
    },
    get inspectorVisible() {
      return this.isNarrow ? this.drawerOpen : this.inspectorOpen;
    },
    get liteLayout() {
      return typeof this.lite === 'boolean' ? this.lite : this.prefs.mode !== 'pro';
    },

    toggleInspector() {
      if (this.isNarrow) {
        this.drawerOpen = !this.drawerOpen;
      } else {
        this.inspectorOpen = !this.inspectorOpen;
        this.persist();
      }
      this.$nextTick(() => {
        if (this.fitMode) this.callRegion('zoomToFit');
      });
    },

    closeDrawerOnEscape(event) {
      if (!this.isNarrow || !this.drawerOpen || this.formatMenu) return;
      this.drawerOpen = false;
      event.stopPropagation();
    },

    onInspectorScroll() {
      this.inspectorScrolling = true;
      clearTimeout(this._scrollTimer);
      this._scrollTimer = setTimeout(() => {
        this.inspectorScrolling = false;
      }, SCROLLING_MS);
    },

    toggleSection(name) {
      if (name === 'info') this.infoOpen = !this.infoOpen;
      else this.sectionsOpen = { ...this.sectionsOpen, [name]: !this.sectionsOpen[name] };
      this.persist();
    },

    iconHtml(name, variant = '') {
      return icon(name, '', variant);
    },

    // ---- the bar: mode switch and colour scheme ----------------------------------------

    get modeTip() {
      const mode = modes.find((m) => m.id === (this.liteLayout ? 'lite' : 'pro'));
      return `${mode.label}: ${mode.summary}`;
    },

    switchMode() {
      const next = this.liteLayout ? 'pro' : 'lite';
      if (typeof this.setMode === 'function') {
        this.setMode(next);
        return;
      }
      const prefs = { ...plainCopy(this.prefs), mode: next };
      this.prefs = prefs;
      this.savePrefs(prefs);
    },

    get themeIndex() {
      const i = themeChoices.findIndex((c) => c.id === this.prefs.theme);
      return i < 0 ? 0 : i;
    },

    setThemeChoice(id) {
      if (id === this.prefs.theme) return;
      const prefs = { ...plainCopy(this.prefs), theme: id };
      this.prefs = prefs;
      applyColorScheme(id);
      this.savePrefs(prefs);
    },

    // ---- Image section --------------------------------------------------------------------

    get dimensionsText() {
      return this.doc ? `${grouped(this.doc.width)} × ${grouped(this.doc.height)} px` : '';
    },
    get outputText() {
      const out = this.outSize;
      if (!this.doc || !out || (out.w === this.doc.width && out.h === this.doc.height)) return '';
      return `${grouped(out.w)} × ${grouped(out.h)} px`;
    },
    get dpiLabel() {
      return dpiLabel(this.doc?.dpi);
    },
    get megapixelsText() {
      return this.doc ? ((this.doc.width * this.doc.height) / 1e6).toFixed(2) : '';
    },
    get optimizedText() {
      if (!this.doc || !this.stats || !this.resultUrl) return '…';
      return `${this.fmtKB(this.stats.bytes)} (${sizeChange(this.stats.bytes, this.doc.originalSize)})`;
    },
    get optimizedSmaller() {
      return Boolean(this.doc && this.stats && this.resultUrl && this.stats.bytes < this.doc.originalSize);
    },
    /** The figures shown belong to an earlier result: a new one is being made. */
    get resultStale() {
      return Boolean(this.resultPending && this.stats && this.resultUrl);
    },
    /** The Quality row's value; empty when the result has none (the row keeps its
     *  place, so that what lies below does not move as results come and go). */
    get qualityText() {
      return this.stats?.quality != null ? `${this.stats.quality} / 100` : '';
    },

    // ---- format ---------------------------------------------------------------------------

    get formatChoice() {
      const s = this.settings;
      const id = s.format === 'webp' ? (s.lossy ? 'webp-lossy' : 'webp-lossless') : s.format;
      return (formatChoices.find((row) => row.id === id) ?? formatChoices[0]).id;
    },
    get formatRow() {
      return formatChoices.find((row) => row.id === this.formatChoice);
    },

    formatTipTitle(row) {
      return row.mode ? `${row.label} ${row.mode.toLowerCase()}` : row.label;
    },

    toggleFormatMenu() {
      if (this.formatMenu) this.closeFormatMenu(true);
      else this.openFormatMenu();
    },

    openFormatMenu() {
      if (!this.$refs.formatButton) return;
      this.placeFormatMenu();
      this.formatMenu = true;
      // The menu lies over the page, outside the panel: while it is open it follows
      // its button, whatever moves it (the panel scrolls, a section above appears or
      // closes, the window changes size).
      const follow = () => {
        if (!this.formatMenu) return;
        this.placeFormatMenu();
        requestAnimationFrame(follow);
      };
      requestAnimationFrame(follow);
      this.$nextTick(() => this.focusChosenFormatRow());
    },

    focusChosenFormatRow() {
      const rows = this.formatMenuRows();
      (rows.find((el) => el.getAttribute('aria-checked') === 'true') ?? rows[0])?.focus();
    },

    /** Puts the menu under its button. */
    placeFormatMenu() {
      const button = this.$refs.formatButton;
      if (!button) return;
      const r = button.getBoundingClientRect();
      const width = Math.max(r.width, MENU_MIN_WIDTH);
      const left = Math.min(Math.max(r.left, EDGE), window.innerWidth - width - EDGE);
      const style = `top:${Math.round(r.bottom + 4)}px;left:${Math.round(left)}px;width:${Math.round(width)}px`;
      if (style !== this.formatMenuStyle) this.formatMenuStyle = style;
    },

    closeFormatMenu(focusButton) {
      if (!this.formatMenu) return;
      this.formatMenu = false;
      if (focusButton) this.$nextTick(() => this.$refs.formatButton?.focus());
    },

    formatMenuRows() {
      const menu = document.getElementById('format-menu');
      return menu ? [...menu.querySelectorAll('[role="menuitemradio"]')] : [];
    },

    onFormatButtonKey(event) {
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      event.preventDefault();
      // With the menu already open (the focus went back to the button), the arrow
      // keys take the focus into it again.
      if (!this.formatMenu) this.openFormatMenu();
      else this.focusChosenFormatRow();
    },

    onFormatMenuKey(event) {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        this.closeFormatMenu(true);
        return;
      }
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      event.preventDefault();
      const rows = this.formatMenuRows();
      if (!rows.length) return;
      const at = rows.indexOf(document.activeElement);
      const step = event.key === 'ArrowDown' ? 1 : -1;
      rows[(at + step + rows.length) % rows.length].focus();
    },

    onFormatMenuOutside(event) {
      const button = this.$refs.formatButton;
      if (button && button.contains(event.target)) return;
      this.closeFormatMenu(false);
    },

    chooseFormat(row) {
      this.closeFormatMenu(true);
      const s = this.settings;
      if (row.format === s.format && (row.format !== 'webp' || row.lossy === Boolean(s.lossy))) return;
      if (row.format === 'webp') s.lossy = row.lossy;
      this.previewError = false;
      s.format = row.format;
      this.onSettingsChanged();
    },

    // ---- quality ---------------------------------------------------------------------------

    shiftNow() {
      return this.shiftHeld === true || this._sliderShift;
    },

    noteShift(event) {
      this._sliderShift = Boolean(event?.shiftKey);
    },

    setQuality(q, delayed, snap) {
      let value = Number(q);
      if (!Number.isFinite(value)) return;
      if (snap && this.shiftNow()) value = Math.max(1, Math.round(value / 10) * 10);
      this.settings.quality = Math.min(100, Math.max(1, Math.round(value)));
      this.onSettingsChanged(delayed);
    },

    onQualityField(event) {
      this.setQuality(parseInt(event.target.value, 10), false, false);
      event.target.value = this.settings.quality;
    },

    onQualityKey(event) {
      if (event.key === 'Enter') {
        event.target.blur();
        return;
      }
      if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
      event.preventDefault();
      const d = (event.key === 'ArrowUp' ? 1 : -1) * (event.shiftKey ? 10 : 1);
      this.setQuality(this.settings.quality + d, false, false);
      event.target.value = this.settings.quality;
    },

    // ---- method and amount -------------------------------------------------------------

    get method() {
      return methods.find((m) => m.id === this.settings.method) ?? methods[0];
    },
    get colorCap() {
      return colorCap(this.settings.method, this.originalColors);
    },
    get exact() {
      const spec = specFor(this.settings.method);
      const cap = this.colorCap;
      return cap != null && spec.key === 'colors' ? { ...spec, max: Math.min(spec.max, cap) } : spec;
    },
    get exactValue() {
      const spec = specFor(this.settings.method);
      const value = this.settings[spec.key];
      const cap = this.colorCap;
      return cap != null && spec.key === 'colors' ? Math.min(value, cap) : value;
    },
    get capPos() {
      return this.colorCap == null ? null : capPosition(this.colorCap);
    },
    pastCap(i) {
      return this.colorCap != null && i < ORIGINAL && steps[i] > this.colorCap;
    },
    get sliderPos() {
      return this.isOriginal ? ORIGINAL : sliderPosition(this.exactValue, specFor(this.settings.method));
    },
    get stepIndex() {
      return this.isOriginal ? ORIGINAL : nearestStop(this.exactValue, specFor(this.settings.method));
    },
    get colorsLabel() {
      if (this.isOriginal) return 'Original';
      const s = this.settings;
      if (s.method === 'posterize' || s.method === 'blurize') return `${s.levels} per channel`;
      if (s.method === 'lossy') return s.tolerance === 0 ? 'Lossless' : `±${s.tolerance}`;
      return `${this.exactValue} colors`;
    },
    get originalColorsLabel() {
      const n = this.originalColors;
      if (n == null) return '…';
      return `${grouped(n)} ${n === 1 ? 'color' : 'colors'}`;
    },
    get methodTip() {
      if (this.isOriginal) return { title: 'Original', text: 'The source pixels, losslessly re-packed.' };
      return { title: this.method.label, text: this.method.hint };
    },
    get amountTicks() {
      return [...steps.keys(), ORIGINAL].map((i) => {
        let title;
        if (i === ORIGINAL) title = 'Original';
        else if (this.pastCap(i)) title = `The source has only ${this.colorCap} colors`;
        else title = stopText(this.settings.method, steps[i]).title;
        return { i, title, past: this.pastCap(i), left: `${(i / ORIGINAL) * 100}%` };
      });
    },
    get scaleLabels() {
      const rows = LABEL_POSITIONS.map((i) => {
        const { text, tip } = stopText(this.settings.method, steps[i]);
        return { i, text, title: this.pastCap(i) ? `The source has only ${this.colorCap} colors` : tip, past: this.pastCap(i) };
      });
      rows.push({ i: ORIGINAL, text: '∞', title: 'Original', past: false });
      return rows.map((row) => ({ ...row, left: `${(row.i / ORIGINAL) * 100}%` }));
    },
    get exactTip() {
      const e = this.exact;
      return `Exact ${e.unit}, ${e.min} to ${e.max}`;
    },
    get originalSwatchTip() {
      return this.doc
        ? `Original: ${this.originalColorsLabel} in the source image (fully transparent pixels count as one)`
        : 'Original';
    },

    setSliderPos(x) {
      if (this.shiftNow()) {
        this.setStep(Math.round(x), AMOUNT_DRAG_MS);
        return;
      }
      if (x > ORIGINAL - 0.5) {
        if (!this.isOriginal) this.setStep(ORIGINAL, AMOUNT_DRAG_MS);
        return;
      }
      const spec = specFor(this.settings.method);
      const value = clampAmount(valueAtPosition(x, spec), spec, this.colorCap);
      if (value === this.exactValue && !this.isOriginal) return;
      this.settings[spec.key] = value;
      this.isOriginal = false;
      this.onSettingsChanged(AMOUNT_DRAG_MS);
    },

    onAmountInput(event) {
      this.setSliderPos(Number(event.target.value));
      event.target.value = this.sliderPos;
    },

    setStep(i, delay = STOP_JUMP_MS) {
      if (i >= ORIGINAL) {
        this.isOriginal = true;
      } else {
        const v = steps[Math.max(0, i)];
        const cap = this.colorCap;
        this.settings.colors = cap != null ? Math.min(v, cap) : v;
        this.settings.levels = levelsFromStop(v);
        this.settings.tolerance = toleranceFromStop(v);
        this.isOriginal = false;
      }
      this.onSettingsChanged(delay);
    },

    setExact(v) {
      const value = Number(v);
      if (!Number.isFinite(value)) return;
      const spec = specFor(this.settings.method);
      this.settings[spec.key] = clampAmount(Math.round(value), spec, this.colorCap);
      this.isOriginal = false;
      this.onSettingsChanged();
    },

    stepColors(d, toStop) {
      if (!toStop) {
        this.setExact(this.exactValue + d);
        return;
      }
      const next = stopValueBeyond(this.exactValue, d, specFor(this.settings.method));
      if (next != null) this.setExact(next);
    },

    slideBy(d, toStop) {
      this.stepColors(d * scaleDirection(specFor(this.settings.method)), toStop);
    },

    nudge(d) {
      const i = this.stepIndex + d;
      if (i >= 0 && i <= ORIGINAL) this.setStep(i);
    },

    onAmountKey(event) {
      const shift = event.shiftKey;
      switch (event.key) {
        case 'ArrowRight':
        case 'ArrowUp':
          if (!this.isOriginal) this.slideBy(1, shift);
          break;
        case 'ArrowLeft':
        case 'ArrowDown':
          if (this.isOriginal) this.setStep(ORIGINAL - 1);
          else this.slideBy(-1, shift);
          break;
        case 'End':
          this.setStep(ORIGINAL);
          break;
        case 'Home':
          this.setStep(0);
          break;
        default:
          return;
      }
      event.preventDefault();
    },

    onExactField(event) {
      this.setExact(parseInt(String(event.target.value).replace(/^\s*±/, ''), 10));
      event.target.value = this.exactValue;
    },

    onExactKey(event) {
      if (event.key === 'Enter') {
        event.target.blur();
        return;
      }
      if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
      event.preventDefault();
      this.stepColors(event.key === 'ArrowUp' ? 1 : -1, event.shiftKey);
      event.target.value = this.exactValue;
    },

    // ---- background ----------------------------------------------------------------------

    get backgroundRow() {
      return backgrounds.find((b) => b.id === this.background) ?? null;
    },
    get backgroundName() {
      if (this.background === 'custom') return this.customColor;
      const row = this.backgroundRow;
      return row ? row.label ?? row.name : '';
    },
    get backgroundSwatchStyle() {
      if (this.background === 'custom') return `background:${this.customColor}`;
      return this.backgroundRow?.style ?? '';
    },
    get backgroundSwatchClass() {
      return this.background === 'custom' ? '' : this.backgroundRow?.cls ?? '';
    },

    setBackground(id) {
      this.background = id;
      this.persist();
    },

    photoCreditTip(row) {
      return `Photo by ${row.credit.by} on KDE Plasma wallpapers`;
    },

    openPhotoPage(row) {
      if (row?.credit?.url) openUrl(row.credit.url).catch(() => {});
    },

    // ---- file name ------------------------------------------------------------------------

    get filenameSummary() {
      if (!this.doc) return '';
      return `${renderFilename(this.settings.filenameTemplate || defaultTemplate, this.fileTokenValues, new Date())}.${this.formatInfo.ext}`;
    },

    // ---- advanced -------------------------------------------------------------------------

    get canTrim() {
      const d = this.doc;
      return Boolean(d && Array.isArray(d.trim) && (d.trim[2] !== d.width || d.trim[3] !== d.height));
    },
    get trimDisabled() {
      return Boolean(this.doc && !this.canTrim && !this.settings.trim);
    },
    get trimHint() {
      if (!this.doc) return 'Crops away fully transparent rows and columns around the image.';
      if (!this.canTrim) return 'No transparent edges to trim.';
      const d = this.doc;
      return `${grouped(d.width)} × ${grouped(d.height)} → ${grouped(d.trim[2])} × ${grouped(d.trim[3])} px`;
    },
    get resizePctLabel() {
      return resizePctLabel(this.settings.resizePct);
    },
    get resizeFields() {
      const out = this.outSize;
      return {
        w: out ? String(out.w) : '',
        h: out ? String(out.h) : '',
        p: this.doc ? this.resizePctLabel : '',
      };
    },
    get compressionBestLabel() {
      return this.settings.format === 'png' ? 'Best (Zopfli, applied on save)' : 'Best (slowest, applied on save)';
    },

    setResize(which, text) {
      if (!this.doc) return;
      const pct = resizeFromField(which, text, this.trimSize);
      if (pct == null) return;
      this.settings.resizePct = pct;
      this.onSettingsChanged(STOP_JUMP_MS);
    },

    stepResize(which, d) {
      if (!this.doc) return;
      if (which === 'p') this.setResize('p', String(Math.round(resizePercent(this.settings)) + d));
      else this.setResize(which, String((which === 'w' ? this.outSize.w : this.outSize.h) + d));
    },

    resetResize() {
      this.settings.resizePct = 100;
      this.onSettingsChanged();
    },

    onResizeField(which, event) {
      this.setResize(which, event.target.value);
      event.target.value = this.resizeFields[which];
    },

    onResizeKey(which, event) {
      if (event.key === 'Enter') {
        event.target.blur();
        return;
      }
      if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
      event.preventDefault();
      this.stepResize(which, (event.key === 'ArrowUp' ? 1 : -1) * (event.shiftKey ? 10 : 1));
      event.target.value = this.resizeFields[which];
    },
  };
}
