#!/usr/bin/python3
"""Jobs of `lumenfold --mcp` under the limits the server may start under: for each
limit one server runs a sequence of jobs (image_info, then every format and method
of each picture), as an AI client sends them, and each refusal's named choices are
then tried in the same server.

    bench/limit_sweep.py [--exe build/release/src/lumenfold] [--bench build/release/bench/lumenfold-bench]
                         [--dir /tmp/lumenfold-limit-sweep] [--limits as=500M,data=300M,...] [--large]
                         [--parallel 3]

The pictures are made in --dir on first use: a 64 x 64 PNG of random RGBA, a 12 MP
photograph-like JPEG (`lumenfold-bench mcp-compress --make-photo`), and with --large
the 30 KB 11000 x 11000 palette PNG of job_memory.py. A limit is `as=SIZE` or
`data=SIZE` (prlimit --as / --data, SIZE in bytes or with M / G) or `none`.

It prints one line a job and a summary a limit: the crashes (the server ended or
gave no answer within --timeout s), the refusals that name no choice while another
format or method of the same picture, tried right after, is done under the same
limit, the named choices (each tried right after) done and refused, and the jobs
done and refused.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job_memory  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHOICES = [
    ("png", {"format": "png"}),
    ("png posterize", {"format": "png", "method": "posterize"}),
    ("png lossless", {"format": "png", "method": "lossy", "colors": 256}),
    ("webp", {"format": "webp"}),
    ("webp lossless", {"format": "webp", "method": "lossy", "colors": 256}),
    ("webp lossy", {"format": "webp", "webp_lossy": True}),
    ("avif", {"format": "avif"}),
]

NAMED = {"PNG": {"format": "png"}, "WebP": {"format": "webp"}, "AVIF": {"format": "avif"}}


def size_bytes(text):
    units = {"M": 2**20, "G": 2**30}
    if text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


class Server:
    def __init__(self, exe, scratch, under, timeout):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "XDG_CONFIG_HOME": scratch}
        self.proc = subprocess.Popen([*under, exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.timeout = timeout
        self.next_id = 1

    def call(self, name, arguments):
        """The answer's text and whether it is an error; None when the server ended."""
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        self.next_id += 1
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        deadline = time.monotonic() + self.timeout
        os.set_blocking(self.proc.stdout.fileno(), False)
        buffer = b""
        while b"\n" not in buffer:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return None
            chunk = self.proc.stdout.read()
            if chunk:
                buffer += chunk
            else:
                time.sleep(0.01)
        answer = json.loads(buffer.split(b"\n")[0])
        result = answer.get("result", {})
        text = result.get("content", [{}])[0].get("text", "") if result else json.dumps(answer.get("error"))
        return text, result.get("isError", True)

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def named_choices(text):
    """The settings a refusal's "… or choose A, B or C" names (format choices only;
    "another compression" and "resize it" are counted apart)."""
    if "choose " not in text:
        return []
    tail = text.rsplit("choose ", 1)[1].rstrip(".")
    names = [n.strip() for part in tail.split(" or ") for n in part.split(",")]
    return [n for n in names if n]


def sweep(exe, scratch, limit, pictures, out, timeout):
    under = [] if limit == "none" else ["prlimit", f"--{limit.split('=')[0]}={size_bytes(limit.split('=')[1])}", "--"]
    lines, summary = [], {"crashes": 0, "done": 0, "refused": 0, "omitted": 0, "named_refused": 0, "named_done": 0}
    server = Server(exe, scratch, under, timeout)

    def call(name, arguments):
        nonlocal server
        start = time.monotonic()
        answer = server.call(name, arguments)
        seconds = time.monotonic() - start
        if answer is None:
            summary["crashes"] += 1
            err = server.proc.stderr.read() if server.proc.poll() is not None else b"(no answer)"
            server.close()
            server = Server(exe, scratch, under, timeout)
            return "CRASH " + err.decode(errors="replace").strip().splitlines()[-1:][0] if err.strip() else "CRASH", True, seconds
        return answer[0], answer[1], seconds

    for picture, path in pictures.items():
        text, error, seconds = call("image_info", {"path": path})
        lines.append(f"{limit:14} {picture:8} image_info      {seconds:6.1f}s {'REFUSED ' if error else ''}{text[:160]}")
        summary["refused" if error else "done"] += 1
        outcomes = {}
        for name, arguments in CHOICES:
            target = os.path.join(out, f"{picture}-{name.replace(' ', '-')}.{arguments['format']}")
            text, error, seconds = call("compress_image", {"path": path, "output": target, "overwrite": True, **arguments})
            outcomes[name] = (error, text)
            summary["refused" if error else "done"] += 1
            lines.append(f"{limit:14} {picture:8} {name:15} {seconds:6.1f}s {'REFUSED ' if error else 'done'} "
                         f"{text[:200] if error else ''}")
        for name, (error, text) in outcomes.items():
            if not error or text.startswith("CRASH"):
                continue
            named = named_choices(text)
            base = dict(CHOICES)[name]
            if not named and "another compression" not in text and "another method" not in text:
                # Named nothing: is another format or method done right after it?
                done_then = []
                for other, arguments in CHOICES:
                    if other == name:
                        continue
                    target = os.path.join(out, f"{picture}-other.{arguments['format']}")
                    t, e, s = call("compress_image", {"path": path, "output": target, "overwrite": True, **arguments})
                    if not e:
                        done_then.append(other)
                if done_then:
                    summary["omitted"] += 1
                    lines.append(f"{limit:14} {picture:8} {name:15} OMITS choices; then done: {', '.join(done_then)}")
            for choice in named:
                if choice not in NAMED:
                    continue
                arguments = {**base, **NAMED[choice]}
                if choice != "WebP":
                    arguments.pop("webp_lossy", None)
                target = os.path.join(out, f"{picture}-named.{arguments['format']}")
                t, e, s = call("compress_image", {"path": path, "output": target, "overwrite": True, **arguments})
                summary["named_refused" if e else "named_done"] += 1
                lines.append(f"{limit:14} {picture:8} {name:15} named {choice}: {'REFUSED ' + t[:160] if e else 'done'}")
    server.close()
    return lines, summary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/lumenfold-bench"))
    parser.add_argument("--dir", default="/tmp/lumenfold-limit-sweep")
    parser.add_argument("--limits", default="as=500M,as=600M,as=1G,as=1500M,as=2G,data=250M,data=300M,data=400M,"
                                            "data=500M,data=1G,none")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--parallel", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    pictures = {}
    small = os.path.join(args.dir, "random-64.png")
    job_memory.random_png(small, 64, 64, 4)
    pictures["64x64"] = small
    pictures["12MP"] = job_memory.make_photo(args.bench, os.path.join(args.dir, "photo-12mp.jpg"), 12)
    if args.large:
        large = os.path.join(args.dir, "palette-11000.png")
        if not os.path.exists(large):
            with open(large, "wb") as f:
                f.write(job_memory.palette_png(11000))
        pictures["11000sq"] = large
    limits = args.limits.split(",")

    def one(limit):
        scratch = os.path.join(args.dir, "home-" + limit.replace("=", "-"))
        out = os.path.join(args.dir, "out-" + limit.replace("=", "-"))
        os.makedirs(scratch, exist_ok=True)
        os.makedirs(out, exist_ok=True)
        return sweep(args.exe, scratch, limit, pictures, out, args.timeout)

    totals = {}
    with ThreadPoolExecutor(args.parallel) as pool:
        for limit, (lines, summary) in zip(limits, pool.map(one, limits)):
            print("\n".join(lines))
            print(f"{limit}: {summary}", flush=True)
            for key, value in summary.items():
                totals[key] = totals.get(key, 0) + value
    print(f"all: {totals}")


if __name__ == "__main__":
    main()
