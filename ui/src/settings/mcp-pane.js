// The MCP tab of Settings: the server switch, the activity figures, the AI clients
// with their entries, and the command line and JSON for other clients. Its fields
// and operations become part of the component `settingsWindow`.
import { invoke, listen } from '../theme.js';
import { mcpLogo } from '../mcp-logos.js';
import {
  foundClients, missingLabels, serviceStatus, countText, lastCall, commandLine, serverJson, clientIcon, statusText,
} from './mcp-rules.js';

const DETECT_SPIN_MS = 500;
const COPIED_MS = 1500;
const ignore = () => {};
const isPlainObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

export function mcpPane() {
  return {
    mcp: null,
    mcpIcons: {},
    mcpBusy: '',
    mcpMessage: '',
    mcpError: false,
    mcpCopied: '',
    mcpCount: 0,
    mcpLatest: null,
    mcpStatsFailed: false, // the last count of the log failed: the figures may be stale
    mcpDetecting: false,
    otherAppsOpen: false,
    _copiedTimer: null,

    get mcpEnabled() { return this.prefs ? this.prefs.mcpEnabled !== false : true; },
    get mcpFound() { return foundClients(this.mcp); },
    get mcpMissing() { return missingLabels(this.mcp); },
    get mcpServiceStatus() { return serviceStatus(this.mcpEnabled, this.mcp); },
    get mcpCountText() { return countText(this.mcpCount); },
    get mcpLastCall() { return lastCall(this.mcpLatest); },
    get mcpCommandLine() { return commandLine(this.mcp); },
    get mcpJson() { return serverJson(this.mcp); },
    mcpIcon(client) { return clientIcon(client, this.mcpIcons); },
    mcpLogo(client) { return this.mcpIcon(client) === 'logo' ? mcpLogo(client.id) : ''; },
    mcpStatusText(client) { return statusText(client.status); },

    startMcp() {
      this.loadMcp();
      this.loadMcpLog();
      listen('mcp-activity', (event) => this.onMcpActivity(event?.payload)).catch(ignore);
      window.addEventListener('focus', () => this.loadMcpLog());
    },

    toggleMcpEnabled() {
      this.prefs.mcpEnabled = !this.mcpEnabled;
    },

    async loadMcp() {
      try {
        this.mcp = await invoke('mcp_info');
      } catch {
        this.mcp = null;
        return;
      }
      invoke('mcp_icons').then((icons) => {
        this.mcpIcons = isPlainObject(icons) ? icons : {};
      }, ignore);
    },

    /** The activity figures. The native side answers null when its job could not
     *  run: the figures then stay, and the row says they could not be read. */
    async loadMcpLog() {
      try {
        const stats = await invoke('mcp_log_stats');
        if (!isPlainObject(stats)) {
          this.mcpStatsFailed = true;
          return;
        }
        this.mcpStatsFailed = false;
        this.mcpCount = Number(stats.count) || 0;
        this.mcpLatest = isPlainObject(stats.latest) ? stats.latest : null;
      } catch {
        // The figures stay as they were.
      }
    },

    onMcpActivity(records) {
      if (!Array.isArray(records) || records.length === 0) return;
      this.mcpLatest = records[records.length - 1];
      this.mcpCount += records.length;
    },

    async detectMcp() {
      this.mcpDetecting = true;
      this.mcpMessage = '';
      const started = Date.now();
      await this.loadMcp();
      const left = DETECT_SPIN_MS - (Date.now() - started);
      setTimeout(() => {
        this.mcpDetecting = false;
      }, Math.max(0, left));
    },

    async mcpSet(client, add) {
      const { id, label, note } = client;
      this.mcpBusy = id;
      this.mcpMessage = '';
      try {
        const next = await invoke('mcp_set', { id, add });
        if (this.mcp && Array.isArray(this.mcp.clients)) {
          this.mcp = { ...this.mcp, clients: this.mcp.clients.map((c) => (c.id === id ? next : c)) };
        }
        this.mcpError = false;
        this.mcpMessage = add ? `Added to ${label}. ${note}` : `Removed from ${label}. ${note}`;
      } catch (error) {
        this.mcpError = true;
        this.mcpMessage = String(error);
      } finally {
        this.mcpBusy = '';
      }
    },

    copyMcp(kind) {
      const text = kind === 'json' ? this.mcpJson : this.mcpCommandLine;
      try {
        navigator.clipboard.writeText(text).catch(ignore);
      } catch {
        // Copying is best effort.
      }
      this.mcpCopied = kind;
      clearTimeout(this._copiedTimer);
      this._copiedTimer = setTimeout(() => {
        this.mcpCopied = '';
      }, COPIED_MS);
    },

    openMcpLog() { invoke('open_mcp_log').catch(ignore); },
    revealMcpLog() { invoke('mcp_log_reveal').catch(ignore); },

    toggleOtherApps() {
      const pane = this.$refs.mcpPane;
      if (!this.otherAppsOpen) {
        if (pane) {
          pane.style.maxHeight = `${pane.getBoundingClientRect().height}px`;
          pane.style.overflowY = 'auto';
          pane.style.overflowX = 'hidden'; // only ever a vertical scroll bar
        }
        this.otherAppsOpen = true;
        requestAnimationFrame(() => {
          document.getElementById('mcp-other-apps')?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
        });
      } else {
        this.otherAppsOpen = false;
        requestAnimationFrame(() => {
          if (!pane) return;
          pane.style.maxHeight = '';
          pane.style.overflowY = '';
          pane.style.overflowX = '';
        });
      }
    },
  };
}
