#!/usr/bin/python3
"""What encoding AVIF in the encoder's process costs, through the real `lumenfold --mcp`
as an AI client drives it, one fresh server per call:

    python3 bench/avif_child.py [--exe build/release/src/lumenfold] [--before OTHER_EXE]
                                [--bench build/release/bench/lumenfold-bench]
                                [--dir /tmp/lumenfold-avif-child] [--sizes 64x64,1155x866,4000x3000,5800,8192x4096]
                                [--compression fast] [--rounds 6] [--load N] [--env LABEL:NAME=VALUE ...]

Each size is a photograph-like JPEG, WxH or a square's side (made once by
`lumenfold-bench mcp-compress --make-photo` and kept in --dir), sent to AVIF by
compress_image. With --before, each size also runs on a second build, for before and
after, and the files of the two are compared byte for byte; each --env runs --exe
once more with NAME=VALUE in its environment (a switch of a scratch build, say) as
a build of its own named LABEL. The runs alternate (every build and size once a
round, the order turned each round) so that a load on the machine falls on all
alike; --load N keeps N processes spinning meanwhile, for a loaded machine.

Per run: the call's wall seconds, the server's `millis`, the user and system seconds
of the server and of the children it waited for (the encoder's child), and their
minor page faults, read from /proc/PID/stat once the answer is in. Printed: each
run, then per build and size the median of each column, with two sizes the medians'
ratios of the first size to the second (scaled by their pixel counts), with
--before each size's ratios now / before (of the medians, and the median of the
rounds' ratios), and the machine's load average before and after.
"""
import argparse
import hashlib
import json
import multiprocessing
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


def dimensions(size):
    """(width, height) of "WxH" or of a square's side."""
    width, _, height = size.partition("x")
    return int(width), int(height or width)


def photo(bench, folder, size):
    width, height = dimensions(size)
    path = os.path.join(folder, f"photo-{width}x{height}.jpg")
    if not os.path.exists(path):
        subprocess.run([bench, "mcp-compress", "--make-photo", path, "--size", f"{width}x{height}"], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def spin():
    while True:
        pass


def ratio(a, b):
    """a / b, or nan where b rounds to nothing (a 64x64 call's processor time)."""
    return a / b if b > 0 else float("nan")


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
    with open(output, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return {"sha256": digest, "wall": wall, "millis": info["millis"], "server cpu": user + system,
            "child cpu": child_user + child_system, "cpu": user + system + child_user + child_system,
            "sys": system + child_system,
            "server faults": faults, "child faults": child_faults, "bytes": info["outputBytes"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--before", help="a second build's lumenfold, run alternately with --exe")
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default="/tmp/lumenfold-avif-child")
    parser.add_argument("--sizes", default="64x64,1155x866,4000x3000,5800,8192x4096",
                        help="WxH or a square's side, comma-separated")
    parser.add_argument("--compression", default="fast", choices=["fast", "better", "best"])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--load", type=int, default=0, help="processes kept spinning during the runs")
    parser.add_argument("--env", action="append", default=[],
                        help="LABEL:NAME=VALUE, --exe run with NAME=VALUE in its environment as a build of its own")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    sides = args.sizes.split(",")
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
    digests = {}  # the first file of each size, whichever build made it
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.load)]
    for spinner in spinners:
        spinner.start()
    print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
    for round_number in range(args.rounds):
        turn = round_number % len(cases)
        for label, exe, side, source in cases[turn:] + cases[:turn]:
            run = one_run(exe, scratch, source, output, args.compression)
            runs[(label, side)].append(run)
            if sizes.setdefault((label, side), run["bytes"]) != run["bytes"]:
                print(f"  {label} {side}: {run['bytes']} bytes, earlier {sizes[(label, side)]}")
            if digests.setdefault(side, run["sha256"]) != run["sha256"]:
                print(f"  {label} {side}: NOT THE SAME FILE as {digests[side][:16]} ({run['sha256'][:16]})")
            print(f"round {round_number + 1} {label:8} {side}: " +
                  ", ".join(f"{c} {run[c]:.2f}" if isinstance(run[c], float) else f"{c} {run[c]}" for c in columns),
                  flush=True)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for spinner in spinners:
        spinner.terminate()
    print("\nmedians:")
    medians = {}
    for key, rows in runs.items():
        medians[key] = {c: statistics.median(r[c] for r in rows) for c in columns}
        print(f"  {key[0]:8} {key[1]}: " + ", ".join(f"{c} {medians[key][c]:.2f}" for c in columns) +
              f", {sizes[key]} bytes")
    if len(sides) == 2:
        (w0, h0), (w1, h1) = dimensions(sides[0]), dimensions(sides[1])
        scale = (w1 * h1) / (w0 * h0)
        for label, _, _ in builds:
            a, b = medians[(label, sides[0])], medians[(label, sides[1])]
            print(f"  {label}: {sides[0]} / {sides[1]} per pixel: wall {ratio(a['wall'], b['wall']) * scale:.3f}, "
                  f"millis {ratio(a['millis'], b['millis']) * scale:.3f}, cpu {ratio(a['cpu'], b['cpu']) * scale:.3f}")
    if args.before:
        for side in sides:
            a, b = medians[("now", side)], medians[("before", side)]
            # The same round's runs share the machine's load the most: their ratios' median.
            paired = {c: statistics.median([n[c] / o[c] for n, o in zip(runs[("now", side)], runs[("before", side)])
                                            if o[c] > 0] or [float("nan")])
                      for c in ("wall", "millis", "cpu")}
            print(f"  {side} now / before: wall {ratio(a['wall'], b['wall']):.3f}, "
                  f"millis {ratio(a['millis'], b['millis']):.3f}, "
                  f"cpu {ratio(a['cpu'], b['cpu']):.3f}; round by round: wall {paired['wall']:.3f}, "
                  f"millis {paired['millis']:.3f}, cpu {paired['cpu']:.3f}")


if __name__ == "__main__":
    main()
