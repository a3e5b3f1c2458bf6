// Region "document" of the main window: the open image, rendering, caching and
// saving, and the preferences document of the page.
//
// Other regions may use:
//   prefs      the normalised preferences document (replaced, never edited in place)
//   appInfo    the app_info reply: version, os, installId (empty texts until it answers)
//   status     the status line's text
// Milestone reached: 'preferences'.
import { inApp, invoke, loadPreferences, applyColorScheme, normalizePreferences, listen } from '../theme.js';

export default function documentRegion() {
  return {
    prefs: normalizePreferences({}),
    status: 'Open an image, or drop one onto the window.',
    statusWarning: false,
    appInfo: { version: '', os: '', installId: '' },

    async init() {
      if (!inApp) {
        this.status = 'Open this page in the Lumenfold application.';
        return;
      }
      const appInfo = await invoke('app_info').catch(() => null);
      if (appInfo && typeof appInfo === 'object') this.appInfo = { ...this.appInfo, ...appInfo };
      this.prefs = await loadPreferences();
      await applyColorScheme(this.prefs.theme);
      this.reach('preferences');
      listen('preferences-changed', (event) => this.takePreferences(event.payload)).catch(() => {});
    },

    /** A saved document from `preferences-changed`: normalised into `prefs`, its
     *  scheme applied when it changed, then every region's preferencesChanged. */
    takePreferences(payload) {
      const old = this.prefs;
      const next = normalizePreferences(payload);
      this.prefs = next;
      if (old.theme !== next.theme) applyColorScheme(next.theme);
      this.preferencesChanged(old, next);
    },
  };
}
