#!/usr/bin/python3
"""What encoding AVIF in a child process costs, through the real `lumenfold --mcp` as
an AI client drives it, one fresh server per call:

    python3 bench/avif_child.py [--exe build/release/src/lumenfold] [--before OTHER_EXE]
                                [--bench build/release/bench/lumenfold-bench]
                                [--dir /tmp/lumenfold-avif-child] [--sizes 5800,5790]
                                [--compression fast] [--rounds 6] [--env LABEL:NAME=VALUE ...]

Each size is a photograph-like JPEG, square (made once by `lumenfold-bench
mcp-compress --make-photo` and kept in --dir), sent to AVIF by compress_image. The
default sizes lie just above (5800², in a child) and just below (5790², in the
server) the child's threshold of 2^25 pixels, so that the two differ in little but
the child. With --before, each size also runs on a second build, for before and
after; each --env runs --exe once more with NAME=VALUE in its environment (a switch
of a scratch build, say) as a build of its own named LABEL. The runs alternate (every build and size once a round, the order turned each
round) so that a load on the machine falls on all alike.

Per run: the call's wall seconds, the server's `millis`, the user and system seconds
of the server and of the children it waited for (the encoder's child), and their
minor page faults, read from /proc/PID/stat once the answer is in. Printed: each
run, then per build and size the median of each column and the medians' ratios of
the first size to the second (scaled by their pixel counts), with the machine's load
average before and after.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import Server, make_photo  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """(user, system, children's user, children's system) seconds and (own, children's)
    minor faults of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state, the 3rd field of stat(5)
    minflt, cminflt = int(fields[7]), int(fields[8])
    utime, stime, cutime, cstime = (int(v) / TICKS for v in fields[11:15])
    return utime, stime, cutime, cstime, minflt, cminflt


def photo(bench, folder, side):
    path = os.path.join(folder, f"photo-{side}x{side}.jpg")
    if not os.path.exists(path):
        subprocess.run([bench, "mcp-compress", "--make-photo", path, "--size", f"{side}x{side}"], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def one_run(program, scratch, source, output, compression):
    exe, under = program
    server = Server(exe, scratch, under)
    try:
        start = time.monotonic()
        answer = server.call("compress_image", {"path": source, "output": output, "format": "avif",
                                                "compression": compression, "overwrite": True})
        wall = time.monotonic() - start
        user, system, child_user, child_system, faults, child_faults = stat_fields(server.proc.pid)
    finally:
        server.close()
    result = answer.get("result", {})
    if result.get("isError", True):
        raise RuntimeError(json.dumps(answer)[:400])
    info = result["structuredContent"]
    return {"wall": wall, "millis": info["millis"], "server cpu": user + system,
            "child cpu": child_user + child_system, "cpu": user + system + child_user + child_system,
            "sys": system + child_system,
            "server faults": faults, "child faults": child_faults, "bytes": info["outputBytes"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--before", help="a second build's lumenfold, run alternately with --exe")
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default="/tmp/lumenfold-avif-child")
    parser.add_argument("--sizes", default="5800,5790", help="sides of the square pictures, the child's first")
    parser.add_argument("--compression", default="fast", choices=["fast", "better", "best"])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--env", action="append", default=[],
                        help="LABEL:NAME=VALUE, --exe run with NAME=VALUE in its environment as a build of its own")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    sides = [int(s) for s in args.sizes.split(",")]
    builds = [("now", args.exe, ())] + ([("before", args.before, ())] if args.before else [])
    for entry in args.env:
        label, _, setting = entry.partition(":")
        builds.append((label, args.exe, ("env", setting)))
    cases = [(label, (exe, under), side, photo(args.bench, args.dir, side))
             for label, exe, under in builds for side in sides]
    scratch = tempfile.mkdtemp(prefix="lumenfold-avif-child-")
    output = os.path.join(scratch, "out.avif")
    columns = ["wall", "millis", "server cpu", "child cpu", "cpu", "sys", "server faults", "child faults"]
    runs = {(label, side): [] for label, _, side, _ in cases}
    sizes = {}
    print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
    for round_number in range(args.rounds):
        turn = round_number % len(cases)
        for label, exe, side, source in cases[turn:] + cases[:turn]:
            run = one_run(exe, scratch, source, output, args.compression)
            runs[(label, side)].append(run)
            if sizes.setdefault((label, side), run["bytes"]) != run["bytes"]:
                print(f"  {label} {side}²: {run['bytes']} bytes, earlier {sizes[(label, side)]}")
            print(f"round {round_number + 1} {label:8} {side}²: " +
                  ", ".join(f"{c} {run[c]:.2f}" if isinstance(run[c], float) else f"{c} {run[c]}" for c in columns),
                  flush=True)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print("\nmedians:")
    medians = {}
    for key, rows in runs.items():
        medians[key] = {c: statistics.median(r[c] for r in rows) for c in columns}
        print(f"  {key[0]:8} {key[1]}²: " + ", ".join(f"{c} {medians[key][c]:.2f}" for c in columns) +
              f", {sizes[key]} bytes")
    if len(sides) == 2:
        scale = (sides[1] / sides[0]) ** 2
        for label, _, _ in builds:
            a, b = medians[(label, sides[0])], medians[(label, sides[1])]
            print(f"  {label}: {sides[0]}² / {sides[1]}² per pixel: wall {a['wall'] / b['wall'] * scale:.3f}, "
                  f"millis {a['millis'] / b['millis'] * scale:.3f}, cpu {a['cpu'] / b['cpu'] * scale:.3f}")
    if args.before:
        for side in sides:
            a, b = medians[("now", side)], medians[("before", side)]
            print(f"  {side}² now / before: wall {a['wall'] / b['wall']:.3f}, millis {a['millis'] / b['millis']:.3f}, "
                  f"cpu {a['cpu'] / b['cpu']:.3f}")


if __name__ == "__main__":
    main()
