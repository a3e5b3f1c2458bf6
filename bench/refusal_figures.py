#!/usr/bin/python3
"""A 12 MP photograph-like JPEG to AVIF (or the format given) under real limits, one
fresh `lumenfold --mcp` a limit: the answer of each, to show what a refusal names
as the limit rises.

    bench/refusal_figures.py [--exe build/release/src/lumenfold] [--bench build/release/bench/lumenfold-bench]
                             [--dir /tmp/lumenfold-refusal-figures] [--limit data] [--sizes 120,150,200]
                             [--args '{"width": 1000}']

--limit is `data` or `as` (prlimit --data / --as), --sizes in MiB. It prints one line
a size: the size, then the refusal's text or the picture written.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job_memory  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default="/tmp/lumenfold-refusal-figures")
    parser.add_argument("--limit", choices=("data", "as"), default="data")
    parser.add_argument("--sizes", default="120,150,175,200,225,250,300,400,600,800")
    parser.add_argument("--format", default="avif")
    parser.add_argument("--args", default="{}", help="more compress_image arguments, as JSON")
    options = parser.parse_args()
    os.makedirs(options.dir, exist_ok=True)
    photo = job_memory.make_photo(options.bench, os.path.join(options.dir, "photo-12mp.jpg"), 12)
    arguments = {"path": photo, "format": options.format, "overwrite": True,
                 "output": os.path.join(options.dir, "out." + options.format), **json.loads(options.args)}
    for size in (int(s) for s in options.sizes.split(",")):
        _, seconds, outcome = job_memory.run_job(options.exe, options.dir, "compress_image", arguments,
                                                 under=("prlimit", f"--{options.limit}={size << 20}", "--"))
        print(f"{size} MiB\t{outcome}\t({seconds:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
