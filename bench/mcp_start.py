#!/usr/bin/python3
"""The MCP server's start as an AI client sees it, through the real `lumenfold --mcp`:

    python3 bench/mcp_start.py [--exe build/release/src/lumenfold]... [--runs 30]
                               [--busy 0,15,70]

By default one quiet row: no busy loop of its own beside the machine's other work.
With --busy, one row for each count of busy loops (processes of this script that spin
a core each, started before the row and ended after it). In each row --runs fresh
servers of each --exe are started one after the other (the programs taking turns, so
that they meet the same load), and each is timed from the start of the process to the
whole answer of `initialize`. The row gives the median, the 10th and the 90th percentile of that round trip in ms, the
server's resident size once it has answered and sits idle (VmRSS, MB) and the count of
mapped files (distinct paths in /proc/PID/maps), with the machine's one-minute load
average at the row's end.
"""
import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"


def spin():
    while True:
        pass


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return len({line.split(None, 5)[5].strip() for line in f
                    if len(line.split(None, 5)) == 6 and line.split(None, 5)[5].startswith("/")})


def one_start(exe, config):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": config, "XDG_CONFIG_HOME": config}
    start = time.perf_counter()
    proc = subprocess.Popen([exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdin.write(INITIALIZE.encode())
    proc.stdin.flush()
    answer = proc.stdout.readline()
    elapsed = (time.perf_counter() - start) * 1000
    if b'"serverInfo"' not in answer:
        proc.kill()
        sys.exit(f"no answer to initialize: {answer!r}")
    rss, files = status_kib(proc.pid, "VmRSS"), mapped_files(proc.pid)
    proc.stdin.close()
    proc.wait()
    return elapsed, rss, files


def rows(exes, runs, busy, config):
    loops = [multiprocessing.Process(target=spin, daemon=True) for _ in range(busy)]
    for loop in loops:
        loop.start()
    try:
        samples = {exe: [] for exe in exes}
        for _ in range(runs):
            for exe in exes:
                samples[exe].append(one_start(exe, config))
    finally:
        for loop in loops:
            loop.kill()
    load = os.getloadavg()[0]
    for exe in exes:
        times = sorted(sample[0] for sample in samples[exe])
        deciles = statistics.quantiles(times, n=10)
        rss = statistics.median(sample[1] for sample in samples[exe]) / 1024
        files = samples[exe][-1][2]
        print(f"{busy:>5} {statistics.median(times):9.1f} {deciles[0]:7.1f} {deciles[-1]:7.1f} {rss:8.1f} "
              f"{files:6} {load:6.1f}  {exe}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--busy", default="0",
                        help="comma-separated counts of busy loops, one row each (default: 0, a quiet run)")
    args = parser.parse_args()
    exes = args.exe or [os.path.join(ROOT, "build", "release", "src", "lumenfold")]
    print(f"{os.cpu_count()} cores; {args.runs} starts a row")
    print(" busy  median ms   p10 ms  p90 ms   RSS MB  files  load1  program")
    with tempfile.TemporaryDirectory(prefix="lumenfold-mcp-start-") as config:
        for busy in (int(count) for count in args.busy.split(",")):
            rows(exes, args.runs, busy, config)


if __name__ == "__main__":
    main()
