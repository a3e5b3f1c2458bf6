// The License window: the GNU General Public License, version 3, under which the
// application is distributed (the repository's COPYING, bundled into this module),
// followed by the notices of what the pages embed (ui/THIRD-PARTY.md).
import './theme.js';
import { setupDocWindow } from './doc-window.js';
import { renderLicense, renderNotices } from './license-render.js';
import licenseText from '../../COPYING';
import noticesText from '../THIRD-PARTY.md';

setupDocWindow();
document.getElementById('license').innerHTML =
  `${renderLicense(licenseText)}\n<hr>\n<section class="about-notices">${renderNotices(noticesText)}</section>`;
