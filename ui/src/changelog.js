// The Version History window: the built-in change history, rendered once.
import './theme.js';
import CHANGELOG from './CHANGELOG.js';
import { renderChangelog } from './notes.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
document.getElementById('changelog').insertAdjacentHTML('beforeend', renderChangelog(CHANGELOG));
