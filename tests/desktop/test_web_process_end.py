"""A window whose web process ends loads its page again; when the process ends twice
within a minute, the window says so in a native message and the rest of the program
goes on."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import CommandError, OneAppTest, WebDriverError, component, wait_until  # noqa: E402


def web_processes(app):
    """The program's web processes by pid (the network process is another program)."""
    found = set()
    parent = app.pid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1].split()[1]) == parent and name.startswith("WebKitWebProces"):
            found.add(int(entry))
    return found


def answers_again(window):
    """True once the window's page is a new one that answers commands."""
    try:
        return window.eval("window.__LUMENFOLD__ && !window.__before_the_end") and window.invoke("app_info")
    except (WebDriverError, CommandError, OSError):
        return False


def stderr_text(app):
    app.errors.seek(0)
    return app.errors.read().decode(errors="replace")


def windows_named(title):
    """The X windows on screen whose title is `title`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout
    return set(found.split())


class WebProcessEndTest(OneAppTest):
    def end_web_process(self, window, pid):
        """Kills the web process `pid` of `window`'s page and waits for a new page."""
        window.run("window.__before_the_end = true;")
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: answers_again(window), message=f"the page of {window.label!r} never came back")

    def test_each_window_loads_its_page_again_and_a_second_end_within_a_minute_is_told(self):
        main = self.main
        (first,) = web_processes(self.app)
        self.end_web_process(main, first)
        main.wait_for(f"{component('#app')}?.hasReached?.('preferences')")
        (main_process,) = web_processes(self.app)

        main.invoke("show_settings", {})
        settings = self.app.window("settings")
        settings.wait_for("document.readyState === 'complete'")
        (settings_process,) = web_processes(self.app) - {main_process}
        self.end_web_process(settings, settings_process)
        self.assertNotIn("web view stopped", stderr_text(self.app))

        # Within the minute the main window's new web process ends as well: the window
        # tells so instead of starting another, and Settings goes on.
        shown = windows_named("Lumenfold")
        os.kill(main_process, signal.SIGKILL)
        told = "The window's web view stopped (crashed). Lumenfold can't show its pages: "
        wait_until(lambda: told in stderr_text(self.app), message=lambda: stderr_text(self.app)[-2000:])
        wait_until(lambda: windows_named("Lumenfold") - shown, message="no message window came up")
        self.assertTrue(settings.invoke("app_info"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
