// The vocabulary of image settings shared by the main window and Settings (methods,
// amount stops, exact-value ranges, formats, WebP modes, openable extensions,
// backgrounds) and the two components both pages place: `filenameField`, where the
// user edits an output file-name format, and `infoTip`, the popup behind an (i).
// The tables are constants; the module keeps no state. It imports in node: the
// framework interface is loaded from the theme module only when a component starts.
import { defaultTemplate, renderFilename, tokens, unknownTokens } from './filename-names.js';
import { escapeHtml } from './notes.js';

const freezeRows = (rows) => Object.freeze(rows.map((r) => Object.freeze(r)));

export const methods = freezeRows([
  { id: 'quantize', label: 'quantize (palette)', slider: 'Colors', dithers: true,
    hint: 'Up to 256 colors with full alpha. Usually the smallest files.' },
  { id: 'posterize', label: 'Posterize', slider: 'Levels', dithers: true,
    hint: 'Keeps truecolor but fewer levels per channel, so it compresses better.' },
  { id: 'blurize', label: 'Blurizer', slider: 'Levels', dithers: true,
    hint: 'Smooths noise in flat areas and gradients, keeps edges, then posterizes. Gentle on photos.' },
  { id: 'lossy', label: 'Lossy filter', slider: 'Tolerance', dithers: false,
    hint: 'Nudges each pixel slightly so PNG compression works better. Truecolor, no banding.' },
]);

// Positions 0..11 of the amount scale; position 12 (one past the last) is Original.
export const steps = Object.freeze([2, 4, 8, 16, 24, 32, 48, 64, 96, 128, 192, 256]);

// Nearest integer, halves rounded up (22.5 -> 23).
const roundHalfUp = (x) => Math.floor(x + 0.5);
const stopColors = (v) => Math.min(256, Math.max(2, Number(v)));

export function levelsFromStop(v) {
  return Math.min(256, Math.max(2, roundHalfUp(15 + (stopColors(v) * 240) / 256)));
}

export function toleranceFromStop(v) {
  return roundHalfUp((8 - Math.log2(stopColors(v))) * 2);
}

// Bounds of the field in which the user types a method's own amount. Callers use the
// quantize row for a method that is not here.
export const exactSpecs = Object.freeze({
  quantize: Object.freeze({ key: 'colors', label: 'Colors', min: 2, max: 256, unit: 'colors', fromStop: (v) => v }),
  posterize: Object.freeze({ key: 'levels', label: 'Levels', min: 2, max: 256, unit: 'levels', fromStop: levelsFromStop }),
  blurize: Object.freeze({ key: 'levels', label: 'Levels', min: 2, max: 256, unit: 'levels', fromStop: levelsFromStop }),
  lossy: Object.freeze({ key: 'tolerance', label: 'Tolerance', min: 0, max: 32, unit: 'tolerance', fromStop: toleranceFromStop }),
});

export const formats = freezeRows([
  { id: 'png', label: 'PNG', ext: 'png', name: 'PNG Image',
    hint: 'Works everywhere. Palette or truecolor, with full transparency.' },
  { id: 'webp', label: 'WebP', ext: 'webp', name: 'WebP Image', hint: '' },
  { id: 'avif', label: 'AVIF', ext: 'avif', name: 'AVIF Image',
    hint: 'Lossy only. Usually the smallest for photos and gradients, but slower to save. Current browsers show it.' },
]);

export const webpModes = freezeRows([
  { id: 'lossless', lossy: false, label: 'Lossless', info: 'The method’s exact pixels, 20–30% smaller than PNG.',
    help: Object.freeze([
      'Keeps exactly the pixels the chosen method makes. A palette image stays a palette: WebP indexes up to 256 colors on its own.',
      'Best for icons, interface graphics and illustrations, the same images you’d save as PNG.',
    ]) },
  { id: 'lossy', lossy: true, label: 'Lossy', info: 'Like JPEG, with transparency. Set by Quality.',
    help: Object.freeze([
      'Encodes the original with a quality setting instead of the method, like JPEG but keeping full transparency (edges stay exact).',
      'Best for photos and soft gradients. Around 75–85 usually looks the same as the original.',
    ]) },
]);

export const openExts = Object.freeze(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tif', 'tiff']);
export const optionalExts = Object.freeze({
  heic: Object.freeze(['heic', 'heif', 'hif']),
  avif: Object.freeze(['avif']),
});

const colorRow = (id, name, color) => ({ id, name, color, style: `background:${color}` });
const classRow = (id, name, cls) => ({ id, name, cls, style: '' });
// A photograph: its place title, the photographer and the service it comes from.
function photoRow(id, label, place, cls, credit, service) {
  return { id, name: `${place} (photo: ${credit.by}, ${service})`, label, cls, style: '', credit: Object.freeze(credit) };
}

// No photograph of the places the ids name was to be had: the rows carry the real
// subject, photographer and source of each photo (ui/backgrounds/SOURCES.md).
const PHOTO_SERVICE = 'KDE Plasma wallpapers';
const PHOTO_PAGES = 'https://invent.kde.org/plasma/plasma-workspace-wallpapers/-/tree/Plasma/5.27/';
export const backgrounds = freezeRows([
  classRow('checker-light', 'Checkerboard', 'bg-checker-light'),
  classRow('checker-dark', 'Dark checkerboard', 'bg-checker-dark'),
  colorRow('white', 'White', '#ffffff'),
  colorRow('black', 'Black', '#000000'),
  colorRow('red', 'Red', '#ff0000'),
  colorRow('green', 'Green', '#00c000'),
  colorRow('blue', 'Blue', '#0040ff'),
  classRow('stripes', 'Stripes', 'bg-stripes'),
  classRow('gradient', 'Gradient', 'bg-gradient'),
  classRow('dots', 'Dots', 'bg-dots'),
  classRow('grid', 'Grid', 'bg-grid'),
  classRow('spectrum', 'Spectrum', 'bg-spectrum'),
  photoRow('mcway', 'Boats at sunset', 'Boats at sunset', 'bg-photo bg-mcway',
    { title: 'Evening Glow', by: 'Ian Hex', url: `${PHOTO_PAGES}EveningGlow` }, PHOTO_SERVICE),
  photoRow('forest', 'Forest path', 'Forest path', 'bg-photo bg-forest',
    { title: 'Path', by: 'Risto Saukonpää', url: `${PHOTO_PAGES}Path` }, PHOTO_SERVICE),
  photoRow('louisville', 'Lake at twilight', 'Lake at twilight', 'bg-photo bg-louisville',
    { title: 'summer 1am', by: 'Risto Saukonpää', url: `${PHOTO_PAGES}summer_1am` }, PHOTO_SERVICE),
]);

// ---- The framework interface, loaded when a component first needs it ----

let bridgeModule = null;
const loadBridge = () => (bridgeModule ??= import('./theme.js'));
const ignore = () => {};

// ---- filenameField ----
//
// Markup (the same in both pages; the main window adds the class no-preview to the
// outer element and gives the input the id "filename-template", Settings uses
// "set-filename-template"):
//   <div class="fn-field" x-data="filenameField(() => fileTokenValues, () => formatInfo.ext)"
//        x-modelable="value" x-model="settings.filenameTemplate">
//     <div class="fn-input">
//       <div class="fn-marks" x-ref="marks" aria-hidden="true" x-html="marked"></div>
//       <input x-ref="input" type="text" :value="value" spellcheck="false" autocomplete="off"
//              autocorrect="off" autocapitalize="off" aria-label="Filename format"
//              @input="onInput($event)" @keydown="onKey($event)" @keyup="remember($event)"
//              @click="remember($event)" @blur="onBlur($event)" @scroll="syncScroll()">
//       <ul class="fn-suggest" role="listbox" x-show="suggest.length"> <template x-for="(row, i) in suggest">
//         <li role="option" :aria-selected="i === active" :class="{ 'is-active': i === active }"
//             @mousedown.prevent="pick(row)"><code x-text="'{' + row.id + '}'"></code>
//             <span x-text="row.hint"></span></li></template></ul>
//     </div>
//     <p class="fn-preview"><span>Saves as</span> <span x-text="preview"></span></p>
//     <p class="fn-unknown" x-show="unknown.length" x-text="unknownText"></p>
//     <div class="fn-actions"> <button @click="openTokens()">Tokens</button>
//       <button @click="openHelp()" title="How filename formats work">?</button></div>
//   </div>
// `marked` is the only HTML bound: every piece of the format in it is escaped.

const SUGGESTIONS = 8;
const SUGGEST_CLOSE_MS = 150;

// The input's rectangle and the saved palette geometry, as open_filename_tokens takes them.
function readSavedGeometry(label) {
  try {
    const value = JSON.parse(localStorage.getItem(`lumenfold.tokens.${label}`));
    const valid = Array.isArray(value) && value.length === 4 && value.every((n) => typeof n === 'number' && Number.isFinite(n));
    return valid ? value : null;
  } catch {
    return null;
  }
}

function filenameField(valuesOf, extOf, bridge = loadBridge) {
  return {
    value: defaultTemplate,
    suggest: [],
    active: 0,
    caret: null,
    _open: 0,
    _me: 'main',

    get unknown() {
      return unknownTokens(this.value);
    },
    get unknownText() {
      const list = this.unknown;
      return `Unknown token${list.length > 1 ? 's' : ''}: ${list.join(' ')} (kept as typed)`;
    },
    get preview() {
      return `${renderFilename(this.value, valuesOf?.(), new Date())}.${extOf?.() ?? ''}`;
    },
    get marked() {
      const text = String(this.value ?? '');
      let html = '';
      let last = 0;
      for (const m of text.matchAll(/\{[^{}]*\}/g)) {
        html += escapeHtml(text.slice(last, m.index));
        const token = escapeHtml(m[0]);
        html += unknownTokens(m[0]).length ? `<u>${token}</u>` : token;
        last = m.index + m[0].length;
      }
      return `${html}${escapeHtml(text.slice(last))} `;
    },

    init() {
      // The window label is known once the framework interface has loaded; every
      // announcement waits for it, so none goes out under the wrong target.
      const ready = Promise.resolve().then(bridge).then((api) => {
        try {
          this._me = api.getCurrentWindow().label || 'main';
        } catch {
          this._me = 'main';
        }
        return api;
      });
      // Each change goes out with its own value, so every keystroke is announced.
      const announce = (value) => ready
        .then((api) => api.emit('filename-template', { target: this._me, value }))
        .catch(ignore);
      this.$watch('value', (value) => announce(value));
      ready
        .then((api) => api.listen('filename-token', (event) => {
          const { target, token } = event?.payload ?? {};
          if (target !== this._me || typeof token !== 'string') return;
          Promise.resolve()
            .then(() => api.getCurrentWindow().setFocus())
            .catch(ignore)
            .then(() => this.insert(token));
        }))
        .catch(ignore);
      ready
        .then((api) => api.listen('filename-template-request', (event) => {
          if (event?.payload === this._me) announce(this.value);
        }))
        .catch(ignore);
    },

    remember(event) {
      const input = event?.target ?? this.$refs.input;
      if (input && typeof input.selectionStart === 'number') this.caret = [input.selectionStart, input.selectionEnd];
    },

    onBlur(event) {
      this.remember(event);
      setTimeout(() => {
        this.suggest = [];
      }, SUGGEST_CLOSE_MS);
    },

    syncScroll() {
      const { input, marks } = this.$refs;
      if (input && marks) marks.scrollLeft = input.scrollLeft;
    },

    onInput(event) {
      const input = event?.target ?? this.$refs.input;
      this.value = input.value;
      this.remember({ target: input });
      this.syncScroll();
      const before = this.value.slice(0, input.selectionStart ?? this.value.length);
      const open = before.lastIndexOf('{');
      if (open < 0 || before.indexOf('}', open) >= 0) {
        this.suggest = [];
        return;
      }
      const query = before.slice(open + 1).replace(/\s+/g, '').toLowerCase();
      this.suggest = tokens.filter((t) => t.id.startsWith(query)).slice(0, SUGGESTIONS);
      this.active = 0;
      this._open = open;
    },

    onKey(event) {
      const count = this.suggest.length;
      if (!count) return;
      switch (event.key) {
        case 'ArrowDown':
          this.active = (this.active + 1) % count;
          break;
        case 'ArrowUp':
          this.active = (this.active - 1 + count) % count;
          break;
        case 'Enter':
        case 'Tab':
          this.pick(this.suggest[this.active]);
          break;
        case 'Escape':
          this.suggest = [];
          event.stopPropagation();
          break;
        default:
          return;
      }
      event.preventDefault();
    },

    pick(row) {
      if (!row) return;
      const input = this.$refs.input;
      const current = String(this.value ?? '');
      const start = input?.selectionStart ?? current.length;
      const end = current[start] === '}' ? start + 1 : start;
      this.insert(`{${row.id}}`, [this._open, end]);
    },

    insert(text, range) {
      const current = String(this.value ?? '');
      const length = current.length;
      const [rawStart, rawEnd] = range ?? this.caret ?? [length, length];
      const start = Math.min(Math.max(0, rawStart), length);
      const end = Math.min(Math.max(start, rawEnd), length);
      this.value = current.slice(0, start) + text + current.slice(end);
      this.suggest = [];
      const caret = start + text.length;
      // Set now as well as after the tick, so tokens arriving together follow one another.
      this.caret = [caret, caret];
      this.$nextTick(() => {
        const input = this.$refs.input;
        if (!input) return;
        input.focus();
        input.setSelectionRange(caret, caret);
        this.caret = [caret, caret];
        this.syncScroll();
      });
    },

    async openTokens() {
      try {
        const api = await bridge();
        const r = this.$refs.input.getBoundingClientRect();
        const target = this._me || 'main';
        await api.invoke('open_filename_tokens', {
          target,
          field: [r.left, r.top, r.right, r.bottom],
          saved: readSavedGeometry(target),
        });
      } catch {
        // The palette simply does not open.
      }
    },

    async openHelp() {
      try {
        const api = await bridge();
        await api.invoke('open_filename_help');
      } catch {
        // The help window simply does not open.
      }
    },
  };
}

export function registerFilenameField(Alpine) {
  Alpine.data('filenameField', filenameField);
}

// ---- infoTip ----
//
// Markup: <div class="info-tip" x-data="infoTip"> <button x-bind="trigger">(i)</button>
//   <div class="info-tip-pop" role="tooltip" x-bind="pop" x-cloak>…</div> </div>
// A control that is its own anchor uses x-bind="hoverTrigger" instead of trigger.

const CLOSE_DELAY_MS = 180;
const PLACE_RETRIES = 10;
const EDGE = 8;
const GAP = 6;

function randomTipId() {
  let id = '';
  for (let i = 0; i < 6; i++) id += Math.floor(Math.random() * 36).toString(36);
  return `tip-${id}`;
}

function infoTip() {
  return {
    open: false,
    style: '',
    id: randomTipId(),
    anchor: null,
    suppressed: false,
    _closing: null,
    _tries: 0,

    show(element) {
      if (element) this.anchor = element;
      this.keep();
      this.open = true;
      requestAnimationFrame(() => this.place());
    },
    hide(now) {
      this.keep();
      if (now) this.open = false;
      else this._closing = setTimeout(() => {
        this._closing = null;
        this.open = false;
      }, CLOSE_DELAY_MS);
    },
    keep() {
      if (this._closing) clearTimeout(this._closing);
      this._closing = null;
    },
    place() {
      const anchor = this.anchor;
      const popup = anchor?.closest?.('.info-tip')?.querySelector('.info-tip-pop');
      if (!anchor || !popup) return;
      const r = anchor.getBoundingClientRect();
      const w = popup.offsetWidth;
      const h = popup.offsetHeight;
      // Not laid out yet: try again on the next frames, then place it as it is.
      if (w === 0 && this.open && this._tries < PLACE_RETRIES) {
        this._tries += 1;
        requestAnimationFrame(() => this.place());
        return;
      }
      this._tries = 0;
      const above = r.top - h - GAP;
      const top = above >= EDGE ? above : r.bottom + GAP;
      const left = Math.min(Math.max(r.left + r.width / 2 - w / 2, EDGE), window.innerWidth - w - EDGE);
      this.style = `top:${Math.round(top)}px;left:${Math.round(left)}px`;
    },

    trigger: {
      '@pointerenter'(e) { this.show(e.currentTarget); },
      '@pointerleave'() { this.hide(); },
      '@focus'(e) { this.show(e.currentTarget); },
      '@blur'() { this.hide(); },
      '@click.prevent.stop'(e) {
        if (this.open) this.hide(true);
        else this.show(e.currentTarget);
      },
      '@keydown.escape.stop'() { this.hide(true); },
      ':aria-describedby'() { return this.id; },
      ':aria-expanded'() { return String(this.open); },
    },
    hoverTrigger: {
      '@pointerenter'(e) { if (!this.suppressed) this.show(e.currentTarget); },
      '@pointerleave'() { this.hide(); },
      '@focus'(e) {
        if (!this.suppressed && e.currentTarget.matches(':focus-visible')) this.show(e.currentTarget);
      },
      '@blur'() { this.hide(); },
      '@click'() { this.hide(true); },
      '@keydown.escape'() { this.hide(true); },
      ':aria-describedby'() { return this.id; },
      'data-tip-anchor': '',
    },
    pop: {
      'x-show'() { return this.open; },
      ':id'() { return this.id; },
      ':style'() { return this.style; },
      '@pointerenter'() { this.keep(); },
      '@focusin'() { this.keep(); },
      '@pointerleave'() { this.hide(); },
      '@focusout'() { this.hide(); },
    },
  };
}

export function registerInfoTip(Alpine) {
  Alpine.data('infoTip', infoTip);
}
