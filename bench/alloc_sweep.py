#!/usr/bin/python3
"""The real `lumenfold --mcp` with its Kth allocation after a tool call is read made to
fail, for every K in a range, on each road: does the call still get an answer of its
own, in words, and does the server go on?

    bench/alloc_sweep.py [--exe build/release/src/lumenfold]
                         [--shim build/release/tests/helpers/liblumenfold_refusing_system.so]
                         [--dir /tmp/lumenfold-alloc-sweep] [--first 1] [--last 1500] [--step 1]
                         [--spread N] [--runs 1,5,20] [--roads png-quantize,avif,...] [--parallel N]
                         [--timeout 20] [--json FILE]

Each run starts a fresh server with tests/helpers/refusing_system.c preloaded
(LUMENFOLD_FAIL_NTH_ALLOC=K, counted from the read that brings "tools/call"), answers
its `initialize`, sends one tool call (id 2) on a 64 x 64 picture with transparency
and a DPI, then a `ping` (id 3). A compress call writes over an output file made
beforehand (`overwrite`), so that a replaced file can be told from a kept one. With
--runs, each K is tried once per run length R: allocations K ... K+R-1 all fail
(LUMENFOLD_FAIL_RUN=R), as memory that has run out refuses them in a row.

The road `batch` sends instead one line, a batch of image_info (id 2), ping (3), a
notification, compress_image over the output (4) and tools/list (5): each request is
to be answered once, in order, under its own id, each call judged as one alone.

Outcomes, one a run whose Kth allocation was reached:
- answered   id 2 answered (its result, or an error in words), then id 3
- died       the server ended before answering id 2 (a signal, or an exit)
- hung       no answer to id 2 within --timeout seconds
- null id    id 2 answered with the id null (the client waits on id 2 for ever)
- failed after writing  id 2 is an error, yet the output file was replaced
- next lost  id 2 answered, but the ping after it was not answered under id 3
- empty text id 2 done, but its content's text is not its structuredContent written out

Runs whose Kth allocation was never made (the call makes fewer) are counted apart.
With --spread N, each road's K values are instead N values spread evenly over all the
allocations its call makes (counted by a first run in which none fails), so that the
late steps of a long call (an encoder's) are reached too.
"""
import argparse
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ROADS = {
    "image-info": ("image_info", {}),
    "png-quantize": ("compress_image", {}),
    "png-posterize": ("compress_image", {"method": "posterize", "colors": 16}),
    "png-blurize": ("compress_image", {"method": "blurize"}),
    "png-lossy": ("compress_image", {"method": "lossy"}),
    "png-original": ("compress_image", {"method": "original"}),
    "png-resize": ("compress_image", {"width": 40}),
    "png-trim-dpi": ("compress_image", {"trim": True, "keep_dpi": True}),
    "png-better": ("compress_image", {"compression": "better"}),
    "png-best": ("compress_image", {"compression": "best"}),
    "webp-lossless": ("compress_image", {"format": "webp"}),
    "webp-lossy": ("compress_image", {"format": "webp", "webp_lossy": True}),
    "avif": ("compress_image", {"format": "avif"}),
    "batch": ("batch", {}),
}

OUTCOMES = ["answered", "died", "hung", "null id", "failed after writing", "next lost", "empty text"]
EXTENSION = {"webp": "webp", "avif": "avif"}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def sample_png(path, side=64):
    """A picture with a transparent border, soft gradients, a few flat areas and 300 DPI."""
    rows = []
    for y in range(side):
        row = bytearray([0])
        for x in range(side):
            inside = 6 <= x < side - 6 and 4 <= y < side - 4
            alpha = 0 if not inside else (255 if (x + y) % 23 else 128)
            row += bytes([(x * 4) & 255, (y * 4) & 255, ((x ^ y) * 8) & 255 if x > side // 2 else 90, alpha])
        rows.append(bytes(row))
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    phys = struct.pack(">IIB", 11811, 11811, 1)  # 300 DPI
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"pHYs", phys)
    data += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


class Lines:
    """The server's answers, a line at a time, within a deadline."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""

    def next(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            ready, _, _ = select.select([self.stream], [], [], left)
            if not ready:
                return "timeout"
            data = os.read(self.stream.fileno(), 1 << 16)
            if not data:
                return "eof"
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def request(ident, method, params):
    return (json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}) + "\n").encode()


def written_out(text, structured):
    """Whether a done call's text is its structured content, as JSON."""
    try:
        return json.loads(text) == structured
    except ValueError:
        return False


def judge_call(message, output, ident=2):
    """A tool call's answer: (None, detail) when it is sound, else its outcome."""
    if not isinstance(message, dict) or message.get("id") != ident:
        return ("null id" if not isinstance(message, dict) or message.get("id") is None else "next lost"), \
            json.dumps(message)[:200]
    result = message.get("result") or {}
    failed = "error" in message or result.get("isError")
    text = (result.get("content") or [{}])[0].get("text", "") if result else json.dumps(message)
    replaced = output is not None and open(output, "rb").read() != b"the file before"
    if failed and replaced:
        return "failed after writing", text[:200]
    if not failed and not written_out(text, result.get("structuredContent")):
        return "empty text", repr(text[:200])
    return None, text[:200] if failed else "done"


def batch_of(arguments):
    """image_info (id 2), ping (3), a notification, compress_image over the output (4), tools/list (5)."""
    info = {"path": arguments["path"]}
    return [{"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "image_info", "arguments": info}},
            {"jsonrpc": "2.0", "id": 3, "method": "ping"},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "compress_image",
                                                                          "arguments": arguments}},
            {"jsonrpc": "2.0", "id": 5, "method": "tools/list"}]


def judge_batch(message, calls, output):
    """A batch's answer: each request once, in order, under its own id, the calls judged as one alone."""
    ids = [c["id"] for c in calls if "id" in c]
    if not isinstance(message, list):
        return ("null id" if isinstance(message, dict) and message.get("id") is None else "next lost"), \
            json.dumps(message)[:200]
    if [m.get("id") if isinstance(m, dict) else None for m in message] != ids:
        lost = any(not isinstance(m, dict) or m.get("id") is None for m in message)
        return ("null id" if lost else "next lost"), json.dumps(message)[:200]
    details = []
    for answer in message:
        if answer["id"] in (2, 4):
            outcome, detail = judge_call(answer, output if answer["id"] == 4 else None, answer["id"])
            if outcome:
                return outcome, detail
            details.append(detail)
        elif "error" in answer:
            details.append(answer["error"].get("message", ""))
    return None, "; ".join(d for d in details if d != "done")[:200] or "done"


def run_one(args, road, k, scratch, run=1):
    tool, extra = ROADS[road]
    work = tempfile.mkdtemp(prefix=f"{road}-{k}-{run}-", dir=scratch)
    source = os.path.join(work, "in.png")
    sample_png(source)
    arguments = {"path": source}
    output = None
    if tool in ("compress_image", "batch"):
        output = os.path.join(work, "out." + EXTENSION.get(extra.get("format"), "png"))
        with open(output, "wb") as f:
            f.write(b"the file before")
        arguments.update({"output": output, "overwrite": True, **extra})
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "XDG_CONFIG_HOME": work, "LD_PRELOAD": args.shim,
           "LUMENFOLD_FAIL_NTH_ALLOC": str(k), "LUMENFOLD_FAIL_RUN": str(run),
           "LUMENFOLD_FAIL_AFTER_INPUT": '"tools/call"'}
    proc = subprocess.Popen([args.exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=work)
    lines = Lines(proc.stdout)
    outcome, detail = None, ""
    try:
        proc.stdin.write(request(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                    "clientInfo": {"name": "sweep", "version": "1"}}))
        proc.stdin.flush()
        first = lines.next(time.monotonic() + args.timeout)
        if not isinstance(first, bytes):
            return road, k, "setup", "no answer to initialize", False, run
        if tool == "batch":
            calls = batch_of(arguments)
            proc.stdin.write((json.dumps(calls) + "\n").encode())
        else:
            calls = None
            proc.stdin.write(request(2, "tools/call", {"name": tool, "arguments": arguments}))
        proc.stdin.flush()
        answer = lines.next(time.monotonic() + args.timeout)
        if answer == "timeout":
            outcome = "hung"
        elif answer == "eof":
            outcome = "died"
        else:
            message = json.loads(answer)
            outcome, detail = judge_batch(message, calls, output) if calls else judge_call(message, output)
            if outcome is None:
                proc.stdin.write(request(9, "ping", {}))
                proc.stdin.flush()
                pong = lines.next(time.monotonic() + args.timeout)
                ok = isinstance(pong, bytes) and json.loads(pong).get("id") == 9
                outcome = "answered" if ok else "next lost"
    except (BrokenPipeError, OSError, ValueError) as error:
        outcome, detail = outcome or "died", str(error)
    finally:
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        stderr = proc.stderr.read().decode(errors="replace")
        proc.stdout.close()
        proc.stderr.close()
    reached = "allocation refused" in stderr
    if k == 0:
        counted = [line for line in stderr.splitlines() if line.endswith(" allocations")]
        return road, k, outcome, counted[-1].split()[1] if counted else "0", False, run
    if outcome == "died":
        detail = f"exit {proc.returncode}: " + (stderr.strip().splitlines() or [""])[-1][:200]
    return road, k, outcome, detail, reached, run


def print_table(runs, roads, run):
    """One run length's outcomes, a line a road."""
    print(f"\nruns of {run} refused allocation{'s' if run > 1 else ''} in a row")
    print(f"{'road':<15} {'runs':>5} " + " ".join(f"{o:>9}" for o in ["answered", "died", "hung", "null id",
                                                                       "fail-wrt", "next lost", "empty txt"])
          + "  beyond")
    for road in roads:
        mine = [r for r in runs if r[0] == road and r[5] == run]
        counts = {o: 0 for o in OUTCOMES}
        beyond = 0
        for r in mine:
            # A run that ended or hung before the refusal was told still counts as reached.
            if r[4] or r[2] != "answered":
                counts[r[2]] = counts.get(r[2], 0) + 1
            else:
                beyond += 1
        print(f"{road:<15} {len(mine) - beyond:>5} " + " ".join(f"{counts[o]:>9}" for o in OUTCOMES) + f"  {beyond:>6}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--shim", default=os.path.join(ROOT, "build/release/tests/helpers/liblumenfold_refusing_system.so"))
    parser.add_argument("--dir", default="/tmp/lumenfold-alloc-sweep")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, default=1500)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--spread", type=int, help="N values of K spread over each road's allocations")
    parser.add_argument("--runs", default="1", help="run lengths: how many allocations in a row fail from K on")
    parser.add_argument("--roads", default=",".join(ROADS))
    parser.add_argument("--parallel", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--json", help="write every run's outcome here")
    args = parser.parse_args()
    args.exe, args.shim = os.path.abspath(args.exe), os.path.abspath(args.shim)
    roads = args.roads.split(",")
    for road in roads:
        if road not in ROADS:
            sys.exit(f"unknown road {road}; roads: {', '.join(ROADS)}")
    lengths = [int(n) for n in args.runs.split(",")]
    os.makedirs(args.dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="run-", dir=args.dir)
    with ThreadPoolExecutor(args.parallel) as pool:
        if args.spread:
            totals = dict((r[0], int(r[3])) for r in pool.map(lambda road: run_one(args, road, 0, scratch), roads))
            print("allocations a call makes: " + ", ".join(f"{road} {totals[road]}" for road in roads))
            ks = sorted({(road, 1 + (totals[road] - 1) * i // max(1, args.spread - 1))
                         for road in roads for i in range(args.spread) if totals[road] > 0})
        else:
            ks = [(road, k) for road in roads for k in range(args.first, args.last + 1, args.step)]
        jobs = [(road, k, run) for run in lengths for road, k in ks]
        runs = list(pool.map(lambda job: run_one(args, job[0], job[1], scratch, job[2]), jobs))

    for run in lengths:
        print_table(runs, roads, run)
    bad = [r for r in runs if r[2] not in ("answered",)]
    for road, k, outcome, detail, _, run in bad[:40]:
        print(f"  {road} K={k} run {run}: {outcome}: {detail}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"road": r[0], "k": r[1], "run": r[5], "outcome": r[2], "detail": r[3], "reached": r[4]}
                       for r in runs], f, indent=1)


if __name__ == "__main__":
    main()
