#!/usr/bin/python3
"""The real `lumenfold --mcp` under a system that refuses it threads, a fork or a
memory file (tests/helpers/refusing_system.c, preloaded): each job is done or fails in words, the
server answers the next request, and a job done with fewer threads writes the same
file as with all of them.

    refused_threads.py SHIM
"""
import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import zlib

EXE = os.environ["LUMENFOLD_EXE"]
SHIM = sys.argv[1]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def picture(path, side, flat=False):
    """A PNG of varied colours, or (flat) of one row repeated, which is quick to make and to encode."""
    def row(y):
        return b"\0" + bytes(v for x in range(side) for v in ((x * 5) & 0xFF, (y * 9) & 0xFF, (x ^ y) & 0xFF, 255))
    data = row(0) * side if flat else b"".join(row(y) for y in range(side))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(data, 1)) + chunk(b"IEND", b""))


def serve(env_extra, calls):
    """The answers of one server to `calls` (tool name, arguments), then to a ping."""
    home = tempfile.mkdtemp(prefix="lumenfold-refused-threads-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": home,
           "LD_PRELOAD": SHIM, **env_extra}
    lines = [{"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
             for i, (name, arguments) in enumerate(calls)]
    lines.append({"jsonrpc": "2.0", "id": len(calls), "method": "ping"})
    proc = subprocess.run([EXE, "--mcp"], input="".join(json.dumps(l) + "\n" for l in lines).encode(),
                          capture_output=True, env=env, timeout=300)
    answers = {a["id"]: a for a in map(json.loads, proc.stdout.decode().splitlines())}
    assert proc.returncode == 0 and len(answers) == len(lines), \
        f"{env_extra}: the server ended ({proc.returncode}): {proc.stderr.decode()[-400:]}"
    return [answers[i]["result"] for i in range(len(calls))]


def main():
    folder = tempfile.mkdtemp(prefix="lumenfold-refused-threads-")
    source = os.path.join(folder, "source.png")
    picture(source, 64)
    roads = [{}, {"method": "posterize"}, {"method": "lossy"}, {"width": 40},
             {"format": "webp"}, {"format": "webp", "webp_lossy": True}]

    def calls(tag):
        return [("compress_image", {"path": source, "output": os.path.join(folder, f"{tag}-{i}"), "overwrite": True,
                                    **road}) for i, road in enumerate(roads)] + [("image_info", {"path": source})]

    serve({}, calls("all"))
    failures = 0
    # A thread limit met at the start (RLIMIT_NPROC), and one that others reach later.
    for tag, env in [("none", {"LUMENFOLD_MAX_THREADS": "0"}), ("one", {"LUMENFOLD_MAX_THREADS": "1"}),
                     ("three", {"LUMENFOLD_MAX_THREADS": "3"}), ("later", {"LUMENFOLD_REFUSE_THREADS_AFTER": "64"}),
                     ("later-all", {"LUMENFOLD_REFUSE_THREADS_AFTER": "0"})]:
        for i, result in enumerate(serve(env, calls(tag))):
            text = result["content"][0]["text"]
            if result["isError"]:
                assert "thread" in text or "ran out of memory" in text, f"{tag}, call {i}: {text}"
                continue
            if i < len(roads):
                with open(os.path.join(folder, f"{tag}-{i}"), "rb") as got, \
                        open(os.path.join(folder, f"all-{i}"), "rb") as want:
                    if got.read() != want.read():
                        print(f"{tag}, road {roads[i]}: not the file made with every thread")
                        failures += 1
    # A fork refused: a large AVIF is refused in words naming choices that go through.
    large = os.path.join(folder, "large.png")
    picture(large, 5800, flat=True)
    avif, png = serve({"LUMENFOLD_REFUSE_FORK": "1"},
                      [("compress_image", {"path": large, "output": os.path.join(folder, "large.avif"),
                                           "format": "avif", "compression": "fast"}),
                       ("compress_image", {"path": large, "output": os.path.join(folder, "large-out.png"),
                                           "method": "lossy", "compression": "fast"})])
    assert avif["isError"] and "megapixels" not in avif["content"][0]["text"], avif["content"][0]["text"]
    assert not png["isError"], png["content"][0]["text"]
    # The encoder program the server carries can't be unpacked: AVIF is refused in
    # the words of an encoder that can't be started, the next encode goes through.
    avif, png = serve({"LUMENFOLD_REFUSE_MEMFD": "lumenfold-avif-encoder"},
                      [("compress_image", {"path": source, "output": os.path.join(folder, "small.avif"),
                                           "format": "avif"}),
                       ("compress_image", {"path": source, "output": os.path.join(folder, "small.webp"),
                                           "format": "webp"})])
    # (the refusal stands for a process out of descriptors, which names its limit)
    open_files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    assert avif == {"content": [{"type": "text", "text": "Couldn't compress the image: the AVIF encoder couldn't be started for this picture "
                                 "(Too many open files (os error 24): this program's open-file limit, %d files, "
                                 "is reached); choose PNG or WebP." % open_files}], "isError": True}, avif
    assert not png["isError"], png["content"][0]["text"]
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
