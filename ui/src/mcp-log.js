// The MCP Log window (component `mcpLogWindow` on the body): the activity log,
// newest first, filtered, growing as calls arrive while it is open.
import Alpine from 'alpinejs';
import { latestShow } from './shared/latest-show.js';
import { invoke, listen } from './theme.js';
import { message } from './index.js';
import { logTimeParts, logSource, logWhat, logSummary } from './mcp-activity.js';
import { setupDocWindow } from './doc-window.js';
import {
  LOAD_LIMIT, KEEP_LIMIT, shownRecords, took, withActivity, statusTitle, statusClass, detailJson,
} from './mcp-log-rows.js';

const ignore = () => {};
const CLEAR_TITLE = 'Clear the MCP log?';
const CLEAR_TEXT = 'The MCP log will be emptied. This can’t be undone.';

// Asks before clearing: the native warning dialog, else the page's own box.
async function confirmClear() {
  try {
    const pressed = await message(CLEAR_TEXT, { title: CLEAR_TITLE, kind: 'warning', buttons: { ok: 'Clear', cancel: 'No' } });
    return pressed === 'Clear';
  } catch {
    return window.confirm(CLEAR_TITLE);
  }
}

function mcpLogWindow() {
  return {
    entries: [],
    filter: 'calls',
    query: '',
    open: -1,
    dropped: 0,
    keepLimit: KEEP_LIMIT,
    logDay: (record) => logTimeParts(record).day,
    logClock: (record) => logTimeParts(record).clock,
    logSource,
    logWhat,
    logSummary,
    took,
    statusTitle,
    statusClass,
    detailJson,

    get shown() { return shownRecords(this.entries, this.filter, this.query); },
    get droppedText() {
      return `Showing the newest ${this.keepLimit.toLocaleString()} records; older ones are only in the log file.`;
    },

    async init() {
      try {
        const records = await invoke('mcp_log', { limit: LOAD_LIMIT });
        this.entries = Array.isArray(records) ? records : [];
      } catch {
        this.entries = [];
      }
      listen('mcp-activity', (event) => this.onActivity(event?.payload)).catch(ignore);
      this.$watch('filter', () => { this.open = -1; });
      this.$watch('query', () => { this.open = -1; });
    },

    onActivity(batch) {
      const next = withActivity(this.entries, Array.isArray(batch) ? batch : []);
      this.entries = next.entries;
      this.dropped += next.dropped;
      this.open = -1;
    },

    toggle(index) {
      this.open = this.open === index ? -1 : index;
    },

    reveal() {
      invoke('mcp_log_reveal').catch(ignore);
    },

    async clear() {
      if (!(await confirmClear())) return;
      try {
        await invoke('mcp_log_clear');
        this.entries = [];
        this.dropped = 0;
        this.open = -1;
      } catch {
        // The rows stay as they were.
      }
    },
  };
}

setupDocWindow();
Alpine.data('mcpLogWindow', mcpLogWindow);
Alpine.plugin(latestShow);
Alpine.start();
