// Region "toolbar" of the main window: the toolbar, the menus, the keys the page
// handles, the status bar, and bringing the window up at start-up.
import { invoke } from '../theme.js';

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

export default function toolbarRegion() {
  return {
    async init() {
      await this.reached('preferences');
      // Shown only once the page has drawn itself in its colour scheme.
      await this.$nextTick();
      await nextFrame();
      await nextFrame();
      invoke('show_main_window').catch(() => {});
    },
  };
}
