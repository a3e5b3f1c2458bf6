"""The desktop runs on the program's engine, not on a copy of its own: the library the
program carries defines none of the engine's functions or data and takes each from
the program, so the process holds one pool, one set of process facts, one AVIF lock
and one deflater key, and the desktop sees the pool the program started."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from lfdesktop import EXE, Desktop  # noqa: E402
# The engine's libraries (what the program links, and the desktop library must not)
# and the reader of their symbols, shared with the benchmark that counts them.
from engine_symbols import ENGINE, symbols  # noqa: E402

SHIPPED = os.environ["LUMENFOLD_SHIPPED_EXE"]
BUILD = os.environ["LUMENFOLD_BUILD_DIR"]
LIBRARY = os.path.join(os.path.dirname(SHIPPED), "liblumenfold-desktop.so")
def engine_symbols():
    """The engine's functions and data, and the objects that its inline functions'
    statics and its inline variables keep once per process."""
    own, unique = set(), set()
    for archive in ENGINE:
        for name, kind in symbols("--defined-only", "--extern-only", os.path.join(BUILD, archive)):
            if kind in "TDBR":
                own.add(name)
            elif kind == "u":
                unique.add(name)
    return own, unique


def copies_in(library, own, unique):
    """What `library` holds of its own of the engine: a function or data, or a writable
    object (a read-only table may be copied)."""
    found = set()
    for name, kind in symbols("--defined-only", library):
        if (kind.upper() in "TDBR" and name in own) or (kind.upper() in "DB" and name in unique):
            found.add(name)
    return found


class OneEngineTest(unittest.TestCase):
    def test_the_desktop_library_takes_the_engine_from_the_program(self):
        own, unique = engine_symbols()
        self.assertGreater(len(own), 300)
        self.assertEqual(sorted(copies_in(LIBRARY, own, unique)), [], "the desktop library holds a copy of these")
        needed = {name for name, _ in symbols("-D", "--undefined-only", LIBRARY)} & (own | unique)
        self.assertGreater(len(needed), 20)
        for exe in (SHIPPED, EXE):
            with self.subTest(exe=os.path.basename(exe)):
                exported = {name for name, _ in symbols("-D", "--defined-only", exe)}
                self.assertEqual(sorted(needed - exported), [], "the program does not export these")
        # The library still binds nothing but its entry for others to find.
        self.assertEqual([name for name, _ in symbols("-D", "--defined-only", LIBRARY)], ["lumenfold_desktop_main"])

    def test_the_desktop_sees_the_pool_the_program_started(self):
        # On three processors the program starts two workers; a desktop reading a copy
        # of its own would see none.
        processors = sorted(os.sched_getaffinity(0))
        chosen = set(processors[:3])
        self.assertGreater(len(chosen), 1, "needs two processors")
        app = Desktop()
        try:
            os.sched_setaffinity(0, chosen)
            try:
                app.start()
            finally:
                os.sched_setaffinity(0, processors)
            self.assertEqual(app.window("main").invoke("test_engine"), {"poolWorkers": len(chosen) - 1})
        finally:
            app.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
