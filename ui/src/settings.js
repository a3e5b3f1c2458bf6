// The Settings window (component `settingsWindow` on the body).
import Alpine from 'alpinejs';
import { followColorScheme, getCurrentWindow } from './theme.js';
import { iconDirective } from './icons.js';
import './filename-names.js';
import './catalog.js';
import './mcp-activity.js';
import './dist-js.js';

Alpine.plugin(iconDirective);
Alpine.data('settingsWindow', () => ({
  async init() {
    await followColorScheme();
    await this.$nextTick();
    const win = getCurrentWindow();
    await win.show().catch(() => {});
    await win.setFocus().catch(() => {});
  },
}));
Alpine.start();
