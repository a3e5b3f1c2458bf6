"""A window whose web process ends loads its page again; when the process ends twice
within a minute, the window says so in a native message and the rest of the program
goes on."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import (Desktop, OneAppTest, WebDriverError, _free_port, component, wait_until,  # noqa: E402
                       web_processes)


APP = f"({component('#app')} ?? {{}})"


class AttachedDesktop(Desktop):
    """The program started by the test itself, with WebKit's inspector server, for
    WebDriver sessions to attach to: WebDriver ends its session whenever a page's web
    process ends, and `reconnect()` opens a new one to the same, running program."""

    def start(self, shown=True):
        self.inspector = f"127.0.0.1:{_free_port()}"
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": self.config_home, "LUMENFOLD_AUTOMATION": "1",
                    "LUMENFOLD_TEST_DIALOGS": self.dialog_file, "GDK_BACKEND": "x11",
                    "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_INSPECTOR_SERVER": self.inspector})
        self.errors = tempfile.TemporaryFile(prefix="lumenfold-stderr-")
        self.program = subprocess.Popen([os.path.abspath(self.exe)], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.errors)
        self.reconnect()
        main = self.window("main")
        wait_until(lambda: main.invoke("plugin:window|is_visible"), message="the main window was never shown")

    def reconnect(self):
        self.end_session()
        port = _free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{port}"
        wait_until(self._driver_ready, message="WebKitWebDriver never answered")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "Lumenfold", "webkitgtk:browserOptions": {"targetAddress": self.inspector}}}}

        def attached():
            try:
                self.session = self._request("POST", "/session", caps)["sessionId"]
                return True
            except (OSError, WebDriverError):
                return False  # the program's inspector server is not up yet
        wait_until(attached, message="no WebDriver session could attach to the program")

    def end_session(self):
        errors, self.errors = self.errors, None  # kept for the program's own end
        try:
            Desktop.stop(self)
        finally:
            self.errors = errors

    def stop(self):
        self.end_session()
        self.program.terminate()
        try:
            self.program.wait(30)
        except subprocess.TimeoutExpired:
            self.program.kill()
            self.program.wait()
        self._raise_sanitizer_report()

    def pid(self):
        return self.program.pid

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")


def write_png(path, width, height):
    """A small RGBA picture, half transparent."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([40, 120, 200, 128]) * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def windows_named(title):
    """The X windows on screen whose title is `title`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout
    return set(found.split())


class WebProcessEndTest(OneAppTest):
    @classmethod
    def desktop(cls):
        return AttachedDesktop()

    def end_web_process(self, label, pid):
        """Kills the web process `pid` of window `label` and answers that window once a
        new page of it answers commands."""
        self.app.window(label).run("window.__before_the_end = true;")
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: pid not in web_processes(self.app.pid()), message="the web process never ended")
        self.app.reconnect()
        window = self.app.window(label)
        window.wait_for("window.__LUMENFOLD__ && !window.__before_the_end")
        self.assertEqual(window.invoke("app_info")["version"], "1.0.2")
        return window

    def test_each_window_loads_its_page_again_and_a_second_end_within_a_minute_is_told(self):
        # The main window shows the picture it had open again.
        picture = os.path.join(self.tmp, "picture.png")
        write_png(picture, 24, 16)
        self.main.run(f"await {APP}.openPath(args[0]);", picture)
        self.main.wait_for(f"{APP}.doc?.name === 'picture.png'")
        # ... with the choices made for it, not the defaults a start takes.
        self.assertNotEqual(self.main.eval(f"{APP}.settings.colors"), 64)
        self.main.run(f"{APP}.settings.colors = 64; {APP}.onSettingsChanged();")
        (first,) = web_processes(self.app.pid())
        main = self.end_web_process("main", first)
        main.wait_for(f"{APP}.hasReached?.('preferences') && {APP}.doc?.name === 'picture.png' && !{APP}.busy")
        self.assertEqual(main.eval(f"{APP}.settings.colors"), 64)
        (main_process,) = web_processes(self.app.pid())

        main.invoke("show_settings", {})
        self.app.window("settings").wait_for("document.readyState === 'complete'")
        (settings_process,) = web_processes(self.app.pid()) - {main_process}
        settings = self.end_web_process("settings", settings_process)
        settings.wait_for("document.readyState === 'complete'")
        (settings_now,) = web_processes(self.app.pid()) - {main_process}
        self.assertNotIn("web view stopped", self.app.stderr())

        # Within the minute the main window's new web process ends as well: the window
        # tells so instead of starting another, and Settings goes on.
        shown = windows_named("Lumenfold")
        os.kill(main_process, signal.SIGKILL)
        told = "The window's web view stopped (crashed). Lumenfold can't show its pages: "
        wait_until(lambda: told in self.app.stderr(), message=lambda: self.app.stderr()[-2000:])
        wait_until(lambda: windows_named("Lumenfold") - shown, message="no message window came up")
        self.app.reconnect()
        self.assertEqual(self.app.window("settings").invoke("app_info")["version"], "1.0.2")
        self.assertEqual(web_processes(self.app.pid()), {settings_now}, "the main window started another web process")


if __name__ == "__main__":
    unittest.main(verbosity=2)
