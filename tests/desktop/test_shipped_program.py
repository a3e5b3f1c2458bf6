"""The shipped program carries no test switch: the names are not in its file, and
WebDriver cannot drive it even with the automation switch set. The test program
(lumenfold-test) has them and honours them only with LUMENFOLD_AUTOMATION=1."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import EXE, Desktop, WebDriverError  # noqa: E402

SHIPPED = os.environ["LUMENFOLD_SHIPPED_EXE"]
SWITCHES = [b"LUMENFOLD_AUTOMATION", b"LUMENFOLD_TEST_CONTACT_ENDPOINT", b"LUMENFOLD_TEST_CODE_HOST",
            b"LUMENFOLD_TEST_UPDATE_ENDPOINT", b"LUMENFOLD_TEST_UPDATE_PUBKEY", b"LUMENFOLD_TEST_CA_FILE",
            b"LUMENFOLD_TEST_DIALOGS", b"LUMENFOLD_TEST_AVIF_ENCODER", b"LUMENFOLD_CONSOLE"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ShippedProgramTest(unittest.TestCase):
    def test_only_the_test_program_names_the_switches(self):
        self.assertNotEqual(os.path.realpath(SHIPPED), os.path.realpath(EXE))
        shipped, test_program = read(SHIPPED), read(EXE)
        for name in SWITCHES:
            with self.subTest(name=name):
                self.assertIn(name, test_program)
                self.assertNotIn(name, shipped)
        self.assertNotIn(b"LUMENFOLD_TEST_", shipped)
        # The helper programs it carries and starts read no switch either, nor a test's
        # action (shipped_helper_tests: they ignore every one); the test program carries
        # the test variants, which do.
        for name in ("lumenfold-avif-encoder", "lumenfold-zopfli-compressor"):
            with self.subTest(helper=name):
                helper = read(os.path.join(os.path.dirname(SHIPPED), name))
                variant = read(os.path.join(os.path.dirname(SHIPPED), name + "-test"))
                self.assertIn(helper, shipped)
                self.assertNotIn(b"LUMENFOLD_", helper)
                self.assertNotIn(variant, shipped)
                self.assertIn(variant, test_program)
                self.assertIn(b"LUMENFOLD_HELPER_ACTION", variant)

    def test_webdriver_cannot_drive_a_run_not_started_for_tests(self):
        # The program starts and answers the driver, but offers no automation, so the
        # session is refused at once (a program that never answered would time out).
        cases = [("the shipped program with the switch", SHIPPED, {}),
                 ("the test program without it", EXE, {"LUMENFOLD_AUTOMATION": "0"})]
        for name, exe, env in cases:
            with self.subTest(name):
                app = Desktop(exe=exe, env=env)
                try:
                    with self.assertRaises(WebDriverError) as refused:
                        app.start()
                    self.assertIn("session not created", str(refused.exception))
                finally:
                    app.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
