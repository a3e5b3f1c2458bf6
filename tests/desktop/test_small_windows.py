"""The first-launch chooser, About and License in the real web view: choosing a mode
by keys and clicks (and nothing else closing the chooser), a failed save that keeps
the chooser open, About's update status line and links, and the licence text."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import SHOTS, Desktop, OneAppTest, component, wait_until, xdotool  # noqa: E402

API = "window.__LUMENFOLD__"


def listen(window, event):
    """Collects the event's payloads from now on (one listener per window and event)."""
    window.run("window.__got = window.__got || {}; const fresh = !(args[0] in window.__got);"
               "window.__got[args[0]] = [];"
               f"if (fresh) await {API}.listen(args[0], e => window.__got[args[0]].push(e.payload));", event)


def received(window, event):
    return window.eval(f"(window.__got || {{}})[{event!r}] || []")


def wait_gone(main, label):
    wait_until(lambda: label not in main.invoke("plugin:window|get_all_windows"), message=f"{label} is still open")


def wait_started(window):
    """Waits until the page has ended its start: it shows its window, then takes the focus."""
    try:
        window.wait_for("document.readyState === 'complete' && document.hasFocus()")
    except AssertionError as timed_out:
        raise AssertionError(f"{timed_out}; waited on {window.handle}; {focus_report(window.desktop)}") from None


def focus_report(app):
    """Where the focus is, for a wait for it that timed out: the X window that has it,
    and each page's label, state and focus."""
    focused = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], capture_output=True, text=True)
    pages = []
    for handle in app.handles():
        try:
            app._session("POST", "/window", {"handle": handle})
            pages.append([handle] + app._session("POST", "/execute/sync", {
                "script": "return [window.__LUMENFOLD__ && window.__LUMENFOLD__.label, document.readyState, "
                          "document.hasFocus()]", "args": []}))
        except Exception as error:  # a page that is going away
            pages.append(str(error)[:80])
    return f"X focus on {focused.stdout.strip() or focused.stderr.strip()!r}; pages {pages}"


def refuses_close(main, window):
    """Asks for the window's close; answers whether it is still open once its page
    has handled the request. Events reach a page in the order they are sent, so a
    mark sent after the request arrives after it; the page decides in its handler,
    and would then ask for the end of its window at once."""
    window.record_commands()
    window.run("window.marks = 0; await window.__LUMENFOLD__.listen('test-mark', () => { window.marks += 1; });")
    main.invoke("plugin:window|close", {"label": window.label})
    main.invoke("test_emit", {"event": "test-mark", "target": window.label, "payload": None})
    window.wait_for("window.marks > 0")
    window.run("await new Promise(r => setTimeout(r, 0));")
    return window.commands("plugin:window|destroy") == [] and window.label in main.invoke("plugin:window|get_all_windows")


def geometry(window):
    """Outer position and size of a window, in (logical = physical) pixels."""
    position = window.invoke("plugin:window|outer_position", {"label": window.label})
    size = window.invoke("plugin:window|outer_size", {"label": window.label})
    return position["x"], position["y"], size["width"], size["height"]


def x_window(title):
    """The X id of the shown top-level window titled exactly `title`."""
    found = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],  # noqa: E731
                                   capture_output=True, text=True).stdout.split()
    return int(wait_until(found, message=f"no window titled {title}")[0])


def transient_for(window_id):
    """The X id the window is transient for, or None."""
    out = subprocess.run(["xprop", "-id", str(window_id), "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    return int(out.split("#")[1], 16) if "#" in out else None


def is_viewable(window_id):
    out = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True).stdout
    return "IsViewable" in out


def stands_above(upper, lower):
    """Whether X stacks window `upper` above `lower`. With no window manager the
    windows are the root's own children, which xwininfo lists topmost first."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    order = [int(line.split()[0], 16) for line in map(str.strip, out.splitlines()) if line.startswith("0x")]
    return order.index(upper) < order.index(lower)


class ChooserTest(OneAppTest):
    @classmethod
    def desktop(cls):
        return Desktop(preferences=None)

    def tearDown(self):
        if "setup" in self.main.invoke("plugin:window|get_all_windows"):
            self.main.invoke("plugin:window|destroy", {"label": "setup"})
        blocked = os.path.join(self.app.app_dir, "preferences.json")
        if os.path.isdir(blocked):
            shutil.rmtree(blocked)

    def set_preferences(self, preferences):
        self.main.invoke("save_preferences", {"preferences": preferences})

    def open_setup(self):
        self.main.invoke("show_setup")
        window = self.app.window("setup")
        wait_started(window)
        return window

    def checked(self, window):
        return window.eval("Array.from(document.querySelectorAll('.setup-card'))"
                           ".filter(c => c.getAttribute('aria-checked') === 'true').map(c => c.textContent.trim().split(/\\s+/)[0])")

    def start_label(self, window):
        return window.eval("document.querySelector('.setup-start').textContent")

    def test_enter_saves_lite_and_nothing_else_closes_the_chooser(self):
        # As on a first launch: no preferences at all.
        prefs = os.path.join(self.app.app_dir, "preferences.json")
        if os.path.exists(prefs):
            os.remove(prefs)
        window = self.open_setup()
        self.assertEqual(self.checked(window), ["Lite"])
        self.assertEqual(self.start_label(window), "Start with Lite")

        # Fitted to its content and centred over the main window.
        window.wait_for("window.innerWidth === 600 && window.innerHeight === "
                        "Math.ceil(document.getElementById('setup-root').getBoundingClientRect().height)")
        mx, my, mw, mh = geometry(self.main)
        sx, sy, sw, sh = geometry(window)
        self.assertLessEqual(abs(sx - (mx + (mw - sw) / 2)), 2)
        self.assertLessEqual(abs(sy - (my + (mh - sh) / 2)), 2)
        window.screenshots("setup")
        # (The screenshots switched the scheme through saved preferences, without a mode.)
        self.assertNotIn("mode", self.app.read_preferences())
        listen(self.main, "preferences-changed")

        # Escape (a real key press) and a close request change nothing.
        window.focus()
        window.record_keys()
        self.app.press_keys("Escape")
        window.wait_for_key("Escape")
        self.assertTrue(refuses_close(self.main, window))
        self.assertEqual(received(self.main, "preferences-changed"), [])

        window.focus()
        self.app.press_keys("Return")
        wait_gone(self.main, "setup")
        self.assertEqual(self.app.read_preferences()["mode"], "lite")
        self.main.wait_for("(window.__got['preferences-changed'] || []).length === 1")
        self.assertEqual(received(self.main, "preferences-changed")[0]["mode"], "lite")

    def test_a_stored_mode_is_preselected_and_the_arrows_choose(self):
        self.set_preferences({"mode": "pro", "theme": "light"})
        window = self.open_setup()
        self.assertEqual(self.checked(window), ["Pro"])
        window.focus()
        self.app.press_keys("Left")
        window.wait_for("document.querySelector('.setup-start').textContent === 'Start with Lite'")
        self.app.press_keys("Right")
        window.wait_for("document.querySelector('.setup-start').textContent === 'Start with Pro'")
        self.app.press_keys("Return")
        wait_gone(self.main, "setup")
        self.assertEqual(self.app.read_preferences()["mode"], "pro")
        # The whole document is saved with only the mode changed.
        self.assertEqual(self.app.read_preferences()["theme"], "light")

    def test_double_clicking_a_card_chooses_it_at_once(self):
        self.set_preferences({})
        window = self.open_setup()
        at = window.invoke("plugin:window|inner_position", {"label": "setup"})
        box = window.eval("(() => { const r = document.querySelectorAll('.setup-card')[1].getBoundingClientRect();"
                          " return [r.left + 40, r.top + 60]; })()")
        xdotool("mousemove", at["x"] + int(box[0]), at["y"] + int(box[1]), "click", "--repeat", 2, "--delay", 80, 1)
        wait_gone(self.main, "setup")
        self.assertEqual(self.app.read_preferences()["mode"], "pro")

    def test_a_failed_save_keeps_the_chooser_open_until_a_save_succeeds(self):
        self.set_preferences({})
        listen(self.main, "preferences-changed")
        # A folder in the preferences file's place makes every save fail.
        blocked = os.path.join(self.app.app_dir, "preferences.json")
        os.remove(blocked)
        os.makedirs(os.path.join(blocked, "blocked"))
        window = self.open_setup()
        window.focus()
        self.app.press_keys("Return")
        window.wait_for("document.querySelector('.setup-error').style.display !== 'none'")
        error = window.eval("document.querySelector('.setup-error').textContent")
        self.assertTrue(error.startswith("Couldn't save your choice: "), error)
        window.screenshot(os.path.join(SHOTS, "setup-save-failed.png"))
        # Still the only way out: a close request is refused again.
        self.assertTrue(refuses_close(self.main, window))
        self.assertTrue(os.path.isdir(blocked))

        shutil.rmtree(blocked)
        window.run("document.querySelector('.setup-start').click();")
        wait_gone(self.main, "setup")
        self.assertEqual(self.app.read_preferences()["mode"], "lite")
        # The save that worked reached the main window, which leaves its chooser state.
        self.assertEqual([p.get("mode") for p in received(self.main, "preferences-changed")], ["lite"])


class FirstLaunchTest(unittest.TestCase):
    """The whole first launch: the main window opens the chooser itself and keeps its
    reduced menu (no accelerators) until the chosen mode has been saved."""

    APP = component("#app")

    def open_requests(self, app):
        return [r for r in app.dialog_requests() if r["command"] == "open"]

    def press_in_main(self, app, main, keys):
        main.focus()
        app.press_keys(keys)

    def test_enter_saves_lite_and_the_main_window_gets_its_full_menu(self):
        with Desktop(preferences=None) as app:
            main = app.window("main")
            main.wait_for("document.readyState === 'complete'")
            setup = app.window("setup")
            wait_started(setup)
            main.wait_for(f"{self.APP}.setupOpen === true")
            self.assertFalse(os.path.exists(os.path.join(app.app_dir, "preferences.json"))
                             and "mode" in app.read_preferences())

            # The reduced menu has no accelerators: Ctrl+O in the main window opens
            # nothing, and reaches the page instead.
            main.record_keys()
            self.press_in_main(app, main, "ctrl+o")
            main.wait_for_key("o", ctrl=True)
            self.assertEqual(self.open_requests(app), [])

            # Escape and close requests leave the chooser open.
            setup.focus()
            setup.record_keys()
            app.press_keys("Escape")
            setup.wait_for_key("Escape")
            self.assertTrue(refuses_close(main, setup))
            self.assertTrue(main.eval(f"{self.APP}.setupOpen"))

            # Enter chooses the preselected Lite, saves it and closes the chooser; the
            # main window then builds its full menu.
            main.record_commands()
            setup.focus()
            app.press_keys("Return")
            wait_gone(main, "setup")
            self.assertEqual(app.read_preferences()["mode"], "lite")
            main.wait_for(f"{self.APP}.setupOpen === false && {self.APP}.lite === true")
            main.wait_answered("plugin:menu|set_as_app_menu", 1)

            # The full menu: its accelerators work again.
            self.press_in_main(app, main, "ctrl+o")
            wait_until(lambda: self.open_requests(app), message="Ctrl+O opened no dialog after the chooser closed")
            self.assertEqual(len(self.open_requests(app)), 1)


    def test_the_chooser_stands_over_the_main_window_and_stays_above_it(self):
        # Under Xvfb with no window manager, where nothing but the program stacks them.
        with Desktop(preferences=None) as app:
            main = app.window("main")
            setup = app.window("setup")
            wait_started(setup)
            main_id, setup_id = x_window("Lumenfold"), x_window("Welcome to Lumenfold")
            self.assertEqual(transient_for(setup_id), main_id)
            x, y, width, height = geometry(main)
            sx, sy, swidth, sheight = geometry(setup)
            self.assertLessEqual(abs((sx + swidth / 2) - (x + width / 2)), 1, "centred across the main window")
            self.assertLessEqual(abs((sy + sheight / 2) - (y + height / 2)), 1, "centred down the main window")
            self.assertTrue(stands_above(setup_id, main_id))

            # Whatever raises the main window, the chooser goes back over it: the main
            # window brought forward by the program, shown again, raised by another
            # client. Each way has raised it once its step has returned.
            def show_again():
                main.invoke("plugin:window|hide", {"label": "main"})
                wait_until(lambda: not is_viewable(main_id), message="main was not hidden")
                main.invoke("plugin:window|show", {"label": "main"})
                wait_until(lambda: is_viewable(main_id), message="main was not shown again")

            raises = {"focused": main.focus, "shown again": show_again,
                      "raised from outside": lambda: xdotool("windowraise", main_id)}
            for how, raise_main in raises.items():
                raise_main()
                wait_until(lambda: stands_above(setup_id, main_id), message=f"main {how}: the chooser is under it")


class AboutAndLicenseTest(OneAppTest):
    def tearDown(self):
        self.close_other_windows()

    def status(self, window):
        return window.eval("[document.getElementById('update-status').hidden,"
                           " document.getElementById('update-status').textContent,"
                           " document.getElementById('check-updates').disabled]")

    def fitted_height(self, window):
        """The window's height once it equals the column's."""
        window.wait_for("window.innerHeight === Math.ceil(document.getElementById('about').getBoundingClientRect().height)"
                        " && window.innerWidth === Math.ceil(document.getElementById('about').getBoundingClientRect().width)")
        return window.eval("window.innerHeight")

    def test_about_shows_the_version_the_status_line_and_its_links(self):
        # The main page answers a check at once (this build has no update key): hold its
        # check so that the statuses below are the test's own.
        app = component("#app")
        self.main.wait_for(f"typeof {app}?.checkForUpdates === 'function'")
        self.main.run(f"{app}.checkForUpdates = () => {{}};")
        listen(self.main, "check-for-updates")
        self.main.invoke("show_about")
        about = self.app.window("about")
        about.wait_for("document.getElementById('version').textContent === 'Version 1.0.2'")
        wait_until(lambda: about.invoke("plugin:window|is_visible", {"label": "about"}), message="about was never shown")
        self.assertEqual(self.status(about), [True, "", False])
        plain = self.fitted_height(about)
        self.assertEqual(about.eval("document.getElementById('maker').alt"), "Marrowgate")
        self.assertTrue(about.eval("document.getElementById('maker').naturalWidth > 0"), "the logo loaded")
        self.assertEqual(about.eval("document.querySelector('#update-settings svg') !== null"), True)

        # A status emitted by the main window shows, and the window grows to hold it.
        self.main.run(f"await {API}.emit('update-status', {{text: 'Lumenfold 1.0.3 is available.', checking: false}});")
        about.wait_for("document.getElementById('update-status').textContent === 'Lumenfold 1.0.3 is available.'")
        self.assertEqual(self.status(about), [False, "Lumenfold 1.0.3 is available.", False])
        about.wait_for(f"window.innerHeight > {plain}")
        self.assertGreater(self.fitted_height(about), plain)
        about.screenshots("about-status")

        # Check for Updates asks the main window and waits for its answer.
        about.run("document.getElementById('check-updates').click();")
        self.assertEqual(self.status(about), [False, "Checking for updates…", True])
        self.main.wait_for("(window.__got['check-for-updates'] || []).length === 1")
        self.main.run(f"await {API}.emit('update-status', {{text: '', checking: false}});")
        about.wait_for("document.getElementById('update-status').hidden")
        self.assertEqual(self.status(about), [True, "", False])
        about.wait_for(f"window.innerHeight === {plain}")

        # The License link runs its command.
        about.run("document.querySelector('a[data-open=open_license]').click();")
        self.app.window("license")

    def test_the_license_window_shows_the_gpl_and_the_notices(self):
        self.main.invoke("open_license")
        window = self.app.window("license")
        window.wait_for("document.querySelectorAll('#license h2').length > 20")
        region = "document.getElementById('license')"
        self.assertEqual(window.eval(f"Array.from({region}.querySelectorAll(':scope > h1')).map(h => h.textContent)"),
                         ["GNU GENERAL PUBLIC LICENSE"])
        self.assertEqual(window.eval(f"{region}.querySelector('h1 + p.about-muted').textContent"), "Version 3, 29 June 2007")
        headings = window.eval(f"Array.from({region}.querySelectorAll(':scope > h2')).map(h => h.textContent)")
        self.assertEqual(headings[:3], ["Preamble", "TERMS AND CONDITIONS", "0. Definitions."])
        self.assertEqual(headings[-2:], ["END OF TERMS AND CONDITIONS", "How to Apply These Terms to Your New Programs"])
        samples = window.eval(f"Array.from({region}.querySelectorAll('pre')).map(p => p.textContent)")
        self.assertEqual(len(samples), 5)
        self.assertTrue(samples[0].startswith("<one line to give the program's name and a brief idea of what it does.>\n"
                                              "Copyright (C) <year>  <name of author>"), samples[0])
        notices = window.eval(f"Array.from({region}.querySelectorAll('.about-notices h2')).map(h => h.textContent)")
        self.assertEqual(notices[:3], ["Alpine.js", "Tailwind CSS", "Icons: Phosphor Icons"])
        self.assertTrue(any("KDE Plasma wallpapers" in n for n in notices), notices)
        self.assertEqual(window.eval("(s => s.userSelect || s.webkitUserSelect)(getComputedStyle(document.getElementById('license')))"),
                         "text")
        window.screenshots("license")
        window.run("document.querySelector('#license pre').scrollIntoView({block: 'center'});")
        window.screenshots("license-appendix")


if __name__ == "__main__":
    unittest.main(verbosity=2)
