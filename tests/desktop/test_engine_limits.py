"""Limits the web engine can't start under: the program says so on standard error and
in a message dialog, naming the limit and its value, and ends with status 1 instead
of being ended from inside the engine. A limit that leaves room changes nothing."""
import os
import pwd
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop, threads_of_user, wait_until  # noqa: E402

SHIPPED = os.environ["LUMENFOLD_SHIPPED_EXE"]
MIB = 1 << 20
# A sanitizer maps terabytes of shadow memory as the program starts: a sanitized build
# can't run under a data or address-space limit at all.
SANITIZED = os.environ.get("LUMENFOLD_SANITIZED") == "1"


def visible_windows(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout
    return found.split()


class EngineLimitsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumenfold-limits-")
        os.chmod(self.home, 0o755)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def ordinary_user(self):
        """The command prefix and environment that run the program as a user the
        process limit binds (root's processes are let past it)."""
        if os.getuid() != 0:
            return [], os.getuid(), {}
        # A user of this test's own, whom no other test runs as at the same time: the
        # process limit counts every thread of the user.
        user = pwd.struct_passwd(("lumenfold-engine-limits", "x", 61_358, 61_358, "", self.home, "/bin/sh"))
        # The display's key, readable by that user.
        env = {}
        if os.environ.get("XAUTHORITY"):
            key = os.path.join(self.home, "Xauthority")
            shutil.copy(os.environ["XAUTHORITY"], key)
            env["XAUTHORITY"] = key
        for path in (self.home,) + tuple(os.path.join(self.home, d) for d in ("config", "run")):
            os.makedirs(path, exist_ok=True)
            os.chown(path, user.pw_uid, user.pw_gid)
        for name in os.listdir(self.home):
            os.chown(os.path.join(self.home, name), user.pw_uid, user.pw_gid)
        os.chmod(os.path.join(self.home, "run"), 0o700)
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        return prefix, user.pw_uid, env

    def refused(self, limit, as_user=(), extra_env=None):
        """Runs the shipped program under `limit` (prlimit's option), closes the message
        dialog it shows, and answers its exit status and standard error."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update({"XDG_CONFIG_HOME": os.path.join(self.home, "config"), "HOME": self.home,
                    "XDG_RUNTIME_DIR": os.path.join(self.home, "run"), "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
                    # No session bus to start one for a user of its own.
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-bus")})
        env.update(extra_env or {})
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        before = set(visible_windows("Lumenfold"))
        program = subprocess.Popen(["prlimit", limit, *as_user, SHIPPED], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            shown = wait_until(lambda: set(visible_windows("Lumenfold")) - before or program.poll() is not None,
                               message="the program neither ended nor showed a message")
            if isinstance(shown, set):
                (window,) = shown
                subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True)
            _, errors = program.communicate(timeout=60)
        finally:
            if program.poll() is None:
                program.kill()
                program.communicate()
        return program.returncode, errors, isinstance(shown, set)

    @unittest.skipIf(SANITIZED, "a sanitized build can't start under a memory limit")
    def test_memory_limits_too_small_are_named_and_end_the_start_with_1(self):
        cases = [("--data", 600 * MIB, "data-size limit (ulimit -d, RLIMIT_DATA) of 600 MiB (629145600 bytes)"),
                 ("--data", 5 << 30, "data-size limit (ulimit -d, RLIMIT_DATA) of 5.0 GiB (5368709120 bytes)"),
                 ("--as", 2 << 30, "address-space limit (ulimit -v, RLIMIT_AS) of 2.0 GiB (2147483648 bytes)")]
        for option, value, named in cases:
            with self.subTest(option, value=value):
                code, errors, dialog = self.refused(f"{option}={value}")
                self.assertEqual(code, 1, errors)
                self.assertIn(f"Lumenfold's window can't start under this process's {named}: ", errors)
                self.assertIn("`lumenfold --mcp` (the server for AI clients) runs under it.", errors)
                self.assertTrue(dialog, "no message dialog was shown")

    def test_a_process_limit_that_leaves_too_few_threads_is_named(self):
        prefix, uid, env = self.ordinary_user()
        limit = threads_of_user(uid) + 30  # room for the dialog, not for the engine
        code, errors, dialog = self.refused(f"--nproc={limit}", prefix, env)
        self.assertEqual(code, 1, errors)
        self.assertIn(f"Lumenfold's window can't start under this process's process limit of {limit} "
                      "(ulimit -u, RLIMIT_NPROC): its web engine needs about 64 threads beside the ", errors)
        self.assertTrue(dialog, "no message dialog was shown")

    @unittest.skipIf(SANITIZED, "a sanitized build can't start under a memory limit")
    def test_limits_that_leave_room_start_the_window(self):
        wrapper = os.path.join(self.home, "lumenfold-test")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec prlimit --data=%d --as=%d %s \"$@\"\n"
                    % (6 << 30, 7 << 30, shlex.quote(os.path.abspath(os.environ["LUMENFOLD_EXE"]))))
        os.chmod(wrapper, 0o755)
        with Desktop(exe=wrapper) as app:
            self.assertEqual(app.window("main").invoke("app_info")["version"], "1.0.2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
