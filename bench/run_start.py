#!/usr/bin/python3
"""How long `scripts/run` takes on a built tree to show the window, beside the program
started alone, under the display of the caller's Xvfb:

    xvfb-run -a -s '-screen 0 1920x1080x24' bench/run_start.py [--runs 5] [--run scripts/run]

Each start is timed from the process's start to the first visible window on the
display, with a fresh configuration folder (so the first launch's chooser is that
window); the two take turns, so that they meet the same load. `--run` names another
start script to time instead of this checkout's (an older checkout's, say). Printed:
the median and the range of each, and the load average.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def window_shown():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def to_window(command):
    with tempfile.TemporaryDirectory() as config:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=ROOT, env={**os.environ, "XDG_CONFIG_HOME": config},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not window_shown():
            if process.poll() is not None:
                raise SystemExit(f"{command[0]} ended with status {process.returncode} before a window showed")
            time.sleep(0.02)
        seconds = time.perf_counter() - start
        process.terminate()
        process.wait()
        while window_shown():
            time.sleep(0.02)
        return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--run", default=os.path.join(ROOT, "scripts", "run"))
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("run it under xvfb-run")
    commands = {args.run: [args.run], "the program alone": [os.path.join(ROOT, "build", "release", "src", "lumenfold")]}
    times = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, command in commands.items():
            times[name].append(to_window(command))
    print(f"load {os.getloadavg()[0]:.1f}, {args.runs} starts each")
    for name, values in times.items():
        print(f"{name}: median {statistics.median(values):.2f} s ({min(values):.2f}-{max(values):.2f})")


if __name__ == "__main__":
    main()
