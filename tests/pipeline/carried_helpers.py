#!/usr/bin/python3
"""Which helper programs each program carries: the shipped `lumenfold` the shipped
builds of the AVIF encoder and the Zopfli compressor (those shipped_helper_tests
shows ignore every test action), `lumenfold-test` their test variants."""
import os
import subprocess
import unittest

SHIPPED = os.environ["LUMENFOLD_SHIPPED_EXE"]
BUILT = os.path.join(os.environ["LUMENFOLD_BUILD_DIR"], "src")
HELPERS = {"lumenfold_avif_encoder_program": "lumenfold-avif-encoder",
           "lumenfold_zopfli_compressor_program": "lumenfold-zopfli-compressor"}


def carried(program, symbol):
    """The bytes between `symbol` and `symbol`_end in the program's file."""
    listing = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
    at = {}
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3:
            at[parts[2]] = int(parts[0], 16)
    start, end = at[symbol], at[symbol + "_end"]
    sections = subprocess.run(["readelf", "-SW", program], capture_output=True, text=True, check=True).stdout
    for line in sections.splitlines():
        if "]" not in line:
            continue
        fields = line.split("]", 1)[1].split()
        if len(fields) < 5 or fields[1] != "PROGBITS":
            continue
        address, offset, size = int(fields[2], 16), int(fields[3], 16), int(fields[4], 16)
        if address <= start and end <= address + size:
            with open(program, "rb") as file:
                file.seek(offset + start - address)
                return file.read(end - start)
    raise AssertionError(f"{symbol} lies in no section of {program}")


def built(name):
    with open(os.path.join(BUILT, name), "rb") as file:
        return file.read()


class CarriedHelpers(unittest.TestCase):
    def test_each_program_carries_its_own_builds(self):
        for program, suffix in ((SHIPPED, ""), (os.path.join(BUILT, "lumenfold-test"), "-test")):
            for symbol, name in HELPERS.items():
                with self.subTest(program=program, helper=name):
                    self.assertNotEqual(built(name), built(name + "-test"))
                    self.assertEqual(carried(program, symbol), built(name + suffix))


if __name__ == "__main__":
    unittest.main()
