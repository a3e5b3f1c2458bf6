// The License window.
import './theme.js';
import './notes.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
