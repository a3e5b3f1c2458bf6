"""The main window's update flow end to end: a copy of the real executable checks a
local HTTPS release feed (a key pair made here with sign-release), offers the
release in its update dialog, installs it and restarts into the new program,
refuses a bad signature, downloads in the background and installs on quit, holds
back a release with breaking changes, and tells the other windows its status."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, SHOTS, CommandError, Desktop, HttpsServer, WebDriverError, component  # noqa: E402
from release_fixture import SIGN, copy_of_program, make_release, wait_for_mark  # noqa: E402

API = "window.__LUMENFOLD__"
CHANGELOG_PATH = "/the-marrowgate/lumenfold/-/raw/v{}/CHANGELOG.md"
MANUAL = {"mode": "pro", "updates": {"check_on_launch": False, "check_periodically": False,
                                     "install_automatically": False}}
AUTOMATIC = {"mode": "pro", "updates": {"check_on_launch": True, "check_periodically": True,
                                        "install_automatically": True}}


NOTES = """The release that tidies the update dialog.
### New
- Release notes with `code` and **strong** text.
### Fixed
- A long item that wraps onto a second line, so that the notes box shows how its list reads at this width.
### Internal
- Never shown."""

HISTORY_WITH_BREAKING = """# Changelog

## 2.0.0 - 2027-01-10
Presets move to a new home.
### Breaking
- Presets are read from `~/.config/lumenfold/presets` only.
- The **old** preset format is no longer read.
### New
- Presets can be shared.

## 1.1.0 - 2026-12-20
### Breaking
- The `--quiet` switch is gone.

## 1.0.2 - 2026-12-04
### Fixed
- Installed already.
"""

# A wrapper in front of the application's copy that records its exit status.
EXIT_WRAPPER = """#!/bin/sh
"{exe}" "$@"
echo $? > "{mark}"
"""

# The component's state, for what the page does not show as text.
STATE = component("#app")

# The buttons a dialog (args[0]) shows, those that reach past its content box (its
# border box less its border and padding), and by how much it scrolls sideways.
BUTTONS_INSIDE = """
  const dialog = document.querySelector(args[0]);
  const box = dialog.getBoundingClientRect();
  const style = getComputedStyle(dialog);
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  const buttons = [...dialog.querySelectorAll('button')].filter(b => b.offsetParent !== null
    && !b.closest('.breaking-rows, .update-notes'));
  return {shown: buttons.map(b => b.textContent.trim()),
          outside: buttons.filter(b => { const r = b.getBoundingClientRect();
            return r.left < left - 0.5 || r.right > right + 0.5 || b.scrollWidth > b.clientWidth; })
            .map(b => b.textContent.trim()),
          sideways: dialog.scrollWidth - dialog.clientWidth};
"""


class UpdatesPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumenfold-updates-page-")
        cls.server = HttpsServer().__enter__()
        cls.key, cls.pubkey, cls.payload, cls.payload_bytes = make_release(cls.tmp)
        cls.notes = os.path.join(cls.tmp, "notes.md")
        with open(cls.notes, "w") as f:
            f.write(NOTES)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.app_dir, self.exe, self.original = copy_of_program(EXE, self.tmp, 0o751)
        self.marks = tempfile.mkdtemp(prefix="marks-", dir=self.tmp)
        self.restart_mark = os.path.join(self.marks, "restarted")
        self.exit_mark = os.path.join(self.marks, "exit-status")
        self.server.routes.clear()
        self.server.requests.clear()
        self.desktop = None

    def tearDown(self):
        if self.desktop:
            self.desktop.__exit__(None, None, None)

    # -- the release feed ------------------------------------------------------------
    def publish(self, version, notes=None, bad_signature=False):
        """Signs the payload (with `bad_signature`, another file: the signature will not
        match), serves the manifest (with the notes of the file `notes`, else NOTES) and
        the payload; answers the manifest's size."""
        signed = self.payload
        if bad_signature:
            signed = os.path.join(self.tmp, "other-program")
            with open(signed, "wb") as f:
                f.write(self.payload_bytes + b"\0")
        manifest = os.path.join(self.tmp, "latest.json")
        subprocess.run(SIGN + ["sign", self.key, signed, "--version", version, "--url",
                               self.server.origin + "/download/lumenfold", "--notes", notes or self.notes,
                               "--manifest", manifest], check=True)
        with open(manifest, "rb") as f:
            self.server.routes["/latest.json"] = (200, "application/json", f.read())
        self.server.routes["/download/lumenfold"] = (200, "application/octet-stream", self.payload_bytes)
        return len(self.server.routes["/latest.json"][2])

    def serve_history(self, version, text):
        self.server.routes[CHANGELOG_PATH.format(version)] = (200, "text/markdown", text.encode())

    def downloads(self):
        return [path for _, path, _, _ in self.server.requests if path == "/download/lumenfold"]

    # -- the application -------------------------------------------------------------
    def start(self, preferences, feed=True, wrapper=False):
        env = {"LUMENFOLD_TEST_RESTART_MARK": self.restart_mark}
        if feed:
            env.update(self.server.environment(code_host=True, update_path="/latest.json", update_pubkey=self.pubkey))
        exe = self.exe
        if wrapper:
            exe = os.path.join(self.marks, "run-lumenfold")
            with open(exe, "w") as f:
                f.write(EXIT_WRAPPER.format(exe=self.exe, mark=self.exit_mark))
            os.chmod(exe, 0o755)
        self.desktop = Desktop(exe=exe, env=env, preferences=preferences, reduced_motion=True)
        self.desktop.start()
        self.main = self.desktop.window("main")
        self.main.wait_for(f"{STATE} && {STATE}.appInfo && {STATE}.appInfo.version === '1.0.2'")
        return self.main

    def click(self, selector, window=None):
        (window or self.main).run("const el = document.querySelector(args[0]);"
                                  "if (!el) throw 'nothing matches ' + args[0]; el.click();", selector)

    def click_button(self, dialog, label):
        # The buttons' row follows the state a moment later under load: wait for it.
        self.main.wait_for(f"[...document.querySelectorAll({json.dumps(dialog + ' button')})]"
                           f".some(b => b.offsetParent !== null && b.textContent.trim() === {json.dumps(label)})")
        self.main.run("""
            const buttons = [...document.querySelectorAll(args[0] + ' button')]
              .filter(b => b.offsetParent !== null && b.textContent.trim() === args[1]);
            if (buttons.length !== 1) throw 'buttons labelled ' + args[1] + ': ' + buttons.length;
            if (buttons[0].disabled) throw args[1] + ' is disabled';
            buttons[0].click();""", dialog, label)

    def text(self, selector):
        return self.main.eval(f"(document.querySelector({json.dumps(selector)}) || {{}}).innerText || ''").strip()

    def dialog_open(self, name):
        return self.main.eval(f"document.querySelector('.{name}').open")

    def app_folder(self):
        return sorted(os.listdir(self.app_dir))

    def unchanged(self):
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original, "byte for byte unchanged")
        self.assertEqual(self.app_folder(), ["lumenfold"])

    # -- the tests -------------------------------------------------------------------
    def test_install_and_restart_replaces_the_program_and_runs_the_new_one(self):
        self.publish("2.0.0")
        main = self.start(MANUAL)
        self.assertEqual(self.text(".update-version"), "Version 1.0.2")
        self.click(".update-dot")
        main.wait_for("document.querySelector('.update-dialog').open")
        self.assertEqual(self.text("#update-title"), "A new version of Lumenfold is available")
        self.assertEqual(self.text(".update-subtitle"), "Version 2.0.0 is ready — you have 1.0.2.")
        self.assertFalse(main.eval("document.querySelector('.update-dialog .breaking-box').offsetParent !== null"))
        # The release's notes on top of the built-in history (no history is served).
        main.wait_for(f"{STATE}.updateChangelog === null && "
                      "document.querySelector('.update-notes').innerText.includes('Version 1.0.2')")
        notes = self.text(".update-notes")
        self.assertTrue(notes.startswith("Version 2.0.0"), notes)
        self.assertIn("Release notes with code and strong text.", notes)
        self.assertNotIn("Never shown.", notes)
        self.assertEqual(self.text(".update-line"), "Version 2.0.0 is available")
        main.screenshots("update-dialog")

        self.click_button(".update-dialog", "Install and Restart")
        status = wait_for_mark(self.restart_mark)
        self.assertTrue(status.startswith("the new program"), status)
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.payload_bytes)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o751, "the mode is kept")
        self.assertEqual(self.app_folder(), ["lumenfold"], "no temporary file is left")

    def test_a_bad_signature_shows_the_verification_failure_and_changes_nothing(self):
        self.publish("2.0.0", bad_signature=True)
        main = self.start(MANUAL)
        self.click(".update-version")
        main.wait_for("document.querySelector('.update-dialog').open")
        self.click_button(".update-dialog", "Install and Restart")
        main.wait_for("document.querySelector('.update-error').offsetParent !== null")
        error = self.text(".update-error")
        self.assertTrue(error.startswith("The update couldn't be verified, so it wasn't installed. "
                                         "Download the new version from brackwell.net/lumenfold instead. ("), error)
        self.assertIn("signature", error)
        buttons = main.eval("[...document.querySelectorAll('.update-dialog button')]"
                            ".filter(b => b.offsetParent !== null).map(b => b.textContent.trim())")
        self.assertEqual(buttons, ["Skip This Version", "Download from Website", "Try Again", "Close"])
        self.assertEqual(self.downloads(), ["/download/lumenfold"])
        self.unchanged()
        self.assertFalse(os.path.exists(self.restart_mark))
        main.screenshots("update-dialog-failed")
        # Try Again fails the same way; Close then closes the dialog.
        self.click_button(".update-dialog", "Try Again")
        main.wait_for(f"{STATE}.updateFailed && {STATE}.updateState === ''")
        self.click_button(".update-dialog", "Close")
        self.assertFalse(self.dialog_open("update-dialog"))
        self.unchanged()

    def test_at_the_narrowest_window_the_dialogs_keep_their_buttons_inside(self):
        # The main window's narrowest width; the offer first without breaking
        # changes (no history is served), then with them, the question they ask, and
        # the failure's four buttons (the signature does not match).
        self.publish("2.0.0", bad_signature=True)
        main = self.start(MANUAL)
        main.run(f"await {API}.getCurrentWindow().setSize(new {API}.LogicalSize(480, 780));")
        main.wait_for("window.innerWidth === 480")

        def check(dialog, buttons, name):
            main.wait_for(f"document.querySelector('.{dialog}').open")
            main.painted()
            seen = main.run(BUTTONS_INSIDE, f".{dialog}")
            self.assertEqual(seen["shown"], buttons)
            self.assertEqual(seen["outside"], [], f"{name}: every button inside the content box")
            self.assertLessEqual(seen["sideways"], 0, f"{name}: the dialog does not scroll sideways")
            main.screenshots(f"update-{name}-480")

        self.click(".update-dot")
        main.wait_for(f"{STATE}.updateChangelog === null && document.querySelector('.update-notes li')")
        check("update-dialog", ["Skip This Version", "Remind Me Later", "Install and Restart"], "dialog")
        self.click_button(".update-dialog", "Remind Me Later")
        self.serve_history("2.0.0", HISTORY_WITH_BREAKING)
        self.click(".update-dot")
        main.wait_for("document.querySelectorAll('.update-dialog .breaking-row').length === 3")
        check("update-dialog", ["Skip This Version", "Remind Me Later", "Install and Restart…"], "dialog-breaking")
        self.click_button(".update-dialog", "Install and Restart…")
        check("breaking-dialog", ["Version History", "Install and Restart", "Cancel"], "breaking-question")
        self.click_button(".breaking-dialog", "Install and Restart")
        main.wait_for(f"{STATE}.updateFailed && {STATE}.updateState === ''")
        check("update-dialog", ["Skip This Version", "Download from Website", "Try Again", "Close"], "dialog-failed")
        self.unchanged()

    def test_automatic_installation_downloads_in_the_background_and_installs_on_quit(self):
        self.publish("2.0.0")
        self.serve_history("2.0.0", "## 2.0.0 - 2027-01-10\n### New\n- Presets can be shared.\n")
        main = self.start(AUTOMATIC, wrapper=True)
        main.wait_for("document.querySelector('.update-line').innerText === 'Version 2.0.0 installs when you quit'")
        self.assertFalse(self.dialog_open("update-dialog"), "no dialog for a background download")
        self.assertEqual(self.downloads(), ["/download/lumenfold"])
        self.assertIn(CHANGELOG_PATH.format("2.0.0"), [path for _, path, _, _ in self.server.requests])
        self.unchanged()

        # Closing the main window is the user's quit: the update is installed first.
        try:
            main.run(f"await {API}.getCurrentWindow().close();")
        except (CommandError, WebDriverError):
            pass  # the page may go before it answers
        self.assertEqual(wait_for_mark(self.exit_mark).strip(), "0", "the application exits with 0")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.payload_bytes)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o751)
        self.assertEqual(self.app_folder(), ["lumenfold"])
        self.assertFalse(os.path.exists(self.restart_mark), "quitting does not start the new program")

    def test_breaking_changes_hold_the_update_back_and_ask(self):
        self.publish("2.0.0")
        self.serve_history("2.0.0", HISTORY_WITH_BREAKING)
        main = self.start(AUTOMATIC)
        main.wait_for("document.querySelector('.update-dialog').open")
        self.assertEqual(self.downloads(), [], "nothing is downloaded")
        self.assertEqual(self.text(".update-held-back"),
                         "Not installed automatically: this update has breaking changes for your version.")
        # The box is shown a frame after the dialog opens; until then its rows have no
        # layout and their text runs together.
        main.wait_for("document.querySelector('.update-dialog .breaking-box').getClientRects().length > 0")
        rows = main.eval("[...document.querySelectorAll('.update-dialog .breaking-row')].map(r => r.innerText.trim())")
        self.assertEqual([" ".join(r.split()) for r in rows], [
            "2.0.0 Presets are read from ~/.config/lumenfold/presets only.",
            "2.0.0 The old preset format is no longer read.",
            "1.1.0 The --quiet switch is gone.",
        ])
        self.assertEqual(self.text(".update-dialog .breaking-title").upper(),
                         "BREAKING CHANGES SINCE YOUR VERSION, 1.0.2")
        notes = self.text(".update-notes")
        self.assertTrue(notes.startswith("Version 2.0.0"), notes)
        self.assertIn("Version 1.1.0", notes)
        main.screenshots("update-dialog-breaking")

        self.click_button(".update-dialog", "Install and Restart…")
        main.wait_for("document.querySelector('.breaking-dialog').open")
        self.assertEqual(self.text("#breaking-title"), "Install 2.0.0 with breaking changes?")
        self.assertEqual(main.eval("document.activeElement.textContent.trim()"), "Cancel", "Cancel is the default")
        main.screenshots("update-breaking-question")
        self.click_button(".breaking-dialog", "Cancel")
        self.assertFalse(self.dialog_open("breaking-dialog"))
        self.assertTrue(self.dialog_open("update-dialog"))
        self.assertEqual(self.downloads(), [])
        self.unchanged()

    def test_a_megabyte_of_release_notes_opens_its_dialog(self):
        # As many items as the updater's 1 MiB manifest limit lets through, 300 of
        # them breaking changes.
        notes = os.path.join(self.tmp, "long-notes.md")
        item = "- Item {}: the `option` now reads **strongly** worded text."
        count = 17000
        while True:
            lines = ["A release with very long notes.", "### Breaking"] + [item.format(i) for i in range(300)]
            lines += ["### New"] + [item.format(i) for i in range(300, count)]
            with open(notes, "w") as f:
                f.write("\n".join(lines))
            size = self.publish("2.0.0", notes=notes)
            if size <= 1024 * 1024:
                break
            count -= 500
        self.assertGreater(size, 1000 * 1000)
        main = self.start(MANUAL)
        self.click(".update-dot")
        main.wait_for("document.querySelector('.update-dialog').open && "
                      "document.querySelectorAll('.update-notes li').length > 0", timeout=60)
        self.assertEqual(self.text(".update-subtitle"), "Version 2.0.0 is ready — you have 1.0.2.")
        self.assertTrue(self.text(".update-notes").startswith("Version 2.0.0"))
        # The buttons stay in the window, below the breaking box and the notes.
        fits = main.eval("(() => { const r = document.querySelector('.update-dialog').getBoundingClientRect();"
                         " return r.top >= 0 && r.bottom <= innerHeight; })()")
        self.assertTrue(fits, "the dialog fits in the window")
        main.screenshots("update-dialog-huge-notes")

        # Scrolled to its end, each box shows more, in order.
        def scrolled_to_end(box, items):
            return (f"(() => {{ const box = document.querySelector({json.dumps(box)});"
                    " box.scrollTop = box.scrollHeight;"
                    f" return [...box.querySelectorAll({json.dumps(items)})]"
                    ".map(el => Number(/Item (\\d+)/.exec(el.textContent)[1])); })()")
        rows = scrolled_to_end(".update-dialog .breaking-rows", ".breaking-row")
        main.wait_for(f"{rows}.length === 300", timeout=60)
        self.assertEqual(main.eval(rows), list(range(300)))
        first = main.eval("document.querySelectorAll('.update-notes li').length")
        self.assertLess(first, count, "the notes box holds what it shows, not all of it")
        items = scrolled_to_end(".update-notes", "li")
        main.wait_for(f"{items}.length > {first + 300}", timeout=60)
        shown = main.eval(items)
        self.assertEqual(shown, list(range(len(shown))), "the items in order, none lost")
        self.click_button(".update-dialog", "Remind Me Later")
        self.assertFalse(self.dialog_open("update-dialog"))

    def test_other_windows_ask_and_learn_the_status_quietly(self):
        # A feed that cannot be read: the launch check fails, and says so.
        failure = "the release manifest request was answered with HTTP status 404"
        main = self.start({"mode": "pro"})
        main.wait_for(f"{STATE}.lastCheck === 'error'")
        self.assertEqual(self.text(".update-line"), "Couldn’t check for updates")
        self.assertEqual(main.eval("document.querySelector('.update-line').title"), failure)
        self.assertEqual(main.eval("document.querySelector('.update-dot').className"), "update-dot is-unchecked")
        self.assertFalse(self.dialog_open("update-dialog"))

        main.invoke("show_about")
        about = self.desktop.window("about")
        about.run(f"window.__status = []; await {API}.listen('update-status', e => window.__status.push(e.payload));")
        about.run(f"await {API}.emitTo('main', 'update-status-request');")
        about.wait_for("window.__status.length === 1")
        self.assertEqual(about.eval("window.__status[0]"), {
            "text": f"Couldn’t check for updates: {failure}", "checking": False})
        about.run(f"await {API}.emitTo('main', 'check-for-updates');")
        about.wait_for("window.__status.some(s => s.checking) && !window.__status[window.__status.length - 1].checking")
        self.assertEqual(about.eval("window.__status.find(s => s.checking)"),
                         {"text": "Checking for updates…", "checking": True})
        self.assertEqual(main.eval(f"{STATE}.toast || ''"), "", "no toast for a check asked from another window")

    def test_a_build_without_an_update_key_stays_calm_and_checks_nothing(self):
        # The tests' build is made without a key; without the key override this run
        # is such a build. Its feed is there, so that a check would show.
        self.publish("2.0.0")
        env = {"LUMENFOLD_TEST_RESTART_MARK": self.restart_mark}
        env.update(self.server.environment(code_host=True, update_path="/latest.json"))
        self.desktop = Desktop(exe=self.exe, env=env, preferences={"mode": "pro"}, reduced_motion=True)
        self.desktop.start()
        main = self.main = self.desktop.window("main")
        main.wait_for(f"{STATE} && {STATE}.appInfo && {STATE}.appInfo.version === '1.0.2'")
        if main.invoke("app_info").get("updatable"):
            self.skipTest("this build holds an update key")
        self.assertIs(main.invoke("app_info")["updatable"], False)

        # Start-up is done (the checks were scheduled) and the area says it calmly.
        main.wait_for(f"{STATE}.hasReached('preferences') && "
                      "document.querySelector('.update-line').innerText === 'No updates in this build'")
        reason = ("This copy of Lumenfold was built without the key that verifies updates, so it doesn’t look for them. "
                  "Get new versions from brackwell.net/lumenfold.")
        line = main.eval("(() => { const el = document.querySelector('.update-line');"
                         " return {title: el.title, className: el.className, color: getComputedStyle(el).color,"
                         " muted: getComputedStyle(el.parentElement).color}; })()")
        self.assertEqual(line["title"], reason)
        self.assertEqual(line["className"], "update-line", "neither the warning nor the accent")
        self.assertEqual(line["color"], line["muted"], "in the area's muted colour")
        self.assertEqual(main.eval("document.querySelector('.update-dot').title"),
                         "This build doesn’t check for updates. Click to see why.")
        self.assertEqual(main.eval(f"[{STATE}.lastCheck, {STATE}._launchCheckTimer, {STATE}._updateTimer]"),
                         ["", None, None], "no automatic check is armed")
        self.assertEqual([path for _, path, _, _ in self.server.requests if path == "/latest.json"], [])
        main.screenshots("update-area-no-key")

        # A manual check answers with the reason; the area stays calm.
        self.click(".update-version")
        toast = main.wait_for(f"{STATE}.toast && JSON.stringify([{STATE}.toast, {STATE}.toastError])")
        self.assertEqual(json.loads(toast), [reason, False], "the reason, not as an error")
        self.assertEqual(self.text(".update-line"), "No updates in this build")
        self.assertEqual(main.eval("document.querySelector('.update-line').className"), "update-line")

        # Settings' Updates tab says the same; its automatic checks do not apply.
        main.invoke("show_settings", {"tab": "updates"})
        settings = self.desktop.window("settings")
        settings.wait_for("document.querySelector('.set-status').innerText.startsWith('No updates in this build: ')")
        self.assertEqual(settings.eval("document.querySelector('.set-status').innerText"),
                         f"No updates in this build: {reason}")
        self.assertTrue(settings.eval("document.querySelector('.set-auto-updates').disabled"))
        self.assertFalse(settings.eval("[...document.querySelectorAll('.set-rule-row button')]"
                                       ".find(b => b.textContent.trim() === 'Check Now').disabled"))
        settings.screenshots("settings-updates-no-key")
        self.assertEqual([path for _, path, _, _ in self.server.requests if path == "/latest.json"], [])


if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main()
