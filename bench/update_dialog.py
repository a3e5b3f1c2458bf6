#!/usr/bin/python3
"""The update dialog with very long release notes, measured in the page: the real
executable checks a local HTTPS release feed whose manifest's notes fill the
updater's 1 MiB limit, and the time from the click on the update dot to the dialog
painted with its notes is taken with performance.now(), split into its steps.

Usage (from the build directory's parent):
  LUMENFOLD_EXE=build/release/src/lumenfold-test xvfb-run -a -s '-screen 0 1920x1080x24' \\
      dbus-run-session -- /usr/bin/python3 bench/update_dialog.py [rounds]

Four manifests are measured: three items under "### New" (the reference), as many
items under "### New" as the limit lets through (about 16,500), as many under
"### Breaking" (every item also a row of the breaking box), and one item that fills
the limit by itself.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from lfdesktop import Desktop, HttpsServer  # noqa: E402
from release_fixture import SIGN, make_release  # noqa: E402

LIMIT = 1024 * 1024
APP = "document.getElementById('app')._x_dataStack[0]"
PREFERENCES = {"mode": "pro", "updates": {"check_on_launch": False, "check_periodically": False,
                                          "install_automatically": False}}

# Time stamps of the steps, caught in the page: the check's request and answer (the
# command channel's fetch), the dialog's showModal, and the first frame after the
# notes are in the dialog; long frames on the way show where the page is busy.
PROBE = """
const app = """ + APP + """;
const marks = {};
window.__marks = marks;
const realFetch = window.__realFetch || (window.__realFetch = window.fetch);
window.fetch = (url, init) => {
  const name = decodeURIComponent(String(url).replace('ipc://localhost/', ''));
  const at = performance.now();
  const reply = realFetch(url, init);
  if (name === 'plugin:updater|check') {
    marks.checkSent = at;
    reply.then(() => { marks.checkAnswered = performance.now(); });
  }
  if (name === 'fetch_changelog') {
    marks.historySent = at;
    reply.finally(() => { marks.historyAnswered = performance.now(); });
  }
  return reply;
};
const dialog = document.querySelector('.update-dialog');
const realShow = window.__realShow || (window.__realShow = HTMLDialogElement.prototype.showModal);
HTMLDialogElement.prototype.showModal = function () {
  if (this === dialog) marks.shown = performance.now();
  return realShow.call(this);
};
marks.frames = [];
let last = 0;
const tick = (t) => {
  if (last && t - last > 50) marks.frames.push([Math.round(last - marks.click), Math.round(t - last)]);
  last = t;
  const notes = dialog.querySelector('.update-notes');
  if (dialog.open && notes.childElementCount > 0 && marks.painted === undefined) {
    requestAnimationFrame((t2) => { marks.painted = performance.now(); });
  }
  if (!marks.stop) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
marks.click = performance.now();
document.querySelector('.update-dot').click();
"""


def notes_text(section, count):
    """Notes of `count` items under one section; for section "one item", a single
    item of `count` words."""
    if section == "one item":
        return "A release with one very long item.\n### New\n- " + " ".join(f"word{i}" for i in range(count))
    head = "A release with very long notes.\n### " + section + "\n"
    items = [f"- Item {i}: the `option` now reads **strongly** worded text." for i in range(count)]
    return head + "\n".join(items)


def publish(server, tmp, key, payload, section, count):
    notes = os.path.join(tmp, "notes.md")
    text = notes_text(section, count)
    while True:
        with open(notes, "w") as f:
            f.write(text)
        manifest = os.path.join(tmp, "latest.json")
        subprocess.run(SIGN + ["sign", key, payload, "--version", "2.0.0", "--url",
                               server.origin + "/download/lumenfold", "--notes", notes, "--manifest", manifest],
                       check=True, capture_output=True)
        size = os.path.getsize(manifest)
        if size <= LIMIT:
            break
        cut = text.rfind("\n- ", 0, len(text) - (size - LIMIT))
        text = text[: cut if section != "one item" else len(text) - (size - LIMIT) - 16]
    with open(manifest, "rb") as f:
        server.routes["/latest.json"] = (200, "application/json", f.read())
    return size, text.count("\n- ")


def patient_wait(page, expression, timeout):
    """Waits for `expression`, also while the page is too busy to answer within
    WebDriver's own time limit."""
    deadline = time.time() + timeout
    while True:
        try:
            return page.wait_for(expression, timeout=max(1, deadline - time.time()))
        except (TimeoutError, OSError):
            if time.time() > deadline:
                raise


def one_round(server, pubkey):
    env = server.environment(code_host=True, update_path="/latest.json", update_pubkey=pubkey)
    with Desktop(env=env, preferences=PREFERENCES) as app:
        main = app.window("main")
        main.wait_for(f"{APP} && {APP}.appInfo && {APP}.appInfo.version === '1.0.2'", timeout=60)
        # The page's first frames after start-up come late; measure once it paints
        # frame after frame.
        main.wait_for("document.visibilityState === 'visible'", timeout=60)
        main.run("for (let i = 0; i < 10; i++) await new Promise(r => requestAnimationFrame(r));")
        main.run(PROBE)
        patient_wait(main, "window.__marks.painted !== undefined", 300)
        patient_wait(main, "window.__marks.historyAnswered !== undefined", 120)
        # A second later the page has taken the history's answer and drawn again.
        main.run("await new Promise(r => setTimeout(r, 1000)); window.__marks.settled = performance.now();"
                 "window.__marks.stop = true;")
        marks = main.eval("window.__marks")
        items = main.eval("document.querySelectorAll('.update-notes li').length")
        rows = main.eval("document.querySelectorAll('.update-dialog .breaking-row').length")
    t0 = marks["click"]
    rel = {k: marks[k] - t0 for k in ("checkSent", "checkAnswered", "shown", "painted", "historySent",
                                      "historyAnswered") if k in marks}
    return rel, marks["frames"], items, rows


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    tmp = tempfile.mkdtemp(prefix="lumenfold-bench-update-")
    try:
        key, pubkey, payload, _ = make_release(tmp)
        with HttpsServer() as server:
            for section, items in (("New", 3), ("New", 20000), ("Breaking", 20000), ("one item", 200000)):
                size, count = publish(server, tmp, key, payload, section, items)
                print(f"manifest of {size} bytes, {count} items under {section}" if section != "one item"
                      else f"manifest of {size} bytes, one item of {size // 1024} KiB")
                results = [one_round(server, pubkey) for _ in range(rounds)]
                for name in ("checkSent", "checkAnswered", "shown", "painted", "historyAnswered"):
                    values = [r[0][name] for r in results if name in r[0]]
                    if values:
                        print(f"  {name:16} median {statistics.median(values):8.0f} ms"
                              f"  (runs: {', '.join(f'{v:.0f}' for v in values)})")
                rel, frames, items, rows = results[-1]
                print(f"  items in the notes box: {items}, breaking rows: {rows}")
                print("  long frames of the last run [start ms after the click, length ms]: "
                      + json.dumps(frames[:20]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
