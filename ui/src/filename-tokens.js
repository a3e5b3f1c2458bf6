// The Tokens palette: every file-name token, a click inserts it into the format field
// of the window the palette serves (its target), and the tokens already in that
// field are marked. Plain module code; everything it asks of the framework may fail
// without consequence beyond that one step.
import 'alpinejs';
import { emit, getCurrentWindow, invoke, listen } from './theme.js';
import { usedTokenIds } from './filename-names.js';
import { setupDocWindow } from './doc-window.js';
import { applyUsedMarks, geometryRecord, paletteHtml, targetFromPayload, targetFromQuery } from './filename-tokens/palette.js';

const SENT_MS = 400;
const SAVE_DELAY_MS = 250;
const ignore = () => {};
const attempt = (fn) => Promise.resolve().then(fn).catch(ignore);

const state = {
  target: targetFromQuery(location.search),
  used: [],
  focused: document.hasFocus(),
  armed: true,
  saveTimer: null,
};

const body = document.getElementById('tokens');

function render() {
  body.innerHTML = paletteHtml(state.target);
  applyUsedMarks(body, state.used);
}

const requestTemplate = () => attempt(() => emit('filename-template-request', state.target));

function onTemplate(event) {
  const { target, value } = event?.payload ?? {};
  if (target !== state.target) return;
  state.used = usedTokenIds(value);
  applyUsedMarks(body, state.used);
}

function onClick(event) {
  const element = event.target instanceof Element ? event.target : null;
  if (element?.closest('.fn-tw-help')) {
    attempt(() => invoke('open_filename_help'));
    return;
  }
  const button = element?.closest('[data-token]');
  if (!button) return;
  // The field's window takes the focus for the insertion: keep it until the pointer
  // has left the palette.
  state.armed = false;
  attempt(() => emit('filename-token', { target: state.target, token: button.dataset.token }));
  button.classList.add('is-sent');
  setTimeout(() => button.classList.remove('is-sent'), SENT_MS);
}

function onRetarget(event) {
  state.target = targetFromPayload(event?.payload);
  state.used = [];
  render();
  requestTemplate();
}

async function saveGeometry() {
  const palette = getCurrentWindow();
  const [scale, position, size] = await Promise.all([palette.scaleFactor(), palette.outerPosition(), palette.innerSize()]);
  localStorage.setItem(`lumenfold.tokens.${state.target}`, JSON.stringify(geometryRecord(position, size, scale)));
}

function scheduleSave() {
  clearTimeout(state.saveTimer);
  state.saveTimer = setTimeout(() => attempt(saveGeometry), SAVE_DELAY_MS);
}

function onPointerMove() {
  if (!state.armed || state.focused) return;
  state.focused = true;
  Promise.resolve()
    .then(() => getCurrentWindow().setFocus())
    .catch(() => {
      state.focused = false;
    });
}

// The request goes out once the listener is in place, or the answer could pass it by.
const listening = attempt(() => listen('filename-template', onTemplate));
body.addEventListener('click', onClick);
attempt(() => listen('filename-tokens-target', onRetarget));
document.getElementById('close').addEventListener('click', () => attempt(() => getCurrentWindow().close()));
attempt(() => getCurrentWindow().onMoved(scheduleSave));
attempt(() => getCurrentWindow().onResized(scheduleSave));
window.addEventListener('focus', () => { state.focused = true; });
window.addEventListener('blur', () => { state.focused = false; });
document.documentElement.addEventListener('pointerleave', () => { state.armed = true; });
document.addEventListener('pointermove', onPointerMove);
render();
listening.then(requestTemplate);
setupDocWindow();
