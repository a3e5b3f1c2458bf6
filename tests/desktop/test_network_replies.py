"""Hostile servers against the running program: a change history of 50 MiB and one
that never ends, and a contact endpoint whose answer never ends, are refused with
their usual error texts in good time, and the program's memory hardly grows."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import CommandError, Desktop, HttpsServer, OneAppTest  # noqa: E402

MIB = 1024 * 1024
HISTORY = "/the-marrowgate/lumenfold/-/raw/v{}/CHANGELOG.md"
PIECE = b"- one more item of a change history that goes on and on\n" * 1024
TOO_LARGE = "could not read the changelog: the response is larger than 4 MiB"
FALLBACK = "Your message could not be sent. Please try again, or email support@brackwell.net."
# The whole exchange's limit for the change history; the contact endpoint's is longer.
TIME_LIMIT = 15
MEMORY_LIMIT_MB = 100


def streamed(head, total=None):
    """A route's body: `head`, then items up to `total` bytes in all, or forever."""
    def pieces():
        yield head
        sent = len(head)
        while total is None or sent < total:
            yield PIECE
            sent += len(PIECE)
    return pieces()


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    raise AssertionError(f"no {field} for process {pid}")


class PeakMemory:
    """The growth of a process's peak resident size over a `with` block, in MB. The
    peak is reset first where the kernel lets us; else the block's growth is
    measured against the peak so far."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
            self.baseline = status_mb(self.pid, "VmRSS")
        except OSError:
            self.baseline = status_mb(self.pid, "VmHWM")
        return self

    def __exit__(self, *exc):
        self.growth = status_mb(self.pid, "VmHWM") - self.baseline


class NetworkRepliesTest(OneAppTest):
    @classmethod
    def desktop(cls):
        cls.server = HttpsServer({
            HISTORY.format("9.0.0"): lambda *request: (200, "text/markdown", streamed(b"# Changelog\n", 50 * MIB)),
            HISTORY.format("9.0.1"): lambda *request: (200, "text/markdown", streamed(b"# Changelog\n")),
            "/api/contact": lambda *request: (200, "application/json", streamed(b'{"ok":true,"more":"')),
        })
        cls.server.__enter__()
        return Desktop(env=cls.server.environment(code_host=True, contact=True))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.__exit__(None, None, None)

    def refused(self, command, args):
        """The command's error text and how long it took, with the program's memory
        growth meanwhile checked."""
        with PeakMemory(self.app.pid()) as memory:
            started = time.monotonic()
            with self.assertRaises(CommandError) as refusal:
                self.main.invoke(command, args)
            elapsed = time.monotonic() - started
        self.assertLess(memory.growth, MEMORY_LIMIT_MB, f"{command} grew the program by {memory.growth} MB")
        return str(refusal.exception), elapsed

    def test_a_huge_or_endless_change_history_is_refused(self):
        for version in ("9.0.0", "9.0.1"):
            with self.subTest(version=version):
                error, elapsed = self.refused("fetch_changelog", {"version": version})
                self.assertEqual(error, TOO_LARGE)
                self.assertLess(elapsed, TIME_LIMIT)
                self.assertEqual(self.server.requests[-1][1], HISTORY.format(version))

    def test_an_endless_answer_of_the_contact_endpoint_is_refused(self):
        error, elapsed = self.refused("send_support", {"request": {"name": "Ada", "email": "ada@example.org",
                                                                   "message": "Hello"}})
        self.assertEqual(error, FALLBACK)
        self.assertLess(elapsed, TIME_LIMIT)
        self.assertEqual(self.server.requests[-1][1], "/api/contact")


if __name__ == "__main__":
    unittest.main()
