// The shared behaviour of the document windows (License, Version History, MCP Log,
// Filename Format, Tokens): platform class, colour scheme, Escape closes the window,
// and no context menu.
import { platform, followColorScheme, getCurrentWindow } from './theme.js';

/** Called once by a document window's entry module as it starts. */
export function setupDocWindow() {
  document.documentElement.classList.add(`platform-${platform}`);
  followColorScheme().catch(() => {});
  // Capture phase: Escape closes the window whatever has the focus, even a field
  // whose own handlers stop the event.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    Promise.resolve().then(() => getCurrentWindow().close()).catch(() => {});
  }, true);
  document.addEventListener('contextmenu', (event) => event.preventDefault(), true);
}
