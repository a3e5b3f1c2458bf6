#!/usr/bin/python3
"""Latency measured from the page: the test program (lumenfold-test, the same
libraries as lumenfold with WebDriver allowed) under Xvfb, its main page driven
through WebDriver.

1. The `render` command at its default settings on a 12-megapixel photograph, from
   the call to the reply: first call and the native cache's hit.
2. What a person waits for, from a control change to the new preview painted on the
   stage (the frame after the stage's image shows it): on a 12-megapixel photograph
   a new amount (a render), and a return to an earlier amount (the page's cache); on
   a 2-megapixel photograph, from opening it to its first preview painted.
3. The split divider dragged by the real pointer in 100 moves over the 12-megapixel
   photograph: for each move the time from the pointer event to a laid-out frame,
   and the gaps between the frames drawn meanwhile.

Usage (from the build directory's parent):
  LUMENFOLD_EXE=build/release/src/lumenfold-test xvfb-run -a dbus-run-session -- \\
      /usr/bin/python3 bench/render_page.py [--breakdown] [photo-12mp [photo-2mp]]
With --breakdown, each opening and the first new amount print their road: the page's
time stamps (the bridge's calls and replies, the result's decode, shown, painted) and
the native ones (command received, started, its job, answered, handed over), lined
up on the page's clock.
Without photos, synthetic ones (4000 x 3000 and 1732 x 1155) are written as PNG
first and kept under the system's temporary folder for the next run.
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
APP = "document.querySelector('#app')._x_dataStack[0]"
HIT_ROUNDS = 7

# Page helpers: `painted(url)` resolves with the time of the first animation frame
# after the stage's image has decoded `url` (the image the document region shows
# when the stage is not on the page); `settled()` waits for the latest request;
# `watch()` notes, frame by frame, which image the stage shows (the source, a result
# by its URL), so that an image replaced before anyone looked is still timed, and a
# paint is timed by its frame, not by when the benchmark looked.
HELPERS = f"""
if (!window.__bench) {{
  const app = {APP};
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const shows = (url) => {{
    const img = document.querySelector('img.stage-image');
    if (!img) return app.displayUrl === url;
    return img.getAttribute('src') === url && img.complete && img.naturalWidth > 0;
  }};
  const real = window.fetch;
  window.__renders = 0;
  window.fetch = (url, init) => {{
    if (String(url).endsWith('/render')) window.__renders += 1;
    return real(url, init);
  }};
  window.__bench = {{
    app,
    async painted(url) {{
      while (!shows(url)) await frame();
      await frame();
      return performance.now();
    }},
    async settled(check) {{
      while (!(check() && app._debounce === null && !app.busy && app.resultUrl)) await frame();
    }},
    watch() {{
      const frames = [];
      this.frames = frames;
      const tick = () => {{
        const state = app.originalUrl && shows(app.originalUrl) ? 'source'
          : app.resultUrl && shows(app.resultUrl) ? app.resultUrl : '';
        frames.push([performance.now(), state]);
        if (frames === this.frames) requestAnimationFrame(tick);
      }};
      requestAnimationFrame(tick);
    }},
    // The frame after the first one that showed `state` ('source' or a result's URL).
    paintedAt(state) {{
      const i = this.frames.findIndex((f) => f[1] === state);
      return i >= 0 && i + 1 < this.frames.length ? this.frames[i + 1][0] : null;
    }},
    // The native events since the last call (a program without the trace has none).
    async nativeTrace() {{
      return window.__LUMENFOLD__.invoke('test_trace').catch(() => ({{now: 0, events: []}}));
    }},
    // Starts a traced measurement: the page's marks and the native events from now on.
    async trace() {{
      await this.nativeTrace();
      window.__lumenfoldMarks = [];
    }},
    // The marks and the native events since trace(), on the page's clock.
    async traced() {{
      const before = performance.now();
      const native = await this.nativeTrace();
      const after = performance.now();
      const offset = native.now - (before + after) / 2;
      const events = (window.__lumenfoldMarks || []).map(([t, what]) => [t, 'page', what]);
      for (const [t, what] of native.events) {{
        if (!what.endsWith('test_trace')) events.push([t - offset, 'native', what]);
      }}
      window.__lumenfoldMarks = null;
      return events.sort((a, b) => a[0] - b[0]);
    }},
  }};
}}
"""

BREAKDOWN = "--breakdown" in sys.argv


def print_breakdown(title, events, t0, painted):
    """The traced events of one measurement, in milliseconds from its start."""
    if not BREAKDOWN:
        return
    print(f"  breakdown of {title}:")
    rows = [(t, side, what) for t, side, what in events] + [(painted, "page", "painted (the frame after it was shown)")]
    last = t0
    for t, side, what in sorted(rows, key=lambda r: r[0]):
        print(f"    {t - t0:8.1f} ms  (+{t - last:7.1f})  {side:6}  {what}")
        last = t
    starts = [t for t, side, what in events if what == "job start render"]
    ends = [t for t, side, what in events if what == "job end render"]
    if starts and ends:
        job = ends[-1] - starts[-1]
        print(f"    the render's job {job:.0f} ms; everything else until painted {painted - t0 - job:.0f} ms")


def synthetic_photo(path, width, height):
    """A smooth, noisy photograph-like picture (a few hundred thousand colours)."""
    rng = random.Random(12345)
    noise = [max(-12, min(12, int(rng.gauss(0, 4)))) for _ in range(65536)]
    su = [math.sin(3.1 * x / width + 1.3) for x in range(width)]
    sx, cx = [math.sin(0.031 * x) for x in range(width)], [math.cos(0.031 * x) for x in range(width)]
    rows = bytearray()
    n = 0
    for y in range(height):
        rows.append(0)
        v = y / height
        cv, sy, cy, s2 = math.cos(2.3 * v), math.sin(0.017 * y), math.cos(0.017 * y), 18 * math.sin(0.023 * y)
        row = bytearray(width * 3)
        for x in range(width):
            light = 0.55 + 0.45 * su[x] * cv
            texture = s2 * (sx[x] * cy + cx[x] * sy)
            u = x / width
            i = x * 3
            for k, base in enumerate((200 * light + 30 * v, 150 * light + 60 * u, 110 * light + 90 * (1 - v))):
                row[i + k] = max(0, min(255, int(base + texture) + noise[n & 0xFFFF]))
                n += 7
        rows += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path + ".part", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))
    os.replace(path + ".part", path)


def photo(argument, width, height):
    if argument:
        return argument
    path = os.path.join(tempfile.gettempdir(), f"lumenfold-bench-{width}x{height}.png")
    if not os.path.exists(path):
        synthetic_photo(path, width, height)
    return path


def command_latency(page, path):
    doc = page.invoke("open_image", {"path": path})
    timing = page.run(
        "const api = window.__LUMENFOLD__; const call = () => api.invoke('render', {docId: args[0], settings: args[1]});"
        "let t = performance.now(); const first = await call(); const firstMs = performance.now() - t;"
        "const hits = [];"
        "for (let i = 0; i < 5; i++) { t = performance.now(); await call(); hits.push(performance.now() - t); }"
        "hits.sort((a, b) => a - b);"
        "return {firstMs, hitMs: hits[2], bytes: first.byteLength};",
        doc["id"], DEFAULTS)
    print(f"render command {doc['width']}x{doc['height']}: first call {timing['firstMs']:.0f} ms, "
          f"native cache hit median {timing['hitMs']:.1f} ms, reply {timing['bytes']} bytes")
    page.invoke("close_image")


def open_until_painted(page, path):
    """Milliseconds from openPath to the source preview and to the first result painted."""
    page.run(HELPERS)
    page.run("__bench.app.clearImage(); __bench.app.setStep(11, 0); await __bench.trace();"
             "window.__t0 = performance.now(); __bench.watch(); window.__open = __bench.app.openPath(args[0]);", path)
    page.wait_for("__bench.app.originalUrl !== null || !__bench.app.busy", timeout=120)
    opened = page.run(
        "const b = __bench; await b.settled(() => b.app.stats);"
        "await b.painted(b.app.resultUrl);"
        "const source = b.paintedAt('source'), result = b.paintedAt(b.app.resultUrl);"
        "b.frames = null;"
        "return {source: source === null ? null : source - window.__t0, result: result - window.__t0,"
        " t0: window.__t0, events: await b.traced(),"
        " size: [b.app.doc.width, b.app.doc.height], colors: b.app.stats.colors};")
    print_breakdown(f"opening {opened['size'][0]}x{opened['size'][1]}", opened["events"], opened["t0"],
                    opened["t0"] + opened["result"])
    return opened


def change_until_painted(page, change, check, timeout=120, title=None):
    """Milliseconds from a control change to its result painted (timed by the frame
    that first showed it, whenever the benchmark looked)."""
    page.run(f"await __bench.trace(); __bench.watch(); window.__t0 = performance.now(); {change};")
    page.wait_for(f"(() => {{ const app = __bench.app; return ({check}) && app._debounce === null"
                  f" && !app.busy && app.resultUrl; }})()", timeout=timeout)
    changed = page.run(
        "const b = __bench; await b.painted(b.app.resultUrl); await new Promise(r => requestAnimationFrame(r));"
        "const painted = b.paintedAt(b.app.resultUrl); b.frames = null;"
        "return {painted: painted - window.__t0, t0: window.__t0, events: await b.traced()};")
    if title:
        print_breakdown(title, changed["events"], changed["t0"], changed["t0"] + changed["painted"])
    return changed["painted"]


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


def ms(value):
    return "(not shown: the result came first)" if value is None else f"{value:.0f} ms"


def renderer_as_for_a_user():
    """Without a GPU the program chooses WebKit's renderer that updates only what
    changed, except when it runs for tests (WebDriver's screenshots need the other):
    ask for it here, as a user's run gets it."""
    if not any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else [])):
        os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")


def main():
    renderer_as_for_a_user()
    photos = [a for a in sys.argv[1:] if not a.startswith("--")]
    large = photo(photos[0] if photos else None, 4000, 3000)
    small = photo(photos[1] if len(photos) > 1 else None, 1732, 1155)
    with Desktop() as app:
        page = app.window("main")
        app._session("POST", "/timeouts", {"script": 600000})
        page.wait_for(f"{APP}.hasReached('preferences')", timeout=30)
        command_latency(page, large)

        first = open_until_painted(page, small)
        print(f"page, {first['size'][0]}x{first['size'][1]} open to source preview painted {ms(first['source'])}, "
              f"to first result painted {ms(first['result'])} ({first['colors']} colors)")

        opened = open_until_painted(page, large)
        print(f"page, {opened['size'][0]}x{opened['size'][1]} open to source preview painted {ms(opened['source'])}, "
              f"to first result painted {ms(opened['result'])}")
        # The amount scale's ticks, as a click on them: a 60 ms coalescing delay first.
        rendered = change_until_painted(page, "__bench.app.setStep(2)", "app.settings.colors === 8 && app.stats.colors <= 8",
                                        title="12 MP amount 256 -> 8 colors")
        print(f"page, 12 MP amount 256 -> 8 colors (a render): {rendered:.0f} ms to painted")
        ticks, exact = [], []
        before = page.eval("window.__renders")
        for _ in range(HIT_ROUNDS):
            for stop, colors in ((11, 256), (2, 8)):
                ticks.append(change_until_painted(page, f"__bench.app.setStep({stop})", f"app.settings.colors === {colors}"))
        # The same returns without the delay (the exact-value field and the menus ask at once).
        for _ in range(HIT_ROUNDS):
            for stop, colors in ((11, 256), (2, 8)):
                exact.append(change_until_painted(page, f"__bench.app.setStep({stop}, 0)", f"app.settings.colors === {colors}"))
        renders = page.eval("window.__renders") - before
        print(f"page, 12 MP return to an earlier amount (page cache hit, {len(ticks)} changes): "
              f"tick click median {statistics.median(ticks):.0f} ms (max {max(ticks):.0f}, includes the 60 ms delay); "
              f"immediate change median {statistics.median(exact):.0f} ms (max {max(exact):.0f}); "
              f"render commands sent meanwhile: {renders}")
        divider_bench(app, page, large)


if __name__ == "__main__":
    main()
