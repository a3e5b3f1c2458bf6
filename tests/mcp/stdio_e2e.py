#!/usr/bin/python3
"""Drives the real `lumenfold --mcp` over pipes, each case with its own HOME and
XDG_CONFIG_HOME."""
import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import struct
import unittest
import zlib

EXE = os.environ["LUMENFOLD_EXE"]
# The test program beside it, whose switches can make its AVIF encoder fail.
TEST_EXE = os.path.join(os.path.dirname(EXE), "lumenfold-test")
NOT_REGULAR = "not a regular file but a device, a pipe or a socket"
REFUSAL = "Lumenfold's MCP server is turned off. Turn it on in Lumenfold \u2192 Settings \u2192 MCP."
# Where the server finds ps, and the label it gives its parent, this test, with it.
SYSTEM_PS = ["/usr/bin/ps", "/bin/ps"]
SYSTEM_PS_LABEL = "python3 (pid %d)"
INVALID = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: %s"}}'
NOT_AN_OBJECT = INVALID % "the message is not an object"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(width, height, pixels, ppm=None):
    """An RGBA PNG; `pixels` is a list of (r, g, b, a) tuples, row after row."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width]) for y in range(height))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    if ppm:
        out += chunk(b"pHYs", struct.pack(">IIB", ppm[0], ppm[1], 1))
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


with open(EXE, "rb") as _exe:
    SANITIZED = b"__asan_init" in _exe.read()


def total_memory():
    """The machine's physical memory in bytes, as the server reads it."""
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 0


def capped_memory():
    """Caps the address space of a server started for a test that, should the server
    read without bound, would otherwise take the machine's memory. A sanitized server
    maps far more than it uses and is capped by ASAN_OPTIONS instead."""
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


class Server(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lumenfold-mcp-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.home)
        self.app_dir = os.path.join(self.config, "net.brackwell.lumenfold")
        self.log = os.path.join(self.app_dir, "mcp-log.jsonl")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "XDG_CONFIG_HOME": self.config}
        env.update(extra)
        return env

    def run_server(self, data, args=("--mcp",), env=None, timeout=60, exe=EXE, **kwargs):
        if isinstance(data, str):
            data = data.encode()
        proc = subprocess.run([exe, *args], input=data, capture_output=True,
                              env=env or self.env(), timeout=timeout, **kwargs)
        return proc

    def answers(self, lines, **kwargs):
        proc = self.run_server("".join(line + "\n" for line in lines), **kwargs)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr, b"")
        return proc.stdout.decode().splitlines()

    def entries(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text == "" or text.endswith("\n"))
        return [json.loads(line) for line in text.splitlines()]

    def write_preferences(self, text):
        os.makedirs(self.app_dir, exist_ok=True)
        with open(os.path.join(self.app_dir, "preferences.json"), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    # -- transport -----------------------------------------------------------

    def test_examples_byte_for_byte(self):
        cases = [
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":1,"result":{}}'),
            ("hello", '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}}'),
            ("{", '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 1"}}'),
            ('{"id":1}{"id":2}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 9"}}'),
            ('{"id":"a","method":"x/y"}', '{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: x/y"}}'),
            ('{"id":{"k":[1]},"method":"prompts/list"}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id is an object"}}'),
            ('{"id":null,"method":"resources/list"}', '{"jsonrpc":"2.0","id":null,"result":{"resources":[]}}'),
            ('{"id":2,"method":"tools/call","params":{"name":"nope"}}', '{"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: nope"}}'),
            ('[{"id":1,"method":"ping"},{"method":"ping"},3,{"id":2,"method":"ping"}]',
             '[{"jsonrpc":"2.0","id":1,"result":{}},%s,{"jsonrpc":"2.0","id":2,"result":{}}]' % NOT_AN_OBJECT),
            ('{"id":3,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"rel.png"}}}',
             '{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"`path` must be an absolute path: rel.png"}],"isError":true}}'),
        ]
        self.assertEqual(self.answers([line for line, _ in cases]), [answer for _, answer in cases])

    def test_silent_lines(self):
        out = self.answers(["", "  \t ", "\u00a0\u2003", '[{"method":"ping"}]', '{"method":"tools/call","params":{"name":"image_info"}}'])
        self.assertEqual(out, [])
        self.assertEqual(self.entries(), [])

    def test_what_holds_no_request_is_refused(self):
        ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
        cases = [("[]", INVALID % "the batch is empty"),
                 ("[1,2,3]", "[%s]" % ",".join([NOT_AN_OBJECT] * 3)),
                 ("[[%s]]" % ping, "[%s]" % NOT_AN_OBJECT),
                 ("7", NOT_AN_OBJECT),
                 ('{"jsonrpc":"2.0","id":[2],"method":"tools/list"}', INVALID % "the id is an array"),
                 ('[%s,{"id":{},"method":"ping"}]' % ping,
                  '[{"jsonrpc":"2.0","id":1,"result":{}},%s]' % (INVALID % "the id is an object"))]
        self.assertEqual(self.answers([line for line, _ in cases]), [answer for _, answer in cases])
        self.assertEqual([(e["method"], e["error"]) for e in self.entries()],
                         [("tools/list", "Invalid Request: the id is an array")])

    def test_line_ends_and_last_line(self):
        proc = self.run_server(b'{"id":1,"method":"ping"}\r\n{"id":2,"method":"ping"}')
        self.assertEqual(proc.stdout, b'{"jsonrpc":"2.0","id":1,"result":{}}\n{"jsonrpc":"2.0","id":2,"result":{}}\n')
        self.assertEqual(proc.returncode, 0)

    def test_invalid_utf8_ends_the_server(self):
        proc = self.run_server(b'{"id":1,"method":"ping"}\n{"id":"\xff"}\n{"id":3,"method":"ping"}\n')
        self.assertEqual(proc.stdout, b'{"jsonrpc":"2.0","id":1,"result":{}}\n')
        self.assertEqual(proc.returncode, 0)
        proc = self.run_server(b'\xff\n{"id":1,"method":"ping"}\n')
        self.assertEqual((proc.stdout, proc.returncode), (b"", 0))

    def test_switch_anywhere_after_the_program_name(self):
        proc = self.run_server('{"id":1,"method":"ping"}\n', args=("file.png", "--verbose", "--mcp", "x"))
        self.assertEqual(proc.stdout, b'{"jsonrpc":"2.0","id":1,"result":{}}\n')

    def test_closed_input_and_closed_standard_descriptors(self):
        proc = subprocess.run([EXE, "--mcp"], stdin=subprocess.DEVNULL, capture_output=True, env=self.env(), timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (0, b""))
        # Standard input not open at all: reopened on /dev/null, so it reads as ended.
        proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" --mcp <&-', EXE], capture_output=True, env=self.env(), timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (0, b""))
        # Standard output closed: the answers go nowhere, the log still grows.
        proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" --mcp >&-', EXE], input=b'{"id":1,"method":"prompts/list"}\n',
                              capture_output=True, env=self.env(), timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([e["method"] for e in self.entries()], ["prompts/list"])

    def test_non_blocking_input(self):
        import fcntl
        import time
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        proc = subprocess.Popen([EXE, "--mcp"], stdin=read_end, stdout=subprocess.PIPE, env=self.env())
        os.close(read_end)
        time.sleep(0.2)  # the server finds nothing to read yet
        os.write(write_end, b'{"id":1,"method":"ping"}\n')
        os.close(write_end)
        self.assertEqual(proc.stdout.read(), b'{"jsonrpc":"2.0","id":1,"result":{}}\n')
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_closed_output_pipe_does_not_stop_the_server(self):
        proc = subprocess.Popen([EXE, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env())
        proc.stdin.write(b'{"id":1,"method":"prompts/list"}\n')
        proc.stdin.flush()
        self.assertEqual(proc.stdout.readline(), b'{"jsonrpc":"2.0","id":1,"result":{"prompts":[]}}\n')
        proc.stdout.close()
        for i in range(2, 5):
            proc.stdin.write(b'{"id":%d,"method":"resources/list"}\n' % i)
            proc.stdin.flush()
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        # Every request was still handled after the reader went away.
        self.assertEqual([e["method"] for e in self.entries()], ["prompts/list"] + ["resources/list"] * 3)

    def test_malformed_input_never_crashes(self):
        import random
        rng = random.Random(7)
        lines = []
        for _ in range(300):
            n = rng.randrange(1, 60)
            lines.append(bytes(rng.choice(b'[]{}",:0123456789-+.eE\\u truefalsn\t') for _ in range(n)))
        lines.append(b"[" * 100000)
        lines.append(b'{"id":' + b"9" * 400 + b',"method":"ping"}')
        lines.append(b'{"id":' + b"1" + b"0" * 30 + b',"method":"ping"}')
        lines.append(b'{"id":1e999,"method":"ping"}')
        lines.append(b'{"id":1,"method":["ping"],"params":"x"}')
        lines.append(b'{"id":1,"method":"tools/call","params":{"name":"compress_image","arguments":[1,2]}}')
        lines.append(b'{"id":1,"method":"tools/call","params":[]}')
        lines.append(b'{"id":1,"method":"initialize","params":{"clientInfo":{"name":{"x":1}}}}')
        lines.append(b"x" * 3000000)  # one long line
        data = b"\n".join(line.replace(b"\n", b" ") for line in lines) + b"\n"
        proc = self.run_server(data)
        self.assertEqual(proc.returncode, 0)
        for line in proc.stdout.decode().splitlines():
            answer = json.loads(line)
            self.assertIn(answer["jsonrpc"] if isinstance(answer, dict) else answer[0]["jsonrpc"], ["2.0"])
        out = proc.stdout.decode().splitlines()
        self.assertIn('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: recursion limit exceeded at line 1 column 128"}}', out)
        self.assertIn('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 11"}}', out)
        self.assertIn('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 406"}}', out)
        # An integer beyond 64 bits is a floating-point id, echoed.
        self.assertIn({"jsonrpc": "2.0", "id": 1e30, "result": {}}, [json.loads(line) for line in out])

    def test_over_long_lines_are_refused_unread_and_the_next_is_answered(self):
        bound = 1 << 20  # bytes before the line feed
        refused = ('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,'
                   '"message":"Parse error: the line is longer than 1048576 bytes (1 MiB)"}}')

        def ping(id, size):
            """A ping of exactly `size` bytes."""
            head = '{"id":%d,"method":"ping","pad":"' % id
            return (head + "x" * (size - len(head) - 2) + '"}').encode()
        huge_path = b'{"id":3,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"/' + b"a" * (3 << 20) + b'"}}}'
        lines = [ping(1, bound), ping(2, bound + 1), huge_path, b'{"id":"' + b"\xff" * (2 << 20) + b'"}',
                 b'{"id":5,"method":"prompts/list"}', b"z" * (bound + 10)]  # the last one without a line feed
        proc = self.run_server(b"\n".join(lines), timeout=60, preexec_fn=capped_memory,
                               env=self.env(ASAN_OPTIONS="hard_rss_limit_mb=3072"))
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout.decode().splitlines(), [
            '{"jsonrpc":"2.0","id":1,"result":{}}', refused, refused, refused,
            '{"jsonrpc":"2.0","id":5,"result":{"prompts":[]}}', refused])
        self.assertEqual([e["method"] for e in self.entries()], ["prompts/list"], "refused lines leave no entry")

    def test_a_batch_line_of_many_requests_is_refused_and_the_next_is_answered(self):
        # Just under the line bound, tens of thousands of tools/list requests: each
        # would cost an answer of 3 KB and a log entry.
        requests, size = [], 2
        while size + 32 <= 1 << 20:
            requests.append('{"id":%d,"method":"tools/list"}' % (len(requests) + 1))
            size += len(requests[-1]) + 1
        line = "[" + ",".join(requests) + "]"
        self.assertGreater(len(requests), 30000)
        proc = self.run_server((line + '\n{"id":"next","method":"tools/list"}\n').encode(), preexec_fn=capped_memory,
                               env=self.env(ASAN_OPTIONS="hard_rss_limit_mb=3072"))
        self.assertEqual(proc.returncode, 0)
        out = proc.stdout.decode().splitlines()
        self.assertEqual(out[0], '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,'
                                 '"message":"Parse error: the batch holds more than 100 requests"}}')
        self.assertEqual(json.loads(out[1])["id"], "next")
        self.assertEqual(len(out), 2)
        self.assertEqual([e["method"] for e in self.entries()], ["tools/list"], "the refused batch leaves no entry")

    def test_long_strings_are_cut_in_the_log(self):
        path = "/" + "d" * 900000 + "/photo.png"
        self.assertEqual(self.call("image_info", {"path": path}), "Couldn't read %s: File name too long (os error 36)" % path)
        self.assertLess(os.path.getsize(self.log), 16384)
        entry = self.entries()[0]
        cut = "\u2026[%d bytes cut]\u2026" % (len(path) - 4096)
        self.assertEqual(entry["args"]["path"], path[:2048] + cut + path[-2048:])
        self.assertTrue(entry["error"].startswith("Couldn't read /ddd"))
        self.assertTrue(entry["error"].endswith("ddd/photo.png: File name too long (os error 36)"))

    def call(self, tool, arguments, **kwargs):
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
        out = self.answers([json.dumps(request)], **kwargs)
        self.assertEqual(len(out), 1)
        result = json.loads(out[0])["result"]
        if result["isError"]:
            self.assertNotIn("structuredContent", result)
            return result["content"][0]["text"]
        self.assertEqual(json.loads(result["content"][0]["text"]), result["structuredContent"])
        return result["structuredContent"]

    def write_file(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- image_info ----------------------------------------------------------

    def test_image_info(self):
        opaque = [(10, 20, 30, 255)] * 6
        cases = [
            ("clear.png", png_bytes(3, 2, [(i, i, i, 0) for i in range(6)]), 1),
            ("flat.png", png_bytes(3, 2, opaque), 1),
            ("hole.png", png_bytes(3, 2, opaque[:5] + [(10, 20, 30, 0)]), 2),
            ("alphas.png", png_bytes(2, 1, [(5, 5, 5, 1), (5, 5, 5, 255)]), 2),
            ("black.png", png_bytes(2, 1, [(0, 0, 0, 0), (0, 0, 0, 1)]), 2),
        ]
        for name, data, colors in cases:
            with self.subTest(name=name):
                path = self.write_file(name, data)
                info = self.call("image_info", {"path": path, "ignored": True})
                self.assertEqual(list(info), ["path", "format", "width", "height", "bytes", "hasAlpha", "dpi", "colors"])
                self.assertEqual(info["colors"], colors)
                self.assertEqual((info["path"], info["format"], info["bytes"], info["hasAlpha"], info["dpi"]),
                                 (path, "PNG", len(data), True, None))
        path = self.write_file("dpi.png", png_bytes(2, 1, opaque[:2], ppm=(2835, 5906)))
        request = json.dumps({"id": 1, "method": "tools/call", "params": {"name": "image_info", "arguments": {"path": path}}})
        out = self.answers([request])[0]
        info = json.loads(out)["result"]["structuredContent"]
        self.assertEqual((info["width"], info["height"]), (2, 1))
        self.assertAlmostEqual(info["dpi"]["x"], 72.009, places=3)
        self.assertAlmostEqual(info["dpi"]["y"], 150.0124, places=3)

    def test_image_info_paths(self):
        os.makedirs(os.path.join(self.home, "pics"))
        data = png_bytes(1, 1, [(1, 2, 3, 255)])
        with open(os.path.join(self.home, "pics", "a.png"), "wb") as f:
            f.write(data)
        self.assertEqual(self.call("image_info", {"path": "~/pics/a.png"})["path"], os.path.join(self.home, "pics", "a.png"))
        env = self.env()
        del env["HOME"]
        env["USERPROFILE"] = self.home
        self.assertEqual(self.call("image_info", {"path": "~/pics/a.png"}, env=env)["bytes"], len(data))
        del env["USERPROFILE"]
        self.assertEqual(self.call("image_info", {"path": "~/pics/a.png"}, env=env),
                         "`path` must be an absolute path: ~/pics/a.png")
        self.assertEqual(self.call("image_info", {"path": "~/a.png"}, env=self.env(HOME="")),
                         "`path` must be an absolute path: a.png")
        for args in ({}, {"path": ""}, {"path": 5}, {"path": None}):
            self.assertEqual(self.call("image_info", args), "`path` is required.")
        missing = os.path.join(self.root, "missing.png")
        self.assertEqual(self.call("image_info", {"path": missing}),
                         "Couldn't read %s: No such file or directory (os error 2)" % missing)
        self.assertTrue(self.call("image_info", {"path": self.root}).startswith("Couldn't read"))
        self.assertEqual(self.call("image_info", {"path": self.write_file("t.txt", b"hello there, not an image")}),
                         "Not a supported image format.")
        broken = self.write_file("broken.png", png_bytes(4, 4, [(1, 2, 3, 255)] * 16)[:40])
        self.assertTrue(self.call("image_info", {"path": broken}).startswith("Couldn't decode image: "))

    # -- compress_image ------------------------------------------------------

    def gradient(self, name, width, height, border=0):
        pixels = [((x * 7) % 256, (y * 11) % 256, (x * y) % 256,
                   0 if x < border or y < border or x >= width - border or y >= height - border else 255)
                  for y in range(height) for x in range(width)]
        return self.write_file(name, png_bytes(width, height, pixels))

    def check_report(self, report):
        self.assertEqual(list(report), ["output", "format", "width", "height", "originalBytes", "outputBytes",
                                        "savedPercent", "colors", "quality", "millis", "larger", "warning"])
        self.assertEqual(os.path.getsize(report["output"]), report["outputBytes"])
        self.assertEqual(report["savedPercent"],
                         round(100 - report["outputBytes"] * 100 / report["originalBytes"], 1))
        self.assertEqual(report["larger"], report["outputBytes"] >= report["originalBytes"])
        if report["larger"]:
            self.assertEqual(report["warning"],
                             "The result is no smaller than the source (%d vs %d bytes). It was saved anyway; try fewer "
                             "colors or another method, or keep the original." % (report["outputBytes"], report["originalBytes"]))
        else:
            self.assertIsNone(report["warning"])

    def test_compress_default_names(self):
        for name, fmt, expected in [("photo.final.png", "webp", "photo.final-optimized.webp"),
                                    (".hidden", "webp", ".hidden-optimized.webp"),
                                    ("noext", "avif", "noext-optimized.avif")]:
            with self.subTest(name=name):
                source = self.gradient(name, 12, 8)
                report = self.call("compress_image", {"path": source, "format": fmt, "method": "posterize"})
                self.assertEqual(report["output"], os.path.join(self.root, expected))
                self.assertEqual(report["format"], fmt)
                self.check_report(report)
        entry = self.entries()[-1]
        self.assertEqual((entry["ok"], entry["blocked"], entry["error"]), (True, False, None))
        self.assertEqual(entry["result"], report)

    def test_compress_never_overwrites_unless_asked(self):
        source = self.gradient("a.png", 16, 16)
        args = {"path": source, "format": "webp", "method": "lossy"}
        first = self.call("compress_image", args)
        with open(first["output"], "wb") as f:
            f.write(b"keep me")
        for overwrite in (None, "true", 1, False):
            with self.subTest(overwrite=overwrite):
                extra = {} if overwrite is None else {"overwrite": overwrite}
                self.assertEqual(self.call("compress_image", {**args, **extra}),
                                 "%s already exists. Pass overwrite: true to replace it, or another output path." % first["output"])
                with open(first["output"], "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
        again = self.call("compress_image", {**args, "overwrite": True})
        self.assertEqual(os.path.getsize(first["output"]), again["outputBytes"])
        # The source itself, when asked to.
        self.call("compress_image", {**args, "output": source, "overwrite": True})
        with open(source, "rb") as f:
            self.assertEqual(f.read(4), b"RIFF")
        self.assertEqual(sorted(os.listdir(self.root)), ["a-optimized.webp", "a.png", "config", "home"])

    def test_compress_resize_rule(self):
        cases = [((40, 30), {"width": 10}, (10, 8)),
                 ((40, 30), {"height": 10}, (13, 10)),
                 ((4, 10), {"width": 1}, (1, 3)),
                 ((1000, 1), {"width": 1}, (1, 1)),
                 ((40, 30), {"width": 0, "height": 5}, (1, 5)),
                 ((40, 30), {"width": 20, "height": 20}, (20, 20)),
                 ((40, 30), {"width": 20.0}, (40, 30)),
                 ((40, 30), {"width": "20"}, (40, 30)),
                 ((2, 2), {"width": 40000, "height": 1, "format": "avif"}, (16384, 1)),
                 # One side past the largest a resize makes: both shrink, the shape holds.
                 ((1000, 10), {"width": 20000, "format": "png", "compression": "fast"}, (16384, 164)),
                 ((10, 1000), {"height": 20000, "format": "png", "compression": "fast"}, (164, 16384))]
        for (w, h), extra, expected in cases:
            with self.subTest(size=(w, h), extra=extra):
                source = self.gradient("r%dx%d.png" % (w, h), w, h)
                report = self.call("compress_image", {"path": source, "format": "webp", "method": "lossy",
                                                      "overwrite": True, **extra})
                self.check_report(report)
                self.assertEqual((report["width"], report["height"]), expected)
        # With trim, the aspect ratio is that of the visible box (20 x 10 here).
        source = self.gradient("border.png", 40, 30, border=0)
        pixels = [(9, 9, 9, 255 if 10 <= x < 30 and 10 <= y < 20 else 0) for y in range(30) for x in range(40)]
        source = self.write_file("box.png", png_bytes(40, 30, pixels))
        report = self.call("compress_image", {"path": source, "format": "avif", "trim": True, "width": 10})
        self.assertEqual((report["width"], report["height"]), (10, 5))
        self.assertEqual((report["colors"], report["quality"]), (None, None))

    def test_compress_refusals_in_order(self):
        source = self.gradient("s.png", 4, 4)
        cases = [({"format": "gif"}, "`path` is required."),
                 ({"path": source, "format": "PNG", "method": "zzz"}, "Unknown format: PNG (png, webp or avif)."),
                 ({"path": source, "method": "original"}, "Unknown method: original (quantize, posterize, blurize or lossy)."),
                 ({"path": source, "method": "Blurize"}, "Unknown method: Blurize (quantize, posterize, blurize or lossy)."),
                 ({"path": source, "compression": "Best"}, "Unknown compression: Best (fast, better or best)."),
                 ({"path": "/no/such.png", "output": "rel.png", "compression": 5}, "Couldn't read /no/such.png: No such file or directory (os error 2)"),
                 ({"path": source, "output": "rel.png"}, "`output` must be an absolute path: rel.png"),
                 ({"path": source, "format": "webp", "method": "posterize", "output": os.path.join(self.root, "none", "x.webp")},
                  "The folder %s doesn't exist." % os.path.join(self.root, "none")),
                 # A folder that is a file: the write's own refusal, before the work.
                 ({"path": source, "format": "webp", "method": "lossy", "output": os.path.join(source, "x.webp")},
                  "Couldn't save %s: Not a directory (os error 20)" % os.path.join(source, "x.webp")),
                 # A NUL byte would cut the name short: refused instead.
                 ({"path": source + "\u0000.jpg"}, "Couldn't read %s\u0000.jpg: file name contained an unexpected NUL byte" % source),
                 ({"path": source, "format": "webp", "method": "lossy", "output": source + "\u0000x"},
                  "Couldn't save %s\u0000x: file name contained an unexpected NUL byte" % source),
                 # WebP's sides are refused before the work, not by libwebp after it.
                 ({"path": source, "format": "webp", "method": "lossy", "width": 20000, "height": 1},
                  "Couldn't encode as WebP: WebP is limited to 16383 pixels a side (this image is 16384 x 1); "
                  "resize it smaller or choose PNG or AVIF.")]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call("compress_image", args), text)
        self.assertEqual(sorted(os.listdir(self.root)), ["config", "home", "s.png"])
        self.assertEqual(self.entries()[-1]["error"], cases[-1][1])
        self.assertEqual(self.entries()[-1]["args"], cases[-1][0])

    def test_compress_reports_per_method(self):
        source = self.gradient("m.png", 24, 24)
        for extra, colors_is_int in [({"format": "webp", "method": "posterize"}, True),
                                     ({"format": "webp", "method": "blurizer", "dither": False}, True),
                                     ({"format": "webp", "method": "lossy"}, True),
                                     ({"format": "webp", "webp_lossy": True, "quality": 150}, False),
                                     ({"format": "avif", "quality": 0}, False)]:
            with self.subTest(extra=extra):
                report = self.call("compress_image", {"path": source, "overwrite": True, **extra})
                self.check_report(report)
                self.assertIsNone(report["quality"])
                self.assertEqual(isinstance(report["colors"], int), colors_is_int)

    def png_chunks(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        chunks, pos = [], 8
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            chunks.append((kind.decode(), data[pos + 8:pos + 8 + length]))
            pos += 12 + length
        return chunks

    def test_compress_defaults_and_resolution(self):
        source = self.write_file("p.png", png_bytes(20, 10, [((x * 13) % 256, (y * 29) % 256, 77, 255)
                                                               for y in range(10) for x in range(20)], ppm=(3780, 3780)))
        report = self.call("compress_image", {"path": source})
        self.check_report(report)
        self.assertEqual((report["output"], report["format"], report["width"], report["height"]),
                         (os.path.join(self.root, "p-optimized.png"), "png", 20, 10))
        self.assertIsInstance(report["quality"], int)
        chunks = self.png_chunks(report["output"])
        self.assertEqual([kind for kind, _ in chunks[:2]], ["IHDR", "pHYs"])
        self.assertEqual(chunks[1][1], struct.pack(">IIB", 3780, 3780, 1))
        # keep_dpi false, and a source without a resolution: none written.
        report = self.call("compress_image", {"path": source, "keep_dpi": False, "output": os.path.join(self.root, "n.png")})
        self.assertNotIn("pHYs", [kind for kind, _ in self.png_chunks(report["output"])])
        plain = self.gradient("plain.png", 8, 8)
        report = self.call("compress_image", {"path": plain, "keep_dpi": "yes", "compression": "better"})
        self.assertNotIn("pHYs", [kind for kind, _ in self.png_chunks(report["output"])])
        # Wider than the 16384-pixel limit asks for: cut to it.
        wide = self.call("compress_image", {"path": plain, "width": 40000, "height": 1, "overwrite": True})
        self.assertEqual((wide["width"], wide["height"]), (16384, 1))
        self.check_report(wide)

    def test_compress_quantize_clamps(self):
        source = self.gradient("q.png", 32, 32)  # several hundred distinct colours
        base = {"path": source, "format": "webp", "overwrite": True}
        for colors, most in [(1, 2), (0, 2), (300, 256), (64, 64)]:
            with self.subTest(colors=colors):
                report = self.call("compress_image", {**base, "colors": colors})
                self.assertLessEqual(report["colors"], most)
                self.assertIsInstance(report["quality"], int)
        for colors in (64.0, -5, "64"):  # read as absent: 256
            with self.subTest(colors=colors):
                self.assertGreater(self.call("compress_image", {**base, "colors": colors})["colors"], 64)
        for extra, text in [({"colors": 2, "min_quality": 90}, "Couldn't reach min_quality 90 with 2 colors"),
                            ({"colors": 1, "min_quality": 150}, "Couldn't reach min_quality 100 with 2 colors")]:
            with self.subTest(extra=extra):
                self.assertEqual(self.call("compress_image", {**base, "speed": 0, "dither_level": 2.5, **extra}),
                                 text + ": allow more colors or a lower min_quality.")

    # -- methods, log and session ---------------------------------------------

    def test_log_entries_and_order(self):
        out = self.answers([
            '{"id":1,"method":"prompts/list"}',
            '{"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"probe","title":"Probe","version":"0.9"}}}',
            '{"id":3,"method":"ping"}',
            '{"method":"notifications/initialized"}',
            '{"id":4,"method":"tools/list"}',
            "not json",
            '{"id":5,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"/no/such.png","extra":[1]}}}',
            '{"id":6,"method":"bogus"}',
        ], env=self.env(PATH=self.root))  # no `ps` on PATH: the system's is run all the same
        self.assertEqual(len(out), 7)
        entries = self.entries()
        self.assertEqual([e["method"] for e in entries], ["prompts/list", "initialize", "tools/list", "tools/call", "bogus"])
        for e in entries:
            self.assertEqual(list(e), ["ts", "ms", "session", "client", "parent", "method", "tool", "args", "ok", "blocked", "result", "error"])
            self.assertEqual(e["session"], entries[0]["session"])
            self.assertRegex(e["session"], "^[0-9a-f]{8}$")
            self.assertEqual(e["parent"], entries[0]["parent"])
        self.assertIn(entries[0]["parent"], [SYSTEM_PS_LABEL % os.getpid(), "pid %d" % os.getpid()])
        self.assertIsNone(entries[0]["client"])
        self.assertEqual(entries[1]["client"], "Probe 0.9")
        self.assertEqual(entries[1]["result"], {"protocolVersion": "2024-11-05"})
        self.assertEqual(entries[2]["result"], {"tools": 2})
        call = entries[3]
        self.assertEqual((call["tool"], call["args"], call["ok"], call["blocked"], call["result"]),
                         ("image_info", {"path": "/no/such.png", "extra": [1]}, False, False, None))
        self.assertTrue(call["error"].startswith("Couldn't"), call["error"])
        self.assertEqual((entries[4]["ok"], entries[4]["error"]), (False, "Method not found: bogus"))

    def test_parent_label_from_ps(self):
        if not any(os.access(ps, os.X_OK) for ps in SYSTEM_PS):
            self.skipTest("no ps on this machine")
        # Started in a project folder that holds a program named ps, with "." on PATH
        # first: the system's ps is run, never that one.
        project = os.path.join(self.root, "project")
        os.makedirs(project)
        marker = os.path.join(self.root, "planted ps ran")
        with open(os.path.join(project, "ps"), "w") as f:
            f.write("#!/bin/sh\necho planted\n: > '%s'\n" % marker)
        os.chmod(os.path.join(project, "ps"), 0o755)
        for path in [".:/usr/bin:/bin", project, os.environ.get("PATH", "/usr/bin:/bin")]:
            with self.subTest(path=path):
                self.answers(['{"id":1,"method":"prompts/list"}'], env=self.env(PATH=path), cwd=project)
                # Our own process started the server.
                self.assertEqual(self.entries()[-1]["parent"], SYSTEM_PS_LABEL % os.getpid())
                self.assertFalse(os.path.exists(marker))

    def test_switch_off(self):
        call = '{"id":1,"method":"tools/call","params":{"name":"image_info","arguments":{}}}'
        refused = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", "text": REFUSAL}], "isError": True}},
                             ensure_ascii=False, separators=(",", ":"))
        cases = [('{"mcpEnabled": false}', True), ('{"mcpEnabled": "false"}', False), ('{"mcpEnabled": false', False),
                 ("[false]", False), ('{"mcpEnabled": true}', False), (None, False)]
        for preferences, is_refused in cases:
            with self.subTest(preferences=preferences):
                path = os.path.join(self.app_dir, "preferences.json")
                if os.path.exists(path):
                    os.remove(path)
                if preferences is not None:
                    self.write_preferences(preferences)
                out = self.answers([call])
                self.assertEqual(out[0] == refused, is_refused, out[0])
                entry = self.entries()[-1]
                self.assertEqual(entry["blocked"], is_refused)
                if not is_refused:
                    self.assertEqual(entry["error"], "`path` is required.")

    def test_switch_is_read_before_every_call(self):
        proc = subprocess.Popen([EXE, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env())
        call = b'{"id":1,"method":"tools/call","params":{"name":"image_info"}}\n'
        proc.stdin.write(call)
        proc.stdin.flush()
        self.assertIn(b"`path` is required.", proc.stdout.readline())
        self.write_preferences('{"mcpEnabled":false}')
        proc.stdin.write(call)
        proc.stdin.flush()
        self.assertIn(b"turned off", proc.stdout.readline())
        proc.stdin.close()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_rotation(self):
        os.makedirs(self.app_dir)
        previous = os.path.join(self.app_dir, "mcp-log.1.jsonl")
        with open(previous, "w") as f:
            f.write("older\n")
        with open(self.log, "w") as f:
            f.write("a" * 2097151 + "\n")
        self.answers(['{"id":1,"method":"prompts/list"}'])
        self.assertGreater(os.path.getsize(self.log), 2097152)
        with open(previous) as f:
            self.assertEqual(f.read(), "older\n")
        with open(self.log, "w") as f:
            f.write("b" * 2097152 + "\n")
        self.answers(['{"id":2,"method":"resources/list"}'])
        self.assertEqual(os.path.getsize(previous), 2097153)
        self.assertEqual([e["method"] for e in self.entries()], ["resources/list"])

    def test_an_entry_after_half_a_line_is_a_line_of_its_own(self):
        os.makedirs(self.app_dir)
        torn = '{"ts":1,"ms":0,"session":"0123abcd","method":"tools/ca'  # a full disk cut it short
        with open(self.log, "w") as f:
            f.write(torn)
        self.answers(['{"id":1,"method":"prompts/list"}', '{"id":2,"method":"tools/list"}'])
        with open(self.log, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], torn)
        self.assertEqual(lines[-1], "", "the last entry ends in a line feed")
        self.assertEqual([json.loads(line)["method"] for line in lines[1:-1]], ["prompts/list", "tools/list"])

    def test_missing_and_unusable_configuration_directory(self):
        self.answers(['{"id":1,"method":"prompts/list"}'])
        self.assertEqual(len(self.entries()), 1)  # created with its parents
        blocked = os.path.join(self.root, "file")
        with open(blocked, "w") as f:
            f.write("x")
        out = self.answers(['{"id":1,"method":"prompts/list"}'], env=self.env(XDG_CONFIG_HOME=blocked))
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":1,"result":{"prompts":[]}}'])


    # -- what a careless client or an unlucky file system sends -------------------

    def test_names_with_a_nul_byte_are_refused_not_cut(self):
        rose = self.gradient("rose.png", 4, 4)
        self.assertEqual(self.call("image_info", {"path": rose + "\u0000.txt"}),
                         "Couldn't read %s\u0000.txt: file name contained an unexpected NUL byte" % rose)
        output = os.path.join(self.root, "nul.png") + "\u0000.webp"
        self.assertEqual(self.call("compress_image", {"path": rose, "output": output, "format": "webp"}),
                         "Couldn't save %s: file name contained an unexpected NUL byte" % output)
        self.assertFalse(os.path.exists(os.path.join(self.root, "nul.png")))

    def test_special_files_are_never_replaced(self):
        source = self.gradient("s.png", 4, 4)
        pipe = os.path.join(self.root, "pipe.png")
        os.mkfifo(pipe)
        to_null = os.path.join(self.root, "null.png")
        os.symlink("/dev/null", to_null)
        for output in (pipe, to_null):
            with self.subTest(output=output):
                self.assertEqual(self.call("compress_image", {"path": source, "output": output, "overwrite": True}),
                                 "Couldn't save %s: %s" % (output, NOT_REGULAR))
                self.assertEqual(self.call("compress_image", {"path": source, "output": output}),
                                 "%s already exists. Pass overwrite: true to replace it, or another output path." % output)
        self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))
        self.assertEqual(os.readlink(to_null), "/dev/null")

    def test_only_regular_files_of_a_bounded_size_are_read(self):
        pipe = os.path.join(self.root, "pipe.png")
        os.mkfifo(pipe)
        huge = self.write_file("huge.png", b"\x89PNG")
        os.truncate(huge, 1024 * 1024 * 1024 + 1)  # sparse: nothing of it is on the disk
        cases = [("/dev/zero", NOT_REGULAR), (pipe, NOT_REGULAR),
                 (huge, "the file is larger than 1024 MiB, more than any image within the decoding limit takes")]
        for path, reason in cases:
            with self.subTest(path=path):
                self.assertEqual(self.call("image_info", {"path": path}, timeout=30, preexec_fn=capped_memory,
                                           env=self.env(ASAN_OPTIONS="hard_rss_limit_mb=3072")),
                                 "Couldn't read %s: %s" % (path, reason))
        # Standard input is the protocol itself: refused, and the next request is still read.
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": "image_info", "arguments": {"path": "/dev/stdin"}}}
        out = self.answers([json.dumps(request), '{"jsonrpc":"2.0","id":2,"method":"ping"}'], timeout=30)
        self.assertEqual(json.loads(out[0])["result"]["content"][0]["text"], "Couldn't read /dev/stdin: " + NOT_REGULAR)
        self.assertEqual(out[1], '{"jsonrpc":"2.0","id":2,"result":{}}')

    def image_info_and_bytes_read(self, path):
        """`image_info`'s text for `path`, and the bytes the server read while it answered.
        What it reads once, before, is left out: a sanitized server reads its own memory
        map as it starts (about 1 MB), and at the first logged request `ps`, run to name
        the server's parent, reads every process's status, counted as the server's once
        it ends (hundreds of KB, more the more processes the machine runs)."""
        server = subprocess.Popen([EXE, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env(),
                                  preexec_fn=capped_memory)

        def answer(request):
            server.stdin.write(json.dumps(dict(request, jsonrpc="2.0")).encode() + b"\n")
            server.stdin.flush()
            return json.loads(server.stdout.readline())

        def bytes_read():
            with open("/proc/%d/io" % server.pid) as io:
                return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
        try:
            self.assertIn("tools", answer({"id": 1, "method": "tools/list"})["result"])
            before = bytes_read()
            text = answer({"id": 2, "method": "tools/call",
                           "params": {"name": "image_info", "arguments": {"path": path}}})["result"]["content"][0]["text"]
            read = bytes_read() - before
        finally:
            server.stdin.close()
            server.wait(timeout=30)
        return text, read

    def test_files_that_state_no_size_are_read_no_further(self):
        # A file of /proc that states 0 bytes and streams hundreds of gigabytes, as the
        # preferences (read before the call) and as the image: the kernel's log is such
        # a file, which blocks its reader and is drained by it.
        os.makedirs(self.app_dir)
        os.symlink("/proc/self/pagemap", os.path.join(self.app_dir, "preferences.json"))
        text, read = self.image_info_and_bytes_read("/proc/self/pagemap")
        self.assertEqual(text, "Not a supported image format.")
        self.assertLess(read, 2**20, "the server read on past the stated size")

    def test_a_file_too_large_for_the_job_is_refused_unread(self):
        # A 1 x 1 PNG padded with zeros to 900 MiB (sparse): more than image_info's
        # 600 MiB, refused before its bytes are read.
        padded = self.write_file("padded.png", png_bytes(1, 1, [(16, 128, 240, 255)]))
        os.truncate(padded, 900 * 2**20)
        text, read = self.image_info_and_bytes_read(padded)
        self.assertEqual(text,
                         "Couldn't decode image: the file and its decoded pixels would need more than the 600 MiB "
                         "of memory one job may use")
        self.assertLess(read, 64 * 2**20, "the server read the file")

    def test_another_writers_temporary_file_is_never_touched(self):
        source = self.gradient("c.png", 16, 16)
        output = os.path.join(self.root, "out.png")
        theirs = os.path.join(self.root, ".out.png.lumenfold-tmp")  # the one name all writers once shared
        for overwrite in (False, True):
            with self.subTest(overwrite=overwrite):
                with open(theirs, "wb") as f:
                    f.write(b"another writer's bytes, not yet moved into place")
                report = self.call("compress_image", {"path": source, "output": output, "overwrite": overwrite})
                self.assertEqual(os.path.getsize(output), report["outputBytes"])
                with open(theirs, "rb") as f:
                    self.assertEqual(f.read(), b"another writer's bytes, not yet moved into place")

    def test_writers_of_one_output_at_once_each_tell_the_truth(self):
        source = self.gradient("c.png", 96, 96)
        output = os.path.join(self.root, "out.png")
        exists = "%s already exists. Pass overwrite: true to replace it, or another output path." % output

        def race(overwrite):
            servers = [subprocess.Popen([EXE, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=self.env()) for _ in range(6)]
            # Outputs of different sizes, made in about the same time.
            for colors, server in enumerate(servers, start=20):
                request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "compress_image", "arguments": {
                    "path": source, "output": output, "method": "posterize", "colors": colors, "dither": False,
                    "overwrite": overwrite}}}
                server.stdin.write(json.dumps(request).encode() + b"\n")
            replies = []
            for server in servers:
                server.stdin.close()
                result = json.loads(server.stdout.read())["result"]
                server.stdout.close()
                server.wait(60)
                replies.append(result["content"][0]["text"] if result["isError"] else result["structuredContent"])
            return replies

        for round in range(3):
            with self.subTest(round=round):
                if os.path.exists(output):
                    os.remove(output)
                replies = race(False)
                written = [r for r in replies if isinstance(r, dict)]
                self.assertEqual(len(written), 1, replies)
                self.assertEqual([r for r in replies if not isinstance(r, dict)], [exists] * 5)
                self.assertEqual(os.path.getsize(output), written[0]["outputBytes"])

                replies = race(True)
                self.assertTrue(all(isinstance(r, dict) for r in replies), replies)
                self.assertIn(os.path.getsize(output), [r["outputBytes"] for r in replies])
                self.assertEqual(sorted(os.listdir(self.root)), ["c.png", "config", "home", "out.png"])

    def test_sizes_beyond_the_decode_limit_are_refused_before_the_work(self):
        # 20000 x 20000 one-bit grey: 50 MB as stored, a few KB compressed, 1.6 GB as RGBA.
        side = 20000
        rows = zlib.compress(bytes(side * (side // 8 + 1)), 9)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
               chunk(b"IDAT", rows) + chunk(b"IEND", b""))
        grey = self.write_file("grey.png", png)
        self.assertEqual(self.call("image_info", {"path": grey}, timeout=30),
                         "Couldn't decode image: the image would need more than 512 MiB of memory")

        icon = self.gradient("icon.png", 16, 16)
        # The bound is a quarter of the machine's memory, at least 1400 MiB, unless a
        # limit set on the process (a cgroup's, say, on a CI runner) leaves less; AVIF
        # and lossless WebP at the best compression need more at the largest size on
        # any machine below 43 and 97 GB.
        most = max(1400, total_memory() // 4 // 2**20)
        for options in ({"format": "avif"}, {"format": "webp", "compression": "best"}):
            refusal = self.call("compress_image", {"path": icon, "width": 16384, "height": 16384, **options},
                                timeout=30)
            match = re.fullmatch(r"Couldn't resize to 16384 x 16384: the job would need about \d+ MiB of memory, "
                                 r"more than the (\d+) MiB one job may use(; (resize it|choose)[^;]*\.)?", refusal)
            self.assertIsNotNone(match, refusal)
            self.assertLessEqual(int(match.group(1)), most)
        self.assertFalse(os.path.exists(os.path.join(self.root, "icon-optimized.png")))
        report = self.call("compress_image", {"path": icon, "width": 64, "format": "webp", "method": "lossy"})
        self.assertEqual((report["width"], report["height"]), (64, 64))

    def test_a_job_past_the_processs_own_memory_limit_is_refused_before_the_work(self):
        # Under an address space of 3 GiB or a data limit of 2 GiB, what the limit
        # leaves beside the server bounds its jobs: a 40-megapixel picture (8000 x 5000
        # one-bit grey, a few KB) to AVIF is refused in the usual words before any
        # work, and the server goes on answering.
        if SANITIZED:
            self.skipTest("a sanitized server maps far more than it uses")
        width, height = 8000, 5000
        rows = zlib.compress(bytes(height * (width // 8 + 1)), 9)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        big = self.write_file("big.png", b"\x89PNG\r\n\x1a\n" +
                              chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)) +
                              chunk(b"IDAT", rows) + chunk(b"IEND", b""))
        small = self.gradient("small.png", 16, 16)

        def request(id, tool, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                               "params": {"name": tool, "arguments": arguments}})
        lines = [request(1, "compress_image", {"path": big, "format": "avif", "overwrite": True}),
                 request(2, "compress_image", {"path": small, "format": "webp", "overwrite": True}),
                 '{"jsonrpc":"2.0","id":3,"method":"ping"}']
        for resource_limit, size in ((resource.RLIMIT_AS, 3 << 30), (resource.RLIMIT_DATA, 2 << 30)):
            with self.subTest(limit=resource_limit):
                out = self.answers(lines, timeout=60,
                                   preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
                refused = json.loads(out[0])["result"]
                self.assertTrue(refused["isError"])
                # At most the floor's 1400 MiB, whose limit is 36 megapixels.
                self.assertRegex(refused["content"][0]["text"],
                                 r"^Couldn't encode as AVIF: AVIF is limited to ([0-9]|[12][0-9]|3[0-6]) megapixels "
                                 r"\(this image has 40\.0\); resize it( or choose [A-Za-z, ]+)?\.$")
                self.assertEqual(json.loads(out[1])["result"]["structuredContent"]["width"], 16)
                self.assertEqual(out[2], '{"jsonrpc":"2.0","id":3,"result":{}}')

    def test_a_file_size_limit_fails_a_write_never_the_server(self):
        # Under a file-size limit a write past it fails its job in words, the old file
        # kept, and a log that can't take an entry whole takes none of it; the server
        # answers and goes on (the limit's signal would end it).
        source = self.gradient("limit.png", 64, 64, border=1)
        output = os.path.join(self.root, "limit-out.png")
        compress = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
            "name": "compress_image", "arguments": {"path": source, "output": output, "overwrite": True}}})
        initialize = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}'
        ping = '{"jsonrpc":"2.0","id":9,"method":"ping"}'
        full_log = b'{"ts":1,"method":"ping"}\n' * 40000  # 1 MB
        too_large = ("Couldn't save %s: File too large (os error 27): this program's file-size limit lets no file "
                     "grow past 1000 bytes" % output)
        cases = [(1000, None, compress, too_large),  # the PNG output is larger
                 (100000, full_log, initialize, None),
                 (100000, full_log, compress, None)]  # the output fits, the log's entry doesn't
        for limit, log, line, error in cases:
            with self.subTest(limit=limit, log=log is not None, line=line[:60]):
                with open(output, "wb") as f:
                    f.write(b"the file before")
                os.makedirs(self.app_dir, exist_ok=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                if log is not None:
                    with open(self.log, "wb") as f:
                        f.write(log)
                proc = self.run_server(line + "\n" + ping + "\n",
                                       preexec_fn=lambda limit=limit: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                out = [json.loads(answer) for answer in proc.stdout.decode().splitlines()]
                self.assertEqual([answer["id"] for answer in out], [1, 9])
                self.assertNotIn("error", out[0])
                if error is not None:
                    self.assertEqual(out[0]["result"]["content"][0]["text"], error)
                    with open(output, "rb") as f:
                        self.assertEqual(f.read(), b"the file before")
                elif line is compress:
                    self.assertFalse(out[0]["result"]["isError"])
                with open(self.log, "rb") as f:
                    written = f.read()
                if log is not None:
                    self.assertEqual(written, log)
                else:
                    self.assertTrue(written.endswith(b"\n"))
                    self.assertTrue(all(json.loads(entry) for entry in written.splitlines()))

    def test_a_small_job_runs_under_the_limits_a_server_starts_under(self):
        # A job sets aside only the threads it starts: under a data limit of 800 MiB or
        # an address space of 1 GiB, a 64 x 64 picture with transparency is quantized
        # to PNG (the pool's threads), encoded as AVIF (aom's, for its colour and its
        # alpha) and as lossy WebP (libwebp's), resized, and described.
        if SANITIZED:
            self.skipTest("a sanitized server maps far more than it uses")
        small = self.gradient("small.png", 64, 64, border=1)

        def request(id, tool, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                               "params": {"name": tool, "arguments": arguments}})
        jobs = [{"path": small, "overwrite": True},
                {"path": small, "format": "avif", "overwrite": True},
                {"path": small, "format": "webp", "webp_lossy": True, "overwrite": True},
                {"path": small, "width": 32, "output": os.path.join(self.root, "half.png"), "overwrite": True}]
        lines = [request(i, "compress_image", job) for i, job in enumerate(jobs)]
        lines.append(request(len(jobs), "image_info", {"path": small}))
        for resource_limit, size in ((resource.RLIMIT_DATA, 800 << 20), (resource.RLIMIT_AS, 1 << 30)):
            with self.subTest(limit=resource_limit):
                out = self.answers(lines, timeout=60,
                                   preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
                results = [json.loads(line)["result"] for line in out]
                self.assertEqual([r["content"][0]["text"] for r in results if r["isError"]], [])
                self.assertEqual([r["structuredContent"]["width"] for r in results], [64, 64, 64, 32, 64])
        # Tighter, where the room is measured again at each job (the first leaves the
        # pool's threads mapped): every job but AVIF goes through, running with the
        # pool's workers that fit; AVIF (aom's threads for each plane) is refused,
        # naming the formats that then go through.
        jobs = [{"path": small, "overwrite": True},
                {"path": small, "format": "webp", "webp_lossy": True, "overwrite": True},
                {"path": small, "width": 32, "output": os.path.join(self.root, "half.png"), "overwrite": True},
                {"path": small, "format": "webp", "overwrite": True},
                {"path": small, "method": "posterize", "overwrite": True}]
        lines = [request(i, "compress_image", job) for i, job in enumerate(jobs)]
        lines.append(request(len(jobs), "image_info", {"path": small}))
        avif = request(len(jobs) + 1, "compress_image", {"path": small, "format": "avif", "overwrite": True})
        for resource_limit, size in ((resource.RLIMIT_DATA, 300 << 20), (resource.RLIMIT_AS, 600 << 20)):
            with self.subTest(limit=resource_limit, size=size):
                out = self.answers(lines + [avif], timeout=60,
                                   preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
                results = [json.loads(line)["result"] for line in out]
                self.assertEqual([r["content"][0]["text"] for r in results[:-1] if r["isError"]], [])
                self.assertEqual([r["structuredContent"]["width"] for r in results[:-1]], [64, 64, 32, 64, 64, 64])
                refusal = results[-1]["content"][0]["text"] if results[-1]["isError"] else ""
                named = re.search(r"; (?:resize it or )?choose ([A-Za-z, ]+)\.$", refusal)
                for choice in (re.split(r", | or ", named.group(1)) if named else []):
                    # "PNG with another method": one of the other methods goes through.
                    format = choice.split(" ")[0].lower()
                    methods = ["posterize", "lossy", "original", "blurize"] if " with " in choice else ["quantize"]
                    tries = [request(i, "compress_image", {"path": small, "format": format, "method": method,
                                                           "overwrite": True}) for i, method in enumerate(methods)]
                    again = self.answers(tries, timeout=60,
                                         preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
                    self.assertFalse(all(json.loads(line)["result"]["isError"] for line in again), (refusal, again))

    def test_an_avif_job_runs_under_the_data_and_address_space_limits_a_server_starts_under(self):
        # The AVIF encoder's process has its own address-space and data limits (the
        # same as the server's), so the server is charged only what it holds: under
        # `prlimit --data=419430400` (and a data limit of 500 MiB, an address space of
        # 500 or 600 MiB) a 64 x 64 picture, opaque and with transparency, is encoded
        # as AVIF, the same file as without a limit. aom starts one thread fewer than
        # the processors for each plane, and their 8 MiB stacks count as data: past
        # 16 processors the encoder's own room under 400 MiB is gone.
        if SANITIZED:
            self.skipTest("a sanitized server maps far more than it uses")
        if not shutil.which("prlimit"):
            self.skipTest("no prlimit")
        if (os.cpu_count() or 1) > 16:
            self.skipTest("aom's threads on more than 16 processors pass a data limit of 400 MiB")
        pictures = [self.gradient("opaque.png", 64, 64), self.gradient("clear.png", 64, 64, border=1)]

        def request(id, path, output):
            return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                               "params": {"name": "compress_image",
                                          "arguments": {"path": path, "format": "avif", "output": output,
                                                        "overwrite": True}}})

        def encode(label, **kwargs):
            outputs = [os.path.join(self.root, f"{label}-{i}.avif") for i in range(len(pictures))]
            out = self.answers([request(i, path, outputs[i]) for i, path in enumerate(pictures)], **kwargs)
            results = [json.loads(line)["result"] for line in out]
            self.assertEqual([r["content"][0]["text"] for r in results if r["isError"]], [], label)
            files = []
            for output in outputs:
                with open(output, "rb") as f:
                    files.append(f.read())
            return files

        unlimited = encode("none")
        self.assertEqual(encode("prlimit", exe="prlimit", args=("--data=419430400", "--", EXE, "--mcp")), unlimited)
        for resource_limit, size in ((resource.RLIMIT_DATA, 500 << 20), (resource.RLIMIT_AS, 500 << 20),
                                     (resource.RLIMIT_AS, 600 << 20)):
            with self.subTest(limit=resource_limit, size=size):
                files = encode(f"{resource_limit}-{size}",
                               preexec_fn=lambda: resource.setrlimit(resource_limit, (size, size)))
                self.assertEqual(files, unlimited)

    def test_an_avif_encoder_that_dies_is_an_error_and_the_server_goes_on(self):
        # aom aborts past the largest frame it can code, and may crash or be killed; the
        # test program's encoder process ends so on any picture, small or of more than
        # 2^25 pixels. Each call is answered as an error, nothing is written, and the
        # server answers what follows.
        small = self.gradient("a.png", 16, 16)
        side = 5800
        row = b"\0" + bytes((90, 140, 200)) * side
        large = self.write_file("large.png", b"\x89PNG\r\n\x1a\n" + png_chunk(
            b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) + png_chunk(
            b"IDAT", zlib.compress(row * side, 1)) + png_chunk(b"IEND", b""))
        texts = {
            "abort": "Couldn't compress the image: the AVIF encoder stopped on this picture (Aborted, SIGABRT); a lower quality or a smaller "
                     "size may encode, or choose PNG or WebP.",
            "crash": "Couldn't compress the image: the AVIF encoder stopped on this picture (Segmentation fault, SIGSEGV); a lower quality or a "
                     "smaller size may encode, or choose PNG or WebP.",
            "kill": "Couldn't compress the image: the AVIF encoder was killed on this picture (Killed, SIGKILL); it may encode if tried again, "
                    "or choose PNG or WebP.",
        }

        def request(id, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                               "params": {"name": "compress_image", "arguments": arguments}})
        for end, text in texts.items():
            with self.subTest(end=end):
                out = self.answers([request(1, {"path": small, "format": "avif", "quality": 100}),
                                    request(2, {"path": large, "format": "avif", "compression": "fast"}),
                                    '{"jsonrpc":"2.0","id":3,"method":"ping"}',
                                    request(4, {"path": small, "format": "webp", "webp_lossy": True})],
                                   exe=TEST_EXE, timeout=300,
                                   env=self.env(LUMENFOLD_AUTOMATION="1", LUMENFOLD_TEST_AVIF_ENCODER=end))
                for line in out[:2]:
                    self.assertEqual(json.loads(line)["result"],
                                     {"content": [{"type": "text", "text": text}], "isError": True})
                self.assertEqual(out[2], '{"jsonrpc":"2.0","id":3,"result":{}}')
                self.assertEqual(json.loads(out[3])["result"]["structuredContent"]["width"], 16)
                self.assertEqual(sorted(os.listdir(self.root)),
                                 ["a-optimized.webp", "a.png", "config", "home", "large.png"])
                self.assertEqual([e["error"] for e in self.entries()[-3:-1]], [text, text])
                os.remove(os.path.join(self.root, "a-optimized.webp"))

    def test_a_copy_of_the_program_alone_in_a_folder_encodes_avif(self):
        # The program carries its AVIF encoder: a copy of it alone, as a release or an
        # update ships it, needs no file beside it and writes the same file.
        alone = os.path.join(self.root, "alone")
        os.makedirs(alone)
        exe = shutil.copy(EXE, os.path.join(alone, "lumenfold"))
        source = self.gradient("a.png", 48, 40)

        def compress(program, output):
            out = self.answers([json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                            "params": {"name": "compress_image",
                                                       "arguments": {"path": source, "format": "avif",
                                                                     "output": output}}}),
                                '{"jsonrpc":"2.0","id":2,"method":"ping"}'], exe=program)
            result = json.loads(out[0])["result"]
            self.assertFalse(result.get("isError"), result)
            self.assertEqual(out[1], '{"jsonrpc":"2.0","id":2,"result":{}}')
            with open(output, "rb") as f:
                return f.read()
        alone_file = compress(exe, os.path.join(self.root, "alone.avif"))
        self.assertEqual(os.listdir(alone), ["lumenfold"])
        self.assertEqual(alone_file[4:12], b"ftypavif")
        self.assertEqual(alone_file, compress(EXE, os.path.join(self.root, "built.avif")))

    def test_jpeg_scans_beyond_the_limits_are_refused(self):
        def segment(marker, payload):
            return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload

        def progressive_dc_scans(frame, component, scans):
            """A progressive JPEG of DC scans of one component only, each of DC difference 0."""
            head = (b"\xff\xd8" + segment(0xDB, b"\0" + b"\1" * 64) + segment(0xC2, frame) +
                    segment(0xC4, b"\0\x01" + b"\0" * 15 + b"\0"))  # one DC code: symbol 0, one bit
            return head + (segment(0xDA, b"\x01" + bytes([component]) + b"\0\0\0\0") + b"\x7f") * scans + b"\xff\xd9"

        # 8 x 8 grey: each scan is a pass over the whole picture, and 64 ask for too many.
        grey = b"\x08\0\x08\0\x08\x01\x01\x11\0"
        # 32 x 32 colour whose Y has 16 blocks to each chroma block: Cb's scans are light.
        colour = b"\x08\0\x20\0\x20\x03\x01\x44\0\x02\x11\0\x03\x11\0"
        info = self.call("image_info", {"path": self.write_file("at-limit.jpg", progressive_dc_scans(colour, 2, 64))})
        self.assertEqual((info["format"], info["width"], info["height"]), ("JPEG", 32, 32))
        self.assertEqual(self.call("image_info", {"path": self.write_file("many.jpg", progressive_dc_scans(colour, 2, 65))}),
                         "Couldn't decode image: the file has more than 64 scans, more than any encoder writes")
        self.assertEqual(self.call("image_info", {"path": self.write_file("heavy.jpg", progressive_dc_scans(grey, 1, 64))}),
                         "Couldn't decode image: the file's scans ask for more than 3 passes over the picture, "
                         "more than any encoder writes")

if __name__ == "__main__":
    unittest.main(verbosity=2)
