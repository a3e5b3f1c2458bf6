#!/usr/bin/python3
"""What a job leaves behind, job after job, and how the desktop's commands that wait
for room are held: the figures of the ledger's one design for a job's life.

    bench/ledger.py repeat [--exe build/release/src/lumenfold] [--limit 250000000] [--jobs 40]
                           [--photo 0 | --photo 12] [--settings JSON]
    xvfb-run -a dbus-run-session -- bench/ledger.py saves [--test-exe build/release/src/lumenfold-test]
                           [--saves 1000] [--side 64]
    xvfb-run -a dbus-run-session -- bench/ledger.py orderings [--test-exe ...] [--limit BYTES]

repeat: one MCP server (started as an AI client starts it, under `prlimit --data`
of --limit bytes; 0: none) is asked for --jobs identical `compress_image` calls one
after the other, of a 64 x 64 PNG (or, with --photo N, of a photograph-like JPEG of N
megapixels, made with lumenfold-bench in --dir). Each row prints the answer (done or
the refusal's first words), the server's VmRSS and VmData after it, and its time;
the last line counts the calls done and refused.

saves: the desktop program (the test program under WebDriver) opens a --side x --side
PNG and is asked for --saves saves of it at once (PNG at the best compression, each to
a file of its own); while they run, its threads are counted every 50 ms and
`mcp_info` is timed, from the page's call to its reply. Prints the most threads, the
peak resident size (VmHWM), the time `mcp_info` took and the time to the last save's
answer, with how many saves were done and how many answered otherwise.

orderings: the desktop program under a data limit (--limit bytes; 0: none) opens two
pictures of --side2 pixels a side and asks the commands of each ordering of open,
save, colour count, render and close at once, in the order named, then waits up to
--wait seconds for every answer. Prints each ordering's answers (done, refused in
words, or none).
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def rgba_png(path, width, height, seed=1):
    """A width x height RGBA PNG of smooth gradients with a little noise (a photograph's
    colours, many of them), written once."""
    if os.path.exists(path):
        return path
    rows = bytearray()
    state = seed
    for y in range(height):
        rows.append(0)
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise = state >> 27
            rows += bytes(((x * 255 // max(1, width - 1) + noise) & 255, (y * 255 // max(1, height - 1)) & 255,
                           (x + y + noise) & 255, 255))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    return path


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Server:
    """An MCP server over pipes, as an AI client starts it."""

    def __init__(self, exe, scratch, under):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch}
        self.proc = subprocess.Popen([*under, exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 1

    def pid(self):
        """The server's own process (prlimit runs it in its own place)."""
        return self.proc.pid

    def call(self, name, arguments, timeout=600):
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        self.next_id += 1
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        answer = self.proc.stdout.readline()
        if not answer:
            return None
        result = json.loads(answer).get("result", {})
        return result.get("content", [{}])[0].get("text", ""), result.get("isError", True)

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(60)


def repeat(args):
    os.makedirs(args.dir, exist_ok=True)
    if args.photo:
        from job_memory import make_photo
        source = make_photo(args.bench, os.path.join(args.dir, f"photo-{args.photo}mp.jpg"), args.photo)
    else:
        source = rgba_png(os.path.join(args.dir, "small-64-rgba.png"), 64, 64)
    settings = json.loads(args.settings)
    under = ["prlimit", f"--data={args.limit}", "--"] if args.limit else []
    scratch = tempfile.mkdtemp(prefix="lumenfold-ledger-")
    server = Server(args.exe, scratch, under)
    pid = server.pid()
    print(f"{os.path.basename(source)}; {json.dumps(settings)}; data limit {args.limit or 'none'}")
    print(f"{'job':>4} {'answer':40} {'VmRSS MiB':>10} {'VmData MiB':>11} {'s':>6}")
    print(f"{'idle':>4} {'':40} {status_field(pid, 'VmRSS') / 2**20:10.1f} {status_field(pid, 'VmData') / 2**20:11.1f}")
    done = refused = 0
    first_refused = None
    for n in range(1, args.jobs + 1):
        output = os.path.join(scratch, f"out-{n}.{settings.get('format', 'png')}")
        started = time.monotonic()
        answer = server.call("compress_image", {"path": source, "output": output, **settings})
        took = time.monotonic() - started
        if answer is None:
            print(f"{n:4} the server ended")
            break
        text, is_error = answer
        if is_error:
            refused += 1
            first_refused = first_refused or n
        else:
            done += 1
        shown = ("refused: " + text[:31]) if is_error else "done"
        if n <= 10 or n % args.every == 0 or is_error and refused <= 3:
            print(f"{n:4} {shown:40} {status_field(pid, 'VmRSS') / 2**20:10.1f} "
                  f"{status_field(pid, 'VmData') / 2**20:11.1f} {took:6.2f}", flush=True)
        if is_error and refused == 1:
            print(f"     {text}")
        try:
            os.unlink(output)
        except OSError:
            pass
    server.close()
    print(f"done {done}, refused {refused}" + (f" (the first at job {first_refused})" if first_refused else ""))


# The page's PNG defaults, at the best compression.
PNG_BEST_SETTINGS = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1, "speed": 4,
                     "compression": "best", "format": "png"}

# Asks for the saves at once; counts their answers in window.__saves.
FIRE_SAVES = """
const [docId, settings, dir, count] = args;
window.__saves = {done: 0, failed: 0, texts: {}};
window.__savesAsked = performance.now();
for (let i = 0; i < count; i++) {
  window.__LUMENFOLD__.invoke('save_image', {docId, settings, path: dir + '/' + i + '.png', imageOptim: false}).then(
    () => { window.__saves.done += 1; window.__savesLast = performance.now() - window.__savesAsked; },
    (e) => { window.__saves.failed += 1; const t = String(e && e.message || e).slice(0, 80);
             window.__saves.texts[t] = (window.__saves.texts[t] || 0) + 1;
             window.__savesLast = performance.now() - window.__savesAsked; });
}
"""



def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class ThreadWatch(threading.Thread):
    """Counts a process's threads every 50 ms; `most` is the largest count seen."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.most = max(self.most, thread_count(self.pid))
            time.sleep(0.05)


def saves(args):
    sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    import lfdesktop
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from desktop_waiters import TIME_ONE
    os.makedirs(args.dir, exist_ok=True)
    source = rgba_png(os.path.join(args.dir, f"save-{args.side}.png"), args.side, args.side)
    out = tempfile.mkdtemp(prefix="lumenfold-ledger-saves-")
    with lfdesktop.Desktop(exe=args.test_exe) as app:
        main_window = app.window("main")
        pid = app.pid()
        doc = main_window.invoke("open_image", {"path": source})["id"]
        idle_threads = thread_count(pid)
        watch = ThreadWatch(pid)
        watch.start()
        main_window.run(FIRE_SAVES, doc, PNG_BEST_SETTINGS, out, args.saves)
        time.sleep(0.5)
        info_ms = main_window.run(TIME_ONE, "mcp_info", {}, 60000)
        lfdesktop.wait_until(lambda: sum(main_window.run("return [window.__saves.done, window.__saves.failed];"))
                             == args.saves, timeout=900, message="the saves never all answered")
        watch.running = False
        watch.join()
        answered = main_window.run("return window.__saves;")
        last = main_window.run("return window.__savesLast;")
        peak = status_field(pid, "VmHWM")
        print(f"{args.saves} saves of a {args.side} x {args.side} PNG asked at once")
        print(f"threads: {idle_threads} before, at most {watch.most} while they ran")
        print(f"peak resident (VmHWM): {peak / 2**20:.0f} MiB")
        print(f"mcp_info answered in: {'none in 60 s' if info_ms is None else f'{info_ms:.0f} ms'}")
        print(f"saves done: {answered['done']}, answered otherwise: {answered['failed']} {json.dumps(answered['texts'])}")
        print(f"the last save answered {last / 1000:.1f} s after they were asked")


ORDERINGS = {
    # Each a list of (command, arguments made from the two documents' paths and ids).
    "open before save": ["open B", "save A"],
    "save before open": ["save A", "open B"],
    "colour count then open": ["count A", "open B"],
    "render during an open": ["open B", "render A"],
    "close during a save": ["save A", "close"],
    "two opens and a save": ["open B", "open A2", "save A"],
}

RUN_ORDERING = """
const [steps, limitMs] = args;
const answers = steps.map(() => null);
const calls = steps.map(([command, callArgs], i) => window.__LUMENFOLD__.invoke(command, callArgs).then(
  () => { answers[i] = 'done'; }, (e) => { answers[i] = 'refused: ' + String(e && e.message || e); }));
const late = new Promise((resolve) => setTimeout(resolve, limitMs));
await Promise.race([Promise.all(calls), late]);
return answers;
"""


def orderings(args):
    sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    import lfdesktop
    os.makedirs(args.dir, exist_ok=True)
    a = rgba_png(os.path.join(args.dir, f"order-a-{args.side2}.png"), args.side2, args.side2 - 200, seed=3)
    b = rgba_png(os.path.join(args.dir, f"order-b-{args.side2}.png"), args.side2, args.side2 - 200, seed=5)
    out = tempfile.mkdtemp(prefix="lumenfold-ledger-orderings-")
    env = {}
    if args.limit:
        env["LUMENFOLD_BENCH_UNDER"] = str(args.limit)
    print(f"two {args.side2} x {args.side2 - 200} pictures; data limit {args.limit or 'none'}")
    for name, steps in ORDERINGS.items():
        with lfdesktop.Desktop(exe=args.test_exe) as app:
            if args.limit:
                subprocess.run(["prlimit", f"--pid={app.pid()}", f"--data={args.limit}"], check=True)
            main_window = app.window("main")
            doc = main_window.invoke("open_image", {"path": a})["id"]
            calls = []
            for step in steps:
                if step == "open B":
                    calls.append(["open_image", {"path": b}])
                elif step == "open A2":
                    calls.append(["open_image", {"path": a}])
                elif step == "save A":
                    calls.append(["save_image", {"docId": doc, "settings": PNG_BEST_SETTINGS | {"compression": "fast"},
                                                 "path": os.path.join(out, "a.png"), "imageOptim": False}])
                elif step == "count A":
                    calls.append(["count_colors", {"docId": doc}])
                elif step == "render A":
                    calls.append(["render", {"docId": doc, "settings": PNG_BEST_SETTINGS | {"compression": "fast"}}])
                elif step == "close":
                    calls.append(["close_image", {}])
            started = time.monotonic()
            answers = main_window.run(RUN_ORDERING, calls, args.wait * 1000)
            took = time.monotonic() - started
            shown = ", ".join(f"{step}: {'none' if ans is None else ans[:60]}" for step, ans in zip(steps, answers))
            print(f"{name:24} {took:5.1f} s  {shown}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["repeat", "saves", "orderings"])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--test-exe", default=os.path.join(ROOT, "build/release/src/lumenfold-test"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "lumenfold-ledger"))
    parser.add_argument("--limit", type=int, default=250000000, help="the data limit in bytes; 0: none")
    parser.add_argument("--jobs", type=int, default=40)
    parser.add_argument("--every", type=int, default=10, help="repeat: print every Nth job after the tenth")
    parser.add_argument("--photo", type=int, default=0)
    parser.add_argument("--settings", default='{"format": "png", "method": "quantize", "colors": 256}')
    parser.add_argument("--saves", type=int, default=1000)
    parser.add_argument("--side", type=int, default=64)
    parser.add_argument("--side2", type=int, default=2200)
    parser.add_argument("--wait", type=float, default=30)
    args = parser.parse_args()
    {"repeat": repeat, "saves": saves, "orderings": orderings}[args.what](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
