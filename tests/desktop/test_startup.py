"""Start-up of the real executable: without a display, and quits during the first
three seconds, while the windows' fallback shows still wait."""
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import SANITIZER_MARKS, Desktop, WebDriverError, component, read_text, wait_until  # noqa: E402

EXE = os.environ.get("LUMENFOLD_EXE", "lumenfold")


class StartupTest(unittest.TestCase):
    def test_without_a_display_set_up_fails_with_101(self):
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["XDG_CONFIG_HOME"] = home
            done = subprocess.run([EXE], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertIn("error while building Lumenfold", done.stderr)


def recording_exe(folder):
    """A stand-in for the program, for WebDriver to start: it runs the program,
    keeps its standard error in `folder`/stderr and then writes its exit status to
    `folder`/status. Ended itself, it ends the program first."""
    script = os.path.join(folder, "lumenfold-test")
    real, err, status = (shlex.quote(p) for p in (os.path.abspath(EXE), os.path.join(folder, "stderr"),
                                                  os.path.join(folder, "status")))
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                "trap 'kill \"$child\" 2>/dev/null' HUP INT TERM\n"
                f"{real} \"$@\" 2>{err} &\n"
                "child=$!\n"
                "wait \"$child\"; code=$?\n"
                "wait \"$child\" 2>/dev/null\n"  # a trapped signal cut the first wait short
                f"echo \"$code\" >{status}.part && mv {status}.part {status}\n")
    os.chmod(script, 0o755)
    return script


def page_answers(app, main):
    pass


def main_is_shown(app, main):
    wait_until(lambda: main.invoke("plugin:window|is_visible"), message="the main window was never shown")


def page_has_its_preferences(app, main):
    main.wait_for(f"{component('#app')}?.hasReached('preferences')")


def support_is_built(app, main):
    # Built hidden, with its own fallback show pending.
    main.invoke("show_support", {"context": {"diagnostics": "", "docId": None}})


class QuitDuringStartUpTest(unittest.TestCase):
    # The instants of the first seconds a quit comes at, while the fallback show of
    # `main` (and then of the support window) is still pending.
    INSTANTS = [page_answers, main_is_shown, page_has_its_preferences, support_is_built]

    def test_a_quit_at_any_instant_of_the_start_ends_the_program_cleanly(self):
        for instant in self.INSTANTS:
            with self.subTest(instant.__name__), tempfile.TemporaryDirectory() as folder:
                code, errors = self.quit_when(instant, folder)
                self.assertEqual(code, "0", errors)
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, errors)

    def quit_when(self, instant, folder):
        """Starts the program, waits for `instant`, asks it to quit, and answers its
        exit status and standard error."""
        app = Desktop(exe=recording_exe(folder))
        try:
            app.start(shown=False)
            main = app.window("main")
            instant(app, main)
            try:
                # Sent after the script has answered: the program may end at once.
                main.run("setTimeout(() => window.__LUMENFOLD__.invoke('quit_app').catch(() => {}), 0);")
            except (WebDriverError, OSError):
                pass  # it ended before WebDriver had its answer
            status = os.path.join(folder, "status")
            code = wait_until(lambda: read_text(status).strip(), message="the program never ended")
        finally:
            app.__exit__(None, None, None)
        return code, read_text(os.path.join(folder, "stderr"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
