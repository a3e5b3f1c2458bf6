// Region "mcp-box" of the main window: the MCP box in the status bar: the switch
// that turns the MCP server on and off, the dot that flashes on each call, and the
// pop-up of the latest calls.
//
// Other regions may use:
//   mcpOn (getter), mcpMenu, mcpRecent, mcpFlash   (fields)
//   setMcpEnabled(on), onMcpActivity(records), toggleMcpMenu(), openMcpLog(),
//   mcpTime/mcpWhat/mcpSummary/mcpLine/mcpDot(record)   a record's texts for the markup
// It uses the document region's prefs and savePrefs, and the toolbar's showSettings.
import { invoke, listen } from '../theme.js';
import { logSource, logSummary, logTime, logWhat } from '../mcp-activity.js';

const RECENT = 10;
const FLASH_MS = 1200;

/** The pop-up's list after new records (oldest first): newest first, at most 10. */
export function recentAfter(previous, records) {
  const fresh = Array.isArray(records) ? [...records].reverse() : [];
  return [...fresh, ...(Array.isArray(previous) ? previous : [])].slice(0, RECENT);
}

/** "error" when any record failed (a refused call counts), else "ok". */
export const flashKind = (records) => (records.some((record) => record?.ok === false) ? 'error' : 'ok');

/** The status dot's class of one record: refused first, then failed, then ok. */
export const recordDot = (record) => (record?.blocked ? 'is-blocked' : record?.ok === false ? 'is-error' : 'is-ok');

export default function mcpBoxRegion() {
  return {
    mcpMenu: false,
    mcpRecent: [],
    mcpFlash: '',
    mcpFlashTimer: 0,

    get mcpOn() {
      return this.prefs?.mcpEnabled !== false;
    },

    // The wording of a record, for the markup (text only: bound with x-text).
    mcpTime(record) {
      return logTime(record);
    },
    mcpLine(record) {
      return `${logSource(record)} · ${logSummary(record)}`;
    },
    mcpWhat(record) {
      return logWhat(record);
    },
    mcpSummary(record) {
      return logSummary(record);
    },
    mcpDot(record) {
      return recordDot(record);
    },

    setMcpEnabled(on) {
      this.prefs = { ...this.prefs, mcpEnabled: Boolean(on) };
      if (!on) this.mcpMenu = false;
      this.savePrefs(this.prefs);
    },

    onMcpActivity(records) {
      const list = Array.isArray(records) ? records : [];
      this.mcpRecent = recentAfter(this.mcpRecent, list);
      const kind = flashKind(list);
      clearTimeout(this.mcpFlashTimer);
      this.mcpFlash = '';
      // Cleared first and set on the next frame, so quick calls restart the flash.
      requestAnimationFrame(() => {
        this.mcpFlash = kind;
        this.mcpFlashTimer = setTimeout(() => { this.mcpFlash = ''; }, FLASH_MS);
      });
    },

    async toggleMcpMenu() {
      this.mcpMenu = !this.mcpMenu;
      if (!this.mcpMenu) return;
      try {
        const records = await invoke('mcp_log', { limit: RECENT });
        if (Array.isArray(records)) this.mcpRecent = records.slice(0, RECENT);
      } catch {
        // The list stays as the events made it.
      }
    },

    openMcpLog() {
      this.mcpMenu = false;
      invoke('open_mcp_log').catch(() => {});
    },

    preferencesChanged(old, next) {
      if (next.mcpEnabled === false) this.mcpMenu = false;
    },

    init() {
      listen('mcp-activity', (event) => this.onMcpActivity(event?.payload ?? [])).catch(() => {});
    },
  };
}
