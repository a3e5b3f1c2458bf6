#!/usr/bin/python3
"""Writes what `lumenfold --mcp` makes of a small corpus (images x formats x methods x
efforts, trimmed and resized), so that two builds can be compared byte for byte:

    bench/corpus_check.py write --exe OLD/lumenfold --out /tmp/corpus-old [--photo FILE]
    bench/corpus_check.py write --exe build/release/src/lumenfold --out /tmp/corpus-new [--photo FILE]
    bench/corpus_check.py compare /tmp/corpus-old /tmp/corpus-new

Each output is named after its case; refusals are written as their text. `compare`
lists every case whose bytes differ or that only one side has, and exits 1 if any.
"""
import argparse
import hashlib
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, raw, plte=b""):
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if plte:
        out += chunk(b"PLTE", plte)
    return out + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def soft_alpha(width, height):
    """Noisy gradients with a soft transparent border and a fully transparent corner."""
    rng = random.Random(7)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            edge = min(x, y, width - 1 - x, height - 1 - y)
            a = 0 if x < width // 5 and y < height // 5 else min(255, edge * 6)
            n = rng.randrange(-6, 7)
            rows += bytes((max(0, min(255, x * 255 // width + n)), max(0, min(255, y * 255 // height - n)),
                           max(0, min(255, int(128 + 100 * math.sin(x * 0.05 + y * 0.03)))), a))
    return png(width, height, 8, 6, bytes(rows))


def few_colours(width, height):
    """An 8-bit palette image of 12 colours in bands and blobs, with a transparent entry."""
    plte = bytes(c for i in range(12) for c in ((i * 37) % 256, (i * 91) % 256, (i * 53) % 256))
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        rows += bytes((x // 23 + y // 17 + ((x * y) >> 9)) % 12 for x in range(width))
    data = png(width, height, 8, 3, bytes(rows), plte=plte)
    trns = chunk(b"tRNS", b"\0" + b"\xff" * 11)
    at = data.index(b"IDAT") - 4
    return data[:at] + trns + data[at:]


def bilevel(side):
    row_bytes = (side + 7) // 8
    rows = bytearray()
    for y in range(side):
        rows.append(0)
        rows += bytes(((y // 9 + x) % 3 == 0) * 0xF0 for x in range(row_bytes))
    return png(side, side, 1, 3, bytes(rows), plte=b"\0\0\0\xff\xff\xff")


def gif_canvas(width, height):
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x10\x20\x30\xff\xff\xff"
    out += b"," + struct.pack("<HHHHB", 3, 4, 1, 1, 0)
    return out + b"\x02\x02\x44\x01\x00;"


def make_corpus(folder, photo):
    os.makedirs(folder, exist_ok=True)
    files = {"alpha.png": soft_alpha(320, 200), "palette.png": few_colours(300, 180), "bilevel.png": bilevel(700),
             "canvas.gif": gif_canvas(90, 60), "pixel.png": png(1, 1, 8, 6, b"\0\x10\x80\xf0\xc0")}
    paths = {}
    for name, data in files.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        paths[name] = path
    if photo:
        paths["photo"] = photo
    return paths


def cases(paths):
    variants = [("png", {}), ("png-better", {"compression": "better"}), ("webp", {"format": "webp"}),
                ("webp-lossy", {"format": "webp", "webp_lossy": True}), ("avif", {"format": "avif"}),
                ("avif-q100-better", {"format": "avif", "quality": 100, "compression": "better"}),
                ("avif-q95", {"format": "avif", "quality": 95}),
                ("avif-q1-best", {"format": "avif", "quality": 1, "compression": "best"})]
    methods = [("quantize", {}), ("quantize64-nodither", {"colors": 64, "dither": False}),
               ("posterize", {"method": "posterize"}), ("posterize32", {"method": "posterize", "colors": 32}),
               ("blurize", {"method": "blurize", "colors": 64}), ("lossless", {"method": "lossy"}),
               ("lossy16", {"method": "lossy", "colors": 16})]
    shapes = [("", {}), ("trim", {"trim": True}), ("resized", {"width": 173, "height": 111}),
              ("trim-resized", {"trim": True, "width": 97})]
    for image, path in paths.items():
        for shape, shape_options in shapes:
            if image == "pixel.png" and shape == "":
                continue
            for variant, variant_options in variants:
                lossy_only = variant == "webp-lossy" or variant.startswith("avif")
                for method, method_options in ([("-", {})] if lossy_only else methods):
                    if image == "photo" and variant == "png-better" and method not in ("quantize", "lossless"):
                        continue
                    name = f"{image}.{shape or 'whole'}.{variant}.{method}"
                    yield name, {"path": path, **shape_options, **variant_options, **method_options}


def write(args):
    os.makedirs(args.out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="lumenfold-corpus-")
    paths = make_corpus(os.path.join(scratch, "in"), args.photo)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch}
    server = subprocess.Popen([args.exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    count = 0
    for n, (name, arguments) in enumerate(cases(paths)):
        output = os.path.join(args.out, name)
        arguments = {**arguments, "output": output, "overwrite": True}
        server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                                       "params": {"name": "compress_image", "arguments": arguments}}).encode() + b"\n")
        server.stdin.flush()
        answer = json.loads(server.stdout.readline())
        result = answer.get("result", {})
        if result.get("isError", True):
            with open(output, "w") as f:
                f.write("refused: " + result.get("content", [{}])[0].get("text", json.dumps(answer)))
        count += 1
    server.stdin.close()
    server.wait()
    print(f"{count} cases written to {args.out}")
    return 0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def compare(args):
    a, b = set(os.listdir(args.first)), set(os.listdir(args.second))
    differ = sorted(name for name in a & b if digest(os.path.join(args.first, name)) != digest(os.path.join(args.second, name)))
    for name in differ:
        print(f"differs: {name}")
    for name in sorted(a ^ b):
        print(f"only in {args.first if name in a else args.second}: {name}")
    print(f"{len(a & b)} cases compared, {len(differ)} differ, {len(a ^ b)} unmatched")
    return 1 if differ or a ^ b else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("--exe", required=True)
    w.add_argument("--out", required=True)
    w.add_argument("--photo", default="", help="a photograph to add to the corpus")
    c = sub.add_parser("compare")
    c.add_argument("first")
    c.add_argument("second")
    args = parser.parse_args()
    return write(args) if args.command == "write" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
