// The About window (plain module code).
import { followColorScheme, getCurrentWindow } from './theme.js';
import './dist-js.js';
import { fillIcons } from './icons.js';

fillIcons();
followColorScheme().finally(() => getCurrentWindow().show().catch(() => {}));
