// The About window (plain module code): version, the update check and its status,
// links and credits. The page sizes the window to its column, centres it and shows it.
import {
  emitTo, followColorScheme, getCurrentWindow, invoke, listen, LogicalSize,
} from './theme.js';
import { openUrl } from './dist-js.js';
import { fillIcons } from './icons.js';
import { makerName, siteAddress, siteDomain, sourceAddress } from './maker.js';
import logoAddress from './marrowgate-logo.svg';
import { afterFontsAndRender } from './fit.js';

const addresses = { site: siteAddress, source: sourceAddress };
const byId = (id) => document.getElementById(id);

async function fit() {
  const box = byId('about').getBoundingClientRect();
  await getCurrentWindow().setSize(new LogicalSize(Math.ceil(box.width), Math.ceil(box.height)));
}

/** Shows an update status: the button is off while a check runs; an empty text
 *  hides the line. The window follows the line's height but stays where it is. */
function setStatus(text, checking) {
  byId('check-updates').disabled = Boolean(checking);
  const line = byId('update-status');
  line.textContent = typeof text === 'string' ? text : '';
  line.hidden = !line.textContent;
  fit().catch(() => {});
}

function checkForUpdates() {
  setStatus('Checking for updates…', true);
  emitTo('main', 'check-for-updates').catch(() => {});
}

function onLinkClick(event) {
  const link = event.target instanceof Element ? event.target.closest('a.about-link') : null;
  if (!link) return;
  event.preventDefault();
  const command = link.getAttribute('data-open');
  const done = command ? invoke(command) : openUrl(link.href);
  done.catch(() => {});
}

function onPress(event) {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  if (event.target.closest('a, button')) return;
  if (!event.target.closest('#about')) return;
  getCurrentWindow().startDragging().catch(() => {});
}

function imagesSettled() {
  return Promise.all(Array.from(document.images, (image) => (image.complete ? null
    : new Promise((resolve) => {
      image.addEventListener('load', resolve, { once: true });
      image.addEventListener('error', resolve, { once: true });
    }))));
}

async function start() {
  fillIcons();
  for (const link of document.querySelectorAll('a[data-address]')) {
    link.href = addresses[link.getAttribute('data-address')];
  }
  const maker = byId('maker');
  maker.alt = makerName;
  maker.parentElement.title = siteDomain;
  maker.src = logoAddress;

  document.addEventListener('click', onLinkClick);
  document.addEventListener('mousedown', onPress);
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    getCurrentWindow().close().catch(() => {});
  });
  byId('check-updates').addEventListener('click', checkForUpdates);
  byId('update-settings').addEventListener('click', () => invoke('show_settings', { tab: 'updates' }).catch(() => {}));

  try {
    byId('version').textContent = `Version ${(await invoke('app_info')).version}`;
  } catch {
    // Left empty.
  }
  await listen('update-status', (event) => {
    const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
    setStatus(payload.text, payload.checking);
  }).catch((error) => console.error(error));
  await followColorScheme().catch(() => {});
  await imagesSettled();
  await afterFontsAndRender();
  await fit();
  await getCurrentWindow().center();
}

start()
  .catch((error) => console.error('About:', error))
  .finally(() => getCurrentWindow().show().catch(() => {}));
