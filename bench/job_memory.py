#!/usr/bin/python3
"""The peak memory of one job of `lumenfold --mcp`, as an AI client starts it: one
server per job, one tools/call over standard input, and the peak resident size of the
server and of the processes it starts (the AVIF encode runs in a child of the server),
read once the server has ended (see Server.close).

    bench/job_memory.py [--exe build/release/src/lumenfold] [--bench build/release/bench/lumenfold-bench]
                        [--dir /tmp/lumenfold-job-memory] [--photos 1,16,48] [--only TEXT]
                        [--random 16,16383x6000] [--under "prlimit --as=3221225472 --"]
                        [--desktop [--test-exe build/release/src/lumenfold-test] [--desktop-photo 100]]

The inputs are made in --dir on first use: tiny files that declare huge pictures (a
GIF canvas, a 1-bit palette PNG, a 1 x 1 PNG resized to 11585 x 11585, a TIFF and a
WebP of 11000 x 11000), a 1 x 1 PNG padded with zeros to 900 MiB, and
photograph-like JPEGs of the given sizes in megapixels (made by `lumenfold-bench
mcp-compress --make-photo`; a photograph already in --dir as photo-{mp}mp.jpg, such
as an upscaled real one, is used as it is). Each row prints the peak in MiB
(kernel's resident high-water mark / 1024), the peak above the idle server per
megapixel for the photographs, the time and the outcome. Lossless PNG and WebP come from the `lossy` method at its
default 256 colours, whose tolerance is 0.

--under runs each server under a command that limits it and then runs it in its own
place (prlimit does; give it bytes), so that the bound follows the limit ("prlimit
--data=10585374720 --" gives a bound of 2048 MiB on an 8-core machine).

--random adds the worst content for the encoders: PNGs of random RGB and of random
RGBA pixels (each sample drawn at random, made in --dir on first use), of the given
sizes in megapixels (4:3) or as WIDTHxHEIGHT (WIDTHxHEIGHT:TOxSIZE: resized to
TOxSIZE, for sizes past the decode limit), each through every encoder at every
compression: lossy and lossless WebP, AVIF, the methods before WebP, and PNG (at the
best compression only for sizes up to 4 megapixels: Zopfli takes hours on larger
random pictures). With --random the default --photos is none. --open-render adds the desktop's open and first render of each
photograph (`lumenfold-bench open-render`), above the size before the open.

--desktop drives the desktop program itself (the test program, under WebDriver; run
the script under `xvfb-run -a dbus-run-session --`) as a user would: it opens a
photograph of --desktop-photo megapixels, makes 20 changes of settings one after the
other, each waited for until the program has answered it, then opens a second
photograph as large. Each step prints
the program's peak above its idle size (VmHWM once the main window is up, before
the first open), the peak being reset before each step.
"""
import argparse
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, plte=b""):
    """A PNG of the given IHDR whose rows come from rows(y) (filter byte included)."""
    z = zlib.compressobj(9)
    data = b"".join(z.compress(rows(y)) for y in range(height)) + z.flush()
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if plte:
        out += chunk(b"PLTE", plte)
    return out + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def gif_canvas(width, height):
    """A GIF whose logical screen is width x height, with one 1 x 1 frame."""
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    out += b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
    return out + b"\x02\x02\x44\x01\x00;"  # LZW: clear, index 0, end


def palette_png(side):
    """A 1-bit palette PNG, white with a black frame and a few stripes."""
    row_bytes = (side + 7) // 8
    plain = b"\0" + b"\xff" * row_bytes
    striped = b"\0" + (b"\xff" * 40 + b"\0" * 2) * (row_bytes // 42) + b"\xff" * (row_bytes % 42)
    dark = b"\0" + b"\0" * row_bytes
    rows = lambda y: dark if y < 4 or y >= side - 4 else striped if y % 97 < 3 else plain
    return png(side, side, 1, 3, rows, plte=b"\0\0\0\xff\xff\xff")


def tiff_grey(side):
    """An 8-bit grey TIFF of side x side, deflated in strips of 64 rows."""
    rows_per_strip = 64
    strips = []
    for top in range(0, side, rows_per_strip):
        rows = b"".join(bytes([(y * 7) & 0xFF]) * side for y in range(top, min(side, top + rows_per_strip)))
        strips.append(zlib.compress(rows, 9))
    count = len(strips)
    entries = 10
    ifd_at = 8
    ifd_size = 2 + entries * 12 + 4
    offsets_at = ifd_at + ifd_size
    counts_at = offsets_at + 4 * count
    data_at = counts_at + 4 * count
    offsets, at = [], data_at
    for s in strips:
        offsets.append(at)
        at += len(s)

    def entry(tag, kind, n, value):
        return struct.pack("<HHII", tag, kind, n, value)
    ifd = struct.pack("<H", entries) + b"".join([
        entry(256, 4, 1, side), entry(257, 4, 1, side), entry(258, 3, 1, 8), entry(259, 3, 1, 8),
        entry(262, 3, 1, 1), entry(273, 4, count, offsets_at), entry(277, 3, 1, 1),
        entry(278, 4, 1, rows_per_strip), entry(279, 4, count, counts_at), entry(284, 3, 1, 1)]) + b"\0\0\0\0"
    return (b"II*\0" + struct.pack("<I", ifd_at) + ifd + struct.pack(f"<{count}I", *offsets)
            + struct.pack(f"<{count}I", *[len(s) for s in strips]) + b"".join(strips))


def process_peak(pid):
    """The process's peak resident size (VmHWM) in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Server:
    """One `lumenfold --mcp` with a scratch configuration folder."""

    def __init__(self, exe, scratch, under=()):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch}
        self.proc = subprocess.Popen([*under, exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def call(self, name, arguments):
        line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        """Ends the server and gives the peak resident size in bytes of it and of every
        child it waited for, as wait4 reports it: the largest high-water mark (VmHWM)
        among them, exact, with no sampling. The AVIF encoder's process (since the
        encoder left the fork) holds only its planes and aom's memory, none of the
        server's, while the server holds the picture it read: an AVIF job's peak lies
        between this largest and the two's sum. Without children it is the server's
        own VmHWM at its end."""
        self.proc.stdin.close()
        deadline = time.monotonic() + 60
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return usage.ru_maxrss * 1024
            if time.monotonic() > deadline:
                self.proc.kill()
                raise TimeoutError("the server did not end within 60 s of its input's end")
            time.sleep(0.02)


def run_job(exe, scratch, name, arguments, under=()):
    server = Server(exe, scratch, under)
    try:
        start = time.monotonic()
        answer = server.call(name, arguments)
        seconds = time.monotonic() - start
    finally:
        peak = server.close()
    result = answer.get("result", {})
    text = result.get("content", [{}])[0].get("text", "") if result else json.dumps(answer.get("error"))
    if result.get("isError", True):
        outcome = "refused: " + text
    elif name == "image_info":
        info = result["structuredContent"]
        outcome = f"{info['width']}x{info['height']}, {info['colors']} colours"
    else:
        info = result["structuredContent"]
        outcome = f"{info['width']}x{info['height']}, {info['outputBytes']} bytes"
    return peak, seconds, outcome


def make_inputs(folder, bench, photos):
    os.makedirs(folder, exist_ok=True)
    made = {}

    def keep(name, maker):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            data = maker()
            with open(path + ".part", "wb") as f:
                f.write(data)
            os.replace(path + ".part", path)
        made[name] = path

    keep("canvas-11000.gif", lambda: gif_canvas(11000, 11000))
    keep("palette-11000.png", lambda: palette_png(11000))
    keep("pixel-1x1.png", lambda: png(1, 1, 8, 6, lambda y: b"\0\x10\x80\xf0\xff"))
    keep("grey-11000.tif", lambda: tiff_grey(11000))
    padded = os.path.join(folder, "pixel-padded-900mib.png")
    if not os.path.exists(padded):
        with open(padded + ".part", "wb") as f:
            f.write(png(1, 1, 8, 6, lambda y: b"\0\x10\x80\xf0\xff"))
            f.truncate(900 * 2**20)
        os.replace(padded + ".part", padded)
    made["pixel-padded-900mib.png"] = padded
    for mp in photos:
        name = f"photo-{mp}mp.jpg"
        made[name] = make_photo(bench, os.path.join(folder, name), mp)
    return made


def make_photo(bench, path, mp, aspect=4 / 3):
    """A photograph-like JPEG of `mp` megapixels at `path`, unless it is there."""
    if not os.path.exists(path):
        width = int(round((mp * 1e6 * aspect) ** 0.5))
        subprocess.run([bench, "mcp-compress", "--make-photo", path, "--size", f"{width}x{int(round(mp * 1e6 / width))}"],
                       check=True, stdout=subprocess.DEVNULL)
    return path


def random_png(path, width, height, channels):
    """A PNG of random samples (RGB or RGBA) at `path`, unless it is there."""
    if not os.path.exists(path):
        row_bytes = width * channels
        z = zlib.compressobj(1)
        with open(path + ".part", "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                                                      6 if channels == 4 else 2, 0, 0, 0)))
            rows_per_part = max(1, (16 << 20) // row_bytes)
            for top in range(0, height, rows_per_part):
                count = min(rows_per_part, height - top)
                noise = os.urandom(row_bytes * count)
                data = b"".join(b"\0" + noise[i * row_bytes:(i + 1) * row_bytes] for i in range(count))
                f.write(chunk(b"IDAT", z.compress(data)))
            f.write(chunk(b"IDAT", z.flush()) + chunk(b"IEND", b""))
        os.replace(path + ".part", path)
    return path


def random_size(entry):
    """(width, height) of a --random entry: megapixels at 4:3, or WIDTHxHEIGHT."""
    if "x" in entry:
        width, height = entry.split("x")
        return int(width), int(height)
    width = int(round((float(entry) * 1e6 * 4 / 3) ** 0.5))
    return width, int(round(float(entry) * 1e6 / width))


# Every encoder path of a picture (the label and the compress_image options), at each
# compression: what a picture of random samples is sent through.
def encoder_paths(small):
    paths = []
    for level in ("fast", "better", "best"):
        paths += [(f"webp lossy {level}", {"format": "webp", "webp_lossy": True, "compression": level}),
                  (f"webp lossless {level}", {"format": "webp", "method": "lossy", "compression": level}),
                  (f"avif {level}", {"format": "avif", "compression": level})]
    for level in ("fast", "best"):
        paths += [(f"webp quantize {level}", {"format": "webp", "compression": level}),
                  (f"webp posterize {level}", {"format": "webp", "method": "posterize", "compression": level}),
                  (f"webp blurize {level}", {"format": "webp", "method": "blurize", "compression": level}),
                  (f"webp lossy filter 64 {level}", {"format": "webp", "method": "lossy", "colors": 64,
                                                     "compression": level})]
    for level in ("fast", "better", "best") if small else ("fast", "better"):
        paths += [(f"png quantize {level}", {"compression": level}),
                  (f"png lossless {level}", {"method": "lossy", "compression": level}),
                  (f"png posterize {level}", {"method": "posterize", "compression": level}),
                  (f"png blurize {level}", {"method": "blurize", "compression": level})]
    return paths


def make_webp(exe, folder, source):
    """The WebP row's input: the palette PNG as a lossy WebP (about 290 KB), written by the
    server; a lossless one of that size passes the decode limit, which takes its ARGB too."""
    path = os.path.join(folder, "palette-11000.webp")
    if not os.path.exists(path):
        scratch = tempfile.mkdtemp(prefix="lumenfold-job-memory-")
        try:
            server = Server(exe, scratch)
            answer = server.call("compress_image", {"path": source, "output": path, "format": "webp",
                                                    "webp_lossy": True, "overwrite": True})
            server.close()
            if answer.get("result", {}).get("isError", True):
                return None
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return path


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


# The settings changes of the desktop run: distinct quantizations at the quickest
# speed, each a new entry in the program's render cache.
DESKTOP_CHANGES = [{"colors": c, "dither": i % 2 == 0, "speed": 10} for i, c in enumerate(
    (128, 64, 32, 16, 8, 200, 100, 48, 24, 12, 240, 160, 96, 80, 40, 20, 180, 140, 72, 56))]


def desktop_run(test_exe, first, second):
    """The desktop steps and their peaks above the idle program (see the module text)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    import lfdesktop  # noqa: E402 (only the desktop run needs it)
    app_expr = f"({lfdesktop.component('#app')} ?? {{}})"
    with lfdesktop.Desktop(exe=test_exe) as app:
        main = app.window("main")
        main.wait_for(f"{app_expr}.status === 'Open an image, or drop one onto the window.'")
        pid = app.pid()
        idle = process_peak(pid)
        print(f"idle desktop program: {idle / 2**20:.0f} MiB", flush=True)
        settled = f"{app_expr}.doc && {app_expr}._debounce === null && !{app_expr}.busy"

        def step(label, action, wait_for):
            reset_peak(pid)
            start = time.monotonic()
            action()
            main.wait_for(wait_for, timeout=1800)
            seconds = time.monotonic() - start
            status = main.eval(f"{app_expr}.status || ''")
            print(f"{label:58} {(process_peak(pid) - idle) / 2**20:8.0f} {seconds:6.1f}  {status[:100]}", flush=True)

        def open_file(path):
            main.run(f"{app_expr}.openPath(args[0]);", path)

        print(f"{'desktop step':58} {'MiB above idle':>8} {'s':>6}  status")
        step(f"open {os.path.basename(first)}", lambda: open_file(first),
             f"{settled} && {app_expr}.doc.path === {json.dumps(first)} && {app_expr}.originalUrl")
        # Each change waits for the program's reply, not for the page to decode it.
        main.record_commands()
        for n, change in enumerate(DESKTOP_CHANGES, 1):
            step(f"change {n}: {json.dumps(change)}",
                 lambda: main.run(f"Object.assign({app_expr}.settings, args[0]); {app_expr}.onSettingsChanged();",
                                  change),
                 "(window.__commands || []).filter(c => c[0] === 'render' && c[1]).length >= " + str(n))
        step(f"open {os.path.basename(second)} beside it", lambda: open_file(second),
             f"{settled} && {app_expr}.doc.path === {json.dumps(second)} && {app_expr}.originalUrl")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "lumenfold-job-memory"))
    parser.add_argument("--photos", default=None, help="photograph sizes in megapixels, comma-separated "
                        "(default 1,16,48, none with --random)")
    parser.add_argument("--random", default="", help="random RGB and RGBA pictures: sizes in megapixels or "
                        "WIDTHxHEIGHT, comma-separated")
    parser.add_argument("--only", default="", help="run only the rows whose label holds this text")
    parser.add_argument("--under", default="", help="a command that limits each server and runs it in its place")
    parser.add_argument("--open-render", action="store_true", help="also the desktop's open and first render")
    parser.add_argument("--desktop", action="store_true", help="only the desktop program's run (see above)")
    parser.add_argument("--test-exe", default=os.path.join(ROOT, "build/release/src/lumenfold-test"))
    parser.add_argument("--desktop-photo", type=int, default=100, help="the desktop run's photographs, in megapixels")
    args = parser.parse_args()

    if args.desktop:
        mp = args.desktop_photo
        os.makedirs(args.dir, exist_ok=True)
        first = make_photo(args.bench, os.path.join(args.dir, f"photo-{mp}mp.jpg"), mp)
        second = make_photo(args.bench, os.path.join(args.dir, f"photo-{mp}mp-b.jpg"), mp, aspect=3 / 2)
        desktop_run(args.test_exe, first, second)
        return 0

    if args.photos is None:
        args.photos = "" if args.random else "1,16,48"
    photos = [int(p) for p in args.photos.split(",") if p]
    inputs = make_inputs(args.dir, args.bench, photos)
    webp = make_webp(args.exe, args.dir, inputs["palette-11000.png"])
    out = os.path.join(args.dir, "out")
    os.makedirs(out, exist_ok=True)

    def compress(source, **options):
        return {"path": source, "output": os.path.join(out, "result"), "overwrite": True, **options}

    palette = inputs["palette-11000.png"]
    pixel = inputs["pixel-1x1.png"]
    rows = [] if args.random else [
        ("GIF 11000x11000 canvas, 1x1 frame", "image_info", {"path": inputs["canvas-11000.gif"]}, None),
        ("1-bit palette PNG 11000x11000", "image_info", {"path": palette}, None),
    ]
    for label, options in [] if args.random else [("png", {}), ("webp", {"format": "webp"}), ("webp lossy", {"format": "webp", "webp_lossy": True}),
                           ("avif", {"format": "avif"}), ("posterize", {"method": "posterize"}),
                           ("blurize", {"method": "blurize"}), ("lossy filter", {"method": "lossy"})]:
        rows.append((f"palette PNG 11000x11000 -> {label}", "compress_image", compress(palette, **options), None))
    for label, options in [] if args.random else [("avif", {"format": "avif"}), ("blurize", {"method": "blurize"})]:
        rows.append((f"1x1 PNG resized to 11585x11585 -> {label}", "compress_image",
                     compress(pixel, width=11585, height=11585, **options), None))
    if not args.random:
        rows.append(("TIFF 11000x11000", "image_info", {"path": inputs["grey-11000.tif"]}, None))
        rows.append(("1x1 PNG padded with zeros to 900 MiB", "image_info",
                     {"path": inputs["pixel-padded-900mib.png"]}, None))
    if webp and not args.random:
        rows.append(("WebP 11000x11000", "image_info", {"path": webp}, None))
    for mp in photos:
        photo = inputs[f"photo-{mp}mp.jpg"]
        rows.append((f"photo {mp} MP", "image_info", {"path": photo}, mp))
        for label, options in [("png (quantize)", {}), ("png lossless", {"method": "lossy"}),
                               ("png better", {"compression": "better"}), ("png best", {"compression": "best"}),
                               ("png lossless better", {"method": "lossy", "compression": "better"}),
                               ("webp lossless", {"format": "webp", "method": "lossy"}),
                               ("webp lossy", {"format": "webp", "webp_lossy": True}),
                               ("avif", {"format": "avif"}),
                               ("avif better", {"format": "avif", "compression": "better"}),
                               ("avif best", {"format": "avif", "compression": "best"}),
                               ("posterize", {"method": "posterize"}),
                               ("blurize", {"method": "blurize"}), ("lossy filter 64", {"method": "lossy", "colors": 64})]:
            rows.append((f"photo {mp} MP -> {label}", "compress_image", compress(photo, **options), mp))
    for entry in [s for s in args.random.split(",") if s]:
        made, _, target = entry.partition(":")
        width, height = random_size(made)
        size = {}
        if target:
            size = dict(zip(("width", "height"), random_size(target)))
        mp = (size["width"] * size["height"] if size else width * height) / 1e6
        shown = f"{width}x{height}" + (f" to {size['width']}x{size['height']}" if size else "")
        for content, channels in (("RGB", 3), ("RGBA", 4)):
            source = random_png(os.path.join(args.dir, f"random-{content.lower()}-{width}x{height}.png"),
                                width, height, channels)
            for label, options in encoder_paths(mp <= 4):
                rows.append((f"random {content} {shown} -> {label}", "compress_image",
                             compress(source, **options, **size), mp))

    scratch = tempfile.mkdtemp(prefix="lumenfold-job-memory-")
    try:
        under = shlex.split(args.under)
        server = Server(args.exe, scratch, under)
        server.call("image_info", {"path": pixel})
        idle = server.close()
        print(f"idle server after a 1x1 image_info: {idle / 2**20:.0f} MiB")
        print(f"{'input and call':58} {'peak MiB':>8} {'MiB/MP':>6} {'s':>6}  outcome")
        for label, name, arguments, megapixels in rows:
            if args.only and args.only not in label:
                continue
            peak, seconds, outcome = run_job(args.exe, scratch, name, arguments, under)
            title = f"{label} [{name}]" if name == "image_info" else label
            per_mp = f"{(peak - idle) / 2**20 / megapixels:6.1f}" if megapixels else ""
            print(f"{title:58} {peak / 2**20:8.0f} {per_mp:>6} {seconds:6.1f}  {outcome[:110]}", flush=True)
        if args.open_render:
            for mp in photos:
                photo = inputs[f"photo-{mp}mp.jpg"]
                for options in ([], ["--method", "original"]):
                    proc = subprocess.run([args.bench, "open-render", *options, photo], capture_output=True, text=True)
                    print(proc.stdout.strip() or proc.stderr.strip(), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
