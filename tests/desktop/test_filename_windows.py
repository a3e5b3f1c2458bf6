"""The Tokens palette, the Filename Format window and Version History in the real web
view: the palette serves the Settings window (used tokens marked, a click sends the
token, the bar drags the window, the geometry is kept per target), the help window's
tabs wrap around, the history renders; screenshots of the three, light and dark."""
import json
import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import OneAppTest, component, read_text, wait_until, xdotool  # noqa: E402

API = "window.__LUMENFOLD__"
# A screen point where no window is.
AWAY = (1900, 1060)

# The format field as both pages place it, bound to a stand-in for Settings' defaults.
FIELD_MARKUP = """
<div id="fn-host" style="padding:24px;width:420px" x-data="{ d: { filenameTemplate: 'x-' } }">
 <div class="fn-field" x-data="filenameField(() => ({ name: 'photo', format: 'png' }), () => 'png')"
      x-modelable="value" x-model="d.filenameTemplate">
  <div class="fn-input">
   <div class="fn-marks" x-ref="marks" aria-hidden="true" x-html="marked"></div>
   <input id="set-filename-template" x-ref="input" type="text" :value="value" spellcheck="false" autocomplete="off"
          autocorrect="off" autocapitalize="off" aria-label="Filename format"
          @input="onInput($event)" @keydown="onKey($event)" @keyup="remember($event)" @click="remember($event)"
          @blur="onBlur($event)" @scroll="syncScroll()">
   <ul class="fn-suggest" role="listbox" x-show="suggest.length">
    <template x-for="(row, i) in suggest" :key="row.id">
     <li role="option" :aria-selected="i === active" :class="{ 'is-active': i === active }" @mousedown.prevent="pick(row)">
      <code x-text="'{' + row.id + '}'"></code><span x-text="row.hint"></span></li>
    </template>
   </ul>
  </div>
  <p class="fn-preview"><span>Saves as</span> <span x-text="preview"></span></p>
  <p class="fn-unknown" x-show="unknown.length" x-text="unknownText"></p>
  <div class="fn-actions"><button id="open-tokens" class="fn-tw-help" @click="openTokens()">Tokens</button>
   <button id="open-help" @click="openHelp()" title="How filename formats work">?</button></div>
 </div>
</div>
"""


def listen(window, event):
    """Collects the payloads of `event` in window.__got[event]."""
    window.run("window.__got = window.__got || {}; window.__got[args[0]] = [];"
               f"await {API}.listen(args[0], e => window.__got[args[0]].push(e.payload));", event)


def received(window, event):
    return window.eval(f"(window.__got || {{}})[{event!r}] || []")


def record_pointer(window):
    """From now on the page notes where the pointer last moved, in screen pixels, and
    forgets it when the pointer leaves the page."""
    window.run("document.addEventListener('pointermove', e => { window.__pointer = [e.screenX, e.screenY]; });"
               "document.documentElement.addEventListener('pointerleave', () => { window.__pointer = null; });")


def move_pointer(window, x, y):
    """Moves the pointer to screen point (x, y) and waits until the page has seen it
    move there. A move onto a window may reach it only as an entry, so the pointer
    moves once more by a pixel."""
    xdotool("mousemove", x, y, "mousemove", x + 1, y + 1)
    window.wait_for(f"JSON.stringify(window.__pointer) === '{json.dumps([x + 1, y + 1], separators=(',', ':'))}'")


# What a narrow Filename Format window shows badly, in the section args[0]: a code
# broken over two lines, a table cell of several words narrower than 100 px (its
# text and width), and how far the document scrolls sideways.
HELP_LAYOUT = """
  const pane = document.getElementById('pane-' + args[0]);
  const broken = [...pane.querySelectorAll('code')].filter(c => c.getClientRects().length > 1).map(c => c.textContent);
  const squeezed = [...pane.querySelectorAll('.fn-table td')].filter(c => c.textContent.trim().includes(' '))
    .map(c => [c.textContent, Math.round(c.getBoundingClientRect().width)]).filter(([, width]) => width < 100);
  const root = document.scrollingElement;
  return {broken, squeezed, sideways: root.scrollWidth - root.clientWidth};
"""


class FilenameWindowsTest(OneAppTest):
    @classmethod
    def prepare(cls, app):
        cls.opened = cls.install_test_browser(app)

    @staticmethod
    def install_test_browser(app):
        """Makes a script the desktop's handler of web addresses; it notes each address
        it is given in a file, whose path is returned."""
        data = os.path.join(app.config_home, "data")
        os.makedirs(os.path.join(data, "applications"))
        opened = os.path.join(app.config_home, "opened-urls.txt")
        script = os.path.join(app.config_home, "browser.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {shlex.quote(opened)}\n')
        os.chmod(script, 0o755)
        with open(os.path.join(data, "applications", "lumenfold-test-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={script} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(app.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=lumenfold-test-browser.desktop\n"
                    "x-scheme-handler/https=lumenfold-test-browser.desktop\n")
        app.extra_env["XDG_DATA_HOME"] = data
        return opened

    def tearDown(self):
        self.close_other_windows()

    def open_palette_for_settings(self):
        self.main.invoke("show_settings", {"tab": None})
        settings = self.app.window("settings")
        # Settings ends its start by showing and focusing its window: after that it
        # moves, raises and focuses nothing by itself.
        settings.wait_for("document.readyState === 'complete' && document.hasFocus()")
        listen(settings, "filename-template-request")
        listen(settings, "filename-token")
        settings.invoke("open_filename_tokens", {"target": "settings", "field": [200, 120, 500, 148], "saved": None})
        palette = self.app.window("filename-tokens")
        palette.wait_for("document.querySelectorAll('#tokens [data-token]').length === 26")
        return settings, palette

    def used(self, palette):
        return palette.eval("[...document.querySelectorAll('#tokens .is-used')].map(b => b.dataset.tokenId)")

    def test_the_palette_serves_the_settings_window(self):
        settings, palette = self.open_palette_for_settings()
        self.assertEqual(palette.eval("document.querySelector('.fn-tw-intro').textContent"),
                         "Click to insert at the cursor in Settings.")
        # Its start asks the field of that window for the format.
        settings.wait_for("window.__got['filename-template-request'].length > 0")
        self.assertEqual(received(settings, "filename-template-request")[0], "settings")

        # The format of Settings marks the tokens in use; another window's is ignored.
        settings.run(f"await {API}.emit('filename-template', args[0]);",
                     {"target": "settings", "value": "{ NAME }-{ts:H:i}{date}{bogus}"})
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 3")
        self.assertEqual(self.used(palette), ["name", "date", "ts:Y-m-d"])
        self.assertEqual(palette.eval("document.querySelector('[data-token-id=name]').title"), "Already in the format")
        self.assertEqual(palette.eval("document.querySelector('[data-token-id=width]').title"), "")
        # The palette's own listener came first: once the page's second one has the
        # event, the palette has seen it too.
        listen(palette, "filename-template")
        settings.run(f"await {API}.emit('filename-template', args[0]);", {"target": "main", "value": "{width}"})
        palette.wait_for("window.__got['filename-template'].length === 1")
        self.assertEqual(self.used(palette), ["name", "date", "ts:Y-m-d"])

        # A click sends the token to Settings, twice when clicked twice. The button is
        # marked sent for 400 ms: a loaded machine may look later than that, so the
        # page notes the mark as it comes.
        palette.run("const b = document.querySelector('[data-token-id=width]'); window.__marked = false;"
                    "new MutationObserver(() => { window.__marked ||= b.classList.contains('is-sent'); })"
                    ".observe(b, {attributes: true, attributeFilter: ['class']});")
        palette.click("[data-token='{width}']")
        palette.wait_for("window.__marked")
        palette.click("[data-token='{width}']")
        settings.wait_for("window.__got['filename-token'].length === 2")
        self.assertEqual(received(settings, "filename-token"), [{"target": "settings", "token": "{width}"}] * 2)
        palette.wait_for("!document.querySelector('.is-sent')")

        # Opened again for the main window: re-targeted without a reload; the marks now
        # follow the format of the main window's field, which answers the new request.
        palette.run("window.__stayed = true;")
        self.main.invoke("open_filename_tokens", {"target": "main", "field": None, "saved": None})
        palette.wait_for("document.querySelector('.fn-tw-intro').textContent === 'Click to insert at the cursor.'")
        self.assertTrue(palette.eval("window.__stayed === true"))
        self.assertEqual(self.main.eval("document.getElementById('filename-template').value"), "{name}-optimized")
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 1")
        self.assertEqual(self.used(palette), ["name"])
        settings.run(f"await {API}.emit('filename-template', args[0]);", {"target": "settings", "value": "{width}"})
        self.main.run(f"await {API}.emit('filename-template', args[0]);", {"target": "main", "value": "{height}"})
        palette.wait_for("document.querySelector('#tokens .is-used')?.dataset.tokenId === 'height'")
        self.assertEqual(self.used(palette), ["height"])

    def test_the_bar_drags_the_palette_and_its_place_is_kept_per_target(self):
        _, palette = self.open_palette_for_settings()
        self.assertEqual(palette.eval("document.querySelector('.palette-bar').hasAttribute('data-drag-region')"), True)
        before = self.main.invoke("plugin:window|outer_position", {"label": "filename-tokens"})
        inner = self.main.invoke("plugin:window|inner_position", {"label": "filename-tokens"})
        x, y = inner["x"] + 40, inner["y"] + 10
        # The press starts the drag through the page and the native side; the drag takes
        # the pointer where it is by then, so the moves wait for it.
        palette.record_commands()
        xdotool("mousemove", x, y, "mousedown", 1)
        palette.wait_answered("plugin:window|start_dragging", 1)
        for dx, dy in ((20, 10), (60, 40), (80, 50)):
            xdotool("mousemove", x + dx, y + dy)
        xdotool("mouseup", 1)
        # The window follows the pointer: it ends 80 x 50 px from where it was.
        expected = {"x": before["x"] + 80, "y": before["y"] + 50}
        position = lambda: self.main.invoke("plugin:window|outer_position", {"label": "filename-tokens"})  # noqa: E731
        wait_until(lambda: position() == expected, message=lambda: f"the palette is at {position()}, not {expected}")
        after = position()

        # 250 ms after the last move the palette stores its geometry for Settings.
        size = self.main.invoke("plugin:window|inner_size", {"label": "filename-tokens"})
        geometry = [after["x"], after["y"], size["width"], size["height"]]
        stored = json.dumps(geometry, separators=(",", ":"))
        palette.wait_for(f"localStorage.getItem('lumenfold.tokens.settings') === {json.dumps(stored)}")
        self.assertIsNone(palette.eval("localStorage.getItem('lumenfold.tokens.main')"))

    def test_hovering_focuses_the_palette_until_a_token_is_clicked(self):
        settings, palette = self.open_palette_for_settings()
        focused = lambda label: self.main.invoke("plugin:window|is_focused", {"label": label})  # noqa: E731
        # Without a window manager nothing keeps the palette above the other windows:
        # it goes where none of them is, so that the pointer over it is over it alone.
        place = {"x": 1500, "y": 300}
        self.main.invoke("plugin:window|set_position",
                         {"label": "filename-tokens", "value": {"type": "Logical", **place}})
        wait_until(lambda: self.main.invoke("plugin:window|outer_position", {"label": "filename-tokens"}) == place)
        inner = self.main.invoke("plugin:window|inner_position", {"label": "filename-tokens"})
        record_pointer(palette)
        palette.record_commands()

        def give_settings_the_focus():
            self.main.invoke("plugin:window|set_focus", {"label": "settings"})
            wait_until(lambda: focused("settings") and not focused("filename-tokens"))

        give_settings_the_focus()
        move_pointer(palette, inner["x"] + 100, inner["y"] + 150)
        wait_until(lambda: focused("filename-tokens"))

        # A click on a token leaves the focus with the field's window while the pointer stays.
        r = json.loads(palette.eval("JSON.stringify(document.querySelector('[data-token]').getBoundingClientRect())"))
        xdotool("mousemove", inner["x"] + int(r["x"]) + 20, inner["y"] + int(r["y"]) + 5, "click", 1)
        settings.wait_for("window.__got['filename-token'].length === 1")
        give_settings_the_focus()
        asked = len(palette.commands("plugin:window|set_focus"))
        move_pointer(palette, inner["x"] + 120, inner["y"] + 170)
        # The page has handled the move: it asked for no focus, and has none.
        self.assertEqual(len(palette.commands("plugin:window|set_focus")), asked)
        self.assertFalse(focused("filename-tokens"))

        # Once the pointer has left and come back, hovering focuses it again.
        xdotool("mousemove", *AWAY)
        palette.wait_for("window.__pointer === null")
        move_pointer(palette, inner["x"] + 130, inner["y"] + 180)
        wait_until(lambda: focused("filename-tokens"))

    def test_the_palette_at_its_smallest_size_scrolls_only_down(self):
        self.main.invoke("open_filename_tokens", {"target": "main", "field": None, "saved": [300, 200, 220, 240]})
        palette = self.app.window("filename-tokens")
        palette.wait_for("document.querySelectorAll('#tokens [data-token]').length === 26"
                         " && innerWidth === 220 && innerHeight === 240")
        # Opened again for Settings: the longer intro, at the same size.
        for target, intro in (("main", "Click to insert at the cursor."),
                              ("settings", "Click to insert at the cursor in Settings.")):
            with self.subTest(target=target):
                self.main.invoke("open_filename_tokens", {"target": target, "field": None, "saved": None})
                palette.wait_for(f"document.querySelector('.fn-tw-intro').textContent === {intro!r}")
                palette.painted()
                seen = palette.run("""
                  const body = document.getElementById('tokens');
                  const right = body.getBoundingClientRect().left + body.clientWidth;
                  return {sideways: [document.documentElement, document.body, body]
                            .filter(e => e.scrollWidth > e.clientWidth).map(e => e.id || e.tagName),
                          outside: [...body.querySelectorAll('*')].filter(e => e.getBoundingClientRect().right > right + 0.5)
                            .map(e => e.textContent)};""")
                self.assertEqual(seen, {"sideways": [], "outside": []})
        palette.run("document.querySelector('[data-token-id=levels]').scrollIntoView({block: 'center'});")
        palette.screenshots("filename-tokens-smallest")

    def test_the_close_button_closes_the_palette(self):
        self.open_palette_for_settings()
        palette = self.app.window("filename-tokens")
        try:
            palette.click("#close")
        except Exception:  # noqa: BLE001 - the window may be gone before the click answers
            pass
        wait_until(lambda: "filename-tokens" not in self.main.invoke("plugin:window|get_all_windows"))

    def test_the_filename_format_window(self):
        self.main.invoke("open_filename_help")
        help_window = self.app.window("filename-help")
        help_window.wait_for("document.getElementById('tab-rules')")
        shown = "[...document.querySelectorAll('[role=tabpanel]')].filter(p => !p.hidden).map(p => p.id)"
        self.assertEqual(help_window.eval(shown), ["pane-rules"])
        self.assertEqual(help_window.eval("document.getElementById('tab-rules').getAttribute('aria-selected')"), "true")
        self.assertIn("{name}-{quality} → photo.png",
                      help_window.eval("document.getElementById('pane-rules').textContent"))
        empty = help_window.eval(
            "[...document.querySelectorAll('#pane-tokens tr')].filter(r => r.textContent.includes('(empty here)'))"
            ".map(r => r.querySelector('code').textContent)")
        self.assertEqual(empty, ["{mode}", "{scale}", "{trim}", "{levels}", "{tolerance}", "{quality}",
                                 "{minquality}", "{posterize}"])

        # The link at the end of Tokens shows the timestamps; ArrowRight on the last tab wraps.
        help_window.click("#tab-tokens")
        help_window.click("#pane-tokens a[data-section]")
        self.assertEqual(help_window.eval(shown), ["pane-timestamps"])
        help_window.run("document.getElementById('tab-timestamps').focus();")
        help_window.send_keys("\ue014")  # ArrowRight
        help_window.wait_for("document.getElementById('tab-rules').getAttribute('aria-selected') === 'true'")
        self.assertEqual(help_window.eval(shown), ["pane-rules"])
        self.assertEqual(help_window.eval("document.activeElement.id"), "tab-rules")
        help_window.send_keys("\ue012")  # ArrowLeft wraps back
        help_window.wait_for("document.activeElement.id === 'tab-timestamps'")

        # A web link opens through the opener, and the window stays on its page.
        help_window.click("#pane-timestamps a[href^='http']")
        wait_until(lambda: read_text(self.opened).endswith("\n"), message="the browser was not started")
        self.assertEqual(read_text(self.opened).split(), ["https://www.php.net/manual/en/datetime.format.php"])
        self.assertEqual(help_window.eval("location.pathname"), "/filename-help.html")

        # Down to the narrowest width an example or a token stays on one line in every
        # section, a table cell of several words keeps room for a few words a line,
        # and nothing scrolls sideways.
        for width in (560, 440, 380):
            self.main.invoke("plugin:window|set_size", {"label": "filename-help", "value": {"width": width, "height": 620}})
            help_window.wait_for(f"window.innerWidth === {width}")
            for section in ("rules", "tokens", "timestamps"):
                with self.subTest(width=width, section=section):
                    help_window.click(f"#tab-{section}")
                    help_window.wait_for(f"!document.getElementById('pane-{section}').hidden")
                    help_window.painted()
                    seen = help_window.run(HELP_LAYOUT, section)
                    self.assertEqual(seen["broken"], [])
                    self.assertEqual(seen["squeezed"], [], "cells of several words at least 100 px wide")
                    self.assertLessEqual(seen["sideways"], 0)
        help_window.click("#tab-timestamps")
        help_window.screenshots("filename-help-timestamps-380")

    def test_version_history_shows_the_built_in_history(self):
        self.main.invoke("open_changelog")
        changelog = self.app.window("changelog")
        changelog.wait_for("document.querySelectorAll('#changelog h2').length > 0")
        self.assertEqual(changelog.eval("document.querySelector('#changelog h1').textContent"), "Version History")
        self.assertEqual(changelog.eval("[...document.querySelectorAll('#changelog h2 .version')].map(e => e.textContent)"),
                         ["Version 1.0.2", "Version 1.0.1", "Version 1.0.0", "Version 0.9.0"])
        self.assertEqual(changelog.eval("document.querySelector('#changelog h2 time').getAttribute('datetime')"),
                         "2026-12-04")

    def add_field(self, window):
        """Registers the catalog's components in the page's own Alpine and adds a field."""
        window.run("const url = (name) => document.querySelector(`link[href*='/assets/${name}-']`).href;"
                   "const { registerFilenameField, registerInfoTip } = await import(url('catalog'));"
                   "const Alpine = (await import(url('module.esm'))).default;"
                   "Alpine.plugin(registerInfoTip); Alpine.plugin(registerFilenameField);"
                   "document.body.insertAdjacentHTML('beforeend', args[0]);", FIELD_MARKUP)
        window.wait_for("document.querySelector('#fn-host .fn-preview span:last-child').textContent === 'x.png'")

    def field_value(self, window):
        return window.eval("document.getElementById('set-filename-template').value")

    def test_the_settings_field_with_its_palette(self):
        self.main.invoke("show_settings", {"tab": None})
        settings = self.app.window("settings")
        settings.wait_for(f"document.readyState === 'complete' && !!{component()}")
        # The page's own sections go, so that the field added here is the only one.
        settings.run("document.getElementById('settings-root')?.remove();")
        self.add_field(settings)

        # Typing "{na" offers {name}; Enter picks it.
        settings.click("#set-filename-template")
        settings.run("const i = document.getElementById('set-filename-template'); i.setSelectionRange(2, 2);")
        settings.send_keys("{", "n", "a")
        settings.wait_for("document.querySelectorAll('.fn-suggest [role=option]').length === 1")
        settings.send_keys("\ue007")  # Enter
        settings.wait_for("document.getElementById('set-filename-template').value === 'x-{name}'")
        self.assertEqual(settings.eval("document.querySelector('.fn-preview span:last-child').textContent"), "x-photo.png")
        settings.wait_for("document.querySelector('.fn-suggest').offsetHeight === 0")

        # The Tokens button opens the palette for Settings; the field answers its request.
        settings.click("#open-tokens")
        palette = self.app.window("filename-tokens")
        self.assertEqual(palette.eval("location.search"), "?target=settings")
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 1")
        self.assertEqual(self.used(palette), ["name"])

        # A click in the palette inserts at the field's caret; the marks follow.
        palette.click("[data-token='{width}']")
        settings.wait_for("document.getElementById('set-filename-template').value === 'x-{name}{width}'")
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 2")

        # An unknown token is underlined and listed; hostile text stays text.
        settings.run("const i = document.getElementById('set-filename-template');"
                     "i.value = '{bogus}<img src=x onerror=\"window.__ran = 1\"><b x-init=\"window.__ran = 2\">b</b>';"
                     "i.dispatchEvent(new Event('input'));")
        settings.wait_for("document.querySelector('.fn-unknown').textContent.startsWith('Unknown token')")
        settings.painted()
        self.assertEqual(settings.eval("document.querySelector('.fn-marks u').textContent"), "{bogus}")
        self.assertEqual(settings.eval("(s => [s.textDecorationLine, s.textDecorationStyle])"
                                       "(getComputedStyle(document.querySelector('.fn-marks u')))"), ["underline", "wavy"])
        self.assertEqual(settings.eval("document.querySelector('.fn-unknown').textContent"),
                         "Unknown token: {bogus} (kept as typed)")
        self.assertEqual(settings.eval("document.querySelectorAll('.fn-marks img, .fn-marks b').length"), 0)
        self.assertIsNone(settings.eval("window.__ran"))
        settings.run("const i = document.getElementById('set-filename-template');"
                     "i.value = '{name}-{width}-{bogus}-'; i.dispatchEvent(new Event('input'));"
                     "i.focus(); i.setSelectionRange(i.value.length, i.value.length);")
        settings.send_keys("{")
        settings.wait_for("document.querySelectorAll('.fn-suggest [role=option]').length === 8")
        settings.screenshots("filename-field")

    def test_screenshots_light_and_dark(self):
        settings, palette = self.open_palette_for_settings()
        # Once the palette listens it asks Settings for its format; a format sent from
        # Settings after that request comes after Settings' own answer.
        settings.wait_for("window.__got['filename-template-request'].length > 0")
        settings.run(f"await {API}.emit('filename-template', args[0]);",
                     {"target": "settings", "value": "{name}-{width}x{height}"})
        palette.wait_for("document.querySelectorAll('#tokens .is-used').length === 3")
        palette.screenshots("filename-tokens")
        self.main.invoke("open_filename_help")
        help_window = self.app.window("filename-help")
        help_window.wait_for("document.getElementById('tab-rules')")
        help_window.screenshots("filename-help-rules")
        help_window.click("#tab-tokens")
        help_window.screenshots("filename-help-tokens")
        help_window.click("#tab-timestamps")
        help_window.screenshots("filename-help-timestamps")
        self.main.invoke("open_changelog")
        changelog = self.app.window("changelog")
        changelog.wait_for("document.querySelectorAll('#changelog h2').length > 0")
        changelog.screenshots("changelog")


if __name__ == "__main__":
    unittest.main(verbosity=2)
