// The first-launch chooser between Lite and Pro (component `setupWindow` on the body).
import Alpine from 'alpinejs';
import { loadPreferences, applyColorScheme, getCurrentWindow } from './theme.js';
import { iconDirective } from './icons.js';
import './dist-js.js';

Alpine.plugin(iconDirective);
Alpine.data('setupWindow', () => ({
  async init() {
    // The chooser takes its scheme once; it does not follow later saves.
    await applyColorScheme((await loadPreferences()).theme);
    await this.$nextTick();
    const win = getCurrentWindow();
    await win.show().catch(() => {});
    await win.setFocus().catch(() => {});
  },
}));
Alpine.start();
