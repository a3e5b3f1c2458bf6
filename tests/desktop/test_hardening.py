"""What a hostile page can send on the command channel: bodies nested too deep,
repeated keys, paths with a NUL byte, negative ids, special files and huge sizes.
Each call is the page's own raw fetch, bypassing the page-side helper."""
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import CommandError, OneAppTest  # noqa: E402
from test_shell import write_png  # noqa: E402

API = "window.__LUMENFOLD__"
SETTINGS = ('"method":"original","colors":256,"dither":false,"ditherLevel":1,"speed":4,'
            '"compression":"fast","format":"webp"')
NOT_REGULAR = "not a regular file but a device, a pipe or a socket"
TOO_DEEP = "the call's arguments nest deeper than 128 levels"


def post(window, command, body):
    """Sends `body` as it is to `command` and answers the status and the text."""
    return window.run("const r = await fetch('ipc://localhost/' + args[0], {method: 'POST', body: args[1]});"
                      "return [r.status, await r.text()];", command, body)


def nested(levels, inner="1"):
    return "[" * levels + inner + "]" * levels


class HardeningTest(OneAppTest):
    @classmethod
    def prepare(cls, app):
        cls.rose = os.path.join(cls.tmp, "rose.png")
        write_png(cls.rose)

    def open_rose(self):
        return self.main.invoke("open_image", {"path": self.rose})["id"]

    def alive(self):
        self.assertEqual(self.main.invoke("app_info")["version"], "1.0.2")

    def test_bodies_nested_too_deep_are_refused_before_any_task(self):
        # Deep enough to exhaust a thread's stack wherever the value is copied, inside a key nobody reads.
        deep = '{"x":' + nested(60000) + "}"
        for command in ("mcp_log_stats", "render", "app_info", "plugin:event|emit"):
            with self.subTest(command=command):
                self.assertEqual(post(self.main, command, deep), [400, TOO_DEEP])
        self.alive()
        # The body's own object is the first of the 128 levels.
        self.assertEqual(post(self.main, "mcp_log_stats", '{"x":' + nested(127) + "}")[0], 200)
        self.assertEqual(post(self.main, "mcp_log_stats", '{"x":' + nested(128) + "}"), [400, TOO_DEEP])
        self.alive()

    def test_repeated_keys_are_refused_as_duplicate_fields(self):
        doc = self.open_rose()
        reply = post(self.main, "render", '{"docId":%d,"settings":{%s,"levels":null,"levels":4}}' % (doc, SETTINGS))
        self.assertEqual(reply, [400, "invalid args `settings` for command `render`: duplicate field `levels`"])
        reply = post(self.main, "render", '{"docId":%d,"docId":%d,"settings":{%s}}' % (doc, doc, SETTINGS))
        self.assertEqual(reply, [400, "invalid args `docId` for command `render`: duplicate field `docId`"])
        self.assertEqual(post(self.main, "render", '{"docId":%d,"settings":{%s}}' % (doc, SETTINGS))[0], 200)

        before = self.main.invoke("support_details")["diagnostics"]
        reply = post(self.main, "show_support", '{"context":{"diagnostics":"first","docId":null,"diagnostics":"last"}}')
        self.assertEqual(reply, [400, "invalid args `context` for command `show_support`: duplicate field `diagnostics`"])
        self.assertEqual(self.main.invoke("support_details")["diagnostics"], before)
        self.assertNotIn("support", self.app.labels())

    def test_paths_with_a_nul_byte_are_refused_not_cut(self):
        reply = post(self.main, "open_image", json.dumps({"path": self.rose + "\u0000.txt"}))
        self.assertEqual(reply, [400, "Couldn't read %s\u0000.txt: file name contained an unexpected NUL byte" % self.rose])

        doc = self.open_rose()
        cut = os.path.join(self.tmp, "nul.png")
        target = cut + "\u0000/../../../etc/x"
        body = json.dumps({"docId": doc, "settings": json.loads("{%s}" % SETTINGS), "path": target, "imageOptim": False})
        self.assertEqual(post(self.main, "save_image", body),
                         [400, "Couldn't save %s: file name contained an unexpected NUL byte" % target])
        self.assertFalse(os.path.exists(cut))

    def test_negative_ids_are_invalid_values(self):
        reply = post(self.main, "render", '{"docId":-1,"settings":{%s}}' % SETTINGS)
        self.assertEqual(reply, [400, "invalid args `docId` for command `render`: invalid value: integer `-1`, expected u64"])
        reply = post(self.main, "count_colors", '{"docId":-5}')
        self.assertEqual(reply, [400, "invalid args `docId` for command `count_colors`: invalid value: integer `-5`, expected u64"])

    def test_special_files_are_neither_read_nor_replaced(self):
        pipe = os.path.join(self.tmp, "pipe.png")
        os.mkfifo(pipe)
        with self.assertRaises(CommandError) as refused:
            self.main.invoke("open_image", {"path": pipe})
        self.assertEqual(str(refused.exception), "Couldn't read %s: %s" % (pipe, NOT_REGULAR))
        doc = self.open_rose()
        with self.assertRaises(CommandError) as refused:
            self.main.invoke("save_image", {"docId": doc, "settings": json.loads("{%s}" % SETTINGS), "path": pipe,
                                            "imageOptim": False})
        self.assertEqual(str(refused.exception), "Couldn't save %s: %s" % (pipe, NOT_REGULAR))
        self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))

    def test_resizes_beyond_the_decode_limit_are_refused(self):
        # Lossless WebP at the best compression at the largest size needs more than
        # the bound, a quarter of the machine's memory, on any machine below 80 GB.
        doc = self.open_rose()
        with self.assertRaises(CommandError) as refused:
            self.main.invoke("render", {"docId": doc, "settings": {**json.loads("{%s}" % SETTINGS),
                                                                  "compression": "best", "resize": [16384, 16384]}})
        with open("/proc/meminfo") as meminfo:
            machine = next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemTotal:"))
        self.assertRegex(str(refused.exception),
                         r"^Couldn't resize to 16384 x 16384: the job would need about \d+ MiB of memory, "
                         r"more than the %d MiB one job may use(; (resize it|choose)[^;]*\.)?$" % max(1400, machine // 4 // 2**20))

    def test_preferences_that_could_not_be_read_back_are_not_saved(self):
        self.assertIsNone(self.main.invoke("save_preferences", {"preferences": {"theme": "dark"}}))
        self.main.run("window.__changed = [];"
                      f"await {API}.listen('preferences-changed', e => window.__changed.push(e.payload));")
        deep = json.loads(nested(200, "{}"))
        with self.assertRaises(CommandError) as refused:
            self.main.invoke("save_preferences", {"preferences": {"deep": deep}})
        self.assertEqual(str(refused.exception), TOO_DEEP)
        stored = os.path.join(self.app.config_home, "net.brackwell.lumenfold", "preferences.json")
        with open(stored) as f:
            self.assertEqual(f.read(), '{\n  "theme": "dark"\n}')
        self.assertIsNone(self.main.invoke("save_preferences", {"preferences": {"theme": "light"}}))
        self.main.wait_for("window.__changed.length === 1")
        self.assertEqual(self.main.eval("window.__changed"), [{"theme": "light"}])
        self.assertEqual(self.main.invoke("load_preferences"), {"theme": "light"})


if __name__ == "__main__":
    unittest.main()
