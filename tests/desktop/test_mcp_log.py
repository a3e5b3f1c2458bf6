"""The MCP Log window in the real web view: it follows a real `lumenfold --mcp`
process while open, filters, clears through the native question, shows outside
text only as text, and keeps its controls and the table's main columns whole down
to its narrowest width."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, Desktop, component  # noqa: E402
from settingsharness import click, tiny_png  # noqa: E402


class McpLogWindowTest(unittest.TestCase):
    def test_the_log_window_follows_a_real_server_filters_and_clears(self):
        folder = tempfile.mkdtemp(prefix="lumenfold-log-")
        image = os.path.join(folder, "tiny.png")
        tiny_png(image)
        try:
            with Desktop(dialogs={"message": "Clear"}) as app:
                main = app.window("main")
                main.invoke("open_mcp_log")
                log = app.window("mcp-log")
                log.wait_for("document.readyState === 'complete' && !document.body.hasAttribute('x-cloak')")
                self.assertEqual(log.eval("document.querySelector('.mcp-log-empty').textContent"), "No MCP activity yet.")
                env = dict(os.environ, XDG_CONFIG_HOME=app.config_home)
                requests = [
                    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "probe", "version": "1"}}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                     "params": {"name": "image_info", "arguments": {"path": image}}},
                    {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                     "params": {"name": "image_info", "arguments": {"path": os.path.join(folder, "missing.png")}}},
                    # The log keeps the ends of a path this long around a mark.
                    {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                     "params": {"name": "image_info", "arguments": {"path": "/" + "d" * 300000 + "/photo.png"}}},
                ]
                text = "".join(json.dumps(r) + "\n" for r in requests)
                server = subprocess.run([EXE, "--mcp"], input=text, capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(len(server.stdout.splitlines()), 5)
                data = component()
                log.wait_for(f"{data}.entries.length === 5")
                rows = lambda: log.eval("[...document.querySelectorAll('.mcp-log-row')].map(r => r.innerText)")
                shown = rows()
                self.assertEqual(len(shown), 3, "Tool calls hides initialize and tools/list")
                self.assertIn("photo.png — Couldn't read /ddd", shown[0])
                self.assertIn("missing.png", shown[1])
                self.assertIn("tiny.png, 3 × 2", shown[2])
                self.assertIn("probe 1", shown[2])
                heights = log.eval("[...document.querySelectorAll('.mcp-log-row')].map(r => r.offsetHeight)")
                self.assertEqual(len(set(heights)), 1, heights)
                click(log, ".mcp-log-row")
                log.wait_for("!!document.querySelector('.mcp-log-detail')")
                self.assertIn("bytes cut]\u2026", log.eval("document.querySelector('.mcp-log-detail').innerText"))
                click(log, ".mcp-log-row")
                log.wait_for("!document.querySelector('.mcp-log-detail')")
                click(log, "[aria-label=Show] button:nth-child(3)")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 5")
                click(log, "[aria-label=Show] button:nth-child(2)")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 2")
                self.assertTrue(log.eval("document.querySelector('.mcp-log-dot').classList.contains('is-error')"))
                click(log, "[aria-label=Show] button:nth-child(3)")
                log.run("const q = document.querySelector('.mcp-log-search'); q.value = 'TINY';"
                        "q.dispatchEvent(new Event('input'));")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 1")
                click(log, ".mcp-log-row")
                log.wait_for("!!document.querySelector('.mcp-log-detail')")
                detail = log.eval("document.querySelector('.mcp-log-detail').innerText")
                self.assertIn("Arguments {", detail)
                self.assertIn('"width": 3', detail)
                log.screenshots("mcp-log")
                log.run("const q = document.querySelector('.mcp-log-search'); q.value = '';"
                        "q.dispatchEvent(new Event('input'));")
                log.wait_for("document.querySelectorAll('.mcp-log-row').length === 5")
                # Clearing asks first, through the native dialog.
                click(log, ".mcp-log-bar .push-btn:last-child")
                log.wait_for(f"{data}.entries.length === 0")
                asked = [r for r in app.dialog_requests() if r["command"] == "message"]
                self.assertEqual(asked[-1]["args"]["title"], "Clear the MCP log?")
                self.assertEqual(asked[-1]["args"]["message"], "The MCP log will be emptied. This can’t be undone.")
                self.assertFalse(os.path.exists(os.path.join(app.app_dir, "mcp-log.jsonl")))
                self.assertEqual(log.eval("document.querySelector('.mcp-log-empty').textContent"), "No MCP activity yet.")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_refused_clear_keeps_the_rows_and_outside_text_stays_text(self):
        with Desktop(dialogs={"message": "No"}) as app:
            record = {"ts": int(time.time() * 1000), "ms": 1500, "session": "0badc0de",
                      "client": "<img src=x onerror=window.hacked=1>", "parent": None, "method": "tools/call",
                      "tool": "image_info", "args": {"path": "/a/<b x-init='window.hacked=2'>.png"}, "ok": False,
                      "blocked": False, "result": None, "error": "<i>boom</i>"}
            os.makedirs(app.app_dir, exist_ok=True)
            with open(os.path.join(app.app_dir, "mcp-log.jsonl"), "w") as f:
                f.write(json.dumps(record) + "\n")
            main = app.window("main")
            main.invoke("open_mcp_log")
            log = app.window("mcp-log")
            log.wait_for(f"{component()}.entries.length === 1")
            click(log, ".mcp-log-row")
            log.wait_for("!!document.querySelector('.mcp-log-detail')")
            self.assertIsNone(log.eval("window.hacked ?? null"))
            self.assertEqual(log.eval("document.querySelectorAll('.mcp-log-window img, .mcp-log-window b, .mcp-log-window i').length"), 0)
            self.assertIn("<i>boom</i>", log.eval("document.querySelector('.mcp-log-row').innerText"))
            self.assertIn("1.5 s", log.eval("document.querySelector('.mcp-log-row').innerText"))
            # The page asks first, through the native question: once the answer is in
            # and handled, nothing was cleared.
            log.record_commands()
            click(log, ".mcp-log-bar .push-btn:last-child")
            log.wait_answered("plugin:dialog|message", 1)
            log.run("await new Promise(r => setTimeout(r, 0));")
            self.assertEqual(log.commands("mcp_log_clear"), [])
            self.assertEqual(log.eval(f"{component()}.entries.length"), 1)
            self.assertTrue(os.path.exists(os.path.join(app.app_dir, "mcp-log.jsonl")))

    def test_a_narrow_window_keeps_every_control_and_the_main_columns_whole(self):
        now = int(time.time() * 1000)
        record = {"ts": now, "ms": 999, "session": "0badc0de", "client": "claude-code 2.1.3",
                  "parent": "node (pid 4242)", "method": "tools/call", "tool": "compress_image",
                  "args": {"path": "/home/someone/Pictures/a-very-long-photo-name-from-the-beach.png"},
                  "ok": True, "blocked": False, "error": None,
                  "result": {"output": "/home/someone/Pictures/a-very-long-photo-name-from-the-beach-min.png",
                             "savedPercent": 71.4}}
        # Oldest first in the file; the oldest from an earlier day, so that its time
        # shows its date; the newest took over a second.
        failed = dict(record, ts=now + 2000, ok=False, result=None,
                      error="Couldn't read /home/someone/Pictures/missing.png: no such file")
        records = [dict(record, ts=now - 3 * 86400000, ms=12345), dict(record, tool="image_info", result={}),
                   dict(record, ts=now + 1000, ms=1500), failed]
        with Desktop() as app:
            os.makedirs(app.app_dir, exist_ok=True)
            with open(os.path.join(app.app_dir, "mcp-log.jsonl"), "w") as f:
                f.write("".join(json.dumps(r) + "\n" for r in records))
            app.window("main").invoke("open_mcp_log")
            log = app.window("mcp-log")
            log.wait_for(f"{component()}?.entries.length === 4 && document.querySelectorAll('.mcp-log-row').length === 4")
            for width in (700, 620, 600, 568, 567, 480, 440, 380):
                with self.subTest(width=width):
                    log.run("await window.__LUMENFOLD__.getCurrentWindow().setSize("
                            "new window.__LUMENFOLD__.LogicalSize(args[0], 560));", width)
                    log.wait_for(f"window.innerWidth === {width}")
                    log.painted()
                    seen = log.run(NARROW_LAYOUT)
                    self.assertEqual(seen["sideways"], [], "nothing scrolls sideways")
                    self.assertEqual(seen["controls"], [], "every control whole, inside, on one line")
                    self.assertEqual(seen["cells"], [], "time, app, call and duration whole")
                    # "File and result" shows, an error's text with it, wherever it can
                    # be at least 100 px wide.
                    self.assertEqual(seen["result"], [width >= 568] * 4, "File and result shows where there is room")
                    if width in (700, 600, 440, 380):
                        log.screenshots(f"mcp-log-{width}")


# What a narrow MCP Log shows badly: the elements that scroll sideways; the bar's
# controls that lie outside the window, are cut (a field's placeholder too), or wrap
# their label; the cells of the time, the app, the call and the duration that are cut
# or reach past the table (each part of a time stays on one line); and, row by row,
# whether "File and result" shows, at least 100 px wide.
NARROW_LAYOUT = """
  const textLines = (e) => { const range = document.createRange(); range.selectNodeContents(e);
    return new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top))).size; };
  const textWidth = (e) => { const range = document.createRange(); range.selectNodeContents(e);
    return range.getBoundingClientRect().width; };
  const room = (e) => { const s = getComputedStyle(e);
    return e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight); };
  const sideways = [document.documentElement, document.body, document.querySelector('.mcp-log-scroll')]
    .filter(e => e.scrollWidth > e.clientWidth).map(e => e.className || e.tagName);
  // A field is measured holding its placeholder as its text: whether that shows whole.
  const search = document.querySelector('.mcp-log-search');
  search.value = search.placeholder;
  const controls = [...document.querySelectorAll('.mcp-log-bar button, .mcp-log-bar input')].filter(e => {
    const r = e.getBoundingClientRect();
    const label = e.tagName === 'INPUT' ? 1 : textLines(e);
    return r.left < 0 || r.right > innerWidth || e.scrollWidth > e.clientWidth || label !== 1;
  }).map(e => e.textContent.trim() || e.placeholder);
  search.value = '';
  const right = document.querySelector('.mcp-log-scroll').getBoundingClientRect().left
    + document.querySelector('.mcp-log-scroll').clientWidth;
  const cells = [];
  for (const row of document.querySelectorAll('.mcp-log-row')) {
    const [, time, app, what, , took] = row.cells;
    for (const cell of [app, what, took]) {
      if (textWidth(cell) > room(cell) + 0.01 || cell.getBoundingClientRect().right > right + 0.5) cells.push(cell.textContent);
    }
    const parts = [...time.children].filter(p => p.textContent);
    if (parts.some(p => p.getClientRects().length !== 1 || p.getBoundingClientRect().width > room(time) + 0.01)
        || time.getBoundingClientRect().right > right + 0.5) cells.push(time.textContent);
  }
  const result = [...document.querySelectorAll('.mcp-log-row')].map(row => row.cells[4]).map(cell =>
    getComputedStyle(cell).visibility === 'visible' && cell.getBoundingClientRect().width >= 100 && textWidth(cell) > 0);
  return {sideways, controls, cells, result};
"""


if __name__ == "__main__":
    unittest.main(verbosity=2)
