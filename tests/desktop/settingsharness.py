"""What the Settings and MCP Log desktop tests share: a running application
with a private home (for the AI clients' configurations), the main window
listening to the events Settings sends it, and small helpers for the pages."""
import os
import shutil
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop, OneAppTest, component, wait_until  # noqa: E402

CTRL, ESCAPE, F5, BACKSPACE = "\ue009", "\ue00c", "\ue035", "\ue003"


def tiny_png(path, width=3, height=2):
    raw = b"".join(b"\x00" + b"\x10\x20\x30\xff" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def click(window, selector):
    window.run("const el = document.querySelector(args[0]); if (!el) throw 'no ' + args[0]; el.click();", selector)


def resizes_asked(window):
    """How many times the page has begun to resize its window (it reads its size
    first) since record_commands()."""
    return len(window.commands("plugin:window|inner_size")) + len(window.commands("plugin:window|set_size"))


def settle_size(window):
    """Waits through the frames in which the Settings page refits its window after a
    change: the change's own frame, then the size watch's."""
    window.painted()
    window.painted()


class SettingsCase(OneAppTest):
    @classmethod
    def desktop(cls):
        cls.home = tempfile.mkdtemp(prefix="lumenfold-home-")
        os.makedirs(os.path.join(cls.home, ".cursor"))
        return Desktop(env={"HOME": cls.home})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The main window's side of the events Settings sends.
        cls.main.run("window.seen = [];"
                     "for (const name of ['shortcut-recording', 'update-status-request', 'check-for-updates',"
                     "                    'defaults-current-request'])"
                     "  await window.__LUMENFOLD__.listen(name, (e) => window.seen.push([name, e.payload]));")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.home, ignore_errors=True)

    def tearDown(self):
        self.close_other_windows()
        self.app.set_scheme("light", [self.main])

    def open_settings(self, tab=None):
        self.main.invoke("show_settings", {"tab": tab})
        settings = self.app.window("settings")
        # The page's start ends with showing its window and taking the focus.
        settings.wait_for(f"({component()}?.prefs ?? null) !== null && document.hasFocus()")
        settings.record_commands()
        return settings

    def data(self, window, expression):
        return window.eval(f"(() => {{ const c = {component()}; return {expression}; }})()")

    def seen(self):
        return self.main.eval("window.seen")

    # -- frame and tabs ----------------------------------------------------------

    def app_wait(self, condition):
        """Waits until `condition` holds; one that cannot be read yet (a file being
        written) does not hold."""
        def holds():
            try:
                return condition()
            except (OSError, KeyError, ValueError):
                return False
        wait_until(holds)

