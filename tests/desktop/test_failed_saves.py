"""Settings changed in the main window or in the Settings window whose save fails
(preferences.json cannot be replaced, as in a read-only folder or on a full disk)
are told in an error toast; the page keeps them, and its next save that goes
through stores them."""
import contextlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import SHOTS, OneAppTest, component, wait_until  # noqa: E402

APP = component("#app")
SETTINGS = component()
# A folder in the file's place: the rename over it fails, for root too.
FAILED = "Couldn't save the setting: Is a directory (os error 21)"


class FailedSaveTest(OneAppTest):
    # The main window's controls that save a preference, and what each changes.
    CONTROLS = [
        ("the dark scheme", ".theme-toggle button[aria-label='Dark']", "theme", "dark"),
        ("the MCP switch", ".mcp-switch", "mcpEnabled", False),
        ("the Pro switch", ".insp-mode .switch", "mode", "lite"),
    ]

    def stored(self):
        with open(os.path.join(self.app.app_dir, "preferences.json")) as f:
            return json.load(f)

    @contextlib.contextmanager
    def unwritable_preferences(self):
        """A folder in preferences.json's place for the time of a `with` block."""
        path = os.path.join(self.app.app_dir, "preferences.json")
        os.rename(path, path + ".kept")
        os.mkdir(path)
        try:
            yield
        finally:
            os.rmdir(path)
            os.rename(path + ".kept", path)

    def test_a_failed_save_is_told_and_the_next_save_stores_the_change(self):
        with self.unwritable_preferences():
            for name, selector, key, value in self.CONTROLS:
                with self.subTest(name):
                    self.main.run(f"{APP}.toast = '';")
                    self.main.click(selector)
                    self.main.wait_for(f"{APP}.prefs[{json.dumps(key)}] === {json.dumps(value)}")
                    toast = self.main.wait_for(f"{APP}.toast && JSON.stringify([{APP}.toast, {APP}.toastError])")
                    self.assertEqual(json.loads(toast), [FAILED, True])
                    self.assertIn(FAILED, self.main.eval("document.querySelector('.toast').innerText"))
            # Once it has faded in.
            self.main.wait_for("getComputedStyle(document.querySelector('.toast')).opacity === '1'")
            self.main.screenshot(os.path.join(SHOTS, "main-failed-save.png"))

        # The folder mended, the next change saves the whole document, earlier
        # changes included, and tells nothing.
        self.main.run(f"{APP}.toast = '';")
        self.main.click(".mcp-switch")
        wait_until(lambda: self.stored().get("mcpEnabled"), message="the next save never reached the file")
        stored = self.stored()
        self.assertEqual((stored["theme"], stored["mode"], stored["mcpEnabled"]), ("dark", "lite", True))
        self.assertEqual(self.main.eval(f"{APP}.toast"), "")

    def test_a_failed_save_in_settings_is_told_there_and_the_next_change_stores_it(self):
        self.main.invoke("show_settings", {"tab": "appearance"})
        settings = self.app.window("settings")
        settings.wait_for(f"({SETTINGS}?.prefs ?? null) !== null && document.hasFocus()")
        try:
            scheme = "light" if self.stored().get("theme") != "light" else "dark"
            with self.unwritable_preferences():
                settings.click("[aria-label='Icon style'] button:last-child")
                # Seen, and kept on screen (on a loaded machine the checks below may
                # take longer than the toast stays).
                toast = settings.wait_for(f"{SETTINGS}.toast && (clearTimeout({SETTINGS}.toastTimer), {SETTINGS}.toast)")
                self.assertEqual(toast, FAILED)
                settings.wait_for("getComputedStyle(document.querySelector('.toast')).opacity === '1'")
                shown = settings.eval("[document.querySelector('.toast').innerText,"
                                      " document.querySelector('.toast').classList.contains('is-error')]")
                self.assertEqual(shown, [FAILED, True])
                settings.screenshot(os.path.join(SHOTS, "settings-failed-save.png"))
            # The folder mended, the next change stores the whole document, the
            # failed change included, and takes the error away.
            settings.click(f"[aria-label='Color scheme'] button[title='{scheme.title()}']")
            wait_until(lambda: self.stored().get("theme") == scheme, message="the next change never reached the file")
            self.assertEqual(self.stored()["iconStyle"], "mono")
            settings.wait_for(f"{SETTINGS}.toast === ''")
        finally:
            self.close_other_windows()


if __name__ == "__main__":
    unittest.main(verbosity=2)
