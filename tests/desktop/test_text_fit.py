"""The pages' texts in the designed font, in the real web view: the stylesheet's sans
stack resolves to Roboto on Linux, and the texts that the layout gives a fixed room
show whole there: the main window's update area at the window's default width,
Settings' shortcut table, and the support window's screenshot captions. A text is
cut when its element's scrollWidth exceeds its clientWidth (an ellipsis) or when it
wraps onto a second line; only a long shortcut may take two lines, broken after a
"+"."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop, OneAppTest, component, wait_until  # noqa: E402

APP = component("#app")
BODY = component()
NO_CHECKS = {"mode": "pro", "updates": {"check_on_launch": False, "check_periodically": False}}

# The elements of `selector` that show but whose text is wider than their content box:
# [text, its width, the room]. (scrollWidth leaves out the end padding, so a text cut
# by less than that padding would pass it.)
CUT = """return [...document.querySelectorAll(args[0])].filter(e => e.getClientRects().length).map(e => {
    const text = document.createRange();
    text.selectNodeContents(e);
    const style = getComputedStyle(e);
    const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return [e.textContent.trim(), text.getBoundingClientRect().width, room];
  }).filter(([, width, room]) => width > room + 0.01);"""
FRAME = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"


class TextFitTest(OneAppTest):
    @classmethod
    def desktop(cls):
        return Desktop(reduced_motion=True, preferences=NO_CHECKS)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.main.wait_for(f"{APP}?.appInfo.version")

    def tearDown(self):
        self.close_other_windows()

    def cut(self, window, selector):
        return window.run(FRAME + CUT, selector)

    def test_the_sans_stack_resolves_to_roboto(self):
        # The same text measured in the body's font, in Roboto and in the fallback
        # family: Roboto must be installed (it differs from the fallback) and chosen.
        widths = self.main.run(
            "const c = document.createElement('canvas').getContext('2d');"
            "const text = 'Show/Hide Inspector · Version 2.0.0 is available';"
            "const width = (family) => { c.font = '13px ' + family; return c.measureText(text).width; };"
            "return [width(getComputedStyle(document.body).fontFamily), width('Roboto'), width('DejaVu Sans')];")
        body, roboto, fallback = widths
        self.assertNotEqual(roboto, fallback, "Roboto is installed")
        self.assertEqual(body, roboto, "the pages draw in Roboto")

    def test_every_update_line_shows_whole_at_the_default_width(self):
        # ("Version 2.0.0 installs when you quit" is wider than the 248 px area leaves
        # beside the version label and the dot; it is cut with an ellipsis.)
        self.assertEqual(self.main.eval("window.innerWidth"), 1180)
        offer = "{version: '2.0.0', notes: '', date: ''}"
        cases = [
            ("lastCheck = 'error'", "Couldn’t check for updates"),
            ("lastCheck = 'ok'", "Up to date"),
            (f"update = {offer}", "Version 2.0.0 is available"),
            (f"update = {offer}; app.bgDownload = {{done: 100, total: 100}}", "Downloading 2.0.0… 100%"),
            (f"update = {offer}; app.updateState = 'downloading'; app.updateProgress = {{done: 57, total: 100}}",
             "Downloading 2.0.0… 57%"),
            (f"update = {offer}; app.updateState = 'installing'", "Installing 2.0.0…"),
            ("updateState = 'checking'", "Checking for updates…"),
            ("appInfo = Object.assign({}, app.appInfo, {updatable: false})", "No updates in this build"),
        ]
        # The lines of a build that takes updates, whatever this build was made with.
        updatable = self.main.eval(f"{APP}.appInfo.updatable")
        reset = ("app.update = null; app.updateState = ''; app.updateDownloaded = false; app.bgDownload = null;"
                 " app.updateProgress = {done: 0, total: 0}; app.lastCheck = '';"
                 " app.appInfo = Object.assign({}, app.appInfo, {updatable: true});")
        try:
            for setting, text in cases:
                with self.subTest(text):
                    self.main.run(f"const app = {APP}; {reset} app.{setting};")
                    self.main.wait_for(f"document.querySelector('.update-line').textContent === {text!r}")
                    self.assertEqual(self.cut(self.main, ".update-line, .update-version"), [])
                    area_right = self.main.eval("document.querySelector('.update-area').getBoundingClientRect().right")
                    self.assertLessEqual(area_right, self.main.eval("window.innerWidth"))
                    if text.startswith("Downloading 2.0.0… 57"):
                        self.main.screenshots("main-update-downloading")
        finally:
            self.main.run(f"const app = {APP}; {reset} app.appInfo.updatable = args[0];", updatable)

    def open_settings(self, tab):
        self.main.invoke("show_settings", {"tab": tab})
        settings = self.app.window("settings")
        settings.wait_for(f"({BODY}?.prefs ?? null) !== null"
                          " && document.hidden === false")
        return settings

    def test_the_shortcut_table_shows_every_label_and_key_whole(self):
        settings = self.open_settings("shortcuts")
        settings.wait_for("document.querySelectorAll('.shortcut-label').length > 0")
        self.assertEqual(self.cut(settings, ".shortcut-label, .shortcut-field"), [])
        # A changed shortcut is bold and gives part of its control to the reset
        # button: two modifiers, three, and the longest the recorder takes (all four
        # modifiers and the longest key names), on the row with the longest label.
        cases = [("CmdOrCtrl+Shift+I", "Ctrl+Shift+I", 1), ("CmdOrCtrl+Alt+Shift+I", "Ctrl+Alt+Shift+I", 1),
                 ("CmdOrCtrl+Alt+Shift+Super+Backspace", "Ctrl+Alt+Shift+Super+Backspace", 2),
                 ("CmdOrCtrl+Alt+Shift+Super+PageDown", "Ctrl+Alt+Shift+Super+PageDown", 2)]
        for binding, shown, lines in cases:
            with self.subTest(binding):
                settings.run(f"const s = {BODY}; s.prefs.shortcuts = Object.assign({{}}, s.prefs.shortcuts,"
                             " {inspector: args[0]});", binding)
                settings.wait_for("document.querySelector('[data-shortcut=inspector] .shortcut-reset')"
                                  f"?.getClientRects().length && document.querySelector("
                                  f"'[data-shortcut=inspector] .shortcut-field').textContent === {shown!r}")
                self.assertEqual(self.cut(settings, ".shortcut-label, .shortcut-field"), [])
                field = settings.run(FRAME + """
                    const group = document.querySelector('[data-shortcut=inspector]');
                    const field = group.querySelector('.shortcut-field');
                    const tops = new Set([...group.querySelectorAll('.text-piece')].flatMap(
                      p => [...p.getClientRects()].map(r => Math.round(r.top))));
                    const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
                    // The space to the control above, and between the two above it (one line each).
                    const above = (g) => g.closest('.shortcut-row-wrap').previousElementSibling.querySelector('.shortcut-group');
                    const gap = (upper, lower) => lower.getBoundingClientRect().top - upper.getBoundingClientRect().bottom;
                    const text = document.createRange();
                    text.selectNodeContents(field);
                    const [t, g] = [text.getBoundingClientRect(), group.getBoundingClientRect()];
                    return {gaps: [gap(above(group), group), gap(above(above(group)), above(group))],
                            inset: Math.min(t.top - g.top, g.bottom - t.bottom),
                            overflow: field.scrollWidth - field.clientWidth,
                            broken: [...group.querySelectorAll('.text-piece')].filter(p => p.getClientRects().length !== 1)
                              .map(p => p.textContent),
                            lines: tops.size,
                            inside: inside(group.querySelector('.shortcut-reset').getBoundingClientRect(),
                                           group.getBoundingClientRect())};""")
                self.assertLessEqual(field["overflow"], 0, "the field's text is not cut")
                self.assertEqual(field["broken"], [], "a line breaks only after a +")
                self.assertEqual(field["lines"], lines)
                self.assertTrue(field["inside"], "the reset button stays inside the control")
                near, usual = field["gaps"]
                self.assertGreaterEqual(usual, 4)
                self.assertAlmostEqual(near, usual, delta=0.5, msg="the control stands as far from its neighbour as others")
                self.assertGreaterEqual(field["inset"], 4, "the text keeps clear of the control's border")
        # Settings saves its copy a moment later; the screenshots' scheme changes come after.
        self.wait_saved(lambda prefs: prefs.get("shortcuts", {}).get("inspector") == cases[-1][0])
        settings.screenshots("settings-shortcuts-changed")
        settings.run(f"{BODY}.resetAllShortcuts();")
        self.wait_saved(lambda prefs: not prefs.get("shortcuts"))

    def wait_saved(self, condition):
        wait_until(lambda: condition(self.app.read_preferences()), message="the preferences are saved")

    def test_screenshot_captions_keep_to_one_line(self):
        self.main.invoke("show_support", {"context": {"docId": None, "diagnostics": ""}})
        support = self.app.window("support")
        support.wait_for(f"({BODY}?.details ?? null) !== null")
        wait_until(lambda: support.invoke("plugin:window|is_visible", {"label": "support"}),
                   message="the page shows its window")
        # Prepared screenshots as the page keeps them, with the widest captions a
        # screenshot can have (sides up to 2000 px, up to 1,200,000 bytes).
        support.run(
            "const canvas = document.createElement('canvas'); canvas.width = 112; canvas.height = 74;"
            "const g = canvas.getContext('2d'); g.fillStyle = '#4a7'; g.fillRect(0, 0, 112, 74);"
            "const blob = await new Promise(r => canvas.toBlob(r, 'image/png'));"
            f"const s = {BODY};"
            "for (const [width, height, bytes] of [[1180, 780, 292000], [2000, 1999, 999999], [1999, 2000, 1200000]])"
            "  s.shots.push({name: 'shot.png', type: 'image/png', data: '', url: URL.createObjectURL(blob),"
            "               bytes, width, height});")
        support.wait_for("document.querySelectorAll('.support-shot figcaption').length === 3")
        captions = support.run(
            FRAME + "return [...document.querySelectorAll('.support-shot figcaption')].map(c => [c.textContent,"
            " c.getClientRects().length, c.getBoundingClientRect().height,"
            " parseFloat(getComputedStyle(c).lineHeight), c.scrollWidth > c.clientWidth]);")
        self.assertEqual([c[0] for c in captions],
                         ["1180 × 780, 292 KB", "2000 × 1999, 1000 KB", "1999 × 2000, 1.2 MB"])
        for text, _, height, line, overflows in captions:
            self.assertLess(height, 1.5 * line, f"{text!r} keeps to one line")
            self.assertFalse(overflows, text)
        support.screenshots("support-captions")


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
