// The Settings window (component `settingsWindow` on the body): the preferences
// document edited tab by tab, and the MCP service with its AI clients.
import Alpine from 'alpinejs';
import { latestShow } from './shared/latest-show.js';
import { platform } from './theme.js';
import { iconDirective } from './icons.js';
import { registerFilenameField, registerInfoTip } from './catalog.js';
import './filename-names.js';
import './mcp-activity.js';
import './dist-js.js';
import { settingsWindow } from './settings/window.js';
import { textBreaksDirective } from './settings/text-breaks.js';

document.documentElement.classList.add(`platform-${platform}`);
Alpine.plugin(iconDirective);
Alpine.plugin(textBreaksDirective);
registerInfoTip(Alpine);
registerFilenameField(Alpine);
Alpine.data('settingsWindow', settingsWindow);
Alpine.plugin(latestShow);
Alpine.start();
