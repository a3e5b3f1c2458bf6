// The main window's test page: an Alpine.js component that calls a command, reads a
// binary reply and counts the events it receives.
import Alpine from 'alpinejs';
import { invoke, listen, getCurrentWindow } from './api.js';

Alpine.data('harness', () => ({
  label: getCurrentWindow().label,
  version: '',
  bytes: 0,
  events: [],
  async init() {
    await listen('test-event', (event) => this.events.push(event.payload));
    try {
      this.version = (await invoke('app_info')).version;
    } catch (error) {
      this.version = String(error);
    }
    await invoke('show_main_window').catch(() => {});
  },
}));
window.Alpine = Alpine;
Alpine.start();
