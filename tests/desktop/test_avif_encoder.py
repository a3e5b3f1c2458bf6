"""An AVIF encoder that aborts, crashes or is killed, in the desktop program with its
toolkit's threads and descriptors: the test program's switch makes every AVIF
encode's process end so, as aom does past the largest frame it can code. The render
is told as an error, small or of more than 2^25 pixels, and the same program goes on
rendering its document."""
import json
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop, OneAppTest, component  # noqa: E402

APP = f"({component('#app')} ?? {{}})"
STOPPED = ("Couldn't compress the image: the AVIF encoder stopped on this picture ({}); a lower quality or a smaller size "
           "may encode, or choose PNG or WebP.")
KILLED = ("Couldn't compress the image: the AVIF encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, or "
          "choose PNG or WebP.")


def write_png(path, width, height, plain=False):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    if plain:
        raw = (b"\0" + bytes((40, 120, 200, 255)) * width) * height
    else:
        raw = b"".join(b"\0" + bytes(v for x in range(width) for v in ((x * 5) % 256, (y * 9) % 256, (x * y) % 256, 255))
                       for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


class DyingAvifEncoder:
    """The tests of one way to end; `END` names it to the test program, `TEXT` is the render's error."""
    END = TEXT = None

    @classmethod
    def desktop(cls):
        return Desktop(env={"LUMENFOLD_TEST_AVIF_ENCODER": cls.END}, reduced_motion=True)

    @classmethod
    def prepare(cls, app):
        cls.photo = os.path.join(cls.tmp, "photo.png")
        write_png(cls.photo, 64, 48)
        cls.large = os.path.join(cls.tmp, "large.png")
        write_png(cls.large, 5800, 5800, plain=True)

    def test_the_render_is_told_as_an_error_and_the_program_goes_on(self):
        program = self.app.pid()
        for path in (self.photo, self.large):
            with self.subTest(path=os.path.basename(path)):
                self.main.run(f"{APP}.settings.format = 'png'; await {APP}.openPath(args[0]);", path)
                self.main.wait_for(f"{APP}.doc && !{APP}.busy && {APP}.stats", timeout=120)
                self.main.run(f"{APP}.toast = ''; {APP}.settings.format = 'avif'; {APP}.onSettingsChanged();")
                told = self.main.wait_for(f"{APP}.toast && !{APP}.busy && JSON.stringify([{APP}.toast, "
                                          f"{APP}.toastError, {APP}.status])", timeout=120)
                self.assertEqual(json.loads(told), [self.TEXT, True, self.TEXT])
                self.main.run(f"{APP}.settings.format = 'webp'; {APP}.settings.lossy = true; "
                              f"{APP}.onSettingsChanged();")
                self.main.wait_for(f"!{APP}.busy && {APP}.stats && {APP}.status.includes('WebP lossy')",
                                   timeout=120)
                self.assertEqual(self.app.pid(), program)


class AbortingAvifEncoderTest(DyingAvifEncoder, OneAppTest):
    END, TEXT = "abort", STOPPED.format("Aborted, SIGABRT")


class CrashingAvifEncoderTest(DyingAvifEncoder, OneAppTest):
    END, TEXT = "crash", STOPPED.format("Segmentation fault, SIGSEGV")


class KilledAvifEncoderTest(DyingAvifEncoder, OneAppTest):
    END, TEXT = "kill", KILLED


if __name__ == "__main__":
    unittest.main(verbosity=2)
