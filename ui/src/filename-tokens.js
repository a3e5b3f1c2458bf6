// The Tokens palette.
import 'alpinejs';
import './theme.js';
import './filename-names.js';
import './notes.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
