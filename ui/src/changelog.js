// The Version History window.
import './theme.js';
import './CHANGELOG.js';
import './notes.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
