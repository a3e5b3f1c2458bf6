#!/usr/bin/python3
"""The real `lumenfold --mcp` under real data and address-space limits: a
12-megapixel photograph to AVIF, as it comes and resized to 1000 pixels wide, at
limits from 120 MiB up. Every refusal's allowance ("more than the N MiB one job may
use", or its AVIF encoder's "… its process may use") is at most the limit and rises
with it, and a job that resizes is never told to "resize it" as it asked."""
import json
import os
import re
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

EXE = os.environ["LUMENFOLD_EXE"]
MIB = 1 << 20

with open(EXE, "rb") as _exe:
    SANITIZED = b"__asan_init" in _exe.read()

FIGURE = re.compile(r"more than the (\d+) MiB (one job|its process) may use")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def photo_png(path, width, height):
    """An opaque RGB gradient of width x height, a few hundred KB."""
    rows = b"".join(b"\0" + bytes((x + y) & 255 for x in range(256)) * (width * 3 // 256) +
                    bytes(width * 3 % 256) for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def allowance(text):
    """(whose, MiB) of a refusal's allowance: "job" or "encoder"; 0 MiB where a limit
    leaves no memory; None where it names none."""
    match = FIGURE.search(text)
    if match:
        return ("encoder" if match.group(2) == "its process" else "job", int(match.group(1)))
    if "leaves no memory for the AVIF encoder" in text:
        return ("encoder", 0)
    if "leaves no memory for" in text:
        return ("job", 0)
    return None


@unittest.skipIf(SANITIZED, "a sanitized server maps far more than it uses")
class RefusalFigures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lumenfold-refusal-figures-")
        cls.photo = os.path.join(cls.root, "photo.png")
        photo_png(cls.photo, 4000, 3000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def answer(self, resource_limit, size, arguments):
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": "compress_image",
                              "arguments": {"path": self.photo, "format": "avif", "overwrite": True,
                                            "output": os.path.join(self.root, "out.avif"), **arguments}}}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.root, "XDG_CONFIG_HOME": self.root}
        done = subprocess.run([EXE, "--mcp"], input=json.dumps(request) + "\n", capture_output=True, text=True,
                              env=env, timeout=120,
                              preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
        lines = done.stdout.splitlines()
        if not lines and done.returncode == 1 and "could not run its server" in done.stderr:
            return None  # a machine whose server needs more than this limit to start
        self.assertEqual(len(lines), 1, (size, done.returncode, done.stderr))
        result = json.loads(lines[0])["result"]
        return result["content"][0]["text"] if result["isError"] else ""

    def sweep(self, resource_limit, sizes_mib, arguments):
        """Each limit's refusal, in the order of the sizes."""
        told = []
        best = {}
        for size in sizes_mib:
            text = self.answer(resource_limit, size * MIB, arguments)
            told.append((size, text))
            if "width" in arguments and text:
                self.assertNotRegex(text, r"; resize it(?! smaller)", text)
            figure = allowance(text or "")
            if not figure:
                continue
            whose, mib = figure
            self.assertLessEqual(mib, size, text)
            self.assertGreaterEqual(mib, best.get(whose, 0), (size, text, told))
            best[whose] = mib
        return told

    # The limits lie 30 MiB apart: what a fresh server holds when it reads its first
    # call varies by some 10 MiB from one start to the next, and so does its room.
    def test_the_allowance_is_within_the_data_limit_and_rises_with_it(self):
        told = self.sweep(resource.RLIMIT_DATA, [120, 150, 180, 210, 240, 270, 300], {})
        self.assertTrue(any(allowance(text or "") for _, text in told), told)
        self.sweep(resource.RLIMIT_DATA, [120, 150, 180], {"width": 1000})

    def test_the_allowance_is_within_the_address_space_limit_and_rises_with_it(self):
        for arguments in ({}, {"width": 1000}):
            self.sweep(resource.RLIMIT_AS, [130, 160, 190, 220], arguments)


if __name__ == "__main__":
    unittest.main()
