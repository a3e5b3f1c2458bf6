#!/usr/bin/python3
"""Render latency measured from the page: the real executable under Xvfb opens a
12-megapixel photograph and the main page times `render` at its default settings
from the call to the reply, first call and cache hit. Then the window shows the
photograph in split comparison and the split divider is dragged by the real
pointer in 100 moves: for each move the page times the work from the pointer
event to a laid-out frame, and the gaps between the frames drawn meanwhile.

Usage (from the build directory's parent):
  LUMENFOLD_EXE=build/release/src/lumenfold xvfb-run -a dbus-run-session -- \\
      /usr/bin/python3 bench/render_page.py [photo]
Without a photo a synthetic 4000 x 3000 one is written as PNG first.
"""
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import time
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from lfdesktop import Desktop  # noqa: E402

DEFAULTS = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1.0, "speed": 4,
            "compression": "fast", "minQuality": 0, "posterizeBits": 0, "keepDpi": True, "levels": None,
            "tolerance": None, "quality": 80, "resize": None, "trim": False, "format": "png", "lossy": False}


def synthetic_photo(path, width=4000, height=3000):
    rng = random.Random(12345)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        v = y / height
        for x in range(width):
            u = x / width
            light = 0.55 + 0.45 * math.sin(3.1 * u + 1.3) * math.cos(2.3 * v)
            texture = 18 * math.sin(0.031 * x + 0.017 * y) * math.sin(0.023 * y)
            for base in (200 * light + 30 * v, 150 * light + 60 * u, 110 * light + 90 * (1 - v)):
                rows.append(max(0, min(255, int(base + texture + rng.gauss(0, 4)))))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


APP = "document.querySelector('#app')._x_dataStack[0]"
MOVES = 100

# Per pointer move: the time from the event (caught before the page's handlers) to the
# end of the style and layout of the next frame, which a forced layout in the frame's
# callback completes; and the intervals between animation frames during the drag.
PROBE = """
window.divider = {work: [], frames: [], moves: 0};
const d = window.divider;
window.addEventListener('pointermove', (e) => {
  if (!""" + APP + """.splitDrag) return;
  const t0 = performance.now();
  d.moves += 1;
  requestAnimationFrame(() => {
    document.querySelector('.split-layer').getBoundingClientRect();
    d.work.push(performance.now() - t0);
  });
}, true);
let last = 0;
const tick = (t) => { if (last) d.frames.push(t - last); last = t; if (!d.stop) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
"""


def divider_bench(app, page, photo):
    page.run(f"await {APP}.openPath(args[0]);", photo)
    page.wait_for(f"{APP}.doc && !{APP}.busy && {APP}.stats && {APP}.originalUrl", timeout=300)
    page.run(f"{APP}.setView('split'); {APP}.setSplitAngle(0); {APP}.centerSplit();"
             "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
    page.invoke("plugin:window|set_focus")
    at = page.invoke("plugin:window|inner_position")
    # The page's origin on screen, from a real pointer move (a menu bar may sit above it).
    page.run("window.seen = null; window.addEventListener('pointermove', e => {"
             " window.seen = [e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY]; }, {once: true});")
    subprocess.run(["xdotool", "mousemove", str(at["x"] + 200), str(at["y"] + 200)], check=True)
    subprocess.run(["xdotool", "mousemove", str(at["x"] + 201), str(at["y"] + 201)], check=True)
    seen = page.wait_for("window.seen")
    ox, oy = at["x"] + 201 - seen[2], at["y"] + 201 - seen[3]
    knob = page.eval("(() => { const r = document.querySelector('.split-knob').getBoundingClientRect();"
                     " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
    x, y = round(ox + knob[0]), round(oy + knob[1])
    page.run(PROBE)
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], check=True)
    time.sleep(0.2)
    for i in range(1, MOVES + 1):
        step = 3 * (i if i <= MOVES // 2 else MOVES - i)  # out to the right and back
        subprocess.run(["xdotool", "mousemove", str(x + step), str(y)], check=True)
        time.sleep(0.012)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)
    time.sleep(0.3)
    result = page.run("window.divider.stop = true; return window.divider;")
    work, frames = sorted(result["work"]), result["frames"]
    print(f"split divider over {page.eval(APP + '.doc.width')}x{page.eval(APP + '.doc.height')}: "
          f"{result['moves']} moves, event to laid-out frame median {statistics.median(work):.1f} ms, "
          f"95th percentile {work[int(len(work) * 0.95) - 1]:.1f} ms; frame interval median "
          f"{statistics.median(frames):.1f} ms, {sum(1 for f in frames if f > 25)} of {len(frames)} frames over 25 ms")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        photo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "photo.png")
        if len(sys.argv) <= 1:
            synthetic_photo(photo)
        with Desktop(reduced_motion=True) as app:
            page = app.window("main")
            doc = page.invoke("open_image", {"path": photo})
            timing = page.run(
                "const api = window.__LUMENFOLD__; const call = () => api.invoke('render', {docId: args[0], settings: args[1]});"
                "let t = performance.now(); const first = await call(); const firstMs = performance.now() - t;"
                "const hits = [];"
                "for (let i = 0; i < 5; i++) { t = performance.now(); await call(); hits.push(performance.now() - t); }"
                "hits.sort((a, b) => a - b);"
                "return {firstMs, hitMs: hits[2], bytes: first.byteLength};",
                doc["id"], DEFAULTS)
            print(f"page render {doc['width']}x{doc['height']}: first call {timing['firstMs']:.0f} ms, "
                  f"cache hit median {timing['hitMs']:.1f} ms, reply {timing['bytes']} bytes")
            divider_bench(app, page, photo)


if __name__ == "__main__":
    main()
