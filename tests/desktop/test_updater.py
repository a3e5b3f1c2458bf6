"""The updater plugin end to end: a copy of the real executable checks a local
HTTPS release feed (test certificate, a key pair made here with sign-release),
downloads with progress, refuses a bad signature and an older build replayed under
a newer version, installs over itself and restarts into the new program."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, CommandError, Desktop, HttpsServer  # noqa: E402
from release_fixture import SIGN, copy_of_program, make_release, wait_for_mark  # noqa: E402

API = "window.__LUMENFOLD__"



class UpdaterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumenfold-updater-")
        cls.server = HttpsServer().__enter__()
        cls.key, cls.pubkey, cls.payload, cls.payload_bytes = make_release(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.app_dir, self.exe, self.original = copy_of_program(EXE, self.tmp, 0o750)
        self.mark = os.path.join(self.app_dir, "restarted")
        env = self.server.environment(update_path="/latest.json", update_pubkey=self.pubkey)
        env["LUMENFOLD_TEST_RESTART_MARK"] = self.mark
        self.desktop = Desktop(exe=self.exe, env=env)
        self.desktop.start()
        self.main = self.desktop.window("main")

    def tearDown(self):
        self.desktop.__exit__(None, None, None)

    def publish(self, version, signed_file=None):
        """Signs the payload (or another file, for a signature that will not match)
        and serves the manifest."""
        signed = signed_file or self.payload
        manifest = os.path.join(self.tmp, "latest.json")
        subprocess.run(SIGN + ["sign", self.key, signed, "--version", version, "--url",
                               self.server.origin + "/download/lumenfold", "--manifest", manifest], check=True)
        with open(manifest, "rb") as f:
            text = f.read()
        self.serve_manifest(text)
        return json.loads(text)

    def serve_manifest(self, text):
        self.server.routes["/latest.json"] = (200, "application/json", text)

    def serve_payload(self):
        self.server.routes["/download/lumenfold"] = (200, "application/octet-stream", self.payload_bytes)

    def check(self):
        return self.main.run(f"""
            const update = await {API}.updater.check();
            window.__update = update;
            return update && {{rid: update.rid, version: update.version, date: update.date, body: update.body}};""")

    def app_folder(self):
        return sorted(name for name in os.listdir(self.app_dir) if name != "restarted")

    def test_check_offers_only_a_newer_version(self):
        self.publish("1.0.2")
        self.assertIsNone(self.check(), "the running version is not offered")
        manifest = self.publish("1.1.0")
        offered = self.check()
        self.assertEqual(offered["version"], "1.1.0")
        self.assertEqual(offered["date"], manifest["pub_date"])
        self.assertEqual(offered["body"], "")
        self.assertIsInstance(offered["rid"], int)
        method, path, headers, _ = self.server.requests[-1]
        self.assertEqual((method, path), ("GET", "/latest.json"))
        self.assertEqual(headers.get("User-Agent"), f"Lumenfold/1.0.2 (Linux; {os.uname().machine}) updater")

        self.serve_manifest(json.dumps({"version": "1.1", "platforms": {}}).encode())
        with self.assertRaises(CommandError) as refused:
            self.check()
        self.assertIn("not a valid version number", str(refused.exception))

    def test_a_bad_signature_leaves_the_program_untouched(self):
        other = os.path.join(self.tmp, "other-program")
        with open(other, "wb") as f:
            f.write(self.payload_bytes + b"\0")
        self.publish("2.0.0", signed_file=other)
        self.assertEqual(self.check()["version"], "2.0.0")
        self.serve_payload()
        with self.assertRaises(CommandError) as refused:
            self.main.run("await window.__update.downloadAndInstall(() => {});")
        self.assertIn("signature", str(refused.exception))
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original, "byte for byte unchanged")
        self.assertEqual(self.app_folder(), ["lumenfold"])

    def test_an_older_signed_build_replayed_as_a_newer_version_is_refused(self):
        manifest = self.publish("1.1.0")
        manifest["version"] = "2.0.0"
        self.serve_manifest(json.dumps(manifest).encode())
        self.assertEqual(self.check()["version"], "2.0.0")
        self.serve_payload()
        with self.assertRaises(CommandError) as refused:
            self.main.run("await window.__update.downloadAndInstall(() => {});")
        self.assertIn("the update's signature is for version 1.1.0, not 2.0.0", str(refused.exception))
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original, "byte for byte unchanged")
        self.assertEqual(self.app_folder(), ["lumenfold"])

    def test_download_install_and_restart_into_the_new_program(self):
        self.publish("2.0.0")
        self.assertEqual(self.check()["version"], "2.0.0")
        self.serve_payload()
        self.main.run("window.__events = []; await window.__update.download(e => window.__events.push(e));")
        events = self.main.wait_for("window.__events.some(e => e.event === 'Finished') && window.__events")
        size = len(self.payload_bytes)
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
        self.assertEqual(events[-1], {"event": "Finished"})
        progress = events[1:-1]
        self.assertTrue(progress and all(e["event"] == "Progress" for e in progress), events)
        self.assertEqual(sum(e["data"]["chunkLength"] for e in progress), size)
        self.assertEqual(self.server.requests[-1][1], "/download/lumenfold")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.original, "a download writes nothing")

        self.main.run("await window.__update.install();")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.payload_bytes)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o750)
        self.assertEqual(self.app_folder(), ["lumenfold"], "no temporary file is left")
        with self.assertRaises(CommandError) as used:
            self.main.run("await window.__update.install();")
        self.assertIn("not been downloaded", str(used.exception))

        try:
            self.main.run(f"await {API}.process.relaunch();")
        except Exception:
            pass  # the page may go before it answers
        self.assertTrue(wait_for_mark(self.mark).startswith("the new program"))


if __name__ == "__main__":
    unittest.main()
