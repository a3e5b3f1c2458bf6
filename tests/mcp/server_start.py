#!/usr/bin/python3
"""The real `lumenfold --mcp` starts as a server: it maps none of the desktop's
libraries, and under tight process limits it answers; the desktop under the same
limits ends with a code and one line on standard error, never by a signal."""
import json
import os
import pwd
import re
import resource
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

EXE = os.environ["LUMENFOLD_EXE"]
DESKTOP_LIBRARIES = re.compile(r"gtk|gdk|webkit|javascriptcore|soup|lumenfold-desktop", re.IGNORECASE)
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "test", "version": "1"}}}
TOOLS_LIST = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
REQUESTS = "".join(json.dumps(request) + "\n" for request in (INITIALIZE, TOOLS_LIST)).encode()

with open(EXE, "rb") as _exe:
    SANITIZED = b"__asan_init" in _exe.read()

MB, MIB = 1000 * 1000, 1 << 20
# The limits tried, as prlimit takes them and as setrlimit does. A sanitized program
# reserves far more than these for its shadow memory, so it is tried under the
# process count only.
LIMITS = [("--nproc=1", resource.RLIMIT_NPROC, 1)]
if not SANITIZED:
    LIMITS += [(f"--data={100 * MB}", resource.RLIMIT_DATA, 100 * MB),
               (f"--data={150 * MB}", resource.RLIMIT_DATA, 150 * MB),
               (f"--as={300 * MIB}", resource.RLIMIT_AS, 300 * MIB),
               (f"--as={400 * MIB}", resource.RLIMIT_AS, 400 * MIB)]


def other_user():
    """(uid, gid) of an unprivileged user this test may become, or None: only root can
    switch, and only when setpriv and the user nobody are there."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def limited(kind, value):
    return lambda: resource.setrlimit(kind, (value, value))


class ServerStart(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lumenfold-server-start-")
        os.chmod(self.root, 0o755)
        self.exe = EXE
        # No display: a desktop that gets as far as opening one says so and ends.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.root,
                    "XDG_CONFIG_HOME": self.root, "ASAN_OPTIONS": "detect_leaks=0"}

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, command, data=b"", preexec_fn=None):
        return subprocess.run(command, input=data, capture_output=True, env=self.env, timeout=120,
                              preexec_fn=preexec_fn)

    def assert_answers(self, result):
        answers = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([answer.get("id") for answer in answers], [1, 2], result.stderr)
        self.assertEqual(answers[0]["result"]["serverInfo"]["name"], "lumenfold")
        self.assertTrue(answers[1]["result"]["tools"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def assert_desktop_says_why(self, result):
        # Ended with the desktop's code, not by a signal, with one line saying why: 1
        # under a limit its web engine can't start under, 101 for the rest.
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^(error while building )?Lumenfold\b")
        refused = lines[0].startswith("Lumenfold's window can't start under this process's ")
        self.assertEqual(result.returncode, 1 if refused else 101, result.stderr)

    def test_the_server_maps_none_of_the_desktops_libraries(self):
        with subprocess.Popen([self.exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=self.env) as server:
            try:
                server.stdin.write(REQUESTS[:REQUESTS.index(b"\n") + 1])
                server.stdin.flush()
                self.assertIn(b'"serverInfo"', server.stdout.readline())
                # Answered and idle: everything it loads at its start is mapped by now.
                with open(f"/proc/{server.pid}/maps") as maps:
                    mapped = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
            finally:
                server.kill()
        self.assertTrue(any("libc.so" in path for path in mapped), mapped)
        self.assertEqual(sorted(path for path in mapped if DESKTOP_LIBRARIES.search(path)), [])

    def test_under_limits_the_server_answers_and_the_desktop_says_why_it_cannot_start(self):
        # As values set on this process's child. Root is not held to a process count.
        for option, kind, value in LIMITS:
            if kind == resource.RLIMIT_NPROC and os.geteuid() == 0:
                continue
            with self.subTest(option):
                self.assert_answers(self.run_program([self.exe, "--mcp"], REQUESTS, limited(kind, value)))
                self.assert_desktop_says_why(self.run_program([self.exe, "--version"], b"", limited(kind, value)))
        if not SANITIZED:
            # Too little address space for the web engine: the desktop's library can't load.
            result = self.run_program([self.exe, "--version"], b"", limited(resource.RLIMIT_AS, 300 * MIB))
            self.assertTrue(result.stderr.startswith(b"Lumenfold could not load its desktop: "), result.stderr)

    @unittest.skipIf(SANITIZED, "a sanitized program reserves its shadow memory under any limit")
    def test_across_memory_limits_no_start_ends_by_a_signal(self):
        # Tight limits, where the pool's workers, malloc's arenas and the libraries the
        # program loads meet the limit one after another, in either order. Below about
        # 40 MiB of address space the loader itself can't map the program's libraries,
        # and says so.
        cases = [(kind, value * MIB, mode) for kind, values in (("as", range(40, 430, 20)), ("data", range(6, 430, 20)))
                 for value in values for mode in ("--mcp", "--version")] * 2

        def start(case):
            kind, value, mode = case
            return case, self.run_program(["prlimit", f"--{kind}={value}", self.exe, mode],
                                          REQUESTS if mode == "--mcp" else b"")

        with ThreadPoolExecutor(max_workers=4) as pool:
            for (kind, value, mode), result in pool.map(start, cases):
                with self.subTest(kind=kind, mib=value // MIB, mode=mode):
                    lines = result.stderr.decode().splitlines()
                    if result.returncode == 127:  # the loader's own line
                        self.assertEqual(len(lines), 1, lines)
                        self.assertIn("error while loading shared libraries", lines[0])
                    elif mode == "--version":
                        self.assert_desktop_says_why(result)
                    elif result.returncode == 0:
                        self.assert_answers(result)
                    else:
                        self.assertEqual((result.returncode, lines),
                                         (1, ["Lumenfold could not run its server: it ran out of memory"]))

    def test_as_another_user_under_prlimit(self):
        user = other_user()
        if os.geteuid() == 0 and not user:
            self.skipTest("no other user to run as")
        prefix = []
        if user:
            # A copy of the program, where that user may run it; the configuration folder is theirs.
            self.exe = os.path.join(self.root, "lumenfold")
            shutil.copyfile(EXE, self.exe)
            os.chmod(self.exe, 0o755)
            os.chown(self.root, *user)
            prefix = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups"]
        for option, _, _ in LIMITS:
            with self.subTest(option):
                limit = prefix + ["prlimit", option]
                self.assert_answers(self.run_program(limit + [self.exe, "--mcp"], REQUESTS))
                self.assert_desktop_says_why(self.run_program(limit + [self.exe, "--version"]))


if __name__ == "__main__":
    unittest.main()
