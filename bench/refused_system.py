#!/usr/bin/python3
"""Jobs of the real `lumenfold --mcp` when the system refuses them memory, threads or a
fork, as a memory limit, a thread limit or a full process table would. The refusals
come from tests/helpers/refusing_system.c, preloaded into one fresh server per run:

    bench/refused_system.py [--exe build/release/src/lumenfold]
                            [--shim build/release/tests/helpers/liblumenfold_refusing_system.so]
                            [--bench build/release/bench/lumenfold-bench]
                            [--dir /tmp/lumenfold-refused] [--photo 12] [--only alloc|threads]

- alloc: compress_image of a photograph-like JPEG of --photo megapixels on each road,
  and its image_info, with every allocation of at least 1, 8 or 40 MiB refused.
- threads: a 64x64 PNG on each road, with pthread_create refused while 0, 1, 2, 4 or 8
  threads run ("at once", as RLIMIT_NPROC does for a user running nothing else), and
  after 0, 1, 2, 4, 8, 40 or 60 threads were started ("after": a limit that others
  reach while the program runs; the program starts about twice its pool at start-up);
  then an AVIF and a PNG of a 5800x5800 picture with fork refused.

Each row prints the road, the refusal and the outcome: "answered" (the job's own
result or its error text, shown), or "crashed" (the server ended; its last line of
standard error shown).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import make_photo, random_png  # noqa: E402

MIB = 1 << 20
ROADS = [
    ("png quantize", {}),
    ("png posterize", {"method": "posterize"}),
    ("png lossy", {"method": "lossy"}),
    ("png resize", {"width": 1000}),
    ("webp lossless", {"format": "webp"}),
    ("webp lossy", {"format": "webp", "webp_lossy": True}),
    ("avif", {"format": "avif", "compression": "fast"}),
    ("image_info", None),
]


def run_job(exe, shim, env_extra, tool, arguments, wait=600):
    """'answered: TEXT' or 'crashed: LAST STDERR LINE'."""
    scratch = tempfile.mkdtemp(prefix="lumenfold-refused-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch,
           "LD_PRELOAD": shim, **env_extra}
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "ping"},
             {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool, "arguments": arguments}},
             {"jsonrpc": "2.0", "id": 2, "method": "ping"}]
    text = "".join(json.dumps(line) + "\n" for line in lines)
    try:
        proc = subprocess.run([exe, "--mcp"], input=text.encode(), capture_output=True, env=env, timeout=wait)
    except subprocess.TimeoutExpired:
        return "held: no answer"
    answers = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    by_id = {answer.get("id"): answer for answer in answers}
    if 1 not in by_id or 2 not in by_id:
        errors = [line for line in proc.stderr.decode().splitlines() if line.strip()]
        return "crashed: " + (errors[-1] if errors else f"status {proc.returncode}")
    result = by_id[1].get("result", {})
    first = result.get("content", [{}])[0].get("text", "").splitlines()
    if not result.get("isError"):
        return "answered: done"
    return "answered: " + (first[0] if first else "")


def arguments_for(source, options, scratch, index):
    arguments = {"path": source}
    if options is not None:
        arguments.update({"output": os.path.join(scratch, f"out-{index}"), "overwrite": True, **options})
    return arguments


def alloc_rows(args, scratch):
    photo = make_photo(args.bench, os.path.join(args.dir, f"photo-{args.photo}mp.jpg"), args.photo)
    totals = {}
    for index, (road, options) in enumerate(ROADS):
        for size in (1, 8, 40):
            tool = "image_info" if options is None else "compress_image"
            outcome = run_job(args.exe, args.shim, {"LUMENFOLD_REFUSE_ALLOC_FROM": str(size * MIB)}, tool,
                              arguments_for(photo, options, scratch, index))
            kind = outcome.split(":")[0]
            totals[(size, kind)] = totals.get((size, kind), 0) + 1
            print(f"{road:15} >= {size:2} MiB  {outcome[:150]}", flush=True)
    for size in (1, 8, 40):
        print(f">= {size:2} MiB: {totals.get((size, 'answered'), 0)} answered, {totals.get((size, 'crashed'), 0)} crashed,"
              f" {totals.get((size, 'held'), 0)} held")


def thread_rows(args, scratch):
    small = random_png(os.path.join(args.dir, "random-64.png"), 64, 64, 4)
    limits = [("at once", "LUMENFOLD_MAX_THREADS", n) for n in (0, 1, 2, 4, 8)] + \
             [("after", "LUMENFOLD_REFUSE_THREADS_AFTER", n) for n in (0, 1, 2, 4, 8, 40, 60)]
    totals = {}
    for index, (road, options) in enumerate(ROADS):
        for kind, variable, count in limits:
            tool = "image_info" if options is None else "compress_image"
            outcome = run_job(args.exe, args.shim, {variable: str(count)}, tool,
                              arguments_for(small, options, scratch, index))
            key = (kind, outcome.split(":")[0])
            totals[key] = totals.get(key, 0) + 1
            print(f"{road:15} threads {kind} {count:2}  {outcome[:150]}", flush=True)
    for kind in ("at once", "after"):
        print(f"threads {kind}: {totals.get((kind, 'answered'), 0)} answered, {totals.get((kind, 'crashed'), 0)} crashed")
    large = random_png(os.path.join(args.dir, "random-5800.png"), 5800, 5800, 4)
    for road, options in (("avif 5800", {"format": "avif", "compression": "fast"}), ("png 5800", {"method": "lossy"})):
        outcome = run_job(args.exe, args.shim, {"LUMENFOLD_REFUSE_FORK": "1"}, "compress_image",
                          arguments_for(large, options, scratch, 99))
        print(f"{road:15} fork refused  {outcome[:200]}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    build = os.path.join(ROOT, "build", "release")
    parser.add_argument("--exe", default=os.path.join(build, "src", "lumenfold"))
    parser.add_argument("--shim", default=os.path.join(build, "tests", "helpers", "liblumenfold_refusing_system.so"))
    parser.add_argument("--bench", default=os.path.join(build, "bench", "lumenfold-bench"))
    parser.add_argument("--dir", default="/tmp/lumenfold-refused")
    parser.add_argument("--photo", type=float, default=12)
    parser.add_argument("--only", choices=["alloc", "threads"])
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="lumenfold-refused-out-")
    if args.only in (None, "alloc"):
        alloc_rows(args, scratch)
    if args.only in (None, "threads"):
        thread_rows(args, scratch)


if __name__ == "__main__":
    main()
