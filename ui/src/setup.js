// The first-launch chooser between Lite and Pro (component `setupWindow` on the
// body). Choosing a mode is the only way out: the window has no frame, refuses
// close requests and ignores Escape until the mode has been saved.
import Alpine from 'alpinejs';
import { latestShow } from './shared/latest-show.js';
import {
  applyColorScheme, getCurrentWindow, loadPreferences, LogicalPosition, LogicalSize, modes, savePreferences, Window,
} from './theme.js';
import { iconDirective } from './icons.js';
import { openUrl } from './dist-js.js';
import { docsAddress } from './maker.js';
import { afterFontsAndRender, refitOnResize } from './fit.js';

// True from the first choice on, while its save runs and after it succeeded; a
// failed save sets it back, so the chooser stays the only way out.
let modeSaved = false;
// The running save: resolves true once the mode is stored, false when storing failed.
let saving = null;

/** Where the chooser goes when the main window can be read: centred over it. */
function centredOver(main, width, height) {
  return {
    x: Math.round(main.x + (main.width - width) / 2),
    y: Math.round(main.y + (main.height - height) / 2),
  };
}

async function mainWindowBox() {
  const main = Window ? await Window.getByLabel('main') : null;
  if (!main || !(await main.isVisible()) || (await main.isMinimized())) return null;
  const scale = await main.scaleFactor();
  const position = (await main.outerPosition()).toLogical(scale);
  const size = (await main.outerSize()).toLogical(scale);
  return { x: position.x, y: position.y, width: size.width, height: size.height };
}

function setupWindow() {
  return {
    modes,
    choice: 'lite',
    // The mended failure: a save that failed is said here, and the chooser stays.
    error: '',

    async init() {
      const win = getCurrentWindow();
      const preferences = await loadPreferences();
      await applyColorScheme(preferences.theme);
      if (preferences.mode) this.choice = preferences.mode;
      win.onCloseRequested((event) => {
        if (!modeSaved) event.preventDefault();
      }).catch(() => {});
      window.addEventListener('keydown', (event) => this.onKey(event));
      let size = await this.fit().catch(() => null);
      await this.$nextTick();
      await afterFontsAndRender();
      try {
        size = await this.fit();
        const main = await mainWindowBox();
        if (main) {
          const at = centredOver(main, size.width, size.height);
          await win.setPosition(new LogicalPosition(at.x, at.y));
        } else {
          await win.center();
        }
      } catch {
        // Shown where it is.
      }
      await win.show().catch(() => {});
      await win.setFocus().catch(() => {});
      refitOnResize(this.$refs.root, () => this.fit());
    },

    /** Sizes the window to the content region; answers the size set. */
    async fit() {
      const box = this.$refs.root.getBoundingClientRect();
      const size = { width: Math.ceil(box.width), height: Math.ceil(box.height) };
      await getCurrentWindow().setSize(new LogicalSize(size.width, size.height));
      return size;
    },

    onKey(event) {
      if (event.key === 'Enter') {
        if (event.defaultPrevented) return;
        event.preventDefault();
        this.choose(this.choice);
      } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        event.preventDefault();
        this.choice = event.key === 'ArrowLeft' ? 'lite' : 'pro';
      } else if (event.key === 'Escape') {
        event.preventDefault();
      }
    },

    docsUrl(id) {
      return `${docsAddress}#mode=${id}`;
    },

    openDocs(id) {
      openUrl(this.docsUrl(id)).catch(() => {});
    },

    get chosenLabel() {
      const mode = this.modes.find((m) => m.id === this.choice);
      return mode ? mode.label : '';
    },

    async choose(id) {
      if (!modeSaved) {
        modeSaved = true;
        this.error = '';
        saving = this.saveMode(id);
      }
      if (await saving) {
        await getCurrentWindow().destroy().catch(() => {});
      }
    },

    async saveMode(id) {
      try {
        const preferences = await loadPreferences();
        await savePreferences({ ...preferences, mode: id });
        return true;
      } catch (error) {
        console.error('Could not save the mode:', error);
        // Kept open: closed now, the main window would keep its reduced menus for
        // the whole session. The user can try again.
        this.error = `Couldn't save your choice: ${error}`;
        modeSaved = false;
        return false;
      }
    },
  };
}

Alpine.plugin(iconDirective);
Alpine.data('setupWindow', setupWindow);
Alpine.plugin(latestShow);
Alpine.start();
