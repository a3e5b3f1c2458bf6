#!/usr/bin/python3
"""How `lumenfold` starts under tight memory limits: fresh processes under
`prlimit --as` and `--data` from 40 to 420 MiB, 10 MiB apart, as the MCP server
answering `initialize` and as the desktop (`--version` starts it, and without a
display it ends there):

    bench/start_limits.py [--exe build/release/src/lumenfold] [--rounds 3] [--jobs 4]

Each start ends one of four ways: *answered* (the server's answer to `initialize`),
*said why* (one line on standard error and an exit code: the loader, the desktop's
library, a server without memory for its first buffers, no display), *ended by a
signal* (an abort or a crash), or *other*. Printed: those counts per mode and limit
kind, and each start that ended by a signal with the first words it wrote.
"""
import argparse
import collections
import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"
MIB = 1 << 20


def start(exe, mode, kind, mib):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp"}
    result = subprocess.run(["prlimit", f"--{kind}={mib * MIB}", exe, mode],
                            input=INITIALIZE.encode() if mode == "--mcp" else b"",
                            capture_output=True, env=env, timeout=120)
    lines = result.stderr.decode(errors="replace").splitlines()
    if result.returncode < 0 or b"terminate called" in result.stderr:
        return "ended by a signal", lines[:1]
    if mode == "--mcp" and result.returncode == 0 and b'"serverInfo"' in result.stdout:
        return "answered", []
    if result.returncode > 0 and len(lines) == 1:
        return "said why", []
    return "other", lines[:1] + [f"status {result.returncode}"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    cases = [(mode, kind, mib) for _ in range(args.rounds) for mode in ("--mcp", "--version")
             for kind in ("as", "data") for mib in range(40, 430, 10)]
    counts = collections.defaultdict(collections.Counter)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for (mode, kind, mib), (outcome, words) in zip(cases, pool.map(lambda c: start(args.exe, *c), cases)):
            counts[(mode, kind)][outcome] += 1
            if outcome in ("ended by a signal", "other"):
                print(f"  {mode} --{kind}={mib} MiB: {outcome}: {' '.join(words)[:100]}")
    for (mode, kind), counter in sorted(counts.items()):
        total = sum(counter.values())
        print(f"{mode} under --{kind}: {total} starts, " +
              ", ".join(f"{name} {counter[name]}" for name in ("answered", "said why", "ended by a signal", "other")))


if __name__ == "__main__":
    main()
