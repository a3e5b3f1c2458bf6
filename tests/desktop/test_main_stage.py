"""The main window's stage and frame in the real web view, driven by real pointer and
key events through the X server: split comparison with its tags and rotate button,
the image and its backing on one pixel grid, zoom by accelerator and by typed
percentage, the compare key, the menu forms (first launch, shortcut recording), the
compact and narrow layouts, and the MCP box with a real `lumenfold --mcp` server.
Screenshots light and dark."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, Desktop, OneAppTest, component, viewable_windows, wait_until, xdotool  # noqa: E402
from test_main_document import write_png  # noqa: E402

APP = component("#app")
READY = f"{APP}.status === 'Open an image, or drop one onto the window.'"
# The page installs each menu it builds (asynchronously, from its state) with this command.
SET_MENU = "plugin:menu|set_as_app_menu"
REFUSAL = "Lumenfold's MCP server is turned off. Turn it on in Lumenfold \u2192 Settings \u2192 MCP."


def banded_pixel(x, y):
    """Opaque diagonal colour bands: plenty of colours, nothing to trim."""
    return ((x * 3) % 256, (y * 5) % 256, (x + y) % 256, 255)


class StageWindow:
    """The main window with pointer and key helpers in page coordinates."""

    def __init__(self, app):
        self.app = app
        self.main = app.window("main")
        self.main.wait_for(READY)
        self.origin = None

    def state(self, expression):
        return self.main.eval(f"(() => {{ const app = {APP}; return {expression}; }})()")

    def focus(self):
        self.main.focus()

    def page_origin(self):
        """Screen position of the page's (0, 0), read from a real pointer move (the
        window may show a menu bar above the page)."""
        self.focus()
        self.main.run("window.seenOrigin = null; window.addEventListener('pointermove',"
                      " e => { window.seenOrigin = [e.screenX - e.clientX, e.screenY - e.clientY]; });")
        at = self.main.invoke("plugin:window|inner_position")
        # A move onto the window may reach the page only as an entry: it moves twice.
        xdotool("mousemove", at["x"] + 301, at["y"] + 301, "mousemove", at["x"] + 300, at["y"] + 300)
        self.origin = tuple(self.main.wait_for("window.seenOrigin"))
        return self.origin

    def centre_of(self, selector, last=False):
        """The centre of the first (or last) shown element that matches, once one is
        shown (the page draws a change of its state a moment later)."""
        pick = "at(-1)" if last else "at(0)"
        return self.main.wait_for(f"(() => {{ const e = [...document.querySelectorAll({json.dumps(selector)})]"
                                  f".filter(e => e.getClientRects().length).{pick};"
                                  " if (!e) return null; const r = e.getBoundingClientRect();"
                                  " return [r.left + r.width / 2, r.top + r.height / 2]; })()")

    def click(self, selector, last=False):
        """A real click in the middle of the element; returns once the page has had it."""
        x, y = self.centre_of(selector, last)
        ox, oy = self.origin or self.page_origin()
        clicks = self.main.run("if (window.clicks === undefined) { window.clicks = 0;"
                               " window.addEventListener('pointerup', () => { window.clicks += 1; }, true); }"
                               "return window.clicks;")
        xdotool("mousemove", round(ox + x), round(oy + y), "click", 1)
        self.main.wait_for(f"window.clicks > {clicks}")

    def open(self, path):
        self.main.run(f"await {APP}.openPath(args[0]);", path)
        self.main.wait_for(f"{APP}.doc && !{APP}.busy && {APP}.stats && {APP}.displayUrl")

    def frame(self):
        self.main.painted()

    def opens_requested(self):
        return len([r for r in self.app.dialog_requests() if r["command"] == "open"])

    def press_unclaimed(self, keys, key):
        """Presses `keys` (xdotool names) in the main window and waits until the
        press of `key` with Ctrl has reached the page: no accelerator took it."""
        self.focus()
        self.app.press_keys(keys)
        self.main.wait_for_key(key, ctrl=True)


class BandsApp(OneAppTest):
    """One running program with a 1600 x 1000 banded photograph, `cls.big`, to open,
    and its stage window `cls.w`."""

    @classmethod
    def prepare(cls, app):
        cls.big = os.path.join(cls.tmp, "bands.png")
        write_png(cls.big, 1600, 1000, banded_pixel)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w = StageWindow(cls.app)
        cls.main = cls.w.main


class StageTest(BandsApp):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w.open(cls.big)

    @classmethod
    def desktop(cls):
        return Desktop(reduced_motion=True, dialogs={"open": None})

    def setUp(self):
        self.main.run(f"{APP}.setView('optimized'); {APP}.zoomToFit(); {APP}.setSplitAngle(0);"
                      f"{APP}.centerSplit(); {APP}.closeZoomMenu(false);")
        self.w.focus()

    def test_split_tags_sit_in_their_corners_and_a_rotate_click_goes_to_the_next_right_angle(self):
        self.main.run(f"{APP}.setView('split');")
        stage = self.main.eval("(() => { const r = document.querySelector('.stage').getBoundingClientRect();"
                               " return [r.left, r.top, r.right, r.bottom]; })()")
        expected = {0: {"Original": "top-left", "Optimized": "top-right"},
                    90: {"Original": "top-left", "Optimized": "bottom-left"},
                    45: {"Original": "top-left", "Optimized": "bottom-right"}}
        for angle, corners in expected.items():
            self.main.run(f"{APP}.setSplitAngle({angle});")
            self.w.frame()
            tags = self.main.eval("[...document.querySelectorAll('.stage-tag')].filter(t => t.getClientRects().length)"
                                  ".map(t => { const r = t.getBoundingClientRect();"
                                  " return [t.textContent, r.left, r.top, r.right, r.bottom]; })")
            found = {}
            for text, left, top, right, bottom in tags:
                vertical = "top" if abs(top - stage[1] - 10) < 1 else "bottom" if abs(stage[3] - bottom - 10) < 1 else "?"
                horizontal = "left" if abs(left - stage[0] - 10) < 1 else "right" if abs(stage[2] - right - 10) < 1 else "?"
                found[text.split(" ·")[0]] = f"{vertical}-{horizontal}"
            self.assertEqual(found, corners, f"at {angle}°")
            self.main.screenshots(f"main-split-{angle}")

        # A real click on a rotate button at 30° turns the line to 90°.
        self.main.run(f"{APP}.setSplitAngle(30);")
        self.w.frame()
        self.w.click(".split-rotate")
        self.main.wait_for(f"{APP}.splitAngle === 90")
        self.assertEqual(json.loads(self.main.eval("localStorage.getItem('lumenfold.prefs.v1')"))["splitAngle"], 90)

    def test_the_image_and_its_backing_share_edges_on_the_pixel_grid(self):
        # The 1600 x 1000 photograph at Fit in the 911 px wide stage is 871 x 544.375 px:
        # a fraction of a pixel that once let the backing show as a hairline.
        edges = ("(() => ['.image-bed', '.stage > .stage-image', '.split-layer .stage-image'].map(s => {"
                 " const r = document.querySelector(s).getBoundingClientRect();"
                 " return [r.left, r.top, r.right, r.bottom]; }))()")
        steps = (("Fit", "app.zoomToFit();"),
                 ("a third, panned by a fraction", "app.zoomTo(1 / 3 / app.dpr); app.panX = 10.3; app.panY = -4.6;"))
        self.main.run(f"{APP}.setView('split');")
        for name, step in steps:
            with self.subTest(name):
                self.main.run(f"const app = {APP}; {step}")
                self.w.frame()
                zoom, dpr = self.w.state("[app.zoom, app.dpr]")
                self.assertTrue((1000 * zoom * dpr) % 1 or (1600 * zoom * dpr) % 1, "the zoomed size has a fraction")
                bed, image, original = self.main.eval(edges)
                for edge, image_edge, original_edge in zip(bed, image, original):
                    self.assertAlmostEqual(image_edge, edge, places=3, msg=f"image {image} on its backing {bed}")
                    self.assertAlmostEqual(original_edge, edge, places=3, msg=f"original {original} on {bed}")
                    self.assertAlmostEqual(edge * dpr, round(edge * dpr), places=3, msg=f"{bed} on the device's pixels")
        self.main.screenshots("main-split-on-the-grid")

    def test_ctrl_equal_stops_at_one_hundred_percent_and_a_typed_comma_percentage_applies(self):
        self.assertLess(self.w.state("app.deviceZoom"), 0.6, "the window fits the image below 100 %")
        self.app.press_keys("ctrl+equal")
        self.main.wait_for(f"!{APP}.fitMode")
        self.assertAlmostEqual(self.w.state("app.deviceZoom"), 1.0, places=9)
        self.assertEqual(self.w.state("app.zoomLabel"), "100%")
        self.app.press_keys("ctrl+equal")
        self.main.wait_for(f"{APP}.deviceZoom > 1.5")
        self.assertAlmostEqual(self.w.state("app.deviceZoom"), 2.0, places=9)
        self.app.press_keys("ctrl+minus")
        self.main.wait_for(f"{APP}.deviceZoom < 1.5")
        self.assertAlmostEqual(self.w.state("app.deviceZoom"), 1.0, places=9)

        # The zoom menu's custom field, typed into with real keys.
        self.w.click(".zoom-btn")
        # x-show draws the menu a task after the flag turns.
        self.main.wait_for(f"{APP}.zoomMenu && document.querySelector('.zoom-menu .zoom-item')?.getClientRects().length")
        self.w.click(".zoom-menu .zoom-item", last=True)  # "Custom…"
        self.main.wait_for("document.activeElement && document.activeElement.classList.contains('zoom-field')")
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "40", "12,5%")
        xdotool("key", "Return")
        self.main.wait_for(f"!{APP}.zoomMenu")
        self.assertAlmostEqual(self.w.state("app.deviceZoom"), 0.125, places=9)
        self.assertEqual(self.w.state("app.zoomLabel"), "12.5%")
        self.assertEqual(self.main.eval("document.querySelector('.zoom-value').textContent.trim()"), "12.5%")
        self.assertTrue(self.main.eval("document.activeElement.classList.contains('zoom-btn')"))

    def test_holding_space_shows_the_other_view_but_a_text_field_takes_the_space(self):
        self.w.click(".stage")  # the stage takes no focus; the page keeps the keys
        self.main.run("document.activeElement && document.activeElement.blur();")
        self.assertEqual(self.w.state("app.displayUrl === app.resultUrl"), True)
        xdotool("keydown", "space")
        try:
            self.main.wait_for(f"{APP}.spaceHeld")
            self.assertTrue(self.w.state("app.displayUrl === app.originalUrl"))
            self.w.frame()
            self.assertEqual(self.main.eval("[...document.querySelectorAll('.stage-tag')]"
                                            ".filter(t => t.getClientRects().length).map(t => t.textContent)"),
                             ["Original"])
        finally:
            xdotool("keyup", "space")
        self.main.wait_for(f"!{APP}.spaceHeld")
        self.assertTrue(self.w.state("app.displayUrl === app.resultUrl"))

        # In the original view the held key shows the optimized image.
        self.main.run(f"{APP}.setView('original');")
        xdotool("keydown", "space")
        try:
            self.main.wait_for(f"{APP}.spaceHeld")
            self.assertTrue(self.w.state("app.displayUrl === app.resultUrl"))
        finally:
            xdotool("keyup", "space")
        self.main.wait_for(f"!{APP}.spaceHeld")

        # The filename field types the space and nothing is compared.
        self.main.run(f"{APP}.sectionsOpen.filename = true;")
        self.main.wait_for("document.querySelector('#filename-template').getClientRects().length")
        before = self.main.eval("document.querySelector('#filename-template').value")
        self.w.click("#filename-template")
        self.main.wait_for("document.activeElement && document.activeElement.id === 'filename-template'")
        xdotool("key", "End", "space")
        self.main.wait_for(f"document.querySelector('#filename-template').value === {json.dumps(before + ' ')}")
        self.assertFalse(self.w.state("app.spaceHeld"))
        xdotool("key", "BackSpace")
        self.main.wait_for(f"document.querySelector('#filename-template').value === {json.dumps(before)}")
        self.main.run("document.activeElement.blur();" f"{APP}.sectionsOpen.filename = false;")

    def test_shortcut_recording_takes_the_accelerators_away_and_gives_them_back(self):
        opened = self.w.opens_requested()
        self.main.record_commands()
        self.main.record_keys()
        menus = self.main.answered(SET_MENU)
        self.main.run("await window.__LUMENFOLD__.emit('shortcut-recording', true);")
        self.main.wait_answered(SET_MENU, menus + 1)
        self.w.press_unclaimed("ctrl+o", "o")
        self.assertEqual(self.w.opens_requested(), opened, "no open dialog while Settings records")
        menus = self.main.answered(SET_MENU)
        self.main.run("await window.__LUMENFOLD__.emit('shortcut-recording', false);")
        self.main.wait_answered(SET_MENU, menus + 1)
        self.w.focus()
        self.app.press_keys("ctrl+o")
        wait_until(lambda: self.w.opens_requested() > opened, message="Ctrl+O opens the dialog again")

    def test_compact_and_narrow_layouts(self):
        self.main.run(f"{APP}.setView('split');")
        for width, compact, narrow in ((850, True, False), (700, True, True)):
            self.main.run("await window.__LUMENFOLD__.getCurrentWindow().setSize("
                          "new window.__LUMENFOLD__.LogicalSize(args[0], 700));", width)
            self.main.wait_for(f"window.innerWidth === {width} && {APP}.winWidth === {width}")
            self.w.frame()
            self.assertEqual(self.w.state("[app.compact, app.narrow]"), [compact, narrow])
            widths = self.main.eval("[...document.querySelectorAll('.view-seg button')]"
                                    ".map(b => Math.round(b.getBoundingClientRect().width))")
            self.assertEqual(widths, [32, 32, 32], f"icon-only view buttons at {width} px")
            labels = self.main.eval("[...document.querySelectorAll('.toolbar .tool-label')]"
                                    ".filter(l => l.getClientRects().length).length")
            self.assertEqual(labels, 0, f"no toolbar labels at {width} px")
            size_line = self.main.eval("(() => { const s = document.querySelector('.toolbar-size');"
                                       " return Boolean(s && s.getClientRects().length); })()")
            self.assertEqual(size_line, not narrow)
            self.main.screenshots(f"main-{width}")
        # At 700 px the inspector button opens a drawer; widening past 760 closes it.
        self.main.run(f"{APP}.drawerOpen = false;")
        self.w.origin = None
        self.w.click("button[aria-label='Inspector']")
        self.main.wait_for(f"{APP}.drawerOpen && {APP}.inspectorVisible")
        self.main.screenshots("main-700-drawer")
        self.main.run("await window.__LUMENFOLD__.getCurrentWindow().setSize("
                      "new window.__LUMENFOLD__.LogicalSize(1180, 780));")
        self.main.wait_for(f"window.innerWidth === 1180 && !{APP}.drawerOpen")
        self.w.origin = None


    def test_the_stage_pops_its_menu_at_the_pointer_and_a_menu_item_acts(self):
        self.main.run(f"{APP}.setView('optimized');")
        x, y = self.w.centre_of(".stage")
        ox, oy = self.w.origin or self.w.page_origin()
        before = set(viewable_windows())
        self.main.record_commands()
        popups = self.main.answered("plugin:menu|popup")
        xdotool("mousemove", round(ox + x), round(oy + y), "click", 3)
        # Shown by the page's command, which returns once the menu has the keyboard.
        self.main.wait_answered("plugin:menu|popup", popups + 1)
        wait_until(lambda: set(viewable_windows()) - before, message="the preview menu pops up")
        # Down to "Split Comparison": Zoom In, Zoom Out, Actual Pixels, Natural Size (disabled,
        # no DPI), Zoom to Fit, Optimized, Split Comparison.
        xdotool("key", "--delay", "80", "Down", "Down", "Down", "Down", "Down", "Down", "Return")
        self.main.wait_for(f"{APP}.viewMode === 'split'")
        wait_until(lambda: not set(viewable_windows()) - before, message="the menu closes")

    def test_an_error_toast_shows_and_records_the_problem_without_its_path(self):
        missing = os.path.join(self.tmp, "secret-folder", "gone.png")
        self.main.run(f"{APP}.problems = []; {APP}.flash('Couldn’t read ' + args[0] + ': No such file', true);", missing)
        self.main.wait_for(f"{APP}.toast && {APP}.toastError")
        self.assertIn(missing, self.main.eval("document.querySelector('.toast').innerText"))
        problem = self.w.state("app.problems.at(-1)")
        self.assertEqual(problem["text"], "Couldn’t read [a file]: No such file")
        self.assertRegex(problem["at"], r"^\d\d:\d\d:\d\d$")
        self.assertIn("Recent problems:\n  " + problem["at"] + "  Couldn’t read [a file]: No such file",
                      self.w.state("app.diagnosticsText()"))
        self.main.screenshots("main-error-toast")
        self.main.run(f"{APP}.toast = '';")


class FirstLaunchTest(unittest.TestCase):
    def test_without_a_mode_the_accelerators_do_nothing_until_one_is_chosen(self):
        with Desktop(preferences=None, reduced_motion=True, dialogs={"open": None}) as app:
            w = StageWindow(app)
            # The chooser's start ends with taking the focus; the keys go to the main window after.
            app.window("setup").wait_for("document.hasFocus()")
            w.main.wait_for(f"{APP}.setupOpen")
            w.main.record_keys()
            for keys, key in (("ctrl+o", "o"), ("ctrl+comma", ",")):
                w.press_unclaimed(keys, key)
            self.assertEqual(w.opens_requested(), 0, "Ctrl+O does nothing while the chooser is open")
            self.assertNotIn("settings", w.main.invoke("plugin:window|get_all_windows"))
            # The chooser's answer arrives as a preferences change: the full menu returns.
            w.main.record_commands()
            w.main.run("const api = window.__LUMENFOLD__; const prefs = await api.invoke('load_preferences');"
                       "await api.invoke('save_preferences', {preferences: Object.assign({}, prefs, {mode: 'pro'})});")
            w.main.wait_for(f"!{APP}.setupOpen && !{APP}.lite")
            w.main.wait_answered(SET_MENU, 1)
            w.focus()
            app.press_keys("ctrl+o")
            wait_until(lambda: w.opens_requested() > 0, message="Ctrl+O opens the dialog once a mode is chosen")


class McpBoxTest(unittest.TestCase):
    def call(self, app, request_id):
        """One tool call of a real MCP server sharing the window's configuration."""
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "Stage Test", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
             "params": {"name": "image_info", "arguments": {"path": self.image}}},
        ]
        env = dict(os.environ, XDG_CONFIG_HOME=app.config_home)
        proc = subprocess.run([EXE, "--mcp"], input="".join(json.dumps(line) + "\n" for line in lines).encode(),
                              capture_output=True, env=env, timeout=60)
        answers = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        return [a for a in answers if a.get("id") == request_id][0]["result"]

    def test_a_real_server_call_flashes_the_dot_and_lists_and_the_switch_refuses_the_next(self):
        tmp = tempfile.mkdtemp(prefix="lumenfold-mcpbox-")
        self.image = os.path.join(tmp, "tiny.png")
        write_png(self.image, 8, 6, banded_pixel)
        try:
            with Desktop(reduced_motion=True) as app:
                w = StageWindow(app)
                w.main.run("window.flashes = []; const app = " + APP + ";"
                           "setInterval(() => { if (app.mcpFlash && window.flashes.at(-1) !== app.mcpFlash)"
                           " window.flashes.push(app.mcpFlash); if (!app.mcpFlash) window.flashes.push(''); }, 20);")
                result = self.call(app, 7)
                self.assertFalse(result.get("isError", False), result)
                w.main.wait_for("window.flashes.includes('ok')")
                w.main.wait_for(f"{APP}.mcpRecent.length >= 1")
                w.click(".mcp-dot-btn")
                w.main.wait_for(f"{APP}.mcpMenu")
                w.main.wait_for("document.querySelectorAll('.mcp-pop .mcp-call').length >= 1")
                first = w.main.eval("document.querySelector('.mcp-pop .mcp-call').innerText")
                self.assertIn("Stage Test", first)
                self.assertIn("image_info", first)
                self.assertIn("tiny.png, 8 × 6", first)
                w.main.screenshots("main-mcp-pop")

                w.click(".mcp-switch")
                wait_until(lambda: app.read_preferences().get("mcpEnabled") is False,
                           message="the switch writes mcpEnabled: false")
                self.assertFalse(w.state("app.mcpMenu"))
                refused = self.call(app, 8)
                self.assertTrue(refused.get("isError"))
                self.assertEqual(refused["content"][0]["text"], REFUSAL)
                w.main.screenshots("main-mcp-off")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
