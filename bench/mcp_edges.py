#!/usr/bin/python3
"""The MCP server at three edges, through the real `lumenfold --mcp` as an AI client
drives it, one fresh server per row:

    python3 bench/mcp_edges.py [--exe build/release/src/lumenfold]
                               [--bench build/release/bench/lumenfold-bench]
                               [--dir /tmp/lumenfold-mcp-edges] [--photo 100] [--wait 20]
                               [--only folder|preferences|batches] [--kmsg]

- folder: compress_image of a photograph-like JPEG of --photo megapixels (made once by
  `lumenfold-bench mcp-compress --make-photo` and kept in --dir) to lossless WebP (after
  the default quantize, and after the lossy filter) and to PNG, each into a folder that
  doesn't exist: the answer, its seconds and the server's
  peak resident size (VmHWM) above the idle server.
- preferences: a tool call while preferences.json is a FIFO whose writer never ends, a
  link to /dev/zero, a link to /proc/self/pagemap (a file of /proc that states 0 bytes
  and streams a few hundred GiB) and a link to /proc/self/status (states 0 bytes, holds
  text). With --kmsg (root only) also a link to /proc/kmsg, which blocks a reader and
  drains the kernel's log: the server must answer without reading it. A call not
  answered within --wait seconds is reported as held and its server killed.
- batches: the answers to batches that hold no request, and the bound's edge.
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import make_photo, process_peak  # noqa: E402


class Server:
    """One `lumenfold --mcp` with its own configuration folder."""

    def __init__(self, exe, config):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": config, "XDG_CONFIG_HOME": config}
        self.proc = subprocess.Popen([exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def send(self, line, wait):
        """The answer line to `line` (None for no answer within `wait` seconds) and the seconds it took."""
        start = time.monotonic()
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return None, time.monotonic() - start
        answer = self.proc.stdout.readline().decode().rstrip("\n")
        return answer, time.monotonic() - start

    def call(self, name, arguments, wait):
        line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        answer, seconds = self.send(line, wait)
        if answer is None:
            return "held: no answer", seconds
        result = json.loads(answer).get("result", {})
        return result.get("content", [{}])[0].get("text", answer).splitlines()[0], seconds

    def peak(self):
        return process_peak(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)


def with_server(exe, prepare=None):
    """Runs `prepare(config folder)`, starts a server there and hands it on."""
    config = tempfile.mkdtemp(prefix="lumenfold-mcp-edges-")
    app_dir = os.path.join(config, "net.brackwell.lumenfold")
    os.makedirs(app_dir)
    undo = prepare(app_dir) if prepare else None
    server = Server(exe, config)
    server.send('{"jsonrpc":"2.0","id":0,"method":"ping"}', 30)
    return server, config, undo


def folder_rows(args):
    photo = make_photo(args.bench, os.path.join(args.dir, f"photo-{args.photo}mp.jpg"), args.photo)
    missing = os.path.join(args.dir, "no-such-folder")
    print(f"{'missing folder':44} {'s':>7} {'MiB above idle':>14}  answer")
    for label, options in [("webp lossless (quantize)", {"format": "webp"}),
                           ("webp lossless (lossy filter)", {"format": "webp", "method": "lossy"}),
                           ("png (quantize)", {})]:
        server, config, _ = with_server(args.exe)
        try:
            idle = server.peak()
            arguments = {"path": photo, "output": os.path.join(missing, "out"), **options}
            answer, seconds = server.call("compress_image", arguments, 3600)  # the work, however long
            peak = server.peak()
        finally:
            server.close()
            shutil.rmtree(config, ignore_errors=True)
        print(f"{f'photo {args.photo} MP -> {label}':44} {seconds:7.2f} {(peak - idle) / 2**20:14.0f}  {answer}",
              flush=True)


def endless_fifo(app_dir):
    """preferences.json as a FIFO with a writer that keeps it full and never closes it."""
    path = os.path.join(app_dir, "preferences.json")
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR)  # the writer: open for as long as the row runs
    os.set_blocking(fd, False)
    try:
        while True:
            os.write(fd, b"{" * 4096)
    except BlockingIOError:
        pass
    return lambda: os.close(fd)


def link_to(target):
    def prepare(app_dir):
        os.symlink(target, os.path.join(app_dir, "preferences.json"))
    return prepare


def preferences_rows(args):
    rows = [("FIFO with an endless writer", endless_fifo), ("link to /dev/zero", link_to("/dev/zero")),
            ("link to /proc/self/pagemap", link_to("/proc/self/pagemap")),
            ("link to /proc/self/status", link_to("/proc/self/status"))]
    if args.kmsg:
        rows.append(("link to /proc/kmsg", link_to("/proc/kmsg")))
    print(f"{'preferences.json':40} {'s':>7} {'MiB above idle':>14}  answer")
    for label, prepare in rows:
        server, config, undo = with_server(args.exe, prepare)
        try:
            idle = server.peak()
            answer, seconds = server.call("image_info", {}, args.wait)
            peak = server.peak()
        finally:
            server.close()
            if undo:
                undo()
            shutil.rmtree(config, ignore_errors=True)
        print(f"{label:40} {seconds:7.3f} {(peak - idle) / 2**20:14.1f}  {answer}", flush=True)


def batch_rows(args):
    ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
    lines = ["[]", "[1,2,3]", "[[" + ping + "]]", '[{"jsonrpc":"2.0","method":"ping"}]',
             '{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', '{"jsonrpc":"2.0","id":[1],"method":"tools/list"}',
             "42", "[" + ",".join(["7"] * 100) + "]", "[" + ",".join(["7"] * 101) + "]"]
    server, config, _ = with_server(args.exe)
    try:
        marker = '{"jsonrpc":"2.0","id":"marker","method":"ping"}'
        for line in lines:
            # The marker's answer follows the line's, if there is one.
            answer, _ = server.send(line + "\n" + marker, args.wait)
            if answer == '{"jsonrpc":"2.0","id":"marker","result":{}}':
                answer = None
            elif answer is not None:
                server.proc.stdout.readline()
            if answer and len(answer) > 160:
                answer = f"{answer[:120]}… ({len(json.loads(answer))} answers)"
            shown = line if len(line) < 60 else line[:40] + f"… ({len(line)} bytes)"
            print(f"{shown}\n    -> {answer if answer is not None else '(no answer)'}", flush=True)
        log = os.path.join(config, "net.brackwell.lumenfold", "mcp-log.jsonl")
        entries = open(log).read().splitlines() if os.path.exists(log) else []
        print(f"log entries: {len(entries)}")
        for entry in entries:
            e = json.loads(entry)
            print(f"    {e['method']}: ok {e['ok']}, error {e['error']!r}")
    finally:
        server.close()
        shutil.rmtree(config, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "lumenfold-mcp-edges"))
    parser.add_argument("--photo", type=int, default=100, help="the photograph's megapixels")
    parser.add_argument("--wait", type=float, default=20, help="seconds a preferences row may take before it counts as held")
    parser.add_argument("--only", default="", choices=["", "folder", "preferences", "batches"])
    parser.add_argument("--kmsg", action="store_true", help="also a link to /proc/kmsg (root only; see above)")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    for name, rows in [("folder", folder_rows), ("preferences", preferences_rows), ("batches", batch_rows)]:
        if args.only in ("", name):
            rows(args)
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
