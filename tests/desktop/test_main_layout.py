"""The main window's frame as the window changes, in the real web view: the view tab
and the stage's layers stay hidden without a document whatever the inspector and the
window size do; nothing covers the view tab's controls and the tab covers no corner
tag, at every width, with the inspector beside the stage or as a drawer; in split
comparison the rotate buttons keep clear of the view tab and take a real click; the
inspector's content keeps its width when its scroll bar comes or goes."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import Desktop  # noqa: E402
from test_main_stage import APP, BandsApp  # noqa: E402

RECT = "(e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })"
SHOWN = "[...document.querySelectorAll(args[0])].filter(e => e.getClientRects().length)"
# The view tab's controls that something else covers: the element at the centre or
# near a corner of each is not the control (or inside it).
COVERED_CONTROLS = """
  return [...document.querySelectorAll('.zoom-float button')].filter((b) => b.getClientRects().length).filter((b) => {
    const r = b.getBoundingClientRect();
    const points = [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + 2, r.top + 2], [r.right - 2, r.top + 2],
                    [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]];
    return points.some(([x, y]) => !b.contains(document.elementFromPoint(x, y)));
  }).map((b) => b.getAttribute('aria-label'));
"""
# The contrast ratio (as for text) between the plain tag "Original", laid over the
# stage, and the stage around it.
TAG_CONTRAST = """
  const rgba = (text) => { const [r, g, b, a = 1] = text.match(/[\\d.]+/g).map(Number); return [r, g, b, a]; };
  const tag = [...document.querySelectorAll('.stage-tag')].find(t => t.textContent === 'Original');
  const stage = rgba(getComputedStyle(document.querySelector('.stage')).backgroundColor);
  const [r, g, b, a] = rgba(getComputedStyle(tag).backgroundColor);
  const over = [r, g, b].map((c, i) => c * a + stage[i] * (1 - a));
  const luminance = (rgb) => rgb.slice(0, 3).map(c => c / 255).map(c => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [light, dark] = [luminance(over), luminance(stage)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
"""
DRAWER_CONTROLS = ".inspector.is-open button, .inspector.is-open input, .inspector.is-open select"


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class MainLayoutTest(BandsApp):
    @classmethod
    def desktop(cls):
        return Desktop(reduced_motion=True)

    def tearDown(self):
        self.resize(1180)
        self.main.run(f"{APP}.inspectorOpen = true; {APP}.drawerOpen = false; {APP}.setView('optimized');"
                      f"{APP}.setSplitAngle(0); {APP}.centerSplit();")

    def resize(self, width, height=780):
        self.main.run("await window.__LUMENFOLD__.getCurrentWindow().setSize("
                      "new window.__LUMENFOLD__.LogicalSize(args[0], args[1]));", width, height)
        self.main.wait_for(f"window.innerWidth === {width} && {APP}.winWidth === {width}")
        self.w.origin = None  # the page's place on the screen is read again
        self.w.frame()

    def rects(self, selector):
        return self.main.run(f"return {SHOWN}.map({RECT});", selector)

    def test_without_a_document_the_view_tab_stays_hidden_as_the_window_changes(self):
        # The view tab, and the stage's layers: the bed, the images, the split
        # comparison and the trim frame.
        hidden = ".zoom-float, .image-bed, .stage-image, .split-layer, .trim-frame"
        self.w.open(self.big)
        self.main.run(f"{APP}.setView('split');")
        self.main.run(f"{APP}.clearImage();")
        self.main.wait_for(f"!{APP}.doc")
        self.w.frame()
        self.assertEqual(self.rects(hidden), [])
        steps = [("the inspector button", None), ("a resize to 850 px", 850), ("a resize to 700 px", 700),
                 ("the inspector button in a narrow window", None), ("a resize back to 1180 px", 1180),
                 ("the inspector button", None)]
        for step, width in steps:
            with self.subTest(step):
                if width is None:
                    shown = self.w.state("app.inspectorVisible")
                    self.w.click("button[aria-label='Inspector']")
                    self.main.wait_for(f"{APP}.inspectorVisible === {'false' if shown else 'true'}")
                    self.w.frame()
                else:
                    self.resize(width)
                self.assertEqual(self.rects(hidden), [], f"no view tab or layer after {step}")
        self.main.screenshots("main-empty-after-toggles")

    def test_nothing_covers_the_view_tab_and_the_tab_covers_no_tag_at_any_width(self):
        self.w.open(self.big)
        for width in (1180, 850, 700, 480):
            self.resize(width)
            for view in ("optimized", "original", "split"):
                for shown in (False, True):
                    with self.subTest(width=width, view=view, inspector=shown):
                        self.main.run(f"const app = {APP}; app.setView(args[0]);"
                                      " if (app.narrow) app.drawerOpen = args[1]; else app.inspectorOpen = args[1];",
                                      view, shown)
                        tag_count = {"optimized": 0, "original": 1, "split": 2}[view]
                        self.main.wait_for(f"{APP}.inspectorVisible === {str(shown).lower()} && {APP}.viewTabSize.width > 0"
                                           f" && document.querySelectorAll('.stage-tag').length === {tag_count}")
                        self.w.frame()
                        self.assertEqual(self.main.run(COVERED_CONTROLS), [], "every control of the tab is uncovered")
                        tab = self.rects(".zoom-float")[0]
                        tags = self.rects(".stage-tag")
                        for tag in tags:
                            self.assertFalse(overlaps(tag, tab), f"tag {tag} clear of the tab {tab}")
                        for control in self.rects(DRAWER_CONTROLS) if shown else []:
                            self.assertFalse(overlaps(control, tab), f"inspector control {control} clear of the tab {tab}")
                        if width == 480 and view == "split":
                            # The optimized side's tag would run under the tab: it stands below it.
                            self.assertTrue(any(tag[1] >= tab[3] + 9 for tag in tags), f"a tag below the tab: {tags}")
            for view, shown in (("split", True), ("split", False)):
                if width in (700, 480):
                    self.main.run(f"const app = {APP}; app.setView(args[0]); app.drawerOpen = args[1];", view, shown)
                    self.main.wait_for(f"{APP}.inspectorVisible === {str(shown).lower()}")
                    self.main.screenshots(f"main-view-tab-{width}-{view}{'-drawer' if shown else ''}")

    def test_in_split_view_upright_both_rotate_buttons_lie_clear_of_the_view_tab(self):
        self.w.open(self.big)
        for width in (1180, 480):
            with self.subTest(width=width):
                self.resize(width)
                self.main.run(f"{APP}.setView('split'); {APP}.setSplitAngle(0); {APP}.centerSplit();")
                self.main.wait_for(f"{APP}.viewTabSize.width > 0")
                self.w.frame()
                tab = self.rects(".zoom-float")[0]
                stage = self.rects(".stage")[0]
                line_x = (stage[0] + stage[2]) / 2
                self.assertTrue(tab[0] < line_x < tab[2], "the tab hangs over the line's upper end")
                buttons = sorted(self.rects(".split-rotate"), key=lambda r: r[1])
                self.assertEqual(len(buttons), 2, "both rotate buttons show")
                for button in buttons:
                    self.assertFalse(overlaps(button, tab), f"button {button} clear of the tab {tab}")
                    self.assertTrue(stage[0] <= button[0] and button[2] <= stage[2]
                                    and stage[1] <= button[1] and button[3] <= stage[3], "inside the stage")
                self.main.screenshots(f"main-split-rotate-{width}")
                # A real click on the upper button turns the line.
                self.w.click(".split-rotate")
                self.main.wait_for(f"{APP}.splitAngle === 90")

    def test_the_empty_windows_heading_keeps_to_one_line(self):
        self.main.run(f"{APP}.clearImage();")
        self.main.wait_for(f"!{APP}.doc")
        for width in (1180, 700, 480):
            with self.subTest(width=width):
                self.resize(width)
                lines = self.main.run("const text = document.createRange();"
                                      "text.selectNodeContents(document.querySelector('.drop-well-title'));"
                                      "return new Set([...text.getClientRects()].map(r => Math.round(r.top))).size;")
                self.assertEqual(lines, 1)
        self.main.screenshots("main-empty-480")

    def test_the_plain_split_tag_stands_out_from_the_stage_in_both_schemes(self):
        self.w.open(self.big)
        self.main.run(f"{APP}.setView('split');")
        self.main.wait_for("document.querySelectorAll('.stage-tag').length === 2")
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                self.app.set_scheme(scheme, [self.main])
                self.assertGreaterEqual(self.main.run(TAG_CONTRAST), 1.4)
        self.app.set_scheme("light", [self.main])

    def test_the_inspector_content_keeps_its_width_when_its_scroll_bar_comes_or_goes(self):
        self.w.open(self.big)
        measure = ("const panel = document.querySelector('.inspector-panel');"
                   "return [panel.clientWidth, document.querySelector('.insp-bar').getBoundingClientRect().width,"
                   " panel.scrollHeight > panel.clientHeight];")
        seen = {}
        for format_, lossy in (("png", False), ("webp", True), ("png", False)):
            self.main.run(f"const app = {APP}; app.settings.format = args[0]; app.settings.lossy = args[1];"
                          " app.onSettingsChanged();", format_, lossy)
            self.main.wait_for(f"{APP}.stats && !{APP}.busy && {APP}.settings.format === {format_!r}", timeout=60)
            self.w.frame()
            seen.setdefault((format_, lossy), []).append(self.main.run(measure))
        png, webp = seen[("png", False)][0], seen[("webp", True)][0]
        self.assertNotEqual(png[2], webp[2], "the scroll bar comes or goes between PNG and lossy WebP")
        self.assertEqual(png[:2], webp[:2], "the content keeps its width")
        self.assertEqual(seen[("png", False)][1][:2], png[:2])


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
