// A plain test page: shows its window label and the events it receives.
import { getCurrentWindow, listen, invoke } from './api.js';

const label = getCurrentWindow().label;
document.getElementById('label').textContent = label;
const log = document.getElementById('events');
listen('test-event', (event) => {
  const line = document.createElement('li');
  line.textContent = JSON.stringify(event.payload);
  log.appendChild(line);
});
invoke('show_main_window').catch(() => {});
