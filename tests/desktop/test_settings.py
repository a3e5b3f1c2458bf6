"""The Settings window in the real web view: tabs that never resize the window,
shortcut recording with its refusals and the main window's accelerators following
it, the scheme reaching the main window, defaults and update status from the main
window."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import WebDriverError, component, wait_until  # noqa: E402
from settingsharness import (BACKSPACE, CTRL, ESCAPE, F5, SettingsCase, click, resizes_asked,  # noqa: E402
                             settle_size)

SETTINGS = component()
MAIN = component("#app")
# The main window's page installs each menu it builds with this command.
SET_MENU = "plugin:menu|set_as_app_menu"

TABS = ["general", "appearance", "updates", "shortcuts", "defaults", "mcp"]


class SettingsWindowTest(SettingsCase):
    def test_tabs_switch_without_resizing_and_every_tab_is_drawn_light_and_dark(self):
        settings = self.open_settings()
        size = settings.eval("[innerWidth, innerHeight]")
        self.assertEqual(size[0], 760)
        root = settings.eval("Math.ceil(document.getElementById('settings-root').getBoundingClientRect().height)")
        self.assertLessEqual(abs(size[1] - root), 1, "the window is fitted to its tallest tab")
        for index, tab in enumerate(TABS):
            resizes = resizes_asked(settings)
            settings.run("document.querySelectorAll('.settings-nav-item')[args[0]].click();", index)
            self.assertEqual(self.data(settings, "c.tab"), tab)
            settle_size(settings)
            self.assertEqual(resizes_asked(settings), resizes, f"{tab}: the page resized its window")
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
        settings.wait_for(f"{SETTINGS}.tab === 'general'")
        self.assertEqual(settings.eval("localStorage.getItem('lumenfold.settings-tab')"), "general")
        self.main.invoke("plugin:window|destroy", {"label": "settings"})
        self.main.run("localStorage.setItem('lumenfold.settings-tab', 'defaults');")
        settings = self.open_settings()
        self.assertEqual(self.data(settings, "c.tab"), "defaults")

    def test_escape_closes_the_window_unless_a_shortcut_is_recorded(self):
        settings = self.open_settings("shortcuts")
        click(settings, "[data-shortcut='save'] .shortcut-field")
        settings.send_keys(ESCAPE)
        # The key has been handled: it ended the recording and asked for no close.
        self.assertEqual(self.data(settings, "c.recording"), "")
        self.assertEqual(settings.commands("plugin:window|close"), [])
        self.assertIn("settings", self.main.invoke("plugin:window|get_all_windows"))
        try:
            settings.send_keys(ESCAPE)
        except WebDriverError:
            pass  # the window closed on the key's press, before its release could be sent
        wait_until(lambda: "settings" not in self.main.invoke("plugin:window|get_all_windows"),
                   message="a second Escape closes Settings")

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
        # The page shows the default again once its own copy has caught up with the save.
        settings.wait_for("!document.querySelector(\"[data-shortcut='save'] .shortcut-reset\").offsetParent")
        settings.wait_for("document.querySelector('.set-actions.is-end button').disabled")

    def test_the_main_windows_accelerator_follows_a_recorded_shortcut(self):
        settings = self.open_settings("shortcuts")
        # The menu calls the component's saveDialog by name; count the calls instead.
        self.main.run(f"const c = {MAIN}; window.saves = 0; window.realSave = c.saveDialog;"
                      "c.saveDialog = () => { window.saves += 1; };")
        self.main.record_commands()
        self.main.record_keys()
        try:
            click(settings, "[data-shortcut='save'] .shortcut-field")
            self.app_wait(lambda: ["shortcut-recording", True] in self.seen())
            menus = self.main.answered(SET_MENU)
            settings.send_keys(F5)
            self.main.wait_for(f"{MAIN}.prefs.shortcuts.save === 'F5'")
            self.assertEqual([p for n, p in self.seen() if n == "shortcut-recording"][-1], False)
            # The menu is rebuilt after the preferences arrive.
            self.main.wait_answered(SET_MENU, menus + 1)
            self.main.focus()
            self.app.press_keys("F5")
            self.main.wait_for("window.saves === 1")
            # Ctrl+S no longer saves: no accelerator takes it, and it reaches the page.
            self.app.press_keys("ctrl+s")
            self.main.wait_for_key("s", ctrl=True)
            self.assertEqual(self.main.eval("window.saves"), 1, "Ctrl+S no longer saves")
            # Back to the default: Ctrl+S saves again.
            menus = self.main.answered(SET_MENU)
            click(settings, "[data-shortcut='save'] .shortcut-reset")
            self.main.wait_for(f"!('save' in {MAIN}.prefs.shortcuts)")
            self.main.wait_answered(SET_MENU, menus + 1)
            self.main.focus()
            self.app.press_keys("ctrl+s")
            self.main.wait_for("window.saves === 2")
        finally:
            self.main.run(f"{MAIN}.saveDialog = window.realSave;")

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
        settings.run(f"window.before = {SETTINGS}.prefs;")
        # A save made by another window replaces this window's copy.
        self.main.run("const api = window.__LUMENFOLD__; const p = await api.invoke('load_preferences');"
                      "p.mode = 'pro'; p.defaults.quality = 42; await api.invoke('save_preferences', {preferences: p});")
        settings.wait_for(f"{SETTINGS}.prefs.defaults.quality === 42")
        self.assertFalse(settings.eval(f"window.before === {SETTINGS}.prefs"), "reloaded")
        pressed = settings.eval("document.querySelector(\"[aria-label='Mode'] [aria-pressed='true']\").textContent")
        self.assertEqual(pressed, "Pro")
        # Its own save comes back as the same text and loads nothing. The page's
        # listener comes before the one added here: once this one has the change,
        # the page has had it too (a reload would have asked for the preferences).
        settings.run("window.changes = [];"
                     "await window.__LUMENFOLD__.listen('preferences-changed', e => window.changes.push(e.payload));")
        loads = len(settings.commands("load_preferences"))
        click(settings, "[aria-label='Icon style'] button:last-child")
        settings.run(f"window.before = {SETTINGS}.prefs;")
        self.app_wait(lambda: self.app.read_preferences()["iconStyle"] == "mono")
        settings.wait_for("window.changes.some(p => p.iconStyle === 'mono')")
        self.assertEqual(len(settings.commands("load_preferences")), loads, "not reloaded")
        self.assertTrue(settings.eval(f"window.before === {SETTINGS}.prefs"), "not reloaded")

    def test_a_reload_overtaken_by_a_newer_save_is_never_saved_back(self):
        settings = self.open_settings("appearance")
        # Another window saves dark. Right after this window's reload for it has
        # landed (its save then waits 300 ms), light is saved (through the bridge, as
        # another window would), and the reload for that one is answered late: the
        # waiting save falls due while the light document is on its way.
        settings.run("const api = window.__LUMENFOLD__, real = window.fetch; let loads = 0;"
                     "window.fetch = (url, init) => {"
                     "  const answer = real(url, init);"
                     "  if (!String(url).includes('load_preferences')) return answer;"
                     "  loads += 1;"
                     "  if (loads > 1) return answer.then((r) => new Promise((done) => setTimeout(() => done(r), 1500)));"
                     "  return answer.then(async (r) => {"
                     "    const light = Object.assign(await r.clone().json(), {theme: 'light'});"
                     "    setTimeout(() => api.invoke('save_preferences', {preferences: light}), 20);"
                     "    return r; }); };")
        self.app.set_scheme("dark")
        settings.wait_for(f"{SETTINGS}.prefs.theme === 'light' && {SETTINGS}.saveTimer === null")
        self.assertEqual(self.app.read_preferences()["theme"], "light")
        self.main.wait_for_scheme("light")
        # The one save sent from this page is the light one above: the window itself
        # saved nothing, neither the overtaken dark document nor the light one back.
        self.assertEqual(len(settings.commands("save_preferences")), 1)

    def test_defaults_tab_restore_and_current_settings(self):
        settings = self.open_settings("defaults")
        settings.run("const s = document.getElementById('set-save-as'); s.value = 'webp-lossy';"
                     "s.dispatchEvent(new Event('change'));")
        settings.wait_for("!!document.querySelector('[aria-label=Quality]')")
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
        settings.wait_for(f"{SETTINGS}.prefs.defaults.method === 'lossy'")
        self.assertEqual(settings.eval("document.querySelector('#set-amount option:checked').textContent"), "Tolerance ±8")
        click(settings, ".set-actions.is-apart button:last-child")
        restored = lambda d: (d["apply"], d["method"], d["format"], d["original"]) == ("never", "quantize", "png", False)
        self.app_wait(lambda: restored(self.app.read_preferences()["defaults"]))

    def test_the_defaults_form_keeps_its_selects_one_width_and_its_sliders_on_one_column(self):
        settings = self.open_settings("defaults")
        # Lossy WebP and the palette method show all four sliders.
        settings.run(f"const d = {SETTINGS}.prefs.defaults; d.format = 'webp'; d.webpLossy = true;"
                     " d.method = 'quantize'; d.background = 'custom';")
        settings.wait_for("document.querySelectorAll('.set-form .stop-slider').length === 4"
                          " && !!document.querySelector('.set-color')?.offsetParent")
        settings.painted()
        edges = settings.run(
            "const edges = (selector) => [...document.querySelectorAll(selector)].map(e => {"
            "  const r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.right)]; });"
            "return {selects: edges('.set-form select'), sliders: edges('.set-form .stop-slider')};")
        self.assertEqual(len(edges["selects"]), 10)
        self.assertEqual(len(set(map(tuple, edges["selects"]))), 1, f"the selects are one width: {edges['selects']}")
        self.assertEqual(len(set(map(tuple, edges["sliders"]))), 1, f"the sliders line up: {edges['sliders']}")
        self.assertEqual(edges["sliders"][0][1], edges["selects"][0][1], "the sliders end where the selects do")
        # Settings saves its copy a moment later; the screenshots' scheme changes come after.
        self.app_wait(lambda: self.app.read_preferences()["defaults"]["background"] == "custom")
        settings.screenshots("settings-defaults-lined-up")
        settings.run(f"{SETTINGS}.restoreDefaults();")
        self.app_wait(lambda: self.app.read_preferences()["defaults"]["background"] != "custom")

    def test_check_now_waits_for_the_main_windows_status(self):
        settings = self.open_settings("updates")
        # The main page answers at once (this build has no update key); hold its check
        # so that the waiting state can be seen and the status below is the test's.
        self.main.wait_for(f"typeof {MAIN}?.checkForUpdates === 'function'")
        self.main.run(f"{MAIN}.checkForUpdates = () => {{}};")
        click(settings, ".set-rule-row button")
        self.assertEqual(settings.eval("document.querySelector('.set-status').textContent"), "Checking for updates…")
        self.assertTrue(settings.eval("document.querySelector('.set-rule-row button').disabled"))
        self.app_wait(lambda: ["check-for-updates", None] in self.seen())
        self.main.run("await window.__LUMENFOLD__.emit('update-status', {text: 'Lumenfold is up to date.', checking: false});")
        settings.wait_for("document.querySelector('.set-status').textContent === 'Lumenfold is up to date.'")
        self.assertFalse(settings.eval("document.querySelector('.set-rule-row button').disabled"))

    # -- the AI clients pane -----------------------------------------------------------


if __name__ == "__main__":
    unittest.main(verbosity=2)
