"""A signed release for the update tests: a key pair of the test's own and a small
program that stands in for the new version."""
import os
import shutil
import subprocess
import sys
import tempfile

from lfdesktop import read_text, wait_until

SOURCE = os.environ.get("LUMENFOLD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SIGN = [sys.executable, os.path.join(SOURCE, "scripts", "sign-release")]

# The new program of the tests' release: it leaves a mark and ends.
NEW_PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  const char* mark = getenv("LUMENFOLD_TEST_RESTART_MARK");
  FILE* f = mark ? fopen(mark, "w") : NULL;
  if (!f) return 1;
  fprintf(f, "the new program, %d arguments\n", argc);
  return fclose(f) != 0;
}
"""


def make_release(tmp):
    """Writes a key pair and the new program under tmp: (key, pubkey, payload, payload bytes)."""
    key = os.path.join(tmp, "release.key")
    pubkey = subprocess.run(SIGN + ["keygen", key], check=True, capture_output=True, text=True).stdout.strip()
    source = os.path.join(tmp, "new.c")
    with open(source, "w") as f:
        f.write(NEW_PROGRAM)
    payload = os.path.join(tmp, "release", "lumenfold")
    os.makedirs(os.path.dirname(payload))
    subprocess.run(["cc", "-O1", "-o", payload, source], check=True)
    with open(payload, "rb") as f:
        return key, pubkey, payload, f.read()


def copy_of_program(exe, tmp, mode):
    """A copy of the executable that an update may replace, alone in a new folder under
    tmp: (folder, copy's path, its bytes)."""
    folder = tempfile.mkdtemp(prefix="app-", dir=tmp)
    copy = os.path.join(folder, "lumenfold")
    shutil.copyfile(exe, copy)
    os.chmod(copy, mode)
    with open(copy, "rb") as f:
        return folder, copy, f.read()


def wait_for_mark(path):
    """The text of a mark file once it is whole: the marks written here end with a
    newline."""
    wait_until(lambda: read_text(path).endswith("\n"), message=f"{os.path.basename(path)} never appeared")
    return read_text(path)
