"""The AI clients pane of Settings in the real web view: adding and removing the
server in a Cursor configuration of a private home (the rest of the file kept byte
for byte), a configuration that cannot be written, the Other clients panel and the
server switch."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import component  # noqa: E402
from settingsharness import SettingsCase, click, resizes_asked, settle_size  # noqa: E402

SETTINGS = component()

CURSOR_CONFIG = """{
  // servers I set up by hand
  "mcpServers": {
    "other": { "command": "/opt/other/server", "args": ["--stdio"] }
  }
}
"""


class ClientsPaneTest(SettingsCase):
    def cursor_row(self, settings):
        settings.wait_for("!!document.querySelector(\"[data-client='cursor']\")")
        return "[data-client='cursor']"

    def test_cursor_entry_added_and_removed_keeping_the_rest_of_the_file(self):
        config = os.path.join(self.home, ".cursor", "mcp.json")
        backup = config + ".lumenfold-backup"
        with open(config, "w") as f:
            f.write(CURSOR_CONFIG)
        try:
            settings = self.open_settings("mcp")
            row = self.cursor_row(settings)
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Not added")
            self.assertTrue(settings.eval(f"!!document.querySelector(\"{row} .mcp-logo svg\")"))
            click(settings, f"{row} .mcp-btn")
            settings.wait_for("document.querySelector('.mcp-message').textContent.startsWith('Added')")
            self.assertEqual(settings.eval("document.querySelector('.mcp-message').textContent"),
                             "Added to Cursor. Restart Cursor afterwards.")
            with open(config) as f:
                written = f.read()
            self.assertIn("// servers I set up by hand", written)
            self.assertIn('"other": { "command": "/opt/other/server", "args": ["--stdio"] }', written)
            entry = json.loads("\n".join(l for l in written.splitlines() if "//" not in l))["mcpServers"]["lumenfold"]
            self.assertEqual(entry["args"], ["--mcp"])
            with open(backup) as f:
                self.assertEqual(f.read(), CURSOR_CONFIG)
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Added")
            self.assertEqual(settings.eval("document.querySelector('.mcp-row-sub').textContent"), "On · added to Cursor")
            settings.screenshots("settings-mcp-added")

            click(settings, f"{row} .mcp-btn")
            settings.wait_for("document.querySelector('.mcp-message').textContent.startsWith('Removed')")
            with open(config) as f:
                after = f.read()
            self.assertNotIn("lumenfold", after)
            self.assertIn("// servers I set up by hand", after)
            self.assertIn('"other": { "command": "/opt/other/server", "args": ["--stdio"] }', after)
        finally:
            for path in (config, backup):
                if os.path.exists(path):
                    os.remove(path)

    def test_a_read_only_cursor_configuration_is_left_alone(self):
        folder = os.path.join(self.home, ".cursor")
        config = os.path.join(folder, "mcp.json")
        with open(config, "w") as f:
            f.write(CURSOR_CONFIG)
        # Root writes through file modes, so the folder is made immutable instead.
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            os.remove(config)
            self.skipTest("chattr +i is not available here")
        try:
            settings = self.open_settings("mcp")
            row = self.cursor_row(settings)
            click(settings, f"{row} .mcp-btn")
            settings.wait_for(f"{SETTINGS}.mcpError === true")
            text = settings.eval("document.querySelector('.mcp-message').textContent")
            self.assertRegex(text, r"^Couldn't (write|create) .*mcp\.json")
            self.assertTrue(settings.eval("document.querySelector('.mcp-message').classList.contains('is-error')"))
            self.assertEqual(settings.eval(f"document.querySelector(\"{row} .mcp-status\").textContent.trim()"), "Not added")
            with open(config) as f:
                self.assertEqual(f.read(), CURSOR_CONFIG)
            self.assertEqual(sorted(os.listdir(folder)), ["mcp.json"])
            settings.screenshot(os.path.join(os.environ.get("LUMENFOLD_BUILD_DIR", tempfile.gettempdir()),
                                             "desktop-screenshots", "settings-mcp-read-only.png"))
        finally:
            subprocess.run(["chattr", "-i", folder], check=False)
            os.remove(config)

    def test_other_clients_panel_scrolls_instead_of_growing_the_window(self):
        settings = self.open_settings("mcp")
        settings.wait_for(f"{SETTINGS}.mcp !== null")
        size = settings.eval("[innerWidth, innerHeight]")
        resizes = resizes_asked(settings)
        click(settings, ".mcp-other-toggle")
        settings.wait_for("!!document.querySelector('.mcp-command')?.offsetParent")
        settle_size(settings)
        # Scrolled into view (smoothly), for the screenshot below.
        settings.wait_for("(() => { const pane = document.querySelector('.mcp-pane').getBoundingClientRect();"
                          " const apps = document.getElementById('mcp-other-apps').getBoundingClientRect();"
                          " return apps.bottom <= pane.bottom + 1 || Math.abs(apps.top - pane.top) < 1; })()")
        self.assertEqual(resizes_asked(settings), resizes, "the page resized its window")
        self.assertEqual(settings.eval("[innerWidth, innerHeight]"), size)
        self.assertEqual(settings.eval("document.querySelector('.mcp-pane').style.overflowY"), "auto")
        line = settings.eval("document.querySelector('.mcp-command').textContent")
        self.assertTrue(line.endswith(" --mcp"), line)
        self.assertIn('"args": ["--mcp"]', settings.eval("document.querySelector('.mcp-json').textContent"))
        settings.screenshot(os.path.join(os.environ.get("LUMENFOLD_BUILD_DIR", tempfile.gettempdir()),
                                         "desktop-screenshots", "settings-mcp-other-clients.png"))
        # Detect again spins for at least half a second.
        started = time.time()
        click(settings, ".mcp-detect")
        self.assertTrue(self.data(settings, "c.mcpDetecting"))
        settings.wait_for(f"{SETTINGS}.mcpDetecting === false")
        self.assertGreaterEqual(time.time() - started, 0.45)

    def test_other_clients_text_breaks_where_a_reader_expects_and_the_missing_list_wraps(self):
        settings = self.open_settings("mcp")
        settings.wait_for(f"{SETTINGS}.mcp !== null")
        # A program deep in folders with hyphens in their names: too long for a line.
        settings.run(f"const c = {SETTINGS}; c.mcp = Object.assign({{}}, c.mcp, {{command:"
                     " '/home/someone/.local/share/lumenfold-portable-builds/release-candidate-2/lumenfold-test'});")
        click(settings, ".mcp-other-toggle")
        settings.wait_for("!!document.querySelector('.mcp-json')?.offsetParent")
        settings.painted()
        seen = settings.run("""
            const tops = (rects) => new Set([...rects].filter(r => r.width > 0).map(r => Math.round(r.top))).size;
            const json = document.querySelector('.mcp-json');
            const pieces = [...json.querySelectorAll('.text-piece')];
            const missing = document.querySelector('.mcp-missing');
            const text = document.createRange();
            text.selectNodeContents(missing);
            // A JSON line wrapped onto more rows: each row after its first starts deeper
            // than the line's own text (its first character after the indent).
            const lines = [...json.querySelectorAll('.text-line')];
            const shallow = lines.filter(line => {
              const first = line.querySelector('.text-piece').firstChild;
              const at = document.createRange();
              const indent = first.data.length - first.data.trimStart().length;
              at.setStart(first, indent);
              at.setEnd(first, indent + 1);
              const start = at.getBoundingClientRect().left;
              const all = document.createRange();
              all.selectNodeContents(line);
              const rows = new Map();
              for (const r of all.getClientRects()) {
                if (r.width > 0) rows.set(Math.round(r.top), Math.min(rows.get(Math.round(r.top)) ?? Infinity, r.left));
              }
              return [...rows.entries()].sort((a, b) => a[0] - b[0]).slice(1).some(([, left]) => left <= start + 1);
            }).map(line => line.textContent);
            // (One block per line: the text of the whole block ends with a line end.)
            return {copied: json.innerText.replace(/\\n$/, '') === %(c)s.mcpJson,
                    lines: lines.length === %(c)s.mcpJson.split('\\n').length,
                    shallow,
                    broken: pieces.filter(p => tops(p.getClientRects()) !== p.textContent.split('\\n').length)
                      .map(p => p.textContent),
                    wrapped: tops(pieces.flatMap(p => [...p.getClientRects()])) > %(c)s.mcpJson.split('\\n').length,
                    sideways: json.scrollWidth - json.clientWidth,
                    missing: [missing.textContent, %(c)s.mcpMissing.length,
                              text.getBoundingClientRect().width <= missing.clientWidth + 0.01,
                              missing.getBoundingClientRect().right <= missing.parentElement.getBoundingClientRect().right + 0.5]};
            """ % {"c": SETTINGS})
        self.assertTrue(seen["copied"], "the block holds the JSON as it is copied")
        self.assertTrue(seen["lines"], "one block per line of the JSON")
        self.assertEqual(seen["shallow"], [], "a wrapped line goes on deeper than it starts")
        self.assertEqual(seen["broken"], [], "lines break only after a slash or a key")
        self.assertTrue(seen["wrapped"], "the long path wraps")
        self.assertLessEqual(seen["sideways"], 0)
        text, count, whole, inside = seen["missing"]
        self.assertTrue(text.startswith("Not detected: Claude Desktop, "), text)
        self.assertEqual(count, 8, "every client but Cursor, whose folder the home holds")
        self.assertTrue(whole and inside, "the list wraps inside the pane")
        settings.screenshots("settings-mcp-other-clients-wrapped")

    def test_switching_the_server_off_dims_the_clients_and_saves(self):
        settings = self.open_settings("mcp")
        click(settings, ".mcp-pane .switch")
        self.app_wait(lambda: self.app.read_preferences()["mcpEnabled"] is False)
        self.assertTrue(settings.eval("document.querySelector('.mcp-clients').inert"))
        self.assertEqual(settings.eval("document.querySelector('.mcp-row-sub').textContent"),
                         "Off · AI tools can still start it, but every tool call is refused")
        settings.screenshots("settings-mcp-off")
        click(settings, ".mcp-pane .switch")
        self.app_wait(lambda: self.app.read_preferences()["mcpEnabled"] is True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
