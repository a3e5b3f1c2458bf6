"""The Contact Support window in the real web view: screenshots by real drops and
pastes, the message sent to a local HTTPS contact endpoint, the failure view, the
form's checks, the open image's limit and the window fitted to its form."""
import base64
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import SHOTS, Desktop, HttpsServer, OneAppTest, WebDriverError, component, wait_until  # noqa: E402

STATE = component()
SUPPORT_ADDRESS = "support@brackwell.net"


def png(width, height, pixel=None, row=None, extra=b""):
    """An RGBA PNG: every pixel `pixel`, or each row's bytes from `row(y)`; `extra`
    is the data of a private ancillary chunk that pads the file."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + (row(y) if row else bytes(pixel) * width) for y in range(height))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    if extra:
        out += chunk(b"lfPd", extra)
    return out + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")


def png_of_size(total):
    """A small valid PNG padded to exactly `total` bytes."""
    plain = png(4, 4, (10, 20, 30, 255))
    return png(4, 4, (10, 20, 30, 255), extra=b"\0" * (total - len(plain) - 12))


class SupportTest(OneAppTest):
    @classmethod
    def desktop(cls):
        cls.folder = tempfile.mkdtemp(prefix="lumenfold-support-")
        cls.reply = (200, "application/json", b'{"ok":true}')
        cls.server = HttpsServer({"/api/contact": lambda *request: cls.reply})
        cls.server.__enter__()
        return Desktop(env=cls.server.environment(contact=True))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        type(self).reply = (200, "application/json", b'{"ok":true}')
        self.server.requests.clear()

    def tearDown(self):
        if "support" in self.main.invoke("plugin:window|get_all_windows"):
            self.main.invoke("plugin:window|destroy", {"label": "support"})
        self.main.eval("(localStorage.removeItem('lumenfold.support-contact'), true)")

    # -- helpers ------------------------------------------------------------------
    def file(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def open_support(self, diagnostics="", doc_id=None):
        self.main.invoke("show_support", {"context": {"docId": doc_id, "diagnostics": diagnostics}})
        window = self.app.window("support")
        window.wait_for(f"document.readyState === 'complete' && {STATE}?.details != null")
        # The page ends its start by showing its window and taking the focus.
        window.wait_for("document.hasFocus()")
        return window

    def state(self, window, expression):
        return window.eval(f"(() => {{ const d = {STATE}; return {expression}; }})()")

    def type_into(self, window, selector, text):
        window.run("const el = document.querySelector(args[0]); el.value = args[1];"
                   "el.dispatchEvent(new Event('input', {bubbles: true}));", selector, text)

    def click(self, window, selector):
        window.run("document.querySelector(args[0]).click();", selector)

    def screen_point(self, window, selector):
        """The middle of an element in screen coordinates."""
        at = window.invoke("plugin:window|inner_position", {"label": window.label})
        box = window.eval(f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
                          " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        return (at["x"] + int(box[0]), at["y"] + int(box[1]))

    def drop(self, window, paths):
        window.focus()  # above the main window
        self.app.drag_files(paths, self.screen_point(window, ".support-drop"))

    def wait_shots(self, window, count):
        window.wait_for(f"{STATE}.shots.length === {count} && {STATE}.preparing === 0")

    def notice(self, window):
        """The notice line as shown, once the page has drawn its latest changes."""
        window.painted()
        return window.run("const n = document.querySelector('.support-notice');"
                          "return n.style.display === 'none' ? '' : n.textContent.replace(/\\s+/g, ' ').trim();")

    def fitted(self, window):
        return window.eval("[window.innerWidth, window.innerHeight,"
                           " Math.ceil(document.getElementById('support-root').getBoundingClientRect().height)]")

    def wait_fitted(self, window):
        def fitted():
            width, height, content = self.fitted(window)
            return width == 560 and height == content and height
        return wait_until(fitted, message=lambda: "window {} x {}, form {}".format(*self.fitted(window)))

    # -- tests --------------------------------------------------------------------
    def test_screenshots_by_real_drops_and_pastes(self):
        colours = [(230, 60, 50, 255), (60, 160, 80, 255), (40, 90, 220, 255), (240, 200, 40, 255)]
        paths = [self.file(f"{name}.png", png(640, 400, colour))
                 for name, colour in zip(("one", "two", "three", "four"), colours)]
        window = self.open_support()
        empty_height = self.wait_fitted(window)

        # Four files dropped at once: the first three are prepared in order.
        self.drop(window, paths)
        self.wait_shots(window, 3)
        self.assertEqual(self.state(window, "d.shots.map(s => [s.name, s.type, s.width, s.height])"),
                         [[n, "image/png", 640, 400] for n in ("one.png", "two.png", "three.png")])
        self.assertEqual(self.notice(window), "At most 3 screenshots can be sent.")
        thumbs = window.eval("Array.from(document.querySelectorAll('.support-thumb')).map(i => [i.alt, i.src.slice(0, 5)])")
        self.assertEqual(thumbs, [["Screenshot 1", "blob:"], ["Screenshot 2", "blob:"], ["Screenshot 3", "blob:"]])
        captions = window.eval("Array.from(document.querySelectorAll('.support-shot figcaption')).map(c => c.textContent)")
        self.assertTrue(all(c.startswith("640 × 400, ") and c.endswith(" KB") for c in captions), captions)
        self.assertGreater(self.wait_fitted(window), empty_height, "the window grew with the thumbnails")
        window.screenshots("support-screenshots")

        # Removing one clears the notice and makes room for a pasted image.
        self.click(window, "button[aria-label='Remove screenshot 2']")
        window.wait_for(f"{STATE}.shots.length === 2")
        self.assertEqual(self.notice(window), "")
        with self.app.on_clipboard(image=paths[3]):
            window.focus()
            window.eval("(document.activeElement.blur(), true)")
            self.app.press_keys("ctrl+v")
            self.wait_shots(window, 3)
            self.assertEqual(self.state(window, "[d.shots[2].name, d.shots[2].type, d.shots[2].width]"),
                             ["screenshot.png", "image/png", 640])
            pasted = base64.b64decode(self.state(window, "d.shots[2].data"))
            self.assertEqual(pasted[:8], b"\x89PNG\r\n\x1a\n")
            # A fourth is refused, pasted in the message field too.
            window.eval("(document.querySelector('textarea').focus(), true)")
            self.app.press_keys("ctrl+v")
            window.wait_for("document.querySelector('.support-notice').style.display !== 'none'")
            self.assertEqual(self.notice(window), "At most 3 screenshots can be sent.")
            self.assertEqual(self.state(window, "[d.shots.length, d.message]"), [3, ""])
        # Text pastes as text.
        with self.app.on_clipboard(text="pasted words"):
            window.eval("(document.querySelector('textarea').focus(), true)")
            self.app.press_keys("ctrl+v")
            window.wait_for(f"{STATE}.message === 'pasted words'")
        self.assertEqual(self.state(window, "d.shots.length"), 3)

    def test_a_large_image_becomes_jpeg_on_white_and_a_text_file_is_refused(self):
        # Transparent on the left, noise on the right: too large as PNG at 2000 px.
        noise = os.urandom(1500 * 1500 * 4)
        big = self.file("big photo.png", png(3000, 1500, row=lambda y: b"\0" * 6000 + noise[y * 6000:(y + 1) * 6000]))
        notes = self.file("notes.txt", b"just text\n")
        window = self.open_support()
        self.drop(window, [big, notes])
        self.wait_shots(window, 1)
        name, kind, width, height, size = self.state(window, "[d.shots[0].name, d.shots[0].type, d.shots[0].width,"
                                                             " d.shots[0].height, d.shots[0].bytes]")
        self.assertEqual((name, kind), ("big photo.png", "image/jpeg"))
        self.assertIn((width, height), [(2000, 1000), (1500, 750), (1125, 563), (844, 422), (633, 316)])
        self.assertLessEqual(size, 1200000)
        # The transparent half came out white.
        corner = window.run(
            "const bytes = Uint8Array.from(atob(" + STATE + ".shots[0].data), c => c.charCodeAt(0));"
            "const bitmap = await createImageBitmap(new Blob([bytes], {type: 'image/jpeg'}));"
            "const c = document.createElement('canvas'); c.width = bitmap.width; c.height = bitmap.height;"
            "const g = c.getContext('2d'); g.drawImage(bitmap, 0, 0);"
            "return Array.from(g.getImageData(10, 10, 1, 1).data);")
        self.assertTrue(all(v >= 250 for v in corner[:3]), corner)
        self.assertEqual(self.notice(window), "notes.txt isn't an image.")

    def test_a_message_reaches_the_contact_endpoint_and_thanks_the_user(self):
        window = self.open_support(diagnostics="Image: 640 x 400 PNG\nRecent problems: none")
        self.drop(window, [self.file("shot.png", png(320, 200, (90, 90, 200, 255)))])
        self.wait_shots(window, 1)
        self.type_into(window, "input[type=text]", "  Ann Lee ")
        self.type_into(window, "input[type=email]", " ann@example.org ")
        self.type_into(window, "textarea", "The export looks blurry at 50 %.")
        form_height = self.wait_fitted(window)
        self.click(window, "button[type=submit]")
        window.wait_for(f"{STATE}.sent && document.activeElement && document.activeElement.classList.contains('support-thanks-heading')")

        (method, path, headers, body), = self.server.requests
        self.assertEqual((method, path), ("POST", "/api/contact"))
        self.assertEqual(headers["user-agent"] if "user-agent" in headers else headers["User-Agent"],
                         "Lumenfold/1.0.2 (Linux (x86_64))")
        sent = json.loads(body)
        self.assertEqual(list(sent), ["source", "name", "email", "message", "app_version", "os", "install_id",
                                      "website", "screenshots", "log"])
        # The page sends the fields as typed; the native side trims them.
        self.assertEqual([sent["name"], sent["email"], sent["message"], sent["log"]],
                         ["Ann Lee", "ann@example.org", "The export looks blurry at 50 %.",
                          "Image: 640 x 400 PNG\nRecent problems: none"])
        (shot,) = sent["screenshots"]
        self.assertEqual([shot["name"], shot["type"]], ["shot.png", "image/png"])
        self.assertEqual(base64.b64decode(shot["data"])[:8], b"\x89PNG\r\n\x1a\n")

        # The thank-you view keeps the form's height and shows the trimmed address.
        line = window.eval("document.querySelector('.support-thanks p').textContent")
        self.assertEqual(line, "You'll get an answer at ann@example.org, usually within a few days.")
        self.assertEqual(self.fitted(window)[1], form_height)
        saved = json.loads(window.eval("localStorage.getItem('lumenfold.support-contact')"))
        self.assertEqual(saved, {"name": "Ann Lee", "email": "ann@example.org"})
        window.screenshots("support-thanks")

        # Send Another empties the message and the screenshots, and keeps the rest.
        window.run("Array.from(document.querySelectorAll('.support-thanks button'))"
                   ".find(b => b.textContent === 'Send Another').click();")
        window.wait_for(f"!{STATE}.sent && document.activeElement === document.querySelector('textarea')")
        self.assertEqual(self.state(window, "[d.message, d.shots.length, d.name, d.sendDetails]"), ["", 0, "  Ann Lee ", True])

        # Reopened, the window starts with the saved contact and the cursor in Message.
        self.main.invoke("plugin:window|destroy", {"label": "support"})
        window = self.open_support()
        window.wait_for("document.activeElement === document.querySelector('textarea')")
        self.assertEqual(self.state(window, "[d.name, d.email]"), ["Ann Lee", "ann@example.org"])

    def test_a_failed_send_offers_the_email_address(self):
        window = self.open_support(diagnostics="   ")
        self.type_into(window, "input[type=text]", "Bo")
        self.type_into(window, "input[type=email]", "bo@example.org")
        self.type_into(window, "textarea", "Nothing happens when I save.")
        cases = [
            ((500, "application/json", b'{"ok":false,"error":"The mailbox is full."}'), "The mailbox is full."),
            ((502, "text/html", b"<h1>Bad gateway</h1>"),
             f"Your message could not be sent. Please try again, or email {SUPPORT_ADDRESS}."),
        ]
        for reply, text in cases:
            type(self).reply = reply
            self.click(window, "button[type=submit]")
            window.wait_for(f"!{STATE}.sending && {STATE}.noticeKind === 'error'")
            self.assertEqual(self.notice(window), f"{text} Email {SUPPORT_ADDRESS}")
            self.assertTrue(window.eval("document.querySelector('.support-notice').classList.contains('is-error')"))
            self.assertFalse(self.state(window, "d.sent"))
        # Blank diagnostics are not sent as a log.
        self.assertNotIn("log", json.loads(self.server.requests[-1][3]))
        window.screenshots("support-failed")
        # Any change of a field takes the error away.
        self.type_into(window, "textarea", "Nothing happens when I save!")
        window.wait_for(f"{STATE}.notice === ''")

    def test_the_form_checks_and_the_escape_key(self):
        window = self.open_support(diagnostics="diagnostic text")
        self.click(window, "button[type=submit]")
        self.assertEqual(self.notice(window), "Please enter your name.")
        self.assertEqual(window.eval("[document.activeElement.type, document.activeElement.getAttribute('aria-invalid')]"),
                         ["text", "true"])
        self.type_into(window, "input[type=text]", "Ann")
        window.wait_for("document.querySelector('input[type=text]').getAttribute('aria-invalid') === null")
        self.assertEqual(self.notice(window), "")
        self.type_into(window, "input[type=email]", "ann@example.c")
        self.click(window, "button[type=submit]")
        self.assertEqual(self.notice(window), "Please enter a valid email address, so we can answer.")
        self.type_into(window, "input[type=email]", "ann@example.co")
        self.type_into(window, "textarea", "  too short  ")
        self.click(window, "button[type=submit]")
        self.assertEqual(self.notice(window), "Please write a little more in your message.")
        self.assertEqual(self.server.requests, [])

        # The sheet shows the diagnostics; Escape closes only the sheet, then the window.
        self.click(window, ".support-check-more")
        window.wait_for("document.querySelector('dialog.support-sheet').open")
        self.assertEqual(window.eval("document.querySelector('.support-sheet-text').textContent"), "diagnostic text")
        window.screenshot(os.path.join(SHOTS, "support-sheet.png"))
        window.send_keys("\ue00c")
        window.wait_for("!document.querySelector('dialog.support-sheet').open")
        self.assertIn("support", self.main.invoke("plugin:window|get_all_windows"))
        try:
            window.send_keys("\ue00c")
        except WebDriverError:
            pass  # the window may be gone before the key action has answered
        wait_until(lambda: "support" not in self.main.invoke("plugin:window|get_all_windows"),
                   message="Escape closes the window")

    def test_the_open_image_is_offered_only_under_the_limit(self):
        over = self.main.invoke("open_image", {"path": self.file("over.png", png_of_size(3000001))})
        window = self.open_support(doc_id=over["id"])
        box = "document.querySelector('.support-check.is-dimmed input')"
        self.assertTrue(window.eval(f"{box} !== null && {box}.disabled"))
        self.assertEqual(window.eval("getComputedStyle(document.querySelector('.support-check.is-dimmed')).opacity"), "0.6")
        line = window.eval("document.querySelector('.support-check.is-dimmed .support-check-line').textContent")
        self.assertEqual(line, f"PNG, 4 × 4, 3.0 MB. Too large to send here (over 3.0 MB); email it to {SUPPORT_ADDRESS} instead.")
        window.screenshots("support-image-too-large")

        # Asked again with an image of exactly the limit, the open window reads the
        # details afresh: the box can be ticked, and the image goes with the message.
        exact = self.main.invoke("open_image", {"path": self.file("exact.png", png_of_size(3000000))})
        self.main.invoke("show_support", {"context": {"docId": exact["id"], "diagnostics": ""}})
        window.wait_for(f"{STATE}.details && {STATE}.details.image && !{STATE}.details.image.too_large")
        self.assertIsNone(window.eval("document.querySelector('.support-check.is-dimmed')"))
        self.click(window, ".support-card label:nth-of-type(2) input")
        self.assertTrue(self.state(window, "d.sendImage"))
        self.type_into(window, "input[type=text]", "Cy")
        self.type_into(window, "input[type=email]", "cy@example.org")
        self.type_into(window, "textarea", "The attached image saves too large.")
        self.click(window, "button[type=submit]")
        window.wait_for(f"{STATE}.sent")
        sent = json.loads(self.server.requests[-1][3])
        self.assertEqual(len(base64.b64decode(sent["image"]["data"])), 3000000)
        self.main.invoke("close_image")


if __name__ == "__main__":
    unittest.main(verbosity=2)
