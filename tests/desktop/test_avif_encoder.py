"""An AVIF encoder that aborts, in the desktop program with its toolkit's threads and
descriptors: the test program's switch makes every AVIF encode's process abort, as
aom does past the largest frame it can code. The render is told as an error, and the
same program goes on rendering its document."""
import json
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop, OneAppTest, component  # noqa: E402

APP = f"({component('#app')} ?? {{}})"
STOPPED = ("avif: the encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller size "
           "may encode, or choose PNG or WebP")


def write_png(path, width, height):
    rows = [b"\0" + bytes(v for x in range(width) for v in ((x * 5) % 256, (y * 9) % 256, (x * y) % 256, 255))
            for y in range(height)]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(rows), 1)) + chunk(b"IEND", b""))


class AbortingAvifEncoderTest(OneAppTest):
    @classmethod
    def desktop(cls):
        return Desktop(env={"LUMENFOLD_TEST_AVIF_ABORT": "1"}, reduced_motion=True)

    @classmethod
    def prepare(cls, app):
        cls.photo = os.path.join(cls.tmp, "photo.png")
        write_png(cls.photo, 64, 48)

    def test_the_render_is_told_as_an_error_and_the_program_goes_on(self):
        self.main.run(f"await {APP}.openPath(args[0]);", self.photo)
        self.main.wait_for(f"{APP}.doc && !{APP}.busy && {APP}.stats")
        program = self.app.pid()
        self.main.run(f"{APP}.toast = ''; {APP}.settings.format = 'avif'; {APP}.onSettingsChanged();")
        told = self.main.wait_for(f"{APP}.toast && !{APP}.busy && JSON.stringify([{APP}.toast, {APP}.toastError,"
                                  f" {APP}.status])")
        self.assertEqual(json.loads(told), [STOPPED, True, STOPPED])
        self.main.run(f"{APP}.settings.format = 'webp'; {APP}.settings.lossy = true; {APP}.onSettingsChanged();")
        self.main.wait_for(f"!{APP}.busy && {APP}.stats && {APP}.status.includes('WebP lossy')", timeout=60)
        self.assertEqual(self.app.pid(), program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
