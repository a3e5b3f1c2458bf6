"""Commands that do no heavy work are answered while many image jobs run: with 20
PNG saves at the best compression running together, the MCP box's and the client
setup's commands and the open of a small picture answer before any save has."""
import os
import random
import signal
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import OneAppTest, wait_until  # noqa: E402

SAVES = 20
# The pixels as they are, at the best compression: on random pixels each save's
# job runs for a second or more of a processor, however fast the machine.
BEST_PNG = {"method": "original", "colors": 256, "dither": False, "ditherLevel": 1, "speed": 4,
            "compression": "best", "format": "png"}

# Asks for the saves together; window.__saves counts those answered.
FIRE_SAVES = """
const [docId, settings, folder, count] = args;
window.__saves = 0;
for (let i = 0; i < count; i++) {
  window.__LUMENFOLD__.invoke('save_image', {docId, settings, path: folder + '/' + i + '.png', imageOptim: false})
    .finally(() => { window.__saves += 1; });
}
"""

# The four commands together; their answers, and how many saves had answered when
# the last of them came.
ASK_OTHERS = """
const [small] = args;
const api = window.__LUMENFOLD__;
const answers = await Promise.all([
  api.invoke('mcp_info'), api.invoke('mcp_log', {limit: 5}), api.invoke('mcp_log_stats'),
  api.invoke('open_image', {path: small})]);
return {saves: window.__saves, info: typeof answers[0], log: Array.isArray(answers[1]),
        opened: [answers[3].width, answers[3].height]};
"""


def write_rgb_png(path, width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


class CommandsBesideJobsTest(OneAppTest):
    @classmethod
    def prepare(cls, app):
        noise = random.Random(7)
        cls.noise = os.path.join(cls.tmp, "noise.png")
        write_rgb_png(cls.noise, 512, 512, lambda x, y: (noise.getrandbits(8), noise.getrandbits(8), noise.getrandbits(8)))
        cls.small = os.path.join(cls.tmp, "small.png")
        write_rgb_png(cls.small, 64, 64, lambda x, y: (x * 4, y * 4, 90))
        cls.out = os.path.join(cls.tmp, "saved")
        os.makedirs(cls.out)

    def jobs_started(self):
        events = self.main.invoke("test_trace")["events"]
        return sum(1 for _, what in events if what == "job start save_image")

    def test_other_commands_answer_while_twenty_saves_run(self):
        doc = self.main.invoke("open_image", {"path": self.noise})["id"]
        self.main.invoke("test_trace")  # forget what came before
        self.main.run(FIRE_SAVES, doc, BEST_PNG, self.out, SAVES)
        # Every save's job runs, none waiting for a thread another save holds.
        started = [0]

        def all_running():
            started[0] += self.jobs_started()
            return started[0] >= SAVES
        wait_until(all_running, message=lambda: f"only {started[0]} of {SAVES} save jobs started")

        answers = self.main.run(ASK_OTHERS, self.small)
        self.assertEqual(answers, {"saves": 0, "info": "object", "log": True, "opened": [64, 64]})
        # The saves are still running: ended here rather than waited for.
        os.kill(self.app.pid(), signal.SIGKILL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
