#!/usr/bin/python3
"""Lumenfold beside the programs a user would pick instead, on the everyday pictures of
bench/everyday.py: each picture through the real program (`lumenfold --mcp`, one
`compress_image` call), `optipng -o2`, `zopflipng` and ImageMagick's `-colors` (as it is, and with
`PNG8:`, which makes it write a palette but keeps only on-or-off transparency), each a
fresh process per picture, as a user or a script would run them.

    bench/compare.py [--exe build/release/src/lumenfold] [--bench build/release/bench/lumenfold-bench]
                     [--runs 1] [--each] [--only TEXT]

Each row gives the bytes of the six outputs together, how much smaller they are than
the sources, the wall time for all six (the median of --runs runs of each process),
the processor time they took (user and system, all threads), and the lowest and highest PSNR of the six
against their sources (`lumenfold-bench psnr`: the same decoder and measure for every
program, colour premultiplied by alpha; "lossless" when every pixel is the same).
--each also prints every picture's row; --only keeps the rows whose name holds TEXT
(`--only colo`: the quantized rows, without the minutes of the Zopfli rows).

The other programs are run by the paths the Debian packages install them at (optipng,
zopfli, imagemagick; scripts/install-deps installs them): ImageMagick as
/usr/bin/convert-im6.q16, not as `convert`, which may find another program earlier on
PATH (a /usr/local/bin/convert that is not ImageMagick, say). They are only run, for
their figures.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from everyday import corpus_here  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTIPNG = "/usr/bin/optipng"
ZOPFLIPNG = "/usr/bin/zopflipng"
IMAGEMAGICK = "/usr/bin/convert-im6.q16"
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "bench-compare", "version": "1"}}}


def lumenfold(**arguments):
    """A way that runs one `lumenfold --mcp` per picture: initialize, then compress_image."""
    def command(exe, source, out):
        call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                "params": {"name": "compress_image",
                           "arguments": {"path": source, "output": out, "overwrite": True, **arguments}}}
        return [exe, "--mcp"], json.dumps(INITIALIZE) + "\n" + json.dumps(call) + "\n"
    return command


def program(argv):
    """A way that runs another program: `argv(source, out)` is its command line."""
    def command(exe, source, out):
        return argv(source, out), None
    return command


# (row, how to run it on one picture). The server has no method that only repacks: the
# lossy filter at 256 (a tolerance of 0) changes no pixel, so it is the lossless row.
WAYS = [
    ("Lumenfold, lossless PNG `fast`", lumenfold(method="lossy", colors=256, compression="fast")),
    ("Lumenfold, lossless PNG `better`", lumenfold(method="lossy", colors=256, compression="better")),
    ("Lumenfold, lossless PNG `best` (Zopfli)", lumenfold(method="lossy", colors=256, compression="best")),
    ("optipng -o2", program(lambda s, o: [OPTIPNG, "-quiet", "-o2", "-out", o, s])),
    ("zopflipng", program(lambda s, o: [ZOPFLIPNG, "-y", s, o])),
    ("Lumenfold, 256 colours (the default)", lumenfold(colors=256)),
    ("ImageMagick -colors 256", program(lambda s, o: [IMAGEMAGICK, s, "-colors", "256", o])),
    ("ImageMagick -colors 256 PNG8:", program(lambda s, o: [IMAGEMAGICK, s, "-colors", "256", "PNG8:" + o])),
    ("Lumenfold, 64 colours", lumenfold(colors=64)),
    ("ImageMagick -colors 64", program(lambda s, o: [IMAGEMAGICK, s, "-colors", "64", o])),
]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(argv, stdin, env):
    """Wall and processor seconds of one process; fails on its error or a tool error."""
    cpu, start = children_cpu(), time.perf_counter()
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=env)
    wall, cpu = time.perf_counter() - start, children_cpu() - cpu
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
    if stdin is not None:
        answers = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        result = answers[-1].get("result", {}) if answers else {}
        if not result or result.get("isError"):
            sys.exit(f"lumenfold: {answers[-1] if answers else done.stdout!r}")
    return wall, cpu


def psnr(bench, source, out):
    text = subprocess.run([bench, "psnr", source, out], check=True, capture_output=True, text=True).stdout
    return float(text.splitlines()[-1].rsplit(",", 1)[1])


def db_text(values):
    if all(v == float("inf") for v in values):
        return "lossless"
    finite = [v for v in values if v != float("inf")]
    low, high = min(finite), max(values)
    if low == high:
        return f"{low:.1f} dB"
    return f"{low:.1f}–{'∞' if high == float('inf') else f'{high:.1f}'} dB"


def main():
    parser = argparse.ArgumentParser(description="Lumenfold beside optipng, zopflipng and ImageMagick.")
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "src", "lumenfold"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "lumenfold-bench"))
    parser.add_argument("--runs", type=int, default=1, help="runs of each process; the median wall time is kept")
    parser.add_argument("--each", action="store_true", help="also print every picture's row")
    parser.add_argument("--only", default="", help="only the rows whose name holds this text")
    args = parser.parse_args()
    for needed in {args.exe, args.bench, OPTIPNG, ZOPFLIPNG, IMAGEMAGICK}:
        if not os.access(needed, os.X_OK):
            sys.exit(f"compare: {needed} is missing: run scripts/install-deps and scripts/build release")
    files = corpus_here()
    source_bytes = sum(os.path.getsize(f) for f in files)
    print(f"{len(files)} pictures, {source_bytes} bytes; {len(os.sched_getaffinity(0))} cores, load {os.getloadavg()[0]:.1f}")
    print("| what | bytes | smaller by | time | processor time | PSNR |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="lumenfold-compare-") as scratch:
        # The server's activity log and preferences stay in the scratch folder.
        env = dict(os.environ, XDG_CONFIG_HOME=scratch)
        for row, way in (w for w in WAYS if args.only in w[0]):
            total_bytes, total_wall, total_cpu, quality, each = 0, 0.0, 0.0, [], []
            for n, source in enumerate(files):
                out = os.path.join(scratch, f"{n}.png")
                argv, stdin = way(args.exe, source, out)
                samples = []
                for _ in range(max(1, args.runs)):
                    if os.path.exists(out):
                        os.remove(out)
                    samples.append(run_once(argv, stdin, env))
                wall = statistics.median(s[0] for s in samples)
                cpu = statistics.median(s[1] for s in samples)
                size, db = os.path.getsize(out), psnr(args.bench, source, out)
                total_bytes, total_wall, total_cpu = total_bytes + size, total_wall + wall, total_cpu + cpu
                quality.append(db)
                each.append(f"|   {os.path.basename(source)} | {size} | {100 * (1 - size / os.path.getsize(source)):.1f}% "
                            f"| {wall:.2f} s | {cpu:.2f} s | {db_text([db])} |")
            print(f"| {row} | {total_bytes:,} | {100 * (source_bytes - total_bytes) / source_bytes:.1f}% "
                  f"| {total_wall:.2f} s | {total_cpu:.2f} s | {db_text(quality)} |", flush=True)
            if args.each:
                print("\n".join(each), flush=True)
    print(f"load {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
