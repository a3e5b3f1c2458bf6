// The Contact Support window (component `supportWindow` on the body).
import Alpine from 'alpinejs';
import { followColorScheme, getCurrentWindow } from './theme.js';
import { iconDirective } from './icons.js';
import './dist-js.js';

Alpine.plugin(iconDirective);
Alpine.data('supportWindow', () => ({
  async init() {
    await followColorScheme();
    await this.$nextTick();
    const win = getCurrentWindow();
    await win.show().catch(() => {});
    await win.setFocus().catch(() => {});
  },
}));
Alpine.start();
