"""The Settings window and the MCP Log window in the real web view: tabs that never
resize the window, shortcut recording with its refusals, the scheme reaching the
main window, adding and removing the server in a Cursor configuration of a private
home, and the log window following a real `lumenfold --mcp` process."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, Desktop, WebDriverError  # noqa: E402

TABS = ["general", "appearance", "updates", "shortcuts", "defaults", "mcp"]
CTRL, ESCAPE, F5, BACKSPACE = "\ue009", "\ue00c", "\ue035", "\ue003"

CURSOR_CONFIG = """{
  // servers I set up by hand
  "mcpServers": {
    "other": { "command": "/opt/other/server", "args": ["--stdio"] }
  }
}
"""


def tiny_png(path, width=3, height=2):
    raw = b"".join(b"\x00" + b"\x10\x20\x30\xff" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def click(window, selector):
    window.run("const el = document.querySelector(args[0]); if (!el) throw 'no ' + args[0]; el.click();", selector)


def settle(window):
    window.run("await new Promise(r => setTimeout(r, 50));"
               "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")


class SettingsWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="lumenfold-home-")
        os.makedirs(os.path.join(cls.home, ".cursor"))
        cls.app = Desktop(env={"HOME": cls.home})
        cls.app.start()
        cls.main = cls.app.window("main")
        cls.main.wait_for("document.readyState === 'complete'")
        # The main window's side of the events Settings sends.
        cls.main.run("window.seen = [];"
                     "for (const name of ['shortcut-recording', 'update-status-request', 'check-for-updates',"
                     "                    'defaults-current-request'])"
                     "  await window.__LUMENFOLD__.listen(name, (e) => window.seen.push([name, e.payload]));")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        shutil.rmtree(cls.home, ignore_errors=True)

    def tearDown(self):
        for label in self.main.invoke("plugin:window|get_all_windows"):
            if label != "main":
                self.main.invoke("plugin:window|destroy", {"label": label})
        self.app.set_scheme("light", [self.main])

    def open_settings(self, tab=None):
        self.main.invoke("show_settings", {"tab": tab})
        settings = self.app.window("settings")
        # Alpine gives the body its data only once it has started.
        settings.wait_for("!!document.getElementById('settings-root') && !!window.__LUMENFOLD__"
                          " && (document.body._x_dataStack?.[0]?.prefs ?? null) !== null")
        settings.wait_for("document.hidden === false")
        settle(settings)
        return settings

    def data(self, window, expression):
        return window.eval(f"(() => {{ const c = document.body._x_dataStack[0]; return {expression}; }})()")

    def seen(self):
        return self.main.eval("window.seen")

    # -- frame and tabs ----------------------------------------------------------
    def test_tabs_switch_without_resizing_and_every_tab_is_drawn_light_and_dark(self):
        settings = self.open_settings()
        size = settings.eval("[innerWidth, innerHeight]")
        self.assertEqual(size[0], 760)
        root = settings.eval("Math.ceil(document.getElementById('settings-root').getBoundingClientRect().height)")
        self.assertLessEqual(abs(size[1] - root), 1, "the window is fitted to its tallest tab")
        for index, tab in enumerate(TABS):
            settings.run("document.querySelectorAll('.settings-nav-item')[args[0]].click();", index)
            settle(settings)
            self.assertEqual(self.data(settings, "c.tab"), tab)
            self.assertEqual(settings.eval("[innerWidth, innerHeight]"), size, tab)
            current = settings.eval("document.querySelector('.settings-nav-item.is-on').getAttribute('aria-current')")
            self.assertEqual(current, "page")
            settings.screenshots(f"settings-{tab}")
        self.assertEqual(settings.eval("localStorage.getItem('lumenfold.settings-tab')"), "mcp")
        self.assertIn(["update-status-request", None], self.seen())

    def test_the_first_tab_comes_from_the_address_then_storage(self):
        settings = self.open_settings("shortcuts")
        self.assertEqual(self.data(settings, "c.tab"), "shortcuts")
        # A settings-tab event for a window already open selects that tab.
        self.main.invoke("show_settings", {"tab": "nonsense"})
        settings.wait_for("document.body._x_dataStack[0].tab === 'general'")
        self.assertEqual(settings.eval("localStorage.getItem('lumenfold.settings-tab')"), "general")
        self.main.invoke("plugin:window|destroy", {"label": "settings"})
        self.main.run("localStorage.setItem('lumenfold.settings-tab', 'defaults');")
        settings = self.open_settings()
        self.assertEqual(self.data(settings, "c.tab"), "defaults")

    def test_escape_closes_the_window_unless_a_shortcut_is_recorded(self):
        settings = self.open_settings("shortcuts")
        click(settings, "[data-shortcut='save'] .shortcut-field")
        settings.send_keys(ESCAPE)
        self.assertEqual(self.data(settings, "c.recording"), "")
        settle(settings)
        self.assertIn("settings", self.main.invoke("plugin:window|get_all_windows"))
        try:
            settings.send_keys(ESCAPE)
        except WebDriverError:
            pass  # the window closed on the key's press, before its release could be sent
        deadline = time.time() + 5
        while "settings" in self.main.invoke("plugin:window|get_all_windows"):
            self.assertLess(time.time(), deadline, "a second Escape closes Settings")
            time.sleep(0.05)

    # -- shortcuts -----------------------------------------------------------------
    def test_recording_the_save_shortcut(self):
        settings = self.open_settings("shortcuts")
        field = "[data-shortcut='save'] .shortcut-field"
        error = "document.querySelector('.shortcut-error').textContent"
        click(settings, field)
        self.assertEqual(settings.eval(f"document.querySelector(\"{field}\").textContent"), "Type shortcut…")
        settings.send_keys("k")
        self.assertEqual(settings.eval(error), "Include Ctrl or Alt (or use F1–F12), so typing in fields still works.")
        settings.send_keys(CTRL, "c")
        self.assertEqual(settings.eval(error), "Ctrl+C is kept by the system.")
        settings.send_keys(CTRL, "o")
        self.assertEqual(settings.eval(error), "Ctrl+O is already used by “Open…”.")
        settings.send_keys(CTRL)
        self.assertEqual(self.data(settings, "c.recording"), "save", "a modifier alone changes nothing")
        settings.send_keys(F5)
        self.assertEqual(settings.eval(error), "")
        self.assertEqual(self.data(settings, "c.recording"), "")
        self.assertEqual(settings.eval(f"document.querySelector(\"{field}\").textContent"), "F5")
        self.app_wait(lambda: self.app.read_preferences()["shortcuts"].get("save") == "F5")
        reset = settings.eval("document.querySelector(\"[data-shortcut='save'] .shortcut-reset\").title")
        self.assertEqual(reset, "Back to Ctrl+S")
        recording = [p for name, p in self.seen() if name == "shortcut-recording"]
        self.assertEqual(recording[-2:], [True, False])

        # Backspace removes it; the default again removes the entry.
        click(settings, field)
        settings.send_keys(BACKSPACE)
        self.assertEqual(settings.eval(f"document.querySelector(\"{field}\").textContent"), "None")
        self.app_wait(lambda: self.app.read_preferences()["shortcuts"].get("save") == "")
        click(settings, field)
        settings.send_keys(CTRL, "s")
        self.app_wait(lambda: "save" not in self.app.read_preferences()["shortcuts"])
        self.assertFalse(settings.eval("document.querySelector(\"[data-shortcut='save'] .shortcut-reset\").offsetParent"))
        self.assertTrue(settings.eval("document.querySelector('.set-actions.is-end button').disabled"))

    def test_the_main_windows_accelerator_follows_a_recorded_shortcut(self):
        settings = self.open_settings("shortcuts")
        app = "document.querySelector('#app')._x_dataStack[0]"
        # The menu calls the component's saveDialog by name; count the calls instead.
        self.main.run(f"const c = {app}; window.saves = 0; window.realSave = c.saveDialog;"
                      "c.saveDialog = () => { window.saves += 1; };")
        try:
            click(settings, "[data-shortcut='save'] .shortcut-field")
            self.app_wait(lambda: ["shortcut-recording", True] in self.seen())
            settings.send_keys(F5)
            self.main.wait_for(f"{app}.prefs.shortcuts.save === 'F5'")
            self.assertEqual([p for n, p in self.seen() if n == "shortcut-recording"][-1], False)
            time.sleep(0.5)  # the menu is rebuilt after the preferences arrive
            self.main.invoke("plugin:window|set_focus")
            time.sleep(0.3)
            self.app.press_keys("F5")
            self.main.wait_for("window.saves === 1")
            self.app.press_keys("ctrl+s")
            time.sleep(0.5)
            self.assertEqual(self.main.eval("window.saves"), 1, "Ctrl+S no longer saves")
            # Back to the default: Ctrl+S saves again.
            click(settings, "[data-shortcut='save'] .shortcut-reset")
            self.main.wait_for(f"!('save' in {app}.prefs.shortcuts)")
            time.sleep(0.5)
            self.main.invoke("plugin:window|set_focus")
            time.sleep(0.3)
            self.app.press_keys("ctrl+s")
            self.main.wait_for("window.saves === 2")
        finally:
            self.main.run(f"{app}.saveDialog = window.realSave;")

    def test_recording_compare_takes_one_plain_key(self):
        settings = self.open_settings("shortcuts")
        click(settings, "[data-shortcut='compare'] .shortcut-field")
        settings.send_keys(CTRL, " ")
        self.assertEqual(settings.eval("document.querySelector('.shortcut-error').textContent"),
                         "Compare uses a single key you hold down, without ⌘, Ctrl, ⌥ or ⇧.")
        settings.send_keys(BACKSPACE)
        self.app_wait(lambda: self.app.read_preferences()["shortcuts"].get("compare") == "Backspace")
        hint = settings.eval("[...document.querySelectorAll('.set-hint')].map(e => e.textContent).join('|')")
        self.assertIn("Hold Backspace to see the other view", hint)
        click(settings, "[data-shortcut='compare'] .shortcut-reset")
        self.app_wait(lambda: "compare" not in self.app.read_preferences()["shortcuts"])

    # -- preferences -----------------------------------------------------------------
    def test_a_scheme_change_in_settings_turns_the_main_window(self):
        settings = self.open_settings("appearance")
        click(settings, "[aria-label='Color scheme'] button[title='Dark']")
        self.main.wait_for_scheme("dark")
        settings.wait_for_scheme("dark")
        self.assertEqual(self.app.read_preferences()["theme"], "dark")
        click(settings, "[aria-label='Color scheme'] button[title='Light']")
        self.main.wait_for_scheme("light")
        self.assertFalse(self.main.is_dark())

    def test_own_saves_come_back_unchanged_and_other_windows_saves_replace_the_copy(self):
        settings = self.open_settings("general")
        click(settings, "[aria-label='Mode'] button:first-of-type")
        self.app_wait(lambda: self.app.read_preferences()["mode"] == "lite")
        settings.run("window.before = document.body._x_dataStack[0].prefs;")
        # A save made by another window replaces this window's copy.
        self.main.run("const api = window.__LUMENFOLD__; const p = await api.invoke('load_preferences');"
                      "p.mode = 'pro'; p.defaults.quality = 42; await api.invoke('save_preferences', {preferences: p});")
        settings.wait_for("document.body._x_dataStack[0].prefs.defaults.quality === 42")
        self.assertFalse(settings.eval("window.before === document.body._x_dataStack[0].prefs"), "reloaded")
        pressed = settings.eval("document.querySelector(\"[aria-label='Mode'] [aria-pressed='true']\").textContent")
        self.assertEqual(pressed, "Pro")
        # Its own save comes back as the same text and loads nothing.
        click(settings, "[aria-label='Icon style'] button:last-child")
        settings.run("window.before = document.body._x_dataStack[0].prefs;")
        self.app_wait(lambda: self.app.read_preferences()["iconStyle"] == "mono")
        settle(settings)
        self.assertTrue(settings.eval("window.before === document.body._x_dataStack[0].prefs"), "not reloaded")

    def test_defaults_tab_restore_and_current_settings(self):
        settings = self.open_settings("defaults")
        settings.run("const s = document.getElementById('set-save-as'); s.value = 'webp-lossy';"
                     "s.dispatchEvent(new Event('change'));")
        settle(settings)
        self.assertTrue(settings.eval("!!document.querySelector('[aria-label=Quality]')"))
        settings.run("const s = document.getElementById('set-amount'); s.value = 'original';"
                     "s.dispatchEvent(new Event('change'));")
        self.app_wait(lambda: self.app.read_preferences()["defaults"]["original"] is True)
        d = self.app.read_preferences()["defaults"]
        self.assertEqual((d["format"], d["webpLossy"], d["colors"]), ("webp", True, 256))
        click(settings, "input[name=apply][value=never]")
        # The main window answers the request with its current settings.
        click(settings, "button[title='Copy the settings in the main window now']")
        self.app_wait(lambda: ["defaults-current-request", None] in self.seen())
        self.main.run("await window.__LUMENFOLD__.emit('defaults-current', {method: 'lossy', colors: 16, original: false});")
        settings.wait_for("document.body._x_dataStack[0].prefs.defaults.method === 'lossy'")
        self.assertEqual(settings.eval("document.querySelector('#set-amount option:checked').textContent"), "Tolerance ±8")
        click(settings, ".set-actions.is-apart button:last-child")
        restored = lambda d: (d["apply"], d["method"], d["format"], d["original"]) == ("never", "quantize", "png", False)
        self.app_wait(lambda: restored(self.app.read_preferences()["defaults"]))

    def test_check_now_waits_for_the_main_windows_status(self):
        settings = self.open_settings("updates")
        click(settings, ".set-rule-row button")
        self.assertEqual(settings.eval("document.querySelector('.set-status').textContent"), "Checking for updates…")
        self.assertTrue(settings.eval("document.querySelector('.set-rule-row button').disabled"))
        self.app_wait(lambda: ["check-for-updates", None] in self.seen())
        self.main.run("await window.__LUMENFOLD__.emit('update-status', {text: 'Lumenfold is up to date.', checking: false});")
        settings.wait_for("document.querySelector('.set-status').textContent === 'Lumenfold is up to date.'")
        self.assertFalse(settings.eval("document.querySelector('.set-rule-row button').disabled"))

    # -- the AI clients pane -----------------------------------------------------------
    def cursor_row(self, settings):
        settings.wait_for("!!document.querySelector(\"[data-client='cursor']\")")
        return "[data-client='cursor']"

    def test_cursor_entry_added_and_removed_keeping_the_rest_of_the_file(self):
        config = os.path.join(self.home, ".cursor", "mcp.json")
        backup = config + ".lumenfold-backup"
        with open(config, "w") as f:
            f.write(CURSOR_CONFIG)
        try:
            settings = self.open_settings("mcp")
            row = self.cursor_row(settings)
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Not added")
            self.assertTrue(settings.eval(f"!!document.querySelector(\"{row} .mcp-logo svg\")"))
            click(settings, f"{row} .mcp-btn")
            settings.wait_for("document.querySelector('.mcp-message').textContent.startsWith('Added')")
            self.assertEqual(settings.eval("document.querySelector('.mcp-message').textContent"),
                             "Added to Cursor. Restart Cursor afterwards.")
            with open(config) as f:
                written = f.read()
            self.assertIn("// servers I set up by hand", written)
            self.assertIn('"other": { "command": "/opt/other/server", "args": ["--stdio"] }', written)
            entry = json.loads("\n".join(l for l in written.splitlines() if "//" not in l))["mcpServers"]["lumenfold"]
            self.assertEqual(entry["args"], ["--mcp"])
            with open(backup) as f:
                self.assertEqual(f.read(), CURSOR_CONFIG)
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Added")
            self.assertEqual(settings.eval("document.querySelector('.mcp-row-sub').textContent"), "On · added to Cursor")
            settings.screenshots("settings-mcp-added")

            click(settings, f"{row} .mcp-btn")
            settings.wait_for("document.querySelector('.mcp-message').textContent.startsWith('Removed')")
            with open(config) as f:
                after = f.read()
            self.assertNotIn("lumenfold", after)
            self.assertIn("// servers I set up by hand", after)
            self.assertIn('"other": { "command": "/opt/other/server", "args": ["--stdio"] }', after)
        finally:
            for path in (config, backup):
                if os.path.exists(path):
                    os.remove(path)

    def test_a_read_only_cursor_configuration_is_left_alone(self):
        folder = os.path.join(self.home, ".cursor")
        config = os.path.join(folder, "mcp.json")
        with open(config, "w") as f:
            f.write(CURSOR_CONFIG)
        # Root writes through file modes, so the folder is made immutable instead.
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            os.remove(config)
            self.skipTest("chattr +i is not available here")
        try:
            settings = self.open_settings("mcp")
            row = self.cursor_row(settings)
            click(settings, f"{row} .mcp-btn")
            settings.wait_for("document.body._x_dataStack[0].mcpError === true")
            text = settings.eval("document.querySelector('.mcp-message').textContent")
            self.assertRegex(text, r"^Couldn't (write|create) .*mcp\.json")
            self.assertTrue(settings.eval("document.querySelector('.mcp-message').classList.contains('is-error')"))
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Not added")
            with open(config) as f:
                self.assertEqual(f.read(), CURSOR_CONFIG)
            self.assertEqual(sorted(os.listdir(folder)), ["mcp.json"])
            settings.screenshot(os.path.join(os.environ.get("LUMENFOLD_BUILD_DIR", tempfile.gettempdir()),
                                             "desktop-screenshots", "settings-mcp-read-only.png"))
        finally:
            subprocess.run(["chattr", "-i", folder], check=False)
            os.remove(config)

    def test_other_clients_panel_scrolls_instead_of_growing_the_window(self):
        settings = self.open_settings("mcp")
        settings.wait_for("document.body._x_dataStack[0].mcp !== null")
        size = settings.eval("[innerWidth, innerHeight]")
        click(settings, ".mcp-other-toggle")
        settle(settings)
        settings.run("await new Promise(r => setTimeout(r, 400));")
        self.assertEqual(settings.eval("[innerWidth, innerHeight]"), size)
        self.assertEqual(settings.eval("document.querySelector('.mcp-pane').style.overflowY"), "auto")
        line = settings.eval("document.querySelector('.mcp-command').textContent")
        self.assertTrue(line.endswith(" --mcp"), line)
        self.assertIn('"args": ["--mcp"]', settings.eval("document.querySelector('.mcp-json').textContent"))
        settings.screenshot(os.path.join(os.environ.get("LUMENFOLD_BUILD_DIR", tempfile.gettempdir()),
                                         "desktop-screenshots", "settings-mcp-other-clients.png"))
        # Detect again spins for at least half a second.
        started = time.time()
        click(settings, ".mcp-detect")
        self.assertTrue(self.data(settings, "c.mcpDetecting"))
        settings.wait_for("document.body._x_dataStack[0].mcpDetecting === false")
        self.assertGreaterEqual(time.time() - started, 0.45)

    def test_switching_the_server_off_dims_the_clients_and_saves(self):
        settings = self.open_settings("mcp")
        click(settings, ".mcp-pane .switch")
        self.app_wait(lambda: self.app.read_preferences()["mcpEnabled"] is False)
        self.assertTrue(settings.eval("document.querySelector('.mcp-clients').inert"))
        self.assertEqual(settings.eval("document.querySelector('.mcp-row-sub').textContent"),
                         "Off · AI tools can still start it, but every tool call is refused")
        settings.screenshots("settings-mcp-off")
        click(settings, ".mcp-pane .switch")
        self.app_wait(lambda: self.app.read_preferences()["mcpEnabled"] is True)

    def app_wait(self, condition, timeout=10):
        deadline = time.time() + timeout
        while True:
            try:
                if condition():
                    return
            except (OSError, KeyError, ValueError):
                pass
            self.assertLess(time.time(), deadline, "timed out")
            time.sleep(0.05)


class McpLogWindowTest(unittest.TestCase):
    def test_the_log_window_follows_a_real_server_filters_and_clears(self):
        folder = tempfile.mkdtemp(prefix="lumenfold-log-")
        image = os.path.join(folder, "tiny.png")
        tiny_png(image)
        try:
            with Desktop(dialogs={"message": "Clear"}) as app:
                main = app.window("main")
                main.invoke("open_mcp_log")
                log = app.window("mcp-log")
                log.wait_for("document.readyState === 'complete' && !document.body.hasAttribute('x-cloak')")
                self.assertEqual(log.eval("document.querySelector('.mcp-log-empty').textContent"), "No MCP activity yet.")
                env = dict(os.environ, XDG_CONFIG_HOME=app.config_home)
                requests = [
                    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "probe", "version": "1"}}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                     "params": {"name": "image_info", "arguments": {"path": image}}},
                    {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                     "params": {"name": "image_info", "arguments": {"path": os.path.join(folder, "missing.png")}}},
                ]
                text = "".join(json.dumps(r) + "\n" for r in requests)
                server = subprocess.run([EXE, "--mcp"], input=text, capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(len(server.stdout.splitlines()), 4)
                data = "document.body._x_dataStack[0]"
                log.wait_for(f"{data}.entries.length === 4")
                rows = lambda: log.eval("[...document.querySelectorAll('.mcp-log-row')].map(r => r.innerText)")
                shown = rows()
                self.assertEqual(len(shown), 2, "Tool calls hides initialize and tools/list")
                self.assertIn("missing.png", shown[0])
                self.assertIn("tiny.png, 3 × 2", shown[1])
                self.assertIn("probe 1", shown[1])
                click(log, "[aria-label=Show] button:nth-child(3)")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 4")
                click(log, "[aria-label=Show] button:nth-child(2)")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 1")
                self.assertTrue(log.eval("document.querySelector('.mcp-log-dot').classList.contains('is-error')"))
                click(log, "[aria-label=Show] button:nth-child(3)")
                log.run("const q = document.querySelector('.mcp-log-search'); q.value = 'TINY';"
                        "q.dispatchEvent(new Event('input'));")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 1")
                click(log, ".mcp-log-row")
                log.wait_for("!!document.querySelector('.mcp-log-detail')")
                detail = log.eval("document.querySelector('.mcp-log-detail').innerText")
                self.assertIn("Arguments {", detail)
                self.assertIn('"width": 3', detail)
                log.screenshots("mcp-log")
                log.run("const q = document.querySelector('.mcp-log-search'); q.value = '';"
                        "q.dispatchEvent(new Event('input'));")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 4")
                # Clearing asks first, through the native dialog.
                click(log, ".mcp-log-bar .push-btn:last-child")
                log.wait_for(f"{data}.entries.length === 0")
                asked = [r for r in app.dialog_requests() if r["command"] == "message"]
                self.assertEqual(asked[-1]["args"]["title"], "Clear the MCP log?")
                self.assertEqual(asked[-1]["args"]["message"], "The MCP log will be emptied. This can’t be undone.")
                self.assertFalse(os.path.exists(os.path.join(app.app_dir, "mcp-log.jsonl")))
                self.assertEqual(log.eval("document.querySelector('.mcp-log-empty').textContent"), "No MCP activity yet.")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_refused_clear_keeps_the_rows_and_outside_text_stays_text(self):
        with Desktop(dialogs={"message": "No"}) as app:
            record = {"ts": int(time.time() * 1000), "ms": 1500, "session": "0badc0de",
                      "client": "<img src=x onerror=window.hacked=1>", "parent": None, "method": "tools/call",
                      "tool": "image_info", "args": {"path": "/a/<b x-init='window.hacked=2'>.png"}, "ok": False,
                      "blocked": False, "result": None, "error": "<i>boom</i>"}
            os.makedirs(app.app_dir, exist_ok=True)
            with open(os.path.join(app.app_dir, "mcp-log.jsonl"), "w") as f:
                f.write(json.dumps(record) + "\n")
            main = app.window("main")
            main.invoke("open_mcp_log")
            log = app.window("mcp-log")
            log.wait_for("document.body._x_dataStack?.[0]?.entries.length === 1")
            click(log, ".mcp-log-row")
            log.wait_for("!!document.querySelector('.mcp-log-detail')")
            self.assertIsNone(log.eval("window.hacked ?? null"))
            self.assertEqual(log.eval("document.querySelectorAll('.mcp-log-window img, .mcp-log-window b, .mcp-log-window i').length"), 0)
            self.assertIn("<i>boom</i>", log.eval("document.querySelector('.mcp-log-row').innerText"))
            self.assertIn("1.5 s", log.eval("document.querySelector('.mcp-log-row').innerText"))
            click(log, ".mcp-log-bar .push-btn:last-child")
            log.run("await new Promise(r => setTimeout(r, 300));")
            self.assertEqual(log.eval("document.body._x_dataStack[0].entries.length"), 1)
            self.assertTrue(os.path.exists(os.path.join(app.app_dir, "mcp-log.jsonl")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
