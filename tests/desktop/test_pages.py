"""The page foundation in the real web view: the 44 embedded files and their policy,
the colour scheme from the first frame and across windows, every window's
stylesheet light and dark, the document windows' Escape and context menus."""
import hashlib
import struct
import base64
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import (SHOTS, TIMEOUT, Desktop, OneAppTest, WebDriverError, png_pixel, viewable_windows,  # noqa: E402
                       wait_until, xdotool)

API = "window.__LUMENFOLD__"
BUILD = os.environ.get("LUMENFOLD_BUILD_DIR", "")
DIST = os.path.join(BUILD, "ui", "dist")
POLICY = ("default-src 'self'; script-src 'self' 'unsafe-eval' {hashes}; connect-src 'self' ipc: http://ipc.localhost; "
          "img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'")
MEDIA = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
         ".webp": "image/webp", ".svg": "image/svg+xml"}

# label -> (command that opens it, its arguments, body background light, dark)
WINDOWS = {
    "settings": ("show_settings", {}, (0xe3, 0xe3, 0xe6), (0x12, 0x12, 0x12)),
    "support": ("show_support", {"context": {"docId": None, "diagnostics": ""}}, (0xe3, 0xe3, 0xe6), (0x12, 0x12, 0x12)),
    "setup": ("show_setup", {}, (0xf6, 0xf6, 0xf6), (0x1e, 0x1e, 0x22)),
    "about": ("show_about", {}, (0xf6, 0xf6, 0xf6), (0x1e, 0x1e, 0x22)),
    "license": ("open_license", {}, (0xff, 0xff, 0xff), (0x27, 0x27, 0x2a)),
    "changelog": ("open_changelog", {}, (0xff, 0xff, 0xff), (0x27, 0x27, 0x2a)),
    "mcp-log": ("open_mcp_log", {}, (0xff, 0xff, 0xff), (0x27, 0x27, 0x2a)),
    "filename-help": ("open_filename_help", {}, (0xff, 0xff, 0xff), (0x27, 0x27, 0x2a)),
    "filename-tokens": ("open_filename_tokens", {"target": "main", "field": None, "saved": None},
                        (0xf6, 0xf6, 0xf6), (0x1e, 0x1e, 0x22)),
}
MAIN_COLOURS = ((0xec, 0xec, 0xec), (0x18, 0x18, 0x1b))
# Where a window's own bar covers the top-left corner, a point where its body shows:
# the Filename Format window's header bar is 6 px high, the Tokens palette's 20 px.
BODY_PIXEL = {"filename-help": (3, 24), "filename-tokens": (3, 30)}
# Windows whose top-left corner is covered (Settings' section list, the MCP Log's bar)
# show their body at the bottom-right corner instead.
BODY_AT_BOTTOM_RIGHT = ("settings", "mcp-log")
# The Tokens palette is a small tool window set in 12 px; every other page in 13 px.
BODY_FONT = {"filename-tokens": "12px"}


def body_pixel(label, png):
    """The colour of a point where the window's body background shows."""
    if label not in BODY_AT_BOTTOM_RIGHT:
        return png_pixel(png, *BODY_PIXEL.get(label, (3, 3)))[:3]
    width, height = struct.unpack(">II", png[16:24])
    return png_pixel(png, width - 3, height - 3)[:3]


CONTROLS_SHEET = """
<div style="display:flex;gap:24px;flex-wrap:wrap;align-items:flex-start">
 <div style="display:flex;flex-direction:column;gap:10px;width:300px">
  <div style="display:flex;gap:8px"><button class="push-btn">Cancel</button><button class="push-btn push-btn-primary">Save</button>
   <button class="push-btn push-btn-primary" disabled>Disabled</button></div>
  <div style="display:flex;gap:8px"><button class="push-btn" disabled>Off</button><button class="control">Control</button></div>
  <input class="control" value="A text field"><select class="control"><option>PNG</option><option>WebP</option></select>
  <div class="segmented"><button aria-pressed="true">Optimized</button><button aria-pressed="false">Split</button>
   <button aria-pressed="false">Original</button></div>
  <div style="display:flex;gap:12px;align-items:center"><button class="switch" role="switch" aria-checked="true"></button>
   <button class="switch" role="switch" aria-checked="false"></button>
   <button class="switch is-large" role="switch" aria-checked="true"></button>
   <button class="switch is-large" role="switch" aria-checked="false"></button></div>
  <div style="display:flex;gap:12px;align-items:center"><input type="checkbox" id="check-on" checked><input type="checkbox">
   <input type="checkbox" checked disabled><input type="radio" name="r" checked><input type="radio" name="r"></div>
  <input type="range" class="stop-slider" style="--pct:40%" value="40">
  <input type="range" class="stop-slider pill-knob has-cap" style="--pct:30%;--cap:60%" value="30">
  <div style="display:flex;gap:8px"><div class="swatch is-selected" style="width:28px;background:var(--swatch-smooth)"></div>
   <div class="swatch" style="width:28px;background:var(--swatch-reduced)"></div></div>
 </div>
 <div style="display:flex;flex-direction:column;gap:10px;width:260px">
  <div class="zoom-menu"><div class="menu-item" style="padding:4px 8px">Fit</div>
   <div class="menu-item" style="padding:4px 8px;background:var(--hover)">100 %</div></div>
  <div class="modal" style="position:static"><h2>Question</h2><p>A modal's body text.</p>
   <input class="field" value="field"></div>
  <div class="info-tip-pop" style="position:static">An information tip in its pop-over.</div>
  <div style="height:80px;overflow:auto;border:1px solid var(--border-subtle)"><div style="height:300px">scrolls</div></div>
 </div>
 <div class="doc about-changelog" style="width:420px;background:var(--bg-elevated)">
  <h1>Version History</h1><h2><span class="version">Version 1.0.2</span><span class="date about-muted">Dec. 3, 2026</span></h2>
  <h3>Fixed</h3><p>Text with <code>code</code> and <a href="https://example.org/" style="color:var(--link)">a link</a>.</p>
  <pre>preformatted text that wraps when it is longer than the column is wide, as here</pre>
 </div>
</div>
<p style="margin-top:12px">Body text at 13 px in <code>--text-primary</code>; <span style="color:var(--text-muted)">muted</span>,
 <span style="color:var(--warn)">warning</span>, <span style="color:var(--danger)">danger</span>.</p>
"""


def dist_files():
    out = []
    for folder, _, names in os.walk(DIST):
        for name in names:
            full = os.path.join(folder, name)
            out.append("/" + os.path.relpath(full, DIST))
    return sorted(out)


def debug_build():
    """Debug builds keep the web view's developer menu everywhere."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return "CMAKE_BUILD_TYPE:STRING=Debug" in f.read()
    except OSError:
        return False


class PagesTest(OneAppTest):
    def tearDown(self):
        self.close_other_windows()
        self.app.set_scheme("light", [self.main])

    def open(self, label):
        """Opens the window and waits until its page has shown it: the pages that
        size themselves show their window once they have drawn their content."""
        command, args, _, _ = WINDOWS[label]
        self.main.invoke(command, args)
        window = self.app.window(label)
        window.wait_for("document.readyState === 'complete' && !document.body.hasAttribute('x-cloak')")
        wait_until(lambda: window.invoke("plugin:window|is_visible", {"label": label}), message=f"{label} was never shown")
        return window

    def test_every_embedded_file_answers_with_its_bytes(self):
        files = dist_files()
        self.assertEqual(len(files), 44)
        answers = self.main.run(
            "const out = {};"
            "for (const p of args[0]) {"
            "  const r = await fetch(p); const b = await r.arrayBuffer();"
            "  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));"
            "  out[p] = [r.status, r.headers.get('Content-Type'), btoa(String.fromCharCode(...d)),"
            "            r.headers.get('Content-Security-Policy')];"
            "}"
            "return out;", files)
        hashes = []
        for path in files:
            with open(os.path.join(DIST, path.lstrip("/")), "rb") as f:
                data = f.read()
            digest = base64.b64encode(hashlib.sha256(data).digest()).decode()
            if path.endswith(".js"):
                hashes.append(f"'sha256-{digest}'")
            status, media, served, _ = answers[path]
            self.assertEqual((status, served), (200, digest), path)
            self.assertTrue(media.startswith(MEDIA[os.path.splitext(path)[1]]), f"{path}: {media}")
        self.assertEqual(len(hashes), 22)
        policy = POLICY.format(hashes=" ".join(sorted(hashes)))
        for path in files:
            expected = policy if path.endswith(".html") else None
            self.assertEqual(answers[path][3], expected, path)

    def test_unknown_paths_answer_404_and_a_query_is_ignored(self):
        statuses = self.main.run(
            "const out = []; for (const p of args[0]) out.push((await fetch(p)).status); return out;",
            ["/nope.html", "/src/main.js", "/assets/main.js", "/index.htm", "/", "/backgrounds/", "/index.html?tab=x"])
        self.assertEqual(statuses, [404, 404, 404, 404, 404, 404, 200])

    def test_a_page_opened_after_a_switch_to_dark_paints_dark_from_its_first_frame(self):
        self.app.set_scheme("dark", [self.main])
        self.assertEqual(self.main.eval("localStorage.getItem('lumenfold.theme')"), "dark")
        before = set(self.app.handles())
        self.main.invoke("open_license")
        deadline = time.time() + TIMEOUT
        while True:
            new = set(self.app.handles()) - before
            if new:
                break
            self.assertLess(time.time(), deadline)
        handle = new.pop()
        self.app._session("POST", "/window", {"handle": handle})
        # The new view's own document, not the blank one it starts with.
        while not self.app._session("POST", "/execute/sync", {"script": "return document.URL", "args": []}).endswith("/license.html"):
            self.assertLess(time.time(), deadline)
        # The earliest frame WebDriver can see of the new page.
        png = base64.b64decode(self.app._session("GET", "/screenshot"))
        self.assertEqual(png_pixel(png, 5, 5)[:3], WINDOWS["license"][3])
        self.assertTrue(self.app.window("license").is_dark())

    def test_a_switch_in_one_window_turns_the_open_windows(self):
        windows = {label: self.open(label) for label in ("license", "about", "settings")}
        windows["main"] = self.main
        colours = {label: WINDOWS[label][2:] for label in ("license", "about", "settings")}
        colours["main"] = MAIN_COLOURS
        for scheme, index in (("dark", 1), ("light", 0)):
            self.app.set_scheme(scheme, windows.values())
            for label, window in windows.items():
                self.assertEqual(body_pixel(label, window.screenshot()), colours[label][index], f"{label} {scheme}")
        self.assertEqual(self.app.read_preferences()["theme"], "light")

    def test_every_window_shows_the_stylesheet_light_and_dark(self):
        for scheme, index in (("light", 0), ("dark", 1)):
            self.app.set_scheme(scheme, [self.main])
            png = self.main.screenshot(os.path.join(SHOTS, f"main-{scheme}.png"))
            self.assertEqual(png_pixel(png, 3, 3)[:3], MAIN_COLOURS[index])
            for label in WINDOWS:
                with self.subTest(label=label, scheme=scheme):
                    window = self.open(label)
                    window.wait_for_scheme(scheme)
                    self.assertEqual(window.eval("getComputedStyle(document.body).fontSize"), BODY_FONT.get(label, "13px"))
                    png = window.screenshot(os.path.join(SHOTS, f"{label}-{scheme}.png"))
                    self.assertEqual(body_pixel(label, png), WINDOWS[label][2 + index])
                    self.main.invoke("plugin:window|destroy", {"label": label})

    def test_the_shared_controls_drawn_light_and_dark(self):
        # One of each shared control, drawn by the stylesheet in the main window.
        self.main.run("const sheet = document.createElement('div'); sheet.id = 'sheet';"
                      "sheet.style.cssText = 'position:fixed;inset:0;overflow:auto;padding:16px;background:var(--bg-chrome)';"
                      "sheet.innerHTML = args[0]; document.body.appendChild(sheet);", CONTROLS_SHEET)
        try:
            for scheme in ("light", "dark"):
                self.app.set_scheme(scheme, [self.main])
                self.main.screenshot(os.path.join(SHOTS, f"controls-{scheme}.png"))
                style = self.main.run(
                    "const s = (q, p, pseudo) => getComputedStyle(document.querySelector(q), pseudo || null)[p];"
                    "return [s('.push-btn', 'height'), s('.control', 'fontSize'),"
                    " s('.switch[aria-checked=\"true\"]', 'transform', '::after'), s('.segmented', 'height'),"
                    " s('#check-on', 'appearance'), s('.doc h3', 'textTransform'), s('#sheet > p code', 'fontSize'), s('.doc code', 'fontSize')];")
                self.assertEqual(style[0], "28px")
                self.assertEqual(style[1], "12.5px")
                self.assertEqual(style[2], "matrix(1, 0, 0, 1, 11, 0)")
                self.assertEqual(style[3], "28px")
                # In dark mode the check boxes are the stylesheet's own.
                self.assertEqual(style[4], "none" if scheme == "dark" else "auto")
                self.assertEqual(style[5:], ["uppercase", "11px", "12px"])
        finally:
            self.main.eval("(document.getElementById('sheet').remove(), true)")

    def test_escape_closes_a_document_window_whatever_has_the_focus(self):
        window = self.open("license")
        # A field that keeps key presses to itself still lets Escape close the window.
        window.run("const i = document.createElement('input'); i.id = 'field';"
                   "i.addEventListener('keydown', e => e.stopPropagation());"
                   "document.body.appendChild(i); i.focus();")
        self.assertEqual(window.eval("document.activeElement.id"), "field")
        try:
            window.send_keys("\ue00c")
        except WebDriverError:
            pass  # the window may be gone before the key action has answered
        wait_until(lambda: "license" not in self.main.invoke("plugin:window|get_all_windows"))

    def right_click_opens_menu(self, window, x, y):
        """Whether a right click at screen point (x, y), over `window`, opens a menu.
        The page hears the click first: where it keeps the web view from showing its
        menu, no menu can come; elsewhere the menu is waited for."""
        before = set(viewable_windows())
        # Listening after the page's own handlers, so as to see what they decided.
        heard = window.run("if (!window.rightClicks) { window.rightClicks = [];"
                           " window.addEventListener('contextmenu', e => window.rightClicks.push(e.defaultPrevented)); }"
                           "return window.rightClicks.length;")
        xdotool("mousemove", x, y, "click", 3)
        (prevented,) = window.wait_for(f"window.rightClicks.length > {heard} && window.rightClicks.slice(-1)")
        if prevented:
            popped = set(viewable_windows()) - before
        else:
            popped = wait_until(lambda: set(viewable_windows()) - before, message="no menu came")
        if popped:
            xdotool("key", "Escape")
            wait_until(lambda: not set(viewable_windows()) - before, message="the menu did not close")
        return bool(popped)

    def test_context_menu_only_in_text_fields_and_never_in_document_windows(self):
        # Tall enough to be hit whether or not the window shows its menu bar above the page.
        add_field = ("const i = document.createElement('input'); i.id = 'field';"
                     "i.style.cssText = 'position:fixed;left:100px;top:70px;width:200px;height:70px;z-index:1000';"
                     "document.body.appendChild(i);")
        self.main.run(add_field)
        at = self.main.invoke("plugin:window|inner_position")
        self.assertTrue(self.right_click_opens_menu(self.main, at["x"] + 150, at["y"] + 115), "a text field keeps its menu")
        if not debug_build():
            self.assertFalse(self.right_click_opens_menu(self.main, at["x"] + 600, at["y"] + 400), "the page shows no menu")
        window = self.open("license")
        window.run(add_field)
        window.focus()
        at = window.invoke("plugin:window|inner_position", {"label": "license"})
        for x, y in ((150, 115), (300, 400)):
            self.assertFalse(self.right_click_opens_menu(window, at["x"] + x, at["y"] + y), f"document window at {x},{y}")


class DesktopSettingsTest(unittest.TestCase):
    def test_with_reduced_motion_a_switch_changes_at_once(self):
        for reduced, duration in ((False, "0.2s"), (True, "0s")):
            with Desktop(reduced_motion=reduced) as app:
                main = app.window("main")
                main.wait_for("document.readyState === 'complete'")
                main.run("const b = document.createElement('button'); b.className = 'switch'; b.id = 'switch';"
                         "document.body.appendChild(b);")
                knob = main.eval("getComputedStyle(document.getElementById('switch'), '::after').transitionDuration")
                self.assertEqual(knob.split(",")[0], duration, f"reduced motion {reduced}")

    def test_the_system_choice_follows_a_dark_desktop(self):
        with Desktop(env={"GTK_THEME": "Adwaita:dark"}) as app:
            main = app.window("main")
            main.wait_for_scheme("dark")
            self.assertEqual(png_pixel(main.screenshot(os.path.join(SHOTS, "main-system-dark.png")), 3, 3)[:3],
                             MAIN_COLOURS[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
