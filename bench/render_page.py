#!/usr/bin/python3
"""Render latency measured from the page: the real executable under Xvfb opens a
12-megapixel photograph and the main page times `render` at its default settings
from the call to the reply, first call and cache hit.

Usage (from the build directory's parent):
  LUMENFOLD_EXE=build/release/src/lumenfold xvfb-run -a dbus-run-session -- \\
      /usr/bin/python3 bench/render_page.py [photo]
Without a photo a synthetic 4000 x 3000 one is written as PNG first.
"""
import math
import os
import random
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from lfdesktop import Desktop  # noqa: E402

DEFAULTS = {"method": "quantize", "colors": 256, "dither": True, "ditherLevel": 1.0, "speed": 4,
            "compression": "fast", "minQuality": 0, "posterizeBits": 0, "keepDpi": True, "levels": None,
            "tolerance": None, "quality": 80, "resize": None, "trim": False, "format": "png", "lossy": False}


def synthetic_photo(path, width=4000, height=3000):
    rng = random.Random(12345)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        v = y / height
        for x in range(width):
            u = x / width
            light = 0.55 + 0.45 * math.sin(3.1 * u + 1.3) * math.cos(2.3 * v)
            texture = 18 * math.sin(0.031 * x + 0.017 * y) * math.sin(0.023 * y)
            for base in (200 * light + 30 * v, 150 * light + 60 * u, 110 * light + 90 * (1 - v)):
                rows.append(max(0, min(255, int(base + texture + rng.gauss(0, 4)))))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        photo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "photo.png")
        if len(sys.argv) <= 1:
            synthetic_photo(photo)
        with Desktop() as app:
            page = app.window("main")
            doc = page.invoke("open_image", {"path": photo})
            timing = page.run(
                "const api = window.__LUMENFOLD__; const call = () => api.invoke('render', {docId: args[0], settings: args[1]});"
                "let t = performance.now(); const first = await call(); const firstMs = performance.now() - t;"
                "const hits = [];"
                "for (let i = 0; i < 5; i++) { t = performance.now(); await call(); hits.push(performance.now() - t); }"
                "hits.sort((a, b) => a - b);"
                "return {firstMs, hitMs: hits[2], bytes: first.byteLength};",
                doc["id"], DEFAULTS)
            print(f"page render {doc['width']}x{doc['height']}: first call {timing['firstMs']:.0f} ms, "
                  f"cache hit median {timing['hitMs']:.1f} ms, reply {timing['bytes']} bytes")


if __name__ == "__main__":
    main()
