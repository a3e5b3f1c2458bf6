// The Filename Format window.
import 'alpinejs';
import './theme.js';
import './filename-names.js';
import './notes.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
// The opener binding loads separately: the page's links get their handlers once it has.
import('./dist-js.js').catch(() => {});
