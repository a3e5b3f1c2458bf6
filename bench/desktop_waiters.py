#!/usr/bin/python3
"""How fast the desktop program answers other commands while one long job holds its
memory (or the AVIF encoder) and more jobs wait for it, and which open wins when two
finish out of order.

    xvfb-run -a dbus-run-session -- python3 bench/desktop_waiters.py
        [--test-exe build/release/src/lumenfold-test] [--bench build/release/bench/lumenfold-bench]
        [--dir /tmp/lumenfold-job-memory] [--photo 48] [--avif | --opens | --saves N]

The test program is driven under WebDriver. It opens a photograph-like JPEG of
--photo megapixels (made as bench/job_memory.py makes its photographs, and shared with
it in --dir), saves it as lossless WebP at the best compression (about 76 bytes a
pixel: at 48 megapixels more than half the bound of a machine of up to 28 GB, so no
second such job fits beside it), asks for 8 more such saves, which wait for its room,
and then times, from the page's call to its reply, commands that need no such room:
the MCP Log's `mcp_log` and `mcp_log_stats`, the client setup's `mcp_info`, and
`open_image` of a 64 x 64 PNG. A command not answered within --limit seconds is
shown as such. The program is then killed, its saves unfinished. It takes a few GB.

--avif: the long job is a save of the photograph as AVIF (its encode runs in the
encoder's process, lumenfold-avif-encoder, which is stopped once it has started, to
stand in for a long encode), and the waiting jobs are 20 AVIF renders of a 64 x 64
resize, asked one after another; it also prints how each render answered and when.

--opens: opens the photograph and, 0.3 s later, the 64 x 64 PNG, as a user who
changed their mind, and prints each open's answer and time and the document left
open (its size), which is the one a save would write.

--saves N --open-behind: as --saves, but only an open of the 64 x 64 PNG is timed, to
its answer however long it takes, with how many saves had answered by then.

--saves N: N saves of the photograph (use a --photo of 1 or 2) as PNG at the best
compression, asked together, each of which fits in the memory beside the others;
once they have started (or no more start for 3 s), the four commands are timed
while the saves run, and how many saves had answered by then is printed; then the
time from asking for the saves to the last one's answer.
"""
import argparse
import json
import os
import signal
import struct
import sys
import tempfile
import time
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
os.environ.setdefault("NO_AT_BRIDGE", "1")
from job_memory import make_photo  # noqa: E402
import lfdesktop  # noqa: E402

# Lossless WebP at the best compression, the pixels as they are.
SAVE_SETTINGS = {"method": "original", "colors": 256, "dither": False, "ditherLevel": 1, "speed": 4,
                 "compression": "best", "format": "webp", "lossy": False}

TIMED = [("mcp_log", {"limit": 50}), ("mcp_log_stats", {}), ("mcp_info", {}), ("open_image", None)]

# The page's PNG defaults, at the best compression.
PNG_BEST_SETTINGS = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1, "speed": 4,
                     "compression": "best", "format": "png"}

AVIF_SETTINGS = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1, "speed": 4,
                 "compression": "fast", "format": "avif"}

# Asks for the renders one after another and keeps each one's answer and the
# milliseconds to it in window.__renders.
FIRE_RENDERS = """
const [docId, settings, count] = args;
window.__renders = [];
for (let i = 0; i < count; i++) {
  const started = performance.now();
  const answer = {asked: i};
  window.__renders.push(answer);
  window.__LUMENFOLD__.invoke('render', {docId, settings: {...settings, resize: [64 + i, 64]}}).then(
    () => { answer.ms = performance.now() - started; answer.text = 'rendered'; },
    (e) => { answer.ms = performance.now() - started; answer.text = String(e && e.message || e); });
}
"""

# Asks for an open of the file; its answer, its time and the saves answered by then
# go to window.__open.
OPEN_BEHIND = """
const [path] = args;
window.__open = null;
const started = performance.now();
const done = (text) => { window.__open = {ms: performance.now() - started, text, saves: window.__saves}; };
window.__LUMENFOLD__.invoke('open_image', {path}).then(() => done('opened'), (e) => done(String(e && e.message || e)));
"""

# Opens the two files 0.3 s apart; the answers in the order asked, with their times.
TWO_OPENS = """
const [first, second] = args;
const started = performance.now();
const open = (path) => window.__LUMENFOLD__.invoke('open_image', {path}).then(
  (reply) => ({ms: performance.now() - started, id: reply.id, width: reply.width, height: reply.height}),
  (e) => ({ms: performance.now() - started, error: String(e && e.message || e)}));
const one = open(first);
await new Promise((resolve) => setTimeout(resolve, 300));
const two = open(second);
return [await one, await two];
"""


def encoder_children(pid):
    """The program's children that run the AVIF encoder it carries (from a memory file)."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    def runs_encoder(child):
        try:
            return os.readlink(f"/proc/{child}/exe").startswith("/memfd:lumenfold-avif-encoder")
        except OSError:
            return False
    return [c for c in found if runs_encoder(c)]

# Calls a command and answers the milliseconds to its reply, or null when it has
# none within the limit.
TIME_ONE = """
const [command, callArgs, limitMs] = args;
const started = performance.now();
const answered = window.__LUMENFOLD__.invoke(command, callArgs).then(() => true, () => true);
const late = new Promise((resolve) => setTimeout(() => resolve(false), limitMs));
return (await Promise.race([answered, late])) ? performance.now() - started : null;
"""


def small_png(path, side=64):
    """A 64 x 64 RGB PNG at `path`."""
    rows = b"".join(b"\0" + bytes(v for x in range(side) for v in (x * 4 % 256, y * 4 % 256, 90))
                    for y in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--test-exe", default=os.path.join(ROOT, "build/release/src/lumenfold-test"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "lumenfold-job-memory"))
    parser.add_argument("--photo", type=int, default=48, help="the photograph's size in megapixels")
    parser.add_argument("--limit", type=float, default=20, help="seconds a timed command is waited for")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--avif", action="store_true", help="a long AVIF save and 20 AVIF renders")
    mode.add_argument("--opens", action="store_true", help="two opens that finish out of order")
    mode.add_argument("--saves", type=int, default=0, help="N saves as PNG at the best compression")
    parser.add_argument("--open-behind", action="store_true",
                        help="with --saves: time only an open asked once the saves have started, to its answer")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    photo = make_photo(args.bench, os.path.join(args.dir, f"photo-{args.photo}mp.jpg"), args.photo)
    small = small_png(os.path.join(args.dir, "small-64.png"))
    out = tempfile.mkdtemp(prefix="lumenfold-waiters-")
    with lfdesktop.Desktop(exe=args.test_exe) as app:
        main_window = app.window("main")
        pid = app.pid()
        if args.opens:
            answers = main_window.run(TWO_OPENS, photo, small)
            for name, answer in zip((f"{args.photo} MP photograph", "64 x 64 PNG, 0.3 s later"), answers):
                print(f"{name:28} {json.dumps(answer)}", flush=True)
            left = main_window.run("return window.__LUMENFOLD__.invoke('count_colors', {docId: args[0]})"
                                   ".then(() => 'open', () => 'not open');", answers[1].get("id", -1))
            print(f"the PNG's document afterwards: {left}", flush=True)
            os.kill(pid, signal.SIGKILL)
            return 0

        doc = main_window.invoke("open_image", {"path": photo})["id"]
        main_window.invoke("test_trace")  # forget the start-up's events

        def saves_started(marker="start save_image"):
            events = main_window.invoke("test_trace")["events"]
            return [what for _, what in events if what == marker]

        def save(n, settings=SAVE_SETTINGS, ext="webp"):
            main_window.run("window.__LUMENFOLD__.invoke('save_image', args[0]).catch(() => {});",
                            {"docId": doc, "settings": settings, "path": os.path.join(out, f"{n}.{ext}"),
                             "imageOptim": False})

        if args.saves:
            main_window.run("window.__saves = 0; window.__savesAsked = performance.now();")
            for n in range(args.saves):
                main_window.run("window.__LUMENFOLD__.invoke('save_image', args[0]).finally(() => {"
                            " window.__saves += 1; window.__savesDone = performance.now() - window.__savesAsked; });",
                                {"docId": doc, "settings": PNG_BEST_SETTINGS, "path": os.path.join(out, f"{n}.png"),
                                 "imageOptim": False})
            # The saves' jobs start (as many as the program runs at once).
            started, quiet_since = 0, time.monotonic()
            while started < args.saves and time.monotonic() - quiet_since < 3:
                more = len(saves_started("job start save_image"))
                if more:
                    started, quiet_since = started + more, time.monotonic()
                time.sleep(0.1)
            print(f"{args.photo} MP photograph; {args.saves} PNG saves at the best compression; jobs started: "
                  f"{started}; load average {os.getloadavg()[0]:.1f}", flush=True)
        elif args.avif:
            save(0, AVIF_SETTINGS, "avif")
            lfdesktop.wait_until(lambda: encoder_children(pid), timeout=120,
                                 message="the AVIF save's encoder never started")
            for child in encoder_children(pid):
                os.kill(child, signal.SIGSTOP)
            main_window.run(FIRE_RENDERS, doc, AVIF_SETTINGS, 20)
            print(f"{args.photo} MP photograph saved as AVIF, its encoder stopped; 20 AVIF renders asked; "
                  f"load average {os.getloadavg()[0]:.1f}", flush=True)
        else:
            save(0)
            lfdesktop.wait_until(lambda: saves_started(), timeout=60, message="the long save never started")
            for n in range(1, 9):
                save(n)
            # The waiting saves reach their wait (as many as the program starts at all).
            started, quiet_since = 1, time.monotonic()
            while started < 9 and time.monotonic() - quiet_since < 3:
                more = len(saves_started())
                if more:
                    started, quiet_since = started + more, time.monotonic()
                time.sleep(0.1)
            print(f"{args.photo} MP photograph; saves started: {started} of 9; load average "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
        if args.open_behind:
            # Asked once the saves' jobs have started; answered however long it takes.
            main_window.run(OPEN_BEHIND, small)
            lfdesktop.wait_until(lambda: main_window.run("return window.__open;") is not None, timeout=1800,
                                 message="the open never answered")
            opened = main_window.run("return window.__open;")
            print(f"open_image of a 64 x 64 PNG: {opened['text']} in {opened['ms']:.0f} ms, when "
                  f"{opened['saves']} of {args.saves} saves had answered", flush=True)
            os.kill(pid, signal.SIGKILL)
            return 0
        print(f"{'command':16} {'ms to its answer':>16}")
        for command, call_args in TIMED:
            if call_args is None:
                call_args = {"path": small}
            ms = main_window.run(TIME_ONE, command, call_args, args.limit * 1000)
            shown = f"{ms:16.0f}" if ms is not None else f"{'none in ' + str(int(args.limit)) + ' s':>16}"
            print(f"{command:16} {shown}", flush=True)
        if args.saves:
            print(f"saves answered by then: {main_window.run('return window.__saves;')} of {args.saves}", flush=True)
            lfdesktop.wait_until(lambda: main_window.run("return window.__saves;") == args.saves, timeout=600,
                                 message="the saves never all answered")
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            print(f"all {args.saves} saves answered {main_window.run('return window.__savesDone;') / 1000:.1f} s "
                  f"after they were asked; the program's processor time: {cpu:.0f} s", flush=True)
        if args.avif:
            renders = main_window.run("return window.__renders;")
            answered = [r for r in renders if "text" in r]
            print(f"renders answered: {len(answered)} of {len(renders)}", flush=True)
            for text in sorted({r["text"] for r in answered}):
                times = [r["ms"] for r in answered if r["text"] == text]
                print(f"  {len(times):3} {text[:60]}: {min(times):.0f} to {max(times):.0f} ms", flush=True)
        os.kill(pid, signal.SIGKILL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
