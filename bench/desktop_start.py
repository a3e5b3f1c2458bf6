#!/usr/bin/python3
"""The desktop's start, through the test program (lumenfold-test) under Xvfb:

    xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- \\
        bench/desktop_start.py [--exe OLD/lumenfold-test] [--exe build/release/src/lumenfold-test] [--runs 30]

For each --exe (the programs taking turns, so that they meet the same load):
- *to the display check*: --runs starts without a display, each timed from the
  start of the process to its end (the desktop library loaded and set-up refused);
- *main window shown*: --runs // 3 starts under WebDriver, each timed from the
  session's request to the main window on screen; once shown and idle, the
  process's resident size (VmRSS), its data (VmData), its threads, and the
  pool's workers as the desktop reads them (the test program's `test_engine`).
Printed: medians, with the 10th and the 90th percentile of the times.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
from lfdesktop import Desktop, wait_until  # noqa: E402


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.split()[0] if value.split() else ""
    return out


def to_display_check(exe, config):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_CONFIG_HOME"] = config
    start = time.perf_counter()
    done = subprocess.run([exe], env=env, capture_output=True)
    elapsed = (time.perf_counter() - start) * 1000
    if done.returncode != 101:
        sys.exit(f"{exe} without a display ended with {done.returncode}: {done.stderr!r}")
    return elapsed


def shown(exe):
    app = Desktop(exe=exe)
    try:
        start = time.perf_counter()
        app.start()
        elapsed = (time.perf_counter() - start) * 1000
        main = app.window("main")
        pid = app.pid()
        # Idle: two readings a second apart that agree within a MB.
        readings = [int(status(pid)["VmRSS"])]
        def settled():
            time.sleep(0.5)
            readings.append(int(status(pid)["VmRSS"]))
            return abs(readings[-1] - readings[-2]) < 1024
        wait_until(settled, timeout=30)
        facts = status(pid)
        try:
            workers = main.invoke("test_engine")["poolWorkers"]
        except Exception:  # a program without the command
            workers = None
        return elapsed, int(facts["VmRSS"]) / 1024, int(facts["VmData"]) / 1024, int(facts["Threads"]), workers
    finally:
        app.__exit__(None, None, None)


def spread(values):
    values = sorted(values)
    if len(values) < 3:
        return f"{statistics.median(values):8.1f}"
    deciles = statistics.quantiles(values, n=10)
    return f"{statistics.median(values):8.1f} ({deciles[0]:.1f}-{deciles[-1]:.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    exes = args.exe or [os.path.join(ROOT, "build", "release", "src", "lumenfold-test")]
    config = os.path.join(os.environ.get("TMPDIR", "/tmp"), "lumenfold-desktop-start")
    os.makedirs(config, exist_ok=True)
    checks = {exe: [] for exe in exes}
    for _ in range(args.runs):
        for exe in exes:
            checks[exe].append(to_display_check(exe, config))
    shows = {exe: [] for exe in exes}
    for _ in range(max(1, args.runs // 3)):
        for exe in exes:
            shows[exe].append(shown(exe))
    print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; {args.runs} starts to the display check, "
          f"{max(1, args.runs // 3)} to the main window")
    for exe in exes:
        rows = shows[exe]
        print(f"{exe}: {os.path.getsize(exe)} bytes")
        print(f"  to the display check, ms: {spread(checks[exe])}")
        print(f"  main window shown, ms:    {spread([row[0] for row in rows])}")
        print(f"  idle resident MB {statistics.median(row[1] for row in rows):.1f}, "
              f"data MB {statistics.median(row[2] for row in rows):.1f}, "
              f"threads {statistics.median(row[3] for row in rows):.0f}, "
              f"pool workers as the desktop reads them: {sorted({row[4] for row in rows}, key=str)}")


if __name__ == "__main__":
    main()
