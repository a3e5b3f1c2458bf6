#!/usr/bin/python3
"""The threads one job of `lumenfold --mcp` starts, and what they take of the process's
address space and data: one server per job under strace, one tools/call, and the
thread creations, stacks and malloc arenas that the job's own system calls show.

    bench/job_threads.py [--exe build/release/src/lumenfold] [--dir /tmp/lumenfold-job-threads]
                         [--sides 64,256,1000,2000,4000] [--only TEXT] [--under "prlimit --data=838860800 --"]

Each picture is a PNG of random RGBA samples (--opaque: RGB), SIDE x SIDE, made in
--dir on first use (a picture of random samples is the dearest for every encoder). The server answers a
ping first, so that its start-up is not counted; what it does between that answer and
the job's is the job. Each row prints, for one road (method and format):

  threads   the threads the job started, by stack size (MiB): TBB's workers, aom's
            and libwebp's are told apart by it
  arenas    the malloc arenas the job made (each reserves 64 MiB of address space) and
            the most that their writable parts reached (what counts as data)
  stacks    the threads' stacks, MiB (they count as data and as address space)
  peak AS   the peak virtual size (VmPeak) above the size before the job, MiB
  data +    the data size (VmData) after the job above the size before it, MiB, and
            its parts (brk heap / stacks / arenas / other mappings); the
            arenas' writable parts never shrink, and glibc keeps the stacks of ended
            threads for the next ones (up to 40 MiB)

--under runs each server under a command that limits it and then runs it in its own
place (prlimit does; give it bytes), to see which jobs it refuses and what the
threads take there (under an address-space limit the server caps malloc's arenas).
"""
import argparse
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
HEAP = 64 << 20  # glibc's heap of a malloc arena: 64 MiB, aligned to its size

ROADS = [
    ("quantize to png", {}),
    ("lossless png (lossy method, fast)", {"method": "lossy", "compression": "fast"}),
    ("posterize to png", {"method": "posterize"}),
    ("quantize, resized to half, png", {"resize": 0.5}),
    ("webp lossless fast", {"format": "webp", "method": "lossy", "compression": "fast"}),
    ("webp lossless better", {"format": "webp", "method": "lossy", "compression": "better"}),
    ("webp lossless best", {"format": "webp", "method": "lossy", "compression": "best"}),
    ("webp lossy fast", {"format": "webp", "webp_lossy": True, "compression": "fast"}),
    ("webp lossy better", {"format": "webp", "webp_lossy": True, "compression": "better"}),
    ("webp lossy best", {"format": "webp", "webp_lossy": True, "compression": "best"}),
    ("quantize to webp best", {"format": "webp", "compression": "best"}),
    ("avif fast", {"format": "avif", "compression": "fast"}),
    ("avif best", {"format": "avif", "compression": "best"}),
]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def random_png(path, side, channels):
    if not os.path.exists(path):
        row = side * channels
        raw = b"".join(b"\0" + os.urandom(row) for _ in range(side))
        colour_type = 6 if channels == 4 else 2
        data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, colour_type, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
    return path


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if parts and parts[0].isdigit():
                fields[key] = int(parts[0]) * (1024 if len(parts) > 1 and parts[1] == "kB" else 1)
    return fields


def data_parts(pid):
    """The process's data (private writable mappings, as RLIMIT_DATA counts them) by
    kind: the brk heap, threads' stacks (a writable mapping right after its guard
    page), malloc arenas' heaps (at 64 MiB boundaries), and the rest."""
    parts = {"brk": 0, "stacks": 0, "arenas": 0, "other": 0}
    previous = None
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            perms, path = fields[1], fields[5] if len(fields) > 5 else ""
            if perms.startswith("rw") and perms[3] == "p" and path != "[stack]":
                if path == "[heap]":
                    kind = "brk"
                elif not path and start % HEAP == 0:
                    kind = "arenas"
                elif not path and previous and previous[2] == "---p" and previous[1] == start:
                    kind = "stacks"
                else:
                    kind = "other"
                parts[kind] += end - start
            previous = (start, end, perms)
    return parts


def server_pid(root, exe):
    """The process under `root` (itself or a descendant) that runs `exe`."""
    target = os.path.realpath(exe)
    pending = [root]
    while pending:
        pid = pending.pop()
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == target:
                return pid
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    pending += [int(child) for child in f.read().split()]
        except (FileNotFoundError, PermissionError):
            pass
    raise LookupError("no server runs under strace")


CLONE3 = re.compile(r"^(\d+) +clone3\(\{flags=([^,]*),.*stack_size=(0x[0-9a-f]+|\d+).*\) = (\d+)")
MMAP_HEAP = re.compile(r"^(\d+) +mmap\((?:NULL|0x[0-9a-f]+), (134217728|67108864), PROT_NONE, .*\) = (0x[0-9a-f]+)")
MPROTECT_RW = re.compile(r"^(\d+) +mprotect\((0x[0-9a-f]+), (\d+), PROT_READ\|PROT_WRITE\) = 0")
ANSWER = re.compile(r"^(\d+) +write\(1, ")


def whole_calls(text):
    """strace's lines, each call whole: a call that another thread's interrupted
    ("<unfinished ...>") is joined with its end ("<... name resumed>")."""
    pending, lines = {}, []
    for line in text.splitlines():
        pid = line.split(" ", 1)[0]
        if line.endswith("<unfinished ...>"):
            pending[pid] = line[:-len("<unfinished ...>")].rstrip()
        elif " resumed>" in line and pid in pending:
            lines.append(pending.pop(pid) + line.split(" resumed>", 1)[1])
        else:
            lines.append(line)
    return lines


def job_calls(trace_path):
    """The calls between the ping's answer and the job's."""
    with open(trace_path) as f:
        lines = whole_calls(f.read())
    answers = [i for i, line in enumerate(lines) if ANSWER.match(line)]
    if len(answers) < 2:
        return []
    return lines[answers[0] + 1:answers[1]]


def threads_of(lines):
    """The job's threads (stack sizes in bytes), its new heaps, and their writable high-water."""
    stacks = []
    heaps = set()
    for line in lines:
        if (m := CLONE3.match(line)) and "CLONE_THREAD" in m.group(2):
            stacks.append(int(m.group(3), 0))
        elif m := MMAP_HEAP.match(line):
            address = int(m.group(3), 16)
            heaps.add((address + HEAP - 1) // HEAP * HEAP)
    writable = {}
    for line in lines:
        if m := MPROTECT_RW.match(line):
            address, size = int(m.group(2), 16), int(m.group(3))
            base = address // HEAP * HEAP
            if base in heaps:
                writable[base] = max(writable.get(base, 0), address + size - base)
    return stacks, heaps, writable


def run(exe, scratch, source, options, under):
    trace = os.path.join(scratch, "trace")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch}
    command = [*under, "strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3,mmap,munmap,mprotect,write",
               "-s", "0", exe, "--mcp"]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    pid = server_pid(proc.pid, exe)
    before = status(pid)
    data_before = data_parts(pid)
    arguments = {"path": source, "output": os.path.join(scratch, "out"), "overwrite": True, **options}
    if "resize" in arguments:
        side = int(os.path.basename(source).split("-")[1].split(".")[0])
        arguments["width"] = max(1, int(side * arguments.pop("resize")))
    line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "compress_image", "arguments": arguments}})
    proc.stdin.write(line.encode() + b"\n")
    proc.stdin.flush()
    answer = json.loads(proc.stdout.readline())
    after = status(pid)
    data_after = data_parts(pid)
    proc.stdin.close()
    proc.wait(timeout=120)
    result = answer.get("result", {})
    outcome = "ok" if not result.get("isError", True) else "refused: " + result["content"][0]["text"]
    data = {kind: (data_after[kind] - data_before[kind]) / MIB for kind in data_after}
    return before, after, data, threads_of(job_calls(trace)), outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "lumenfold-job-threads"))
    parser.add_argument("--sides", default="64,256,1000,2000,4000")
    parser.add_argument("--only", default="")
    parser.add_argument("--under", default="")
    parser.add_argument("--opaque", action="store_true", help="random RGB pictures instead of random RGBA")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    under = shlex.split(args.under)
    print("| side | road | threads (stack MiB: count) | arenas (writable MiB) | stacks MiB | peak AS + | data + | outcome |")
    print("|---|---|---|---|---|---|---|---|")
    for side in (int(s) for s in args.sides.split(",")):
        name = f"random-{side}-{'rgb' if args.opaque else 'rgba'}.png"
        source = random_png(os.path.join(args.dir, name), side, 3 if args.opaque else 4)
        for label, options in ROADS:
            if args.only and args.only not in label:
                continue
            scratch = tempfile.mkdtemp(prefix="lumenfold-job-threads-")
            try:
                before, after, data, (stacks, heaps, writable), outcome = run(args.exe, scratch, source, options, under)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            by_size = {}
            for size in stacks:
                by_size[size] = by_size.get(size, 0) + 1
            threads = ", ".join(f"{size / MIB:g}: {n}" for size, n in sorted(by_size.items())) or "none"
            arenas = f"{len(heaps)} ({', '.join(f'{w / MIB:.1f}' for w in sorted(writable.values(), reverse=True))})"
            print(f"| {side} | {label} | {threads} | {arenas} | {sum(stacks) / MIB:g} | "
                  f"{(after['VmPeak'] - before['VmSize']) / MIB:.0f} | {(after['VmData'] - before['VmData']) / MIB:.0f} "
                  f"({' / '.join(f'{v:.0f}' for v in data.values())}) | "
                  f"{outcome[:120]} |", flush=True)


if __name__ == "__main__":
    main()
