#!/usr/bin/python3
"""The real `lumenfold --mcp` under a limit on its user's processes (which counts
threads): the pool leaves room for the helper processes its jobs start, so AVIF (the
encoder's process, aom given the threads there are) and PNG at the best compression
(Zopfli's compressors, started one after another when no more can run at once) are
done, whatever the limit lets the program start with."""
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

EXE = os.environ["LUMENFOLD_EXE"]
# A user of its own, so that no other test's processes count against the limit.
UID = 61_357


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def noisy_png(path, side):
    """Random RGBA with a transparent band: several Zopfli slices at 400 x 400, both
    of aom's planes."""
    rng = random.Random(side)
    rows = b"".join(b"\0" + bytes(rng.randrange(256) if x % 4 != 3 or y > 8 else 0 for x in range(side * 4))
                    for y in range(side))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("prlimit"),
                     "only root can run the program as another user, whom the process count holds")
class ProcessCount(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lumenfold-process-count-")
        os.chmod(self.root, 0o777)
        self.pictures = {}
        for side in (64, 400):
            self.pictures[side] = os.path.join(self.root, f"in{side}.png")
            noisy_png(self.pictures[side], side)
            os.chmod(self.pictures[side], 0o644)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def answers(self, limit, calls):
        requests = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "test", "version": "1"}}}]
        for n, arguments in enumerate(calls):
            requests.append({"jsonrpc": "2.0", "id": 10 + n, "method": "tools/call",
                             "params": {"name": "compress_image", "arguments": arguments}})
        requests.append({"jsonrpc": "2.0", "id": 99, "method": "ping"})
        command = ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups",
                   "prlimit", f"--nproc={limit}", "--", EXE, "--mcp"]
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "XDG_CONFIG_HOME": self.root,
               "ASAN_OPTIONS": "detect_leaks=0"}
        # The requests one at a time: each job runs alone, as a client's would.
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env) as server:
            got = {}
            for request in requests:
                server.stdin.write((json.dumps(request) + "\n").encode())
                server.stdin.flush()
                line = server.stdout.readline()
                self.assertTrue(line, f"no answer to {request['id']} under --nproc={limit}")
                answer = json.loads(line)
                got[answer.get("id")] = answer
            server.stdin.close()
            self.assertEqual(server.wait(timeout=60), 0)
        return got

    def test_avif_and_png_at_the_best_compression_are_done_under_any_process_count(self):
        calls = []
        for side in (64, 400):
            calls.append({"path": self.pictures[side], "output": os.path.join(self.root, f"out{side}.avif"),
                          "overwrite": True, "format": "avif"})
            calls.append({"path": self.pictures[side], "output": os.path.join(self.root, f"out{side}.png"),
                          "overwrite": True, "compression": "best", "method": "posterize"})
        # 3: the server's own thread and the two the pool leaves; 12 to 20: the pool
        # would take them all on many processors.
        for limit in (3, 5, 12, 16, 20):
            with self.subTest(nproc=limit):
                got = self.answers(limit, calls)
                for n, arguments in enumerate(calls):
                    result = got[10 + n].get("result", {})
                    text = result.get("content", [{}])[0].get("text", json.dumps(got[10 + n]))
                    self.assertFalse(result.get("isError", True), f"{arguments}: {text}")
                self.assertIn("result", got[99])


if __name__ == "__main__":
    unittest.main()
