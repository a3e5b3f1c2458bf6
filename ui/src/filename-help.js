// The Filename Format window: how formats work, in three sections behind tabs, with
// examples rendered by the template module at the moment the page loaded.
import 'alpinejs';
import './theme.js';
import { setupDocWindow } from './doc-window.js';
import { SECTIONS, helpBarHtml, helpDocumentHtml, neighbourSection, sectionOrRules } from './filename-help/sections.js';

const instant = new Date();
document.body.insertAdjacentHTML('beforeend', helpBarHtml() + helpDocumentHtml(instant));
setupDocWindow();

let current = 'rules';

function showSection(id) {
  current = sectionOrRules(id);
  for (const { id: section } of SECTIONS) {
    const chosen = section === current;
    document.getElementById(`pane-${section}`).hidden = !chosen;
    const tab = document.getElementById(`tab-${section}`);
    tab.setAttribute('aria-selected', String(chosen));
    tab.setAttribute('aria-pressed', String(chosen));
  }
  document.body.scrollTop = 0;
}

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-section]') : null;
  if (!target) return;
  event.preventDefault();
  showSection(target.dataset.section);
});

document.querySelector('.fn-help-tabs').addEventListener('keydown', (event) => {
  const step = { ArrowLeft: -1, ArrowRight: 1 }[event.key];
  if (!step) return;
  event.preventDefault();
  showSection(neighbourSection(current, step));
  document.getElementById(`tab-${current}`).focus();
});

showSection('rules');

// Links to the web open in the browser once the opener binding has loaded.
import('./dist-js.js').then(({ openUrl }) => {
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href^="http"]') : null;
    if (!link) return;
    event.preventDefault();
    Promise.resolve().then(() => openUrl(link.getAttribute('href'))).catch(() => {});
  });
}).catch(() => {});
