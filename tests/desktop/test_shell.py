"""The application shell end to end: the start-up file, the image commands through
the command channel, windows brought forward, quitting with an update, the main
window's background and what destroying it takes with it."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import CommandError, Desktop, WebDriverError, component, png_pixel, wait_until  # noqa: E402

API = "window.__LUMENFOLD__"


def write_png(path, width=8, height=6):
    """An RGBA PNG with a gradient and a transparent corner."""
    rows = b""
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            row += bytes([x * 30, y * 40, 120, 0 if (x, y) == (0, 0) else 255])
        rows += bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)
    return data


def transparent_page(window):
    window.run("document.documentElement.style.background = 'transparent';"
               "document.body.style.background = 'transparent';"
               "for (const child of document.body.children) child.style.display = 'none';")
    window.painted()


def x_window_state(title):
    """The _NET_WM_STATE property of the X window named `title`, once it has one."""
    state = lambda: subprocess.run(["xprop", "-name", title, "_NET_WM_STATE"],  # noqa: E731
                                   capture_output=True, text=True).stdout
    wait_until(lambda: "_NET_WM_STATE_" in state(), message=lambda: f"{title}: {state()}")
    return state()


def listen(window, event):
    """Collects the payloads of `event` in window.__got[event]."""
    window.run("window.__got = window.__got || {}; window.__got[args[0]] = [];"
               f"await {API}.listen(args[0], e => window.__got[args[0]].push(e.payload));", event)


def received(window, event):
    return window.eval(f"(window.__got || {{}})[{event!r}] || []")


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.photo = os.path.join(cls.tmp.name, "photo.png")
        cls.photo_bytes = write_png(cls.photo)
        # Only the first candidate counts: other.png is never looked at.
        cls.app = Desktop(args=["-v", cls.photo, os.path.join(cls.tmp.name, "other.png")])
        cls.app.start()
        cls.main = cls.app.window("main")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.tmp.cleanup()

    def test_main_is_shown_by_its_page(self):
        # The page shows its window once it has drawn itself; the shell shows it 3
        # seconds after the start if the page has not asked by then (on a loaded
        # machine either may come first). A later request changes nothing.
        self.assertTrue(self.main.run(f"return await {API}.getCurrentWindow().isVisible();"))
        self.assertIsNone(self.main.invoke("show_main_window"))

    def test_the_start_up_file_is_opened_rendered_and_saved(self):
        # The main page takes the start-up file at start and opens it; the path is
        # answered once only.
        self.main.wait_for(f"{component('#app')}.doc?.path === " + repr(self.photo).replace("'", '"'))
        self.assertIsNone(self.main.invoke("take_pending_open"))

        opened = self.main.invoke("open_image", {"path": self.photo})
        self.assertEqual((opened["name"], opened["width"], opened["height"]), ("photo.png", 8, 6))
        self.assertTrue(opened["hasAlpha"])
        doc = opened["id"]

        # The page's defaults.
        settings = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1.0, "speed": 4,
                    "compression": "fast", "minQuality": 0, "posterizeBits": 0, "keepDpi": True, "levels": None,
                    "tolerance": None, "quality": 80, "resize": None, "trim": False, "format": "png", "lossy": False}
        reply = self.main.run(
            f"const b = await {API}.invoke('render', {{docId: args[0], settings: args[1]}});"
            "const v = new DataView(b); const n = v.getUint32(0, true);"
            "const stats = JSON.parse(new TextDecoder().decode(new Uint8Array(b, 4, n)));"
            "const file = new Uint8Array(b, 4 + n);"
            "return {stats, size: file.length, magic: String.fromCharCode(...file.slice(1, 4))};",
            doc, settings)
        self.assertEqual(reply["magic"], "PNG")
        self.assertEqual(reply["stats"]["bytes"], reply["size"])
        self.assertEqual((reply["stats"]["width"], reply["stats"]["height"]), (8, 6))

        original = self.main.run(
            f"const b = await {API}.invoke('original_image', {{docId: args[0]}}); return Array.from(new Uint8Array(b));", doc)
        self.assertEqual(bytes(original), self.photo_bytes)
        self.assertEqual(self.main.invoke("count_colors", {"docId": doc}), 48)

        out = os.path.join(self.tmp.name, "saved.png")
        saved = self.main.invoke("save_image", {"docId": doc, "settings": settings, "path": out, "imageOptim": False})
        self.assertEqual(saved, {"path": out, "bytes": reply["size"], "imageOptimLaunched": False})
        self.assertEqual(os.path.getsize(out), reply["size"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        self.assertIsNone(self.main.invoke("close_image"))
        with self.assertRaises(CommandError) as refused:
            self.main.invoke("render", {"docId": doc, "settings": settings})
        self.assertIn("superseded", str(refused.exception))

    def test_dispatcher_refusals(self):
        cases = [
            ("Render", {}, "Command Render not found"),
            ("render", {"settings": {}}, "invalid args `docId` for command `render`: command render missing required key docId"),
            ("show_settings", {"tab": 5}, "invalid args `tab` for command `show_settings`: invalid type: integer `5`"),
            ("mcp_log", {"limit": -1}, "invalid args `limit` for command `mcp_log`"),
            ("mcp_log", {"limit": 2.5}, "invalid args `limit` for command `mcp_log`"),
            ("mcp_log", {"limit": "10"}, "invalid args `limit` for command `mcp_log`: invalid type: string"),
            ("set_update_ready", {}, "invalid args `ready` for command `set_update_ready`: command set_update_ready missing required key ready"),
            ("open_image", {"path": 3}, "invalid args `path` for command `open_image`: invalid type: integer `3`"),
            ("open_filename_tokens", {"target": "main", "saved": "x"},
             "invalid args `saved` for command `open_filename_tokens`: invalid type: string \"x\", expected an array of length 4"),
            ("open_filename_tokens", {"target": "main", "field": [1, 2, 3]},
             "invalid args `field` for command `open_filename_tokens`: invalid length 3, expected an array of length 4"),
        ]
        for command, args, text in cases:
            with self.assertRaises(CommandError, msg=command) as refused:
                self.main.invoke(command, args)
            self.assertIn(text, str(refused.exception))
        self.assertFalse("settings" in self.app.labels(), "a refused show_settings touches no window")

    def test_an_open_window_is_raised_not_rebuilt(self):
        self.assertIsNone(self.main.invoke("open_license"))
        license_window = self.app.window("license")
        license_window.wait_for("document.readyState === 'complete'")
        license_window.run("window.__marker = 42;")
        self.assertIsNone(self.main.invoke("open_license"))
        self.assertEqual(self.app.window("license").eval("window.__marker"), 42)

        self.assertIsNone(self.main.invoke("show_settings", {"tab": "general"}))
        settings = self.app.window("settings")
        self.assertIn("tab=general", settings.eval("location.search"))
        settings.wait_for("document.readyState === 'complete'")
        listen(settings, "settings-tab")
        self.assertIsNone(self.main.invoke("show_settings", {"tab": "mcp"}))
        settings.wait_for("(window.__got['settings-tab'] || []).length > 0")
        self.assertEqual(received(settings, "settings-tab"), ["mcp"])
        self.assertIn("tab=general", settings.eval("location.search"), "the page is not reloaded")
        for label in ("license", "settings"):
            self.main.invoke("plugin:window|destroy", {"label": label})

    def test_support_and_tokens_windows_are_retargeted_when_open(self):
        context = {"docId": None, "diagnostics": "d"}
        self.assertIsNone(self.main.invoke("show_support", {"context": context}))
        support = self.app.window("support")
        support.wait_for("document.readyState === 'complete'")
        listen(support, "support-context")
        self.assertIsNone(self.main.invoke("show_support", {"context": context}))
        support.wait_for("(window.__got['support-context'] || []).length === 1")
        self.assertEqual(self.main.invoke("support_details")["diagnostics"], "d")

        self.assertIsNone(self.main.invoke("open_filename_tokens", {"target": "main", "field": [40, 30, 300, 50], "saved": None}))
        tokens = self.app.window("filename-tokens")
        self.assertEqual(tokens.eval("location.search"), "?target=main")
        tokens.wait_for("document.readyState === 'complete'")
        # A tool window: no system frame, kept above the others.
        self.assertFalse(self.main.invoke("plugin:window|is_decorated", {"label": "filename-tokens"}))
        self.assertIn("_NET_WM_STATE_ABOVE", x_window_state("Tokens"))
        listen(tokens, "filename-tokens-target")
        self.assertIsNone(self.main.invoke("open_filename_tokens", {"target": "settings", "field": None, "saved": None}))
        tokens.wait_for("(window.__got['filename-tokens-target'] || []).length === 1")
        self.assertEqual(received(tokens, "filename-tokens-target"), ["settings"])
        for label in ("support", "filename-tokens"):
            self.main.invoke("plugin:window|destroy", {"label": label})

    def test_new_log_entries_reach_the_pages(self):
        log_dir = os.path.join(self.app.config_home, "net.brackwell.lumenfold")
        os.makedirs(log_dir, exist_ok=True)
        listen(self.main, "mcp-activity")
        with open(os.path.join(log_dir, "mcp-log.jsonl"), "a") as f:
            f.write('{"n":1}\n{"n":2}\n{"n":')
        self.main.wait_for("(window.__got['mcp-activity'] || []).length === 1")
        self.assertEqual(received(self.main, "mcp-activity"), [[{"n": 1}, {"n": 2}]])
        self.assertEqual(self.main.invoke("mcp_log", {"limit": 10}), [{"n": 2}, {"n": 1}])
        self.assertEqual(self.main.invoke("mcp_log_stats"), {"count": 2, "latest": {"n": 2}})
        self.assertIsNone(self.main.invoke("mcp_log_clear"))
        self.assertEqual(self.main.invoke("mcp_log"), [])

    def test_closing_and_quitting_wait_for_a_ready_update(self):
        # The main page answers install-update-on-quit by clearing the flag and
        # quitting; those two calls of the page are held here, so that the refusals
        # can be seen and the application keeps running for the other tests.
        self.main.run("""
            const realFetch = window.fetch;
            window.__realFetch = realFetch;
            window.__held = [];
            window.__holdQuit = true;
            window.fetch = (url, init) => {
              const command = decodeURIComponent(String(url).split('/').pop());
              const clears = command === 'set_update_ready' && String(init && init.body).includes('false');
              if (window.__holdQuit && (command === 'quit_app' || clears)) {
                window.__held.push(command);
                // The flag stays set (answered here, never sent); the quit never answers.
                return clears ? Promise.resolve(new Response('null', {headers: {'Content-Type': 'application/json'}}))
                              : new Promise(() => {});
              }
              return realFetch(url, init);
            };""")
        listen(self.main, "install-update-on-quit")
        self.assertIsNone(self.main.invoke("set_update_ready", {"ready": True}))
        try:
            self.main.run(f"await {API}.getCurrentWindow().close();")
            self.main.wait_for("window.__got['install-update-on-quit'].length === 1")
            self.main.wait_for("window.__held.length === 2")
            self.assertEqual(self.main.eval("window.__held"), ["set_update_ready", "quit_app"],
                             "the page clears the flag, then quits")
            self.main.run("const r = await window.__realFetch('ipc://localhost/quit_app', {method: 'POST', body: '{}'});"
                          "if (!r.ok) throw await r.text();")
            self.main.wait_for("window.__got['install-update-on-quit'].length === 2")
            self.assertIn("main", self.app.labels(), "the close and the exit were refused")
        finally:
            self.main.run("window.__holdQuit = false;")
            self.main.invoke("set_update_ready", {"ready": False})


class ShellLifecycleTest(unittest.TestCase):
    def test_background_of_a_light_desktop(self):
        # Under a dark GTK theme WebKit paints the canvas itself (white or #1e1e1e
        # whatever the web view's colour), so only the light colour can be seen here.
        with Desktop() as app:
            main = app.window("main")
            # Once the page has shown its window it has also mirrored its own
            # background into the window; only then can the page be cleared.
            main.wait_for("document.readyState === 'complete'")
            self.assertTrue(main.run(f"return await {API}.getCurrentWindow().isVisible();"))
            main.painted()
            transparent_page(main)
            self.assertEqual(png_pixel(main.screenshot(), 10, 10)[:3], (236, 236, 236))

    def test_destroying_main_closes_every_other_window(self):
        with Desktop() as app:
            main = app.window("main")
            main.invoke("open_license")
            main.invoke("show_about")
            app.window("license")
            self.assertTrue({"main", "license", "about"} <= set(app.labels()))
            try:
                main.run(f"{API}.getCurrentWindow().destroy(); return null;")
            except (CommandError, WebDriverError):
                pass
            def labels_left():
                try:
                    return set(app.labels())
                except WebDriverError:
                    return set()  # the application has ended
            wait_until(lambda: not labels_left(), message=lambda: f"left open: {labels_left()}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
