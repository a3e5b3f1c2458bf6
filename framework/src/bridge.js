// The page side of the framework, injected at document start into every page of the
// application: commands, events, channels, windows and the plugins' page bindings.
(() => {
  'use strict';
  if (window.__LUMENFOLD__) return;
  const currentLabel = window.__LUMENFOLD_WINDOW__;

  // ---- callbacks and channels -------------------------------------------------
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { callback, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() { return this.id; }
  }

  // ---- commands ---------------------------------------------------------------
  // Time stamps for the page benchmark: kept only when it has put an array there.
  function mark(what) {
    const marks = window.__lumenfoldMarks;
    if (Array.isArray(marks)) marks.push([performance.now(), what]);
  }

  async function invoke(cmd, args = {}) {
    let body;
    let headers;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers = { 'Content-Type': 'application/octet-stream' };
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
    }
    let response;
    mark('call ' + cmd);
    try {
      response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    } catch (error) {
      throw String((error && error.message) || error);
    }
    mark('response ' + cmd);
    if (!response.ok) throw await response.text();
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return JSON.parse(await response.text());
    if (type.startsWith(SHARED_REPLY_TYPE)) return takeSharedReply(await response.text());
    const bytes = await response.arrayBuffer();
    mark('body ' + cmd);
    return bytes;
  }

  // Large binary replies arrive beside the response, through the web process's
  // extension, before the response that names them by token.
  const SHARED_REPLY_TYPE = 'application/x-lumenfold-shared-reply';
  const sharedReplies = new Map();
  function takeSharedReply(token) {
    const buffer = sharedReplies.get(token);
    sharedReplies.delete(token);
    if (!(buffer instanceof ArrayBuffer)) throw 'the reply went missing on its way to the page';
    return buffer;
  }

  // ---- events -----------------------------------------------------------------
  const listeners = new Map();  // event id -> { event, handler }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event });
    listeners.set(id, { event, handler });
    return () => unlisten(event, id);
  }
  function unlisten(event, id) {
    if (!listeners.delete(id)) return;
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  }
  async function once(event, handler) {
    let stop = null;
    stop = await listen(event, (e) => {
      if (stop) stop();
      handler(e);
    });
    return stop;
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event, payload }); }
  function emitTo(target, event, payload) {
    const label = typeof target === 'string' ? target : target && target.label;
    return invoke('plugin:event|emit_to', { target: label, event, payload });
  }

  // ---- sizes and positions ----------------------------------------------------
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }

  // ---- windows ----------------------------------------------------------------
  class Window {
    constructor(label) { this.label = label; }
    static getCurrent() { return new Window(currentLabel); }
    static async getAll() { return (await invoke('plugin:window|get_all_windows')).map((l) => new Window(l)); }
    static async getByLabel(label) {
      const labels = await invoke('plugin:window|get_all_windows');
      return labels.includes(label) ? new Window(label) : null;
    }
    _call(cmd, extra) { return invoke('plugin:window|' + cmd, Object.assign({ label: this.label }, extra)); }
    async innerSize() { const s = await this._call('inner_size'); return new PhysicalSize(s.width, s.height); }
    async outerSize() { const s = await this._call('outer_size'); return new PhysicalSize(s.width, s.height); }
    async innerPosition() { const p = await this._call('inner_position'); return new PhysicalPosition(p.x, p.y); }
    async outerPosition() { const p = await this._call('outer_position'); return new PhysicalPosition(p.x, p.y); }
    scaleFactor() { return this._call('scale_factor'); }
    isVisible() { return this._call('is_visible'); }
    isMinimized() { return this._call('is_minimized'); }
    isMaximized() { return this._call('is_maximized'); }
    isFocused() { return this._call('is_focused'); }
    title() { return this._call('title'); }
    theme() { return this._call('theme'); }
    setSize(size) { return this._call('set_size', { value: { type: size.type || 'Logical', width: size.width, height: size.height } }); }
    setPosition(p) { return this._call('set_position', { value: { type: p.type || 'Logical', x: p.x, y: p.y } }); }
    center() { return this._call('center'); }
    show() { return this._call('show'); }
    hide() { return this._call('hide'); }
    setFocus() { return this._call('set_focus'); }
    close() { return this._call('close'); }
    destroy() { return this._call('destroy'); }
    minimize() { return this._call('minimize'); }
    unminimize() { return this._call('unminimize'); }
    maximize() { return this._call('maximize'); }
    toggleMaximize() { return this._call('internal_toggle_maximize'); }
    setTitle(title) { return this._call('set_title', { value: title }); }
    setTheme(theme) { return this._call('set_theme', { value: theme === undefined ? null : theme }); }
    setBackgroundColor(color) { return this._call('set_background_color', { value: color }); }
    setAlwaysOnTop(on) { return this._call('set_always_on_top', { value: on }); }
    requestUserAttention(kind) { return this._call('request_user_attention', { value: kind == null ? null : kind }); }
    setBadgeLabel(text) { return this._call('set_badge_label', { value: text == null ? null : text }); }
    startDragging() { return this._call('start_dragging'); }
    listen(event, handler) { return listen(event, handler); }
    once(event, handler) { return once(event, handler); }
    async onCloseRequested(handler) {
      return listen('lumenfold://close-requested', async (event) => {
        let prevented = false;
        const request = Object.assign({}, event, {
          preventDefault() { prevented = true; },
          isPreventDefault() { return prevented; },
        });
        await handler(request);
        if (!prevented) await this.destroy();
      });
    }
    onMoved(handler) {
      return listen('lumenfold://move', (e) => handler(Object.assign({}, e, { payload: new PhysicalPosition(e.payload.x, e.payload.y) })));
    }
    onResized(handler) {
      return listen('lumenfold://resize', (e) => handler(Object.assign({}, e, { payload: new PhysicalSize(e.payload.width, e.payload.height) })));
    }
    async onFocusChanged(handler) {
      const a = await listen('lumenfold://focus', (e) => handler(Object.assign({}, e, { payload: true })));
      const b = await listen('lumenfold://blur', (e) => handler(Object.assign({}, e, { payload: false })));
      return () => { a(); b(); };
    }
    onDragDropEvent(handler) {
      return listen('lumenfold://drag-drop', (e) => {
        const p = Object.assign({}, e.payload);
        if (p.position) p.position = new PhysicalPosition(p.position.x, p.position.y);
        handler(Object.assign({}, e, { payload: p }));
      });
    }
  }

  // ---- resources and menus ----------------------------------------------------
  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }

  let nextItem = 1;
  class MenuItemBase {
    constructor(kind, options) {
      Object.assign(this, options || {});
      this.kind = kind;
      if (!this.id) this.id = 'item-' + nextItem++;
      this._rid = null;
    }
    _call(cmd, extra) {
      return invoke('plugin:menu|' + cmd, Object.assign({ rid: this._rid, id: this.id }, extra));
    }
    async setEnabled(enabled) { this.enabled = enabled; if (this._rid !== null) await this._call('set_enabled', { enabled }); }
    async setChecked(checked) { this.checked = checked; if (this._rid !== null) await this._call('set_checked', { checked }); }
    async isChecked() { return this._rid === null ? !!this.checked : this._call('is_checked'); }
    async isEnabled() { return this._rid === null ? this.enabled !== false : this._call('is_enabled'); }
    async setText(text) { this.text = text; if (this._rid !== null) await this._call('set_text', { text }); }
    async text_() { return this._rid === null ? this.text : this._call('text'); }
  }
  const makeItem = (kind) => class extends MenuItemBase {
    constructor(options) { super(kind, options); }
    static async new(options) { return new this(options); }
  };
  const MenuItem = makeItem('MenuItem');
  const CheckMenuItem = makeItem('CheckMenuItem');
  const PredefinedMenuItem = makeItem('Predefined');
  const Submenu = makeItem('Submenu');

  function toItem(item) {
    if (item instanceof MenuItemBase) return item;
    if (item.item !== undefined) return new PredefinedMenuItem(item);
    if (item.items !== undefined) return new Submenu(item);
    if (item.checked !== undefined) return new CheckMenuItem(item);
    return new MenuItem(item);
  }

  class Menu extends Resource {
    static async new(options = {}) {
      const all = new Map();
      const describe = (raw) => {
        const item = toItem(raw);
        all.set(item.id, item);
        const out = { id: item.id, text: item.text, enabled: item.enabled !== false };
        if (item.kind === 'Predefined') out.item = item.item;
        if (item.kind === 'Submenu') { item.items = (item.items || []).map(toItem); out.items = item.items.map(describe); }
        if (item.kind === 'CheckMenuItem') out.checked = !!item.checked;
        if (item.accelerator) out.accelerator = item.accelerator;
        if (typeof item.action === 'function') {
          const channel = new Channel(() => {
            if (item.kind === 'CheckMenuItem') item.checked = !item.checked;
            item.action(item.id);
          });
          out.channel = channel.id;
        }
        return out;
      };
      const items = (options.items || []).map(toItem);
      const rid = await invoke('plugin:menu|new', { items: items.map(describe) });
      for (const item of all.values()) item._rid = rid;
      const menu = new Menu(rid);
      menu._all = all;
      menu.items = items;
      return menu;
    }
    get(id) { return this._all.get(id) || null; }
    setAsAppMenu() { return invoke('plugin:menu|set_as_app_menu', { rid: this.rid }); }
    popup(_at, window) { return invoke('plugin:menu|popup', { rid: this.rid, label: window ? window.label : currentLabel }); }
  }

  // ---- plugin bindings --------------------------------------------------------
  const dialog = {
    open(options = {}) { return invoke('plugin:dialog|open', { options }); },
    save(options = {}) { return invoke('plugin:dialog|save', { options }); },
    message(message, options = {}) {
      const o = typeof options === 'string' ? { title: options } : options;
      return invoke('plugin:dialog|message', { message, title: o.title, kind: o.kind, buttons: o.buttons || null });
    },
    async ask(message, options = {}) {
      const o = typeof options === 'string' ? { title: options } : options;
      const ok = o.okLabel || 'Yes';
      const cancel = o.cancelLabel || 'No';
      const pressed = await dialog.message(message, { title: o.title, kind: o.kind, buttons: { ok, cancel } });
      return pressed === ok;
    },
  };
  const path = {
    join: (...paths) => invoke('plugin:path|join', { paths }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    normalize: (p) => invoke('plugin:path|normalize', { path: p }),
    dirname: (p) => invoke('plugin:path|dirname', { path: p }),
    basename: (p, ext) => invoke('plugin:path|basename', { path: p, ext: ext == null ? null : ext }),
    extname: (p) => invoke('plugin:path|extname', { path: p }),
    isAbsolute: (p) => invoke('plugin:path|is_absolute', { path: p }),
    sep: () => '/',
    delimiter: () => ':',
  };
  const opener = {
    openUrl: (url, withApp) => invoke('plugin:opener|open_url', { url, with: withApp == null ? null : withApp }),
    revealItemInDir: (p) => invoke('plugin:opener|reveal_item_in_dir', { path: p }),
  };
  const os = {
    platform: () => 'linux',
    family: () => 'unix',
    type: () => 'linux',
    arch: () => invoke('plugin:os|arch'),
    version: () => invoke('plugin:os|version'),
    locale: () => invoke('plugin:os|locale'),
  };
  const process = {
    relaunch: () => invoke('plugin:process|restart'),
    exit: (code = 0) => invoke('plugin:process|exit', { code }),
  };
  const app = {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
  };
  // An update the feed offers: its notes, and the download and installation.
  // Progress events arrive on a channel: {event: "Started", data: {contentLength?}},
  // {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
  class Update extends Resource {
    constructor(meta) {
      super(meta.rid);
      this.version = meta.version;
      this.date = meta.date;
      this.body = meta.body;
      this.downloaded = null;  // the downloaded bytes' handle, used up by install()
    }
    async download(onEvent) {
      const rid = await invoke('plugin:updater|download', { rid: this.rid, onEvent: new Channel(onEvent) });
      if (this.downloaded) this.downloaded.close().catch(() => {});
      this.downloaded = new Resource(rid);
    }
    async install() {
      if (!this.downloaded) throw 'the update has not been downloaded yet';
      await invoke('plugin:updater|install', { rid: this.rid, bytesRid: this.downloaded.rid });
      this.downloaded = null;
    }
    async downloadAndInstall(onEvent) {
      await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: new Channel(onEvent) });
    }
    async close() {
      if (this.downloaded) await this.downloaded.close().catch(() => {});
      this.downloaded = null;
      return super.close();
    }
  }
  const updater = {
    async check() {
      const meta = await invoke('plugin:updater|check');
      return meta ? new Update(meta) : null;
    },
  };

  // Drag regions: a primary press on an element carrying the attribute moves the window.
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    invoke('plugin:window|start_dragging', { label: currentLabel }).catch(() => {});
  });

  // Dropped files: this web view gives a page's drop event the files' URI list but
  // an empty file list (and hides the list itself, getData answering ''). Such a drop
  // is held back, and the same drop, its files read through the native side (which
  // serves only the files of this window's last drop), is dispatched in its place.
  async function droppedFiles() {
    const files = [];
    for (const entry of await invoke('internal:dropped_files')) {
      try {
        const bytes = await invoke('internal:dropped_file', { path: entry.path });
        files.push(new File([bytes], entry.name, { type: entry.type, lastModified: entry.lastModified }));
      } catch (error) {
        console.error(error);
      }
    }
    return files;
  }
  async function redeliverDrop(original) {
    let files = [];
    try { files = await droppedFiles(); } catch (error) { console.error(error); }
    const transfer = new DataTransfer();
    for (const file of files) transfer.items.add(file);
    const init = { bubbles: true, cancelable: true, composed: true, dataTransfer: transfer };
    for (const key of ['clientX', 'clientY', 'screenX', 'screenY', 'ctrlKey', 'shiftKey', 'altKey', 'metaKey', 'button', 'buttons']) {
      init[key] = original[key];
    }
    const drop = new DragEvent('drop', init);
    if (drop.dataTransfer !== transfer) Object.defineProperty(drop, 'dataTransfer', { value: transfer });
    (original.target.isConnected ? original.target : document).dispatchEvent(drop);
  }
  window.addEventListener('drop', (event) => {
    const data = event.dataTransfer;
    if (!event.isTrusted || !data || data.files.length > 0) return;
    if (!Array.from(data.types).includes('text/uri-list') || data.getData('text/uri-list') !== '') return;
    event.preventDefault();  // also keeps the web view from opening the file
    event.stopImmediatePropagation();
    redeliverDrop(event);
  }, true);

  // Pasted images: with image data on the clipboard this web view gives the page's
  // paste event an empty clipboardData (no types, no files). Such a paste, which
  // would insert nothing, is held back; when the clipboard holds an image, a paste
  // event whose clipboardData holds it as a PNG file (without a name) is dispatched
  // in its place. A paste that carries text or files passes untouched.
  async function redeliverPaste(original) {
    let bytes = null;
    try { bytes = await invoke('internal:clipboard_image'); } catch (error) { console.error(error); }
    if (!(bytes instanceof ArrayBuffer)) return;
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], '', { type: 'image/png', lastModified: Date.now() }));
    const paste = new ClipboardEvent('paste', { bubbles: true, cancelable: true, composed: true, clipboardData: transfer });
    if (paste.clipboardData !== transfer) Object.defineProperty(paste, 'clipboardData', { value: transfer });
    (original.target.isConnected ? original.target : document).dispatchEvent(paste);
  }
  window.addEventListener('paste', (event) => {
    const data = event.clipboardData;
    if (!event.isTrusted || !data || data.files.length > 0 || data.types.length > 0) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    redeliverPaste(event);
  }, true);

  const internals = {
    event(message) {
      for (const { event, handler } of Array.from(listeners.values())) {
        if (event !== message.event) continue;
        try { handler(message); } catch (error) { console.error(error); }
      }
    },
    sharedReply(token, buffer) {
      if (typeof token !== 'string' || !(buffer instanceof ArrayBuffer)) return false;
      mark('shared reply ' + buffer.byteLength + ' bytes');
      sharedReplies.set(token, buffer);
      return true;
    },
    channel(id, payload) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.callback(payload);
    },
  };
  Object.defineProperty(window, '__LUMENFOLD_INTERNALS__', { value: Object.freeze(internals) });

  const getCurrentWindow = () => Window.getCurrent();
  Object.defineProperty(window, '__LUMENFOLD__', {
    value: Object.freeze({
      label: currentLabel,
      platform: 'linux',
      invoke, transformCallback, unregisterCallback, Channel, Resource,
      event: Object.freeze({ listen, once, emit, emitTo }),
      listen, once, emit, emitTo,
      window: Object.freeze({ Window, getCurrentWindow, getAllWindows: () => Window.getAll(), LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition }),
      Window, getCurrentWindow, LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition,
      menu: Object.freeze({ Menu, MenuItem, CheckMenuItem, PredefinedMenuItem, Submenu }),
      dialog: Object.freeze(dialog), path: Object.freeze(path), opener: Object.freeze(opener),
      os: Object.freeze(os), process: Object.freeze(process), app: Object.freeze(app), updater: Object.freeze(updater),
    }),
  });
})();
