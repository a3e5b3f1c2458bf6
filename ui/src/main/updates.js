// Region "updates" of the main window: the update checks, the update dialog, the
// question before installing breaking changes, and the status bar's update area.
// The rules that need no page are in updates-core.js.
//
// Other regions may use:
//   checkForUpdates(manual, quiet)   the Help menu's "Check for Updates…" runs checkForUpdates(true)
//   skippedUpdate                    stored by the document region's persist()
//   update, updateLine, updateDot    the offer, the status line and the dot (read only)
// It reads appInfo and prefs (document region) and calls, when the region that
// owns them is there: flash(text, error) (the toast) and persist() (stored UI state).
// Events: answers check-for-updates, update-status-request and install-update-on-quit;
// sends update-status to every window.
import { emit, getCurrentWindow, invoke, listen, process as processPlugin, updater } from '../theme.js';
import { inlineMarkdown } from '../notes.js';
import { openUrl } from '../dist-js.js';
import CHANGELOG from '../CHANGELOG.js';
import {
  CHECK_PERIOD_MS, LAUNCH_CHECK_DELAY_MS, breakingRows, checkAnswer, checkPlan, errorText, noUpdatesReason,
  offerAction, offerRecord, percentOf, rememberLast, siteUrl, statusPayload, takesUpdates, updateBreaking, updateDot,
  updateDotIcons, updateFailureText, updateLine, updateNotesHtml, updateSetting, updateSettingsChanged,
} from './updates-core.js';

const STORED_STATE_KEY = 'lumenfold.prefs.v1';

/** The version skipped last, from the main window's stored UI state. */
function storedSkippedUpdate() {
  try {
    const state = JSON.parse(globalThis.localStorage?.getItem(STORED_STATE_KEY) ?? 'null');
    return state && typeof state.skippedUpdate === 'string' ? state.skippedUpdate : '';
  } catch {
    return '';
  }
}

function releaseHandle(handle) {
  if (!handle || typeof handle.close !== 'function') return;
  Promise.resolve().then(() => handle.close()).catch(() => {});
}

// Cosmetic window calls: their failures are ignored.
function onWindow(call) {
  try {
    Promise.resolve(call(getCurrentWindow())).catch(() => {});
  } catch {
    // No window interface.
  }
}

const quiet = (promise) => Promise.resolve(promise).catch(() => {});

/** Applies one progress event of a download to a {done, total} record. */
function takeProgress(progress, event) {
  if (!event || typeof event !== 'object') return;
  if (event.event === 'Started') {
    progress.done = 0;
    progress.total = Number(event.data?.contentLength) || 0;
  } else if (event.event === 'Progress') {
    progress.done += Number(event.data?.chunkLength) || 0;
  }
}

export default function updatesRegion() {
  // The updater's handle of the update found last (its resource id, version, notes,
  // and after a download the downloaded bytes). Kept outside the component's
  // reactive data: it is the plugin's object, not state to draw.
  let pendingUpdate = null;
  // The change history being fetched, so that overlapping requests share one fetch.
  let changelogLoad = null;
  // An installation on quit in progress: a second quit request waits for it.
  let quitting = null;

  // The notes' derived values, worked out once per offer and history.
  const offerKey = (update, changelog, installed) => [
    update?.version, update?.notes, update?.date, changelog?.version, changelog?.text, installed];
  const breakingOf = rememberLast(updateBreaking);
  const notesHtmlOf = rememberLast(updateNotesHtml);
  const rowsOf = rememberLast(breakingRows);

  const holdUpdate = (handle) => {
    if (pendingUpdate && pendingUpdate !== handle) releaseHandle(pendingUpdate);
    pendingUpdate = handle;
  };

  return {
    update: null,
    updateState: '',
    updateProgress: { done: 0, total: 0 },
    bgDownload: null,
    updateDownloaded: false,
    lastCheck: '',
    lastCheckError: '',
    updateError: '',
    updateFailed: false,
    updateChangelog: null,
    skippedUpdate: storedSkippedUpdate(),
    updateDotIcons: updateDotIcons(),
    _updateTimer: null,
    // The launch check's pending timer (never cancelled); null when none was armed.
    _launchCheckTimer: null,

    // ---- derived values ------------------------------------------------------------

    get updateLine() {
      return updateLine(this);
    },
    get updateDot() {
      return updateDot(this, this.prefs?.updates);
    },
    get updateBreaking() {
      const installed = this.appInfo?.version ?? '';
      return breakingOf(offerKey(this.update, this.updateChangelog, installed), this.update, this.updateChangelog,
        installed);
    },
    /** The breaking box's rows, one per item with its group's version, rendered as
     *  they are shown. */
    get updateBreakingRows() {
      const groups = this.updateBreaking;
      return rowsOf([groups], groups);
    },
    get updateHeldBack() {
      return updateSetting(this.prefs?.updates, 'install_automatically') && this.updateBreaking.length > 0;
    },
    get updateNotesHtml() {
      return notesHtmlOf(offerKey(this.update, this.updateChangelog, ''), this.update, this.updateChangelog, CHANGELOG);
    },
    get updatePercent() {
      return percentOf(this.updateProgress);
    },
    breakingHtml(item) {
      return inlineMarkdown(item);
    },

    // ---- start-up and events --------------------------------------------------------------

    async init() {
      await this.reached('preferences');
      this.scheduleUpdateChecks(true);
      quiet(listen('check-for-updates', () => this.checkForUpdates(true, true)));
      quiet(listen('update-status-request', () => this.broadcastUpdateStatus()));
      quiet(listen('install-update-on-quit', () => this.installUpdateAndQuit()));
      this.$watch('updateLine', (line, old) => {
        if (JSON.stringify(line) !== JSON.stringify(old)) this.broadcastUpdateStatus();
      });
    },

    preferencesChanged(old, next) {
      if (updateSettingsChanged(old?.updates, next?.updates)) this.scheduleUpdateChecks(false);
    },

    /** (Re)arms the automatic checks; a build without updates has none. The launch
     *  check's delay is never cancelled. */
    scheduleUpdateChecks(atLaunch) {
      if (this._updateTimer !== null) clearInterval(this._updateTimer);
      this._updateTimer = null;
      const plan = checkPlan(this.prefs?.updates, atLaunch, takesUpdates(this.appInfo));
      if (plan.launchCheck) this._launchCheckTimer = setTimeout(() => this.checkForUpdates(false), LAUNCH_CHECK_DELAY_MS);
      if (plan.periodic) this._updateTimer = setInterval(() => this.checkForUpdates(false), CHECK_PERIOD_MS);
    },

    broadcastUpdateStatus() {
      quiet(emit('update-status', statusPayload(this.updateLine)));
    },

    _updateFlash(text, error = false) {
      if (typeof this.flash === 'function') this.flash(text, error);
      else console[error ? 'error' : 'log'](text);
    },

    // ---- checking ----------------------------------------------------------------------

    /** One check of the release feed. manual: the user asked; quiet: asked from another
     *  window, which learns the result from update-status alone. */
    async checkForUpdates(manual = false, quietly = false) {
      if (this.updateState || this.bgDownload) {
        this.broadcastUpdateStatus();
        return;
      }
      if (this.updateDownloaded && pendingUpdate) {
        if (manual) this.openUpdateDialog();
        return;
      }
      this.updateState = 'checking';
      try {
        let found;
        try {
          if (!updater) throw 'Updates are not available here.';
          found = await updater.check();
        } catch (error) {
          const text = errorText(error);
          this.lastCheck = 'error';
          this.lastCheckError = text;
          // A build without updates answers with its reason, calmly: nothing failed.
          if (manual && !quietly && !takesUpdates(this.appInfo)) this._updateFlash(noUpdatesReason());
          else if (manual && !quietly) this._updateFlash(`Could not check for updates: ${text}`, true);
          else console.warn('update check failed:', text);
          return;
        }
        this.lastCheck = 'ok';
        this.lastCheckError = '';
        await this.takeCheckAnswer(found, manual, quietly);
      } finally {
        this.updateState = '';
        this.broadcastUpdateStatus();
      }
    },

    async takeCheckAnswer(found, manual, quietly) {
      const answer = checkAnswer({
        found, manual, skippedUpdate: this.skippedUpdate, heldVersion: pendingUpdate ? pendingUpdate.version : null,
      });
      if (answer.kind === 'none') {
        this.update = null;
        if (manual && !quietly) this._updateFlash(`You have the latest version (${this.appInfo?.version ?? ''}).`);
        return;
      }
      if (answer.kind === 'ignore') {
        releaseHandle(found);
        return;
      }
      holdUpdate(found);
      this.update = offerRecord(found);
      if (answer.isNew) {
        onWindow((w) => w.setBadgeLabel('1'));
        onWindow((w) => w.requestUserAttention('informational'));
      }
      const installAutomatically = !manual && updateSetting(this.prefs?.updates, 'install_automatically');
      if (installAutomatically) await this.loadUpdateChangelog();
      const action = offerAction({ manual, isNew: answer.isNew, installAutomatically, heldBack: this.updateHeldBack });
      if (action === 'background') {
        this.updateState = '';
        this.downloadUpdateInBackground();
      } else if (action === 'dialog') {
        this.openUpdateDialog();
      }
    },

    // ---- downloading and installing -------------------------------------------------------

    /** Downloads the offered update for installation when the user quits. */
    async downloadUpdateInBackground() {
      if (!pendingUpdate || this.updateDownloaded || this.bgDownload) return;
      const handle = pendingUpdate;
      this.bgDownload = { done: 0, total: 0 };
      try {
        await handle.download((event) => {
          if (this.bgDownload) takeProgress(this.bgDownload, event);
        });
        // Skipped or replaced meanwhile: these bytes are no longer wanted.
        if (pendingUpdate !== handle) return;
        await invoke('set_update_ready', { ready: true });
        this.updateDownloaded = true;
      } catch (error) {
        this.lastCheck = 'error';
        this.lastCheckError = `The update could not be downloaded: ${errorText(error)}`;
      } finally {
        this.bgDownload = null;
      }
    },

    /** Installs the offered update now and restarts into it (the dialog's primary
     *  button and Try Again; confirmed once the breaking changes were accepted). */
    async installUpdate(confirmed = false) {
      if (this.updateBreaking.length && !confirmed) {
        if (!this.updateState) this.openBreakingDialog();
        return;
      }
      this.closeBreakingDialog();
      if (!pendingUpdate || this.updateState) return;
      const handle = pendingUpdate;
      this.updateError = '';
      this.updateFailed = false;
      this.updateState = 'downloading';
      this.updateProgress = { done: 0, total: 0 };
      try {
        if (this.updateDownloaded) {
          this.updateState = 'installing';
          await handle.install();
          this.updateDownloaded = false;
          await quiet(invoke('set_update_ready', { ready: false }));
        } else {
          await handle.downloadAndInstall((event) => {
            takeProgress(this.updateProgress, event);
            if (event && event.event === 'Finished') this.updateState = 'installing';
          });
          this.updateState = 'installing';
        }
        await processPlugin.relaunch();
      } catch (error) {
        this.updateState = '';
        this.updateFailed = true;
        this.updateError = updateFailureText(error, siteUrl);
      }
    },

    /** The answer to install-update-on-quit: installs a downloaded update, then quits
     *  whatever happened. */
    installUpdateAndQuit() {
      quitting ??= (async () => {
        if (pendingUpdate && this.updateDownloaded) {
          try {
            await pendingUpdate.install();
          } catch (error) {
            console.error('the update could not be installed on quit:', errorText(error));
          }
        }
        await quiet(invoke('set_update_ready', { ready: false }));
        await quiet(invoke('quit_app'));
      })().finally(() => {
        quitting = null;
      });
      return quitting;
    },

    /** Records the offered version as skipped and forgets the offer. */
    skipUpdate() {
      if (!this.update) return;
      this.skippedUpdate = this.update.version;
      if (typeof this.persist === 'function') this.persist();
      this.closeUpdateRef('updateDialog');
      this.update = null;
      releaseHandle(pendingUpdate);
      pendingUpdate = null;
      if (this.updateDownloaded) {
        this.updateDownloaded = false;
        quiet(invoke('set_update_ready', { ready: false }));
      }
      onWindow((w) => w.setBadgeLabel(null));
    },

    downloadUpdateManually() {
      quiet(openUrl(`${siteUrl}/#download`));
    },

    /** Fetches the offered version's change history once; a failure keeps what there
     *  was, so the next opening of the dialog tries again. */
    loadUpdateChangelog() {
      const version = this.update ? this.update.version : '';
      if (!version || this.updateChangelog?.version === version) return Promise.resolve();
      if (changelogLoad && changelogLoad.version === version) return changelogLoad.promise;
      const promise = invoke('fetch_changelog', { version })
        .then((text) => {
          this.updateChangelog = { version, text: typeof text === 'string' ? text : '' };
        })
        .catch((error) => console.warn(`the change history of ${version} could not be fetched:`, errorText(error)))
        .finally(() => {
          if (changelogLoad?.promise === promise) changelogLoad = null;
        });
      changelogLoad = { version, promise };
      return promise;
    },

    // ---- the dialogs -------------------------------------------------------------------------

    onUpdateLine() {
      const action = this.updateLine.action;
      if (action === 'dialog') this.openUpdateDialog();
      else if (action === 'check') this.checkForUpdates(true);
    },

    onUpdateDot() {
      if (this.update) this.openUpdateDialog();
      else this.checkForUpdates(true);
    },

    openUpdateDialog() {
      this.updateError = '';
      this.updateFailed = false;
      this.loadUpdateChangelog();
      const dialog = this.$refs.updateDialog;
      if (dialog && !dialog.open) dialog.showModal();
    },

    closeUpdateDialog() {
      if (this.updateState === 'downloading' || this.updateState === 'installing') return;
      this.closeUpdateRef('updateDialog');
    },

    openBreakingDialog() {
      const dialog = this.$refs.breakingDialog;
      if (dialog && !dialog.open) dialog.showModal();
    },

    closeBreakingDialog() {
      this.closeUpdateRef('breakingDialog');
    },

    closeUpdateRef(ref) {
      const dialog = this.$refs[ref];
      if (dialog && dialog.open) dialog.close();
    },
  };
}
