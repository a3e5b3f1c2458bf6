"""The main window's document road and inspector in the real web view: opening by a
real drop, previews and the page's cache, saving through the dialog seam (with the
extension and replace rules), the minimum-quality warning, the colour cap, a
hostile file name, the inspector while a new format renders, start-up defaults,
and screenshots light and dark."""
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import SHOTS, CommandError, Desktop, OneAppTest, WebDriverError, component  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Until Alpine has started, an empty object (so waits read undefined instead of failing).
APP = f"({component('#app')} ?? {{}})"
HOSTILE = "<img src=x onerror=alert(1)>.png"


def write_png(path, width, height, pixel):
    """An 8-bit RGBA PNG whose pixels are pixel(x, y) -> (r, g, b, a)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def photo_pixel(x, y):
    """Smooth gradients with a transparent frame: thousands of colours, trimmable."""
    if x < 6 or y < 4 or x >= 154 or y >= 92:
        return (0, 0, 0, 0)
    return ((x * 7 + y) % 256, (y * 11 + x * 3) % 256, (x * y) % 256, 255)


def forty_pixel(x, y):
    """Exactly 40 distinct opaque colours in bands."""
    i = (x // 4 + (y // 4) * 10) % 40
    return (i * 6, 255 - i * 6, (i * 37) % 256, 255)


def decoded_size(path):
    """(width, height) of a PNG whose image data inflates to the size its header says."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG signature"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    assert interlace == 0
    row = (width * channels * depth + 7) // 8
    assert len(zlib.decompress(idat)) == height * (row + 1), "the image data is complete"
    return width, height


class MainDocumentTest(OneAppTest):
    @classmethod
    def prepare(cls, app):
        cls.photo = os.path.join(cls.tmp, "photo.png")
        write_png(cls.photo, 160, 96, photo_pixel)
        cls.forty = os.path.join(cls.tmp, "forty.png")
        write_png(cls.forty, 40, 16, forty_pixel)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.main.wait_for(f"{APP}.status === 'Open an image, or drop one onto the window.'")

    @classmethod
    def desktop(cls):
        return Desktop(reduced_motion=True)

    def setUp(self):
        self.main.run(f"{APP}.clearImage(); {APP}.settings.minQuality = 0; {APP}.setStep(11);"
                      f"{APP}.settings.method = 'quantize'; {APP}.settings.format = 'png';")
        self.app.set_dialog_answers({})

    # -- helpers ------------------------------------------------------------------
    def state(self, expression):
        return self.main.eval(f"(() => {{ const app = {APP}; return {expression}; }})()")

    def open(self, path):
        self.main.run(f"await {APP}.openPath(args[0]);", path)
        self.wait_result()

    def wait_result(self):
        self.main.wait_for(f"{APP}.doc && !{APP}.busy && ({APP}.stats || {APP}.statusWarning)")

    def count_renders(self):
        """Counts the page's render commands from now on (they travel by fetch)."""
        self.main.run("if (!window.renderCalls) { const real = window.fetch; window.renderCalls = 0;"
                      "window.fetch = (url, init) => { if (String(url).endsWith('/render')) window.renderCalls += 1;"
                      " return real(url, init); }; } window.renderCalls = 0;")

    def hold_renders(self):
        """From now on the page's render commands get their answers only at
        release_renders(): a render lasts as long as the test needs to look."""
        self.main.run("if (!window.heldRenders) { const real = window.fetch; window.heldRenders = [];"
                      " window.fetch = (url, init) => { const answer = real(url, init);"
                      "  if (!window.holdingRenders || !String(url).endsWith('/render')) return answer;"
                      "  return new Promise((resolve, reject) => window.heldRenders.push(() => answer.then(resolve, reject)));"
                      " }; } window.holdingRenders = true;")

    def release_renders(self):
        self.main.run("window.holdingRenders = false; window.heldRenders.splice(0).forEach((answer) => answer());")

    def hold_opens(self):
        """From now on the page's open_image commands go out as ever, but their
        answers reach the page only at release_opens(); the native side's answers
        are kept in window.openAnswers as they come."""
        self.main.run("if (!window.heldOpens) { const real = window.fetch; window.heldOpens = []; window.openAnswers = [];"
                      " window.fetch = (url, init) => { const answer = real(url, init);"
                      "  if (!window.holdingOpens || !String(url).endsWith('/open_image')) return answer;"
                      "  answer.then((r) => r.clone().json()).then((a) => window.openAnswers.push(a), () => window.openAnswers.push(null));"
                      "  return new Promise((resolve, reject) => window.heldOpens.push(() => answer.then(resolve, reject)));"
                      " }; } window.holdingOpens = true; window.openAnswers.length = 0;")

    def release_opens(self):
        self.main.run("window.holdingOpens = false; window.heldOpens.splice(0).forEach((answer) => answer());")

    # -- the tests ----------------------------------------------------------------
    def test_clear_drops_the_open_on_its_way_with_or_without_a_document(self):
        # The first open is cleared by the shortcut (the toolbar's view tab shows with a
        # document only), an open beside a document by the toolbar's button. Each open has
        # been answered on the native side, its answer held from the page, when Clear comes.
        self.main.record_commands()
        for shown in (False, True):
            with self.subTest(document_shown=shown):
                if shown:
                    self.open(self.forty)
                enabling = len(self.main.commands("plugin:menu|set_enabled"))
                self.hold_opens()
                self.main.run(f"window.opening = {APP}.openPath(args[0]);", self.photo)
                self.main.wait_for("window.openAnswers.length === 1")
                self.assertTrue(self.state("app.busy && app.status === 'Opening…' && app.clearable"))
                if shown:
                    self.main.click('button[aria-label="Clear"]')
                else:
                    # The menu's Clear is enabled once an open is on its way.
                    self.main.wait_answered("plugin:menu|set_enabled", enabling + 1)
                    self.main.focus()
                    self.app.press_keys("ctrl+shift+BackSpace")
                self.main.wait_for(f"!{APP}.busy && !{APP}.clearable")
                self.release_opens()
                self.main.run("await window.opening;")
                self.main.painted()
                self.assertEqual(self.state("[app.doc, app.status, app.displayUrl, app.stats]"), [None, "", None, None])
                self.assertEqual(self.main.invoke("plugin:window|title"), "Lumenfold")
                self.assertFalse(self.main.eval("document.querySelector('img[alt=\"Preview\"]')?.getAttribute('src')"),
                                 "the stage draws no picture")
                # The native side closed the open's document too.
                opened = self.main.eval("window.openAnswers[0]")
                self.assertEqual(opened["width"], 160)
                with self.assertRaises(CommandError):
                    self.main.invoke("count_colors", {"docId": opened["id"]})

    def test_a_real_drop_opens_the_file_and_shows_its_preview(self):
        at = self.main.invoke("plugin:window|outer_position")
        self.app.drag_file(self.photo, (at["x"] + 450, at["y"] + 350))
        self.main.wait_for(f"{APP}.doc && {APP}.doc.path === {json.dumps(self.photo)}")
        self.wait_result()
        status = self.state("app.status")
        self.assertRegex(status, r"^Image size: [\d,.\s ]+ bytes \(saved \d+% of [\d,.\s ]+ bytes\) · \d+ colors")
        self.assertFalse(self.state("app.dropHover"))
        self.assertEqual(self.main.invoke("plugin:window|title"), "photo.png — Lumenfold")
        # The result is what the stage draws, and it decodes at the output size.
        self.assertTrue(self.state("app.displayUrl === app.resultUrl"))
        size = self.main.run(f"const img = new Image(); img.src = {APP}.displayUrl; await img.decode();"
                             "return [img.naturalWidth, img.naturalHeight];")
        self.assertEqual(size, [160, 96])
        shown = self.main.eval("(() => { const img = document.querySelector('img[alt=\"Preview\"]');"
                               " return img ? img.getAttribute('src') : null; })()")
        if shown is not None:  # the stage's base image, once the stage is on the page
            self.assertEqual(shown, self.state("app.resultUrl"))
        facts = self.main.eval("document.querySelector('.insp-facts').innerText")
        self.assertIn("160 × 96 px", facts)
        self.assertIn("Yes (alpha channel)", facts)

    def test_amount_and_method_changes_update_the_size_and_earlier_results_come_from_the_cache(self):
        self.open(self.photo)
        self.count_renders()
        sizes = {}
        for tick, colors in ((2, 8), (5, 32)):
            self.main.run(f"document.querySelectorAll('.amount-tick')[{tick}].click();")
            self.main.wait_for(f"{APP}.settings.colors === {colors} && {APP}._debounce === null && !{APP}.busy")
            self.assertLessEqual(self.state("app.stats.colors"), colors)
            sizes[colors] = self.state("app.stats.bytes")
            self.assertIn(f"· {self.state('app.stats.colors')} colors", self.state("app.status"))
            self.assertIn(self.state("app.fmtKB(app.stats.bytes)"),
                          self.main.eval("document.querySelector('.insp-optimized').textContent"))
        self.assertLess(sizes[8], sizes[32])
        self.main.run("const s = document.querySelector('select[aria-label=\"Method\"]');"
                      "s.value = 'posterize'; s.dispatchEvent(new Event('change'));")
        self.main.wait_for(f"{APP}.status.includes('levels per channel') && !{APP}.busy")
        self.assertEqual(self.main.eval("window.renderCalls"), 3)
        # Back to quantize at 8 colours: both answered by the page's cache.
        self.main.run("const s = document.querySelector('select[aria-label=\"Method\"]');"
                      "s.value = 'quantize'; s.dispatchEvent(new Event('change'));"
                      "document.querySelectorAll('.amount-tick')[2].click();")
        self.main.wait_for(f"{APP}.settings.colors === 8 && {APP}._debounce === null")
        self.assertEqual(self.state("app.stats.bytes"), sizes[8])
        self.assertFalse(self.state("app.busy"))
        self.assertEqual(self.main.eval("window.renderCalls"), 3, "no render for results seen before")
        # "best" previews as "better": switching between them renders once.
        for effort in ("better", "best", "better"):
            self.main.run("const s = document.querySelector('select[aria-label=\"Compression effort\"]');"
                          f"s.value = '{effort}'; s.dispatchEvent(new Event('change'));")
            self.main.wait_for(f"!{APP}.busy")
        self.assertEqual(self.main.eval("window.renderCalls"), 4)

    def test_save_writes_the_generated_name_and_never_replaces_without_asking(self):
        self.open(self.photo)
        target = os.path.join(self.tmp, "photo-optimized.png")
        self.app.set_dialog_answers({"save": target})
        self.main.run(f"await {APP}.saveDialog();")
        request = [r for r in self.app.dialog_requests() if r["command"] == "save"][-1]["args"]
        self.assertEqual(request["defaultPath"], target)
        self.assertEqual([f["name"] for f in request["filters"]], ["PNG Image", "WebP Image", "AVIF Image"])
        self.assertEqual(decoded_size(target), (160, 96))
        self.assertEqual(os.path.getsize(target), self.state("app.stats.bytes"))

        # A name without an extension gets the format's.
        self.app.set_dialog_answers({"save": os.path.join(self.tmp, "no-extension")})
        self.main.run(f"await {APP}.saveDialog();")
        self.assertEqual(decoded_size(os.path.join(self.tmp, "no-extension.png")), (160, 96))

        # An existing file: the question comes first, about the file really written.
        kept = os.path.join(self.tmp, "kept.png")
        for typed in ("kept", "kept.png"):
            with open(kept, "wb") as f:
                f.write(b"precious")
            self.app.set_dialog_answers({"save": os.path.join(self.tmp, typed), "message": "Cancel"})
            self.main.run(f"await {APP}.saveDialog();")
            with open(kept, "rb") as f:
                self.assertEqual(f.read(), b"precious", typed)
            question = [r for r in self.app.dialog_requests() if r["command"] == "message"][-1]["args"]
            self.assertEqual(question["message"], "A file named “kept.png” already exists. Do you want to replace it?")
            self.assertEqual(question["buttons"], ["Replace", "Cancel"])
        self.app.set_dialog_answers({"save": os.path.join(self.tmp, "kept"), "message": "Replace"})
        self.main.run(f"await {APP}.saveDialog();")
        self.assertEqual(decoded_size(kept), (160, 96))

        # A long name of emoji is cut on whole characters within the file-name limit,
        # so the dialog still opens (its arguments stay valid) and the save goes through.
        self.main.run(f"{APP}.settings.filenameTemplate = args[0];", "\U0001F600" * 120 + "{name}")
        self.app.set_dialog_answers({"save": os.path.join(self.tmp, "long.png")})
        try:
            self.main.run(f"await {APP}.saveDialog();")
        finally:
            self.main.run(f"{APP}.settings.filenameTemplate = '{{name}}-optimized';")
        request = [r for r in self.app.dialog_requests() if r["command"] == "save"][-1]["args"]
        self.assertEqual(os.path.basename(request["defaultPath"]), "\U0001F600" * 50 + ".png")
        self.assertEqual(decoded_size(os.path.join(self.tmp, "long.png")), (160, 96))

        # A WebP name chosen while PNG is selected saves a WebP.
        self.app.set_dialog_answers({"save": os.path.join(self.tmp, "as.webp")})
        self.main.run(f"await {APP}.saveDialog();")
        with open(os.path.join(self.tmp, "as.webp"), "rb") as f:
            head = f.read(12)
        self.assertEqual((head[:4], head[8:12]), (b"RIFF", b"WEBP"))

    def test_minimum_quality_too_high_for_8_colours_shows_the_warning(self):
        self.open(self.photo)
        self.main.run(f"{APP}.settings.minQuality = 90; {APP}.setStep(2, 0);")
        self.main.wait_for(f"{APP}.statusWarning && !{APP}.busy")
        self.assertEqual(self.state("app.status"), "8 colors can't reach the minimum quality (90); showing the original. "
                                                   "Use more colors or lower the minimum in Advanced.")
        self.assertTrue(self.state("app.resultUrl === null && app.stats === null"))
        self.assertTrue(self.state("app.displayUrl === app.originalUrl"))
        self.assertEqual(self.main.eval("document.querySelector('.insp-optimized').textContent"), "…")
        # The next result clears the warning.
        self.main.run(f"{APP}.settings.minQuality = 0; {APP}.onSettingsChanged();")
        self.main.wait_for(f"!{APP}.statusWarning && {APP}.stats && !{APP}.busy")
        self.assertTrue(self.state("app.status.startsWith('Image size: ')"))

    def test_a_forty_colour_image_caps_the_amount_at_40(self):
        self.open(self.forty)
        self.main.wait_for(f"{APP}.originalColors === 40")
        exact = "document.querySelector('.amount-exact')"
        self.assertEqual(self.main.eval(f"{exact}.getAttribute('aria-label')"), "Exact colors, 2 to 40")
        ticks = self.main.eval("[...document.querySelectorAll('.amount-tick')].map(t => [t.classList.contains('is-past'), t.title])")
        self.assertEqual([past for past, _ in ticks], [False] * 6 + [True] * 6 + [False])
        self.assertEqual(ticks[6][1], "The source has only 40 colors")
        self.assertEqual(ticks[12][1], "Original")
        self.assertTrue(self.main.eval("document.querySelector('.amount-slider').classList.contains('has-cap')"))
        self.main.run("document.querySelectorAll('.amount-tick')[11].click();")
        self.main.wait_for(f"{APP}.settings.colors === 40 && !{APP}.busy")
        self.assertEqual(self.main.eval(f"{exact}.value"), "40")
        self.main.run(f"const e = {exact}; e.value = '100'; e.dispatchEvent(new Event('change'));")
        self.assertEqual(self.main.eval(f"{exact}.value"), "40")
        self.assertEqual(self.state("app.stats.colors"), 40)

    def test_a_hostile_file_name_is_shown_as_text_and_runs_nothing(self):
        hostile = os.path.join(self.tmp, HOSTILE)
        shutil.copyfile(self.photo, hostile)
        self.main.run("window.ran = false; window.alert = () => { window.ran = true; };")
        self.main.run(f"{APP}.sectionsOpen = {{ ...{APP}.sectionsOpen, filename: true }};")
        self.open(hostile)
        self.assertEqual(self.state("app.doc.name"), HOSTILE)
        self.assertEqual(self.main.invoke("plugin:window|title"), HOSTILE + " — Lumenfold")
        summary = self.main.eval("document.querySelector('.insp-summary-value.is-name').textContent")
        self.assertEqual(summary, "img src=x onerror=alert(1)--optimized.png")
        self.assertFalse(self.main.eval("window.ran"))
        self.assertEqual(self.main.eval("document.querySelectorAll('img[src=\"x\"]').length"), 0)
        # A failure naming the file reaches the status line as text.
        self.main.run(f"await {APP}.openPath(args[0]);", hostile + ".missing")
        self.assertIn(HOSTILE, self.state("app.status"))
        self.assertEqual(self.main.eval("document.querySelectorAll('img[src=\"x\"]').length"), 0)
        self.assertFalse(self.main.eval("window.ran"))
        with self.assertRaises(WebDriverError):
            self.app._session("GET", "/alert/text")

    def test_the_format_menu_by_keyboard(self):
        down, up, escape, enter = "\ue015", "\ue013", "\ue00c", "\ue007"
        focused = "document.activeElement.textContent.replace(/\\s+/g, ' ').trim()"

        def press(key, row):
            """A real key press, then the focus on the row whose text starts with `row`.
            On a loaded machine a synthetic key can get lost: when the focus has not
            moved at all, the key is sent once more."""
            before = self.main.eval(focused)
            arrived = (f"{APP}.formatMenu && document.activeElement.closest('#format-menu')"
                       f" && {focused}.startsWith({json.dumps(row)})")
            self.main.send_keys(key)
            try:
                self.main.wait_for(arrived, timeout=10)
            except AssertionError:
                now = self.main.eval(focused)
                if now != before:
                    raise AssertionError(f"{key!r}: the focus went from {before!r} to {now!r}, not to {row!r}")
                self.main.send_keys(key)
                self.main.wait_for(arrived, timeout=20)

        self.open(self.photo)
        self.main.run("document.querySelector('.format-button').focus();")
        press(down, "PNG")  # opens the menu on the chosen row
        self.main.screenshots("main-format-menu")
        gap = self.main.eval("document.getElementById('format-menu').getBoundingClientRect().top"
                             " - document.querySelector('.format-button').getBoundingClientRect().bottom")
        self.assertEqual(gap, 4, "the menu lies under its button")
        press(up, "AVIF")  # wraps around to the last row
        press(down, "PNG")
        press(down, "WebP LOSSLESS")
        self.main.send_keys(escape)
        self.main.wait_for(f"!{APP}.formatMenu && document.activeElement.classList.contains('format-button')")
        self.assertEqual(self.state("app.settings.format"), "png", "Escape chooses nothing")
        press(down, "PNG")
        press(down, "WebP LOSSLESS")
        press(down, "WebP LOSSY")
        self.main.send_keys(enter)
        self.main.wait_for(f"!{APP}.formatMenu && {APP}.settings.format === 'webp' && {APP}.stats && !{APP}.busy", timeout=60)
        self.assertTrue(self.state("app.settings.lossy"))
        self.assertIn(" · WebP lossy, quality ", self.state("app.status"))
        self.assertTrue(self.main.eval("document.activeElement.classList.contains('format-button')"))
        self.main.run(f"{APP}.settings.lossy = false; {APP}.settings.format = 'png'; {APP}.onSettingsChanged();")

    def test_while_a_new_format_renders_the_old_figures_read_out_of_date_and_nothing_below_moves(self):
        self.open(self.photo)
        self.assertIsNotNone(self.state("app.stats.quality"), "the PNG result has a quality")
        places = ("(() => ['.insp-facts', '.format-button'].map(s => {"
                  " const r = document.querySelector(s).getBoundingClientRect(); return [r.bottom, r.top]; }))()")
        stale = ("[...document.querySelectorAll('.insp-optimized.is-stale, .insp-quality.is-stale')].length"
                 " + ':' + document.querySelector('.insp-facts').getAttribute('aria-busy')")
        # The figures are shown a frame after the result comes: measure them drawn.
        self.main.wait_for("document.querySelector('.insp-facts').getClientRects().length > 0")
        self.main.painted()
        before = self.main.eval(places)
        self.assertEqual(self.main.eval(stale), "0:false")
        old_figures = self.main.eval("document.querySelector('.insp-facts').innerText")
        self.hold_renders()
        try:
            self.main.run(f"const app = {APP}; app.chooseFormat(app.formatChoices.find(r => r.id === 'webp-lossy'));")
            self.main.wait_for(f"window.heldRenders.length === 1 && {APP}.busy")
            self.main.painted()
            # The previous result's figures stay, marked out of date; nothing below them moves.
            self.assertEqual(self.main.eval(stale), "2:true")
            self.assertEqual(self.main.eval("document.querySelector('.insp-facts').innerText"), old_figures)
            self.assertEqual(self.main.eval(places), before)
            self.main.screenshots("main-inspector-format-change")
        finally:
            self.release_renders()
        self.main.wait_for(f"!{APP}.busy && {APP}.stats && {APP}.stats.quality == null", timeout=60)
        self.main.painted()
        # The new result has no quality: its row keeps its place, empty and unseen.
        self.assertEqual(self.main.eval(stale), "0:false")
        self.assertEqual(self.main.eval("getComputedStyle(document.querySelector('.insp-quality .fact-k')).visibility"),
                         "hidden")
        self.assertEqual(self.main.eval(places), before)
        self.main.run(f"{APP}.settings.lossy = false; {APP}.settings.format = 'png'; {APP}.onSettingsChanged();")
        self.wait_result()

    def test_defaults_current_answers_the_settings_as_defaults(self):
        self.main.run(f"{APP}.settings.format = 'webp'; {APP}.settings.lossy = true; {APP}.setStep(4);")
        payload = self.main.run(
            "const api = window.__LUMENFOLD__;"
            "let answer; const got = new Promise(r => { answer = r; });"
            "await api.listen('defaults-current', e => answer(e.payload));"
            "await api.emit('defaults-current-request'); return await got;")
        self.assertEqual((payload["format"], payload["webpLossy"], payload["colors"]), ("webp", True, 24))
        self.assertEqual((payload["view"], payload["zoom"], payload["inspector"]), ("optimized", "fit", "remember"))
        for gone in ("levels", "tolerance", "lossy"):
            self.assertNotIn(gone, payload)

    def test_screenshots_of_the_inspector(self):
        # A real photograph (one of the page's own backgrounds), at 32 colours.
        photo = os.path.join(self.tmp, "forest.webp")
        shutil.copyfile(os.path.join(ROOT, "ui", "backgrounds", "forest-1920.webp"), photo)
        self.open(photo)
        self.main.run(f"{APP}.setStep(5, 0);")
        self.main.wait_for(f"{APP}.stats && {APP}.stats.colors <= 32 && !{APP}.busy")
        self.main.run(f"{APP}.toast = '';")
        for path in self.main.screenshots("main-document"):
            self.assertTrue(os.path.getsize(path) > 0)
        self.open(self.photo)
        self.main.run(f"{APP}.sectionsOpen = {{ background: true, filename: true, advanced: true }};"
                      f"{APP}.settings.trim = true; {APP}.onSettingsChanged(); {APP}.toast = '';")
        self.wait_result()
        for path in self.main.screenshots("main-inspector"):
            self.assertTrue(os.path.getsize(path) > 0)
        self.main.run("document.querySelector('.inspector-panel').scrollTop = 10000;")
        self.main.screenshots("main-inspector-advanced")


class StartUpTest(unittest.TestCase):
    def test_a_command_line_file_opens_after_the_defaults_are_applied(self):
        tmp = tempfile.mkdtemp(prefix="lumenfold-start-")
        try:
            photo = os.path.join(tmp, "start.png")
            write_png(photo, 64, 48, photo_pixel)
            defaults = {"colors": 16, "dither": False, "format": "webp", "webpLossy": False, "view": "split"}
            with Desktop(args=[photo], preferences={"mode": "pro", "defaults": defaults}) as app:
                main = app.window("main")
                main.wait_for(f"{APP}.doc && {APP}.stats && !{APP}.busy")
                state = main.eval(f"(() => {{ const a = {APP}; return [a.doc.name, a.settings.colors, a.settings.dither,"
                                  " a.settings.format, a.stats.colors, a.status]; })()")
                self.assertEqual(state[:5], ["start.png", 16, False, "webp", 16])
                self.assertIn("· WebP lossless ·", state[5])
                stored = main.eval("JSON.parse(localStorage.getItem('lumenfold.prefs.v1'))")
                self.assertEqual((stored["settings"]["colors"], stored["split"]), (16, True))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(verbosity=2)
