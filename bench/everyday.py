#!/usr/bin/python3
"""What the program gives on everyday pictures: six PNGs that Debian ships (four
icons with transparency, two screenshots of charts and trees), optimized at each
compression and quantized to 256 and 64 colours, with the totals as the README's
table shows them.

    bench/everyday.py [--bench build/release/bench/lumenfold-bench]

The pictures come from adwaita-icon-theme, valgrind and nodejs, which
scripts/install-deps does not install itself; a missing one is named and left out.
"""
import argparse
import csv
import io
import math
import os
import re
import subprocess
import sys

CORPUS = [
    "/usr/share/icons/Adwaita/512x512/mimetypes/x-office-document.png",
    "/usr/share/icons/Adwaita/512x512/devices/camera-web.png",
    "/usr/share/icons/Adwaita/512x512/devices/input-gaming.png",
    "/usr/share/icons/Adwaita/512x512/devices/audio-headphones.png",
    "/usr/share/doc/valgrind/html/images/kcachegrind_xtree.png",
    "/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png",
]


def run(bench, *args):
    out = subprocess.run([bench, *args], check=True, capture_output=True, text=True).stdout
    return out


def csv_rows(text):
    lines = [l for l in text.splitlines() if "," in l]
    return list(csv.DictReader(io.StringIO("\n".join(lines))))


def corpus_here():
    """The pictures of CORPUS this machine has; says which are left out, and ends the
    run when none is here."""
    files = [f for f in CORPUS if os.path.exists(f)]
    for f in CORPUS:
        if f not in files:
            print(f"missing, left out: {f}", file=sys.stderr)
    if not files:
        sys.exit("none of the pictures is on this machine")
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/release/bench/lumenfold-bench")
    ap.add_argument("--runs", default="3")
    opts = ap.parse_args()
    files = corpus_here()
    source = sum(os.path.getsize(f) for f in files)
    print(f"{len(files)} pictures, {source} bytes")
    print("| what | bytes | smaller by | time |")
    print("|---|---|---|---|")
    for compression in ("fast", "better", "best"):
        rows = csv_rows(run(opts.bench, "png", "--compression", compression, "--runs", opts.runs, *files))
        out = sum(int(r["out_bytes"]) for r in rows)
        ms = sum(float(r["ms"]) for r in rows)
        print(f"| lossless PNG, `{compression}` | {out} | {100 * (source - out) / source:.1f}% | {ms / 1000:.2f} s |")
    for colors in ("256", "64"):
        rows = csv_rows(run(opts.bench, "quantize", "--colors", colors, "--runs", opts.runs, *files))
        psnr = [10 * math.log10(255 * 255 / float(r["mse"])) for r in rows if float(r["mse"]) > 0]
        encoded = run(opts.bench, "encode", "--method", "quantize", "--format", "png", "--compression", "fast",
                      "--colors", colors, "--runs", opts.runs, *files)
        found = re.findall(r"median ([0-9.]+) ms, ([0-9]+) bytes", encoded)
        out = sum(int(b) for _, b in found)
        ms = sum(float(t) for t, _ in found)
        print(f"| {colors} colours, PNG `fast` | {out} | {100 * (source - out) / source:.1f}% | {ms / 1000:.2f} s "
              f"(PSNR {min(psnr):.1f}–{max(psnr):.1f} dB) |")


if __name__ == "__main__":
    main()
