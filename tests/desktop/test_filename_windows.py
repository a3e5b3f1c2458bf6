"""The Tokens palette, the Filename Format window and Version History in the real web
view: the palette serves the Settings window (used tokens marked, a click sends the
token, the bar drags the window, the geometry is kept per target), the help window's
tabs wrap around, the history renders; screenshots of the three, light and dark."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop  # noqa: E402

API = "window.__LUMENFOLD__"


def listen(window, event):
    """Collects the payloads of `event` in window.__got[event]."""
    window.run("window.__got = window.__got || {}; window.__got[args[0]] = [];"
               f"await {API}.listen(args[0], e => window.__got[args[0]].push(e.payload));", event)


def received(window, event):
    return window.eval(f"(window.__got || {{}})[{event!r}] || []")


def click(window, selector):
    """A WebDriver click on the first element matching `selector`."""
    window._focus()
    session = window.desktop._session
    element = session("POST", "/element", {"using": "css selector", "value": selector})
    session("POST", f"/element/{next(iter(element.values()))}/click", {})


class FilenameWindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Desktop()
        cls.app.start()
        cls.main = cls.app.window("main")
        cls.main.wait_for("document.readyState === 'complete'")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def tearDown(self):
        for label in self.main.invoke("plugin:window|get_all_windows"):
            if label != "main":
                self.main.invoke("plugin:window|destroy", {"label": label})

    def open_palette_for_settings(self):
        self.main.invoke("show_settings", {"tab": None})
        settings = self.app.window("settings")
        settings.wait_for("document.readyState === 'complete'")
        listen(settings, "filename-template-request")
        listen(settings, "filename-token")
        settings.invoke("open_filename_tokens", {"target": "settings", "field": [200, 120, 500, 148], "saved": None})
        palette = self.app.window("filename-tokens")
        palette.wait_for("document.querySelectorAll('#tokens [data-token]').length === 26")
        return settings, palette

    def used(self, palette):
        return palette.eval("[...document.querySelectorAll('#tokens .is-used')].map(b => b.dataset.tokenId)")

    def test_the_palette_serves_the_settings_window(self):
        settings, palette = self.open_palette_for_settings()
        self.assertEqual(palette.eval("document.querySelector('.fn-tw-intro').textContent"),
                         "Click to insert at the cursor in Settings.")
        # Its start asks the field of that window for the format.
        settings.wait_for("window.__got['filename-template-request'].length > 0")
        self.assertEqual(received(settings, "filename-template-request")[0], "settings")

        # The format of Settings marks the tokens in use; another window's is ignored.
        settings.run(f"await {API}.emit('filename-template', args[0]);",
                     {"target": "settings", "value": "{ NAME }-{ts:H:i}{date}{bogus}"})
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 3")
        self.assertEqual(self.used(palette), ["name", "date", "ts:Y-m-d"])
        self.assertEqual(palette.eval("document.querySelector('[data-token-id=name]').title"), "Already in the format")
        self.assertEqual(palette.eval("document.querySelector('[data-token-id=width]').title"), "")
        settings.run(f"await {API}.emit('filename-template', args[0]);", {"target": "main", "value": "{width}"})
        time.sleep(0.3)
        self.assertEqual(self.used(palette), ["name", "date", "ts:Y-m-d"])

        # A click sends the token to Settings, twice when clicked twice.
        click(palette, "[data-token='{width}']")
        self.assertTrue(palette.eval("document.querySelector('[data-token-id=width]').classList.contains('is-sent')"))
        click(palette, "[data-token='{width}']")
        settings.wait_for("window.__got['filename-token'].length === 2")
        self.assertEqual(received(settings, "filename-token"), [{"target": "settings", "token": "{width}"}] * 2)
        palette.wait_for("!document.querySelector('.is-sent')", timeout=3)

        # Opened again for the main window: re-targeted without a reload, marks cleared.
        palette.run("window.__stayed = true;")
        self.main.invoke("open_filename_tokens", {"target": "main", "field": None, "saved": None})
        palette.wait_for("document.querySelector('.fn-tw-intro').textContent === 'Click to insert at the cursor.'")
        self.assertTrue(palette.eval("window.__stayed === true"))
        self.assertEqual(self.used(palette), [])

    def test_the_bar_drags_the_palette_and_its_place_is_kept_per_target(self):
        _, palette = self.open_palette_for_settings()
        self.assertEqual(palette.eval("document.querySelector('.palette-bar').hasAttribute('data-drag-region')"), True)
        before = self.main.invoke("plugin:window|outer_position", {"label": "filename-tokens"})
        inner = self.main.invoke("plugin:window|inner_position", {"label": "filename-tokens"})
        x, y = inner["x"] + 40, inner["y"] + 10
        for step in (["mousemove", str(x), str(y)], ["mousedown", "1"], ["mousemove", str(x + 20), str(y + 10)],
                     ["mousemove", str(x + 60), str(y + 40)], ["mousemove", str(x + 80), str(y + 50)], ["mouseup", "1"]):
            subprocess.run(["xdotool", *step], check=True)
            time.sleep(0.15)
        deadline = time.time() + 5
        while True:
            after = self.main.invoke("plugin:window|outer_position", {"label": "filename-tokens"})
            if after != before or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((after["x"] - before["x"], after["y"] - before["y"]), (80, 50))

        # 250 ms after the last move the palette stores its geometry for Settings.
        palette.wait_for("localStorage.getItem('lumenfold.tokens.settings') !== null", timeout=5)
        saved = json.loads(palette.eval("localStorage.getItem('lumenfold.tokens.settings')"))
        size = self.main.invoke("plugin:window|inner_size", {"label": "filename-tokens"})
        self.assertEqual(saved, [after["x"], after["y"], size["width"], size["height"]])
        self.assertIsNone(palette.eval("localStorage.getItem('lumenfold.tokens.main')"))

    def test_the_close_button_closes_the_palette(self):
        self.open_palette_for_settings()
        palette = self.app.window("filename-tokens")
        try:
            click(palette, "#close")
        except Exception:  # noqa: BLE001 - the window may be gone before the click answers
            pass
        deadline = time.time() + 5
        while "filename-tokens" in self.main.invoke("plugin:window|get_all_windows"):
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)

    def test_the_filename_format_window(self):
        self.main.invoke("open_filename_help")
        help_window = self.app.window("filename-help")
        help_window.wait_for("document.getElementById('tab-rules')")
        shown = "[...document.querySelectorAll('[role=tabpanel]')].filter(p => !p.hidden).map(p => p.id)"
        self.assertEqual(help_window.eval(shown), ["pane-rules"])
        self.assertEqual(help_window.eval("document.getElementById('tab-rules').getAttribute('aria-selected')"), "true")
        self.assertIn("{name}-{quality} → photo.png",
                      help_window.eval("document.getElementById('pane-rules').textContent"))
        empty = help_window.eval(
            "[...document.querySelectorAll('#pane-tokens tr')].filter(r => r.textContent.includes('(empty here)'))"
            ".map(r => r.querySelector('code').textContent)")
        self.assertEqual(empty, ["{mode}", "{scale}", "{trim}", "{levels}", "{tolerance}", "{quality}",
                                 "{minquality}", "{posterize}"])

        # The link at the end of Tokens shows the timestamps; ArrowRight on the last tab wraps.
        click(help_window, "#tab-tokens")
        click(help_window, "#pane-tokens a[data-section]")
        self.assertEqual(help_window.eval(shown), ["pane-timestamps"])
        help_window.run("document.getElementById('tab-timestamps').focus();")
        help_window.send_keys("\ue014")  # ArrowRight
        help_window.wait_for("document.getElementById('tab-rules').getAttribute('aria-selected') === 'true'")
        self.assertEqual(help_window.eval(shown), ["pane-rules"])
        self.assertEqual(help_window.eval("document.activeElement.id"), "tab-rules")
        help_window.send_keys("\ue012")  # ArrowLeft wraps back
        help_window.wait_for("document.activeElement.id === 'tab-timestamps'")

    def test_version_history_shows_the_built_in_history(self):
        self.main.invoke("open_changelog")
        changelog = self.app.window("changelog")
        changelog.wait_for("document.querySelectorAll('#changelog h2').length > 0")
        self.assertEqual(changelog.eval("document.querySelector('#changelog h1').textContent"), "Version History")
        self.assertEqual(changelog.eval("[...document.querySelectorAll('#changelog h2 .version')].map(e => e.textContent)"),
                         ["Version 1.0.2", "Version 1.0.1", "Version 1.0.0", "Version 0.9.0"])
        self.assertEqual(changelog.eval("document.querySelector('#changelog h2 time').getAttribute('datetime')"),
                         "2026-12-04")

    def test_screenshots_light_and_dark(self):
        _, palette = self.open_palette_for_settings()
        palette.run(f"await {API}.emit('filename-template', args[0]);",
                    {"target": "settings", "value": "{name}-{width}x{height}"})
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 3")
        palette.screenshots("filename-tokens")
        self.main.invoke("open_filename_help")
        help_window = self.app.window("filename-help")
        help_window.wait_for("document.getElementById('tab-rules')")
        help_window.screenshots("filename-help-rules")
        click(help_window, "#tab-tokens")
        help_window.screenshots("filename-help-tokens")
        click(help_window, "#tab-timestamps")
        help_window.screenshots("filename-help-timestamps")
        self.main.invoke("open_changelog")
        changelog = self.app.window("changelog")
        changelog.wait_for("document.querySelectorAll('#changelog h2').length > 0")
        changelog.screenshots("changelog")


if __name__ == "__main__":
    unittest.main(verbosity=2)
