"""Start-up of the real executable outside WebDriver."""
import os
import subprocess
import tempfile
import unittest

EXE = os.environ.get("LUMENFOLD_EXE", "lumenfold")


class StartupTest(unittest.TestCase):
    def test_without_a_display_set_up_fails_with_101(self):
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["XDG_CONFIG_HOME"] = home
            done = subprocess.run([EXE], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertIn("error while building Lumenfold", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
