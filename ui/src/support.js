// The Contact Support window (component `supportWindow` on the body): a message
// with up to three screenshots, the app's details and the open image, sent through
// `send_support`; the page fits the window's height to the form and shows it.
import Alpine from 'alpinejs';
import { latestShow } from './shared/latest-show.js';
import {
  followColorScheme, getCurrentWindow, invoke, isMac, listen, LogicalSize,
} from './theme.js';
import { iconDirective } from './icons.js';
import { openUrl } from './dist-js.js';
import { browserTools, clipboardImages, maxScreenshots, prepareScreenshot } from './screenshots.js';
import {
  formProblem, imageLine, readContact, saveContact, sizeLabel, supportRequest, supportWindowWidth,
  tooLargeTogether,
} from './support-form.js';
import { privacyAddress, supportAddress } from './maker.js';
import { afterFontsAndRender, refitOnResize } from './fit.js';

const storage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

function supportWindow() {
  // The form's elements, taken once at start: `this.$refs` is resolved from the
  // element whose handler runs, and from inside the thank-you view (an x-if) it
  // does not reach them.
  let els = null;
  return {
    isMac,
    name: '',
    email: '',
    message: '',
    details: null,
    sendDetails: true,
    sendImage: false,
    sending: false,
    sent: false,
    notice: '',
    noticeKind: '',
    invalid: '',
    shots: [],
    preparing: 0,
    dragging: false,
    sizeLabel,
    supportAddress,
    maxScreenshots,

    get imageLine() {
      return imageLine(this.details);
    },
    get pasteHint() {
      return this.isMac ? '⌘V' : 'Ctrl+V';
    },
    get thanksLine() {
      return this.email.trim();
    },

    async init() {
      const refs = this.$refs;
      els = { root: refs.root, name: refs.name, email: refs.email, message: refs.message, sheet: refs.sheet };
      await followColorScheme().catch(() => {});
      const saved = storage() ? readContact(storage()) : { name: '', email: '' };
      this.name = saved.name;
      this.email = saved.email;
      await this.loadDetails();
      listen('support-context', () => this.loadDetails()).catch(() => {});
      document.addEventListener('keydown', (event) => this.onKey(event));
      document.addEventListener('paste', (event) => this.onPaste(event));
      for (const field of ['name', 'email', 'message']) this.$watch(field, () => this.clearNotice(field));
      await this.fitAndShow();
      await this.$nextTick();
      (this.name && this.email ? els.message : els.name).focus();
    },

    async loadDetails() {
      try {
        this.details = await invoke('support_details');
      } catch (error) {
        this.details = null;
        this.showProblem(`The app's details couldn't be read: ${error}`);
      }
      const image = this.details && this.details.image;
      if (!image || image.too_large) this.sendImage = false;
    },

    onKey(event) {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (this.sending || document.querySelector('dialog[open]')) return;
      event.preventDefault();
      this.close();
    },

    onPaste(event) {
      if (this.sending) return;
      const files = clipboardImages(event.clipboardData ? event.clipboardData.items : []);
      if (files.length === 0) return;
      event.preventDefault();
      this.addShots(files);
    },

    // ---- screenshots ----

    onDrop(event) {
      this.dragging = false;
      this.addShots(Array.from(event.dataTransfer ? event.dataTransfer.files : []));
    },

    onChosen(event) {
      const input = event.target;
      const files = Array.from(input.files || []);
      // Emptied so that choosing the same file again is a change again.
      input.value = '';
      this.addShots(files);
    },

    async addShots(files) {
      this.notice = '';
      const room = Math.max(0, maxScreenshots - this.shots.length - this.preparing);
      const taken = files.slice(0, room);
      if (files.length > taken.length) this.showProblem(`At most ${maxScreenshots} screenshots can be sent.`);
      this.preparing += taken.length;
      for (const file of taken) {
        try {
          const result = await prepareScreenshot(file, browserTools);
          if (result.ok) this.shots.push(result.shot);
          else this.showProblem(result.error);
        } finally {
          this.preparing -= 1;
        }
      }
    },

    removeShot(shot) {
      URL.revokeObjectURL(shot.url);
      this.shots = this.shots.filter((s) => s !== shot);
      this.notice = '';
    },

    // ---- notices ----

    showProblem(text) {
      this.notice = text;
      this.noticeKind = 'fix';
      this.invalid = '';
    },

    clearNotice(field) {
      if (this.invalid === field || this.noticeKind === 'error') {
        this.notice = '';
        this.invalid = '';
      }
    },

    problem() {
      return formProblem(this);
    },

    tooLargeTogether() {
      return tooLargeTogether(this.shots, this.sendImage, this.details);
    },

    // ---- sending ----

    async send() {
      if (this.sending) return;
      const found = this.problem();
      if (found) {
        this.invalid = found.field;
        this.notice = found.text;
        this.noticeKind = 'fix';
        els[found.field].focus();
        return;
      }
      if (this.preparing > 0) {
        this.showProblem('Please wait until the screenshots are ready.');
        return;
      }
      if (this.tooLargeTogether()) {
        this.showProblem('The screenshots and the image are too large to send together: remove a screenshot, or untick the image.');
        return;
      }
      this.notice = '';
      this.invalid = '';
      this.sending = true;
      if (storage()) saveContact(storage(), this.name, this.email);
      try {
        await invoke('send_support', { request: supportRequest(this) });
        this.sent = true;
        this.$nextTick(() => {
          const heading = document.querySelector('.support-thanks-heading');
          if (heading) heading.focus();
        });
      } catch (error) {
        this.notice = String(error);
        this.noticeKind = 'error';
      } finally {
        this.sending = false;
      }
    },

    another() {
      this.sent = false;
      this.message = '';
      for (const shot of this.shots) URL.revokeObjectURL(shot.url);
      this.shots = [];
      this.sendImage = false;
      this.loadDetails();
      this.$nextTick(() => els.message.focus());
    },

    openSheet() {
      els.sheet.showModal();
    },

    emailInstead() {
      openUrl(`mailto:${supportAddress}`).catch(() => {});
    },

    openPrivacy() {
      openUrl(privacyAddress).catch(() => {});
    },

    close() {
      Promise.resolve().then(() => getCurrentWindow().close()).catch(() => {});
    },

    // ---- fitting the window to the form ----

    async fitStep() {
      if (this.sent) return;
      const root = els.root;
      const limit = Math.max(420, (window.screen && window.screen.availHeight ? window.screen.availHeight : 900) - 120);
      const content = Math.ceil(root.getBoundingClientRect().height);
      const target = Math.min(content, limit);
      document.body.style.overflowY = content > limit ? 'auto' : 'hidden';
      const difference = target - window.innerHeight;
      if (target <= 0 || (Math.abs(difference) < 1 && Math.abs(window.innerWidth - supportWindowWidth) < 1)) return;
      const win = getCurrentWindow();
      const scale = await win.scaleFactor();
      const inner = (await win.innerSize()).toLogical(scale);
      await win.setSize(new LogicalSize(supportWindowWidth, Math.round(inner.height + difference)));
    },

    async fitAndShow() {
      await this.$nextTick();
      await afterFontsAndRender();
      for (let i = 0; i < 2; i += 1) {
        try {
          await this.fitStep();
        } catch {
          // The window keeps its size.
        }
      }
      const win = getCurrentWindow();
      await win.show().catch(() => {});
      await win.setFocus().catch(() => {});
      refitOnResize(els.root, () => this.fitStep());
    },
  };
}

Alpine.plugin(iconDirective);
Alpine.data('supportWindow', supportWindow);
Alpine.plugin(latestShow);
Alpine.start();
