#!/usr/bin/python3
"""Where the engine's code lives: for each engine library, its functions and data,
how many of them the desktop library holds a copy of (with the writable objects of
its inline functions' statics and inline variables), and how many the program
exports for the desktop library to use; and the files' sizes.

    bench/engine_symbols.py [--build build/release] [--bin DIR]

--bin names a folder holding lumenfold, lumenfold-test and liblumenfold-desktop.so
(default: the build's src/); the engine's libraries are read from --build.
"""
import argparse
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = ["src/liblumenfold_pipeline.a", "src/liblumenfold_common.a", "brimvale/libbrimvale.a",
          "mosslight/libmosslight.a", "src/liblumenfold_config.a", "src/liblumenfold_mcp.a",
          "framework/liblumenfold_framework_args.a", "framework/liblumenfold_framework_files.a"]


def symbols(*args):
    out = subprocess.run(["nm", "--format=posix", *args], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and len(parts[1]) == 1 and not parts[0].endswith(":"):
            found.add((parts[0].split("@")[0], parts[1]))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--bin")
    args = parser.parse_args()
    bin_dir = args.bin or os.path.join(args.build, "src")
    library = os.path.join(bin_dir, "liblumenfold-desktop.so")
    programs = [os.path.join(bin_dir, name) for name in ("lumenfold", "lumenfold-test")]
    in_library = symbols("--defined-only", library)
    exported = [{name for name, _ in symbols("-D", "--defined-only", exe)} for exe in programs]
    print(f"{'library':44} {'own':>5} {'in desktop lib':>15} {'exported':>9}")
    totals = [0, 0, 0]
    for archive in ENGINE:
        defined = symbols("--defined-only", "--extern-only", os.path.join(args.build, archive))
        own = {name for name, kind in defined if kind in "TDBR"}
        unique = {name for name, kind in defined if kind == "u"}
        copies = {name for name, kind in in_library
                  if (kind.upper() in "TDBR" and name in own) or (kind.upper() in "DB" and name in unique)}
        row = [len(own), len(copies), len((own | unique) & exported[0])]
        totals = [a + b for a, b in zip(totals, row)]
        print(f"{archive:44} {row[0]:5} {row[1]:15} {row[2]:9}")
    print(f"{'all':44} {totals[0]:5} {totals[1]:15} {totals[2]:9}")
    for exe, names in zip(programs, exported):
        print(f"{os.path.basename(exe)}: {os.path.getsize(exe)} bytes, {len(names)} symbols exported")
    print(f"liblumenfold-desktop.so: {os.path.getsize(library)} bytes, "
          f"{len(symbols('-D', '--undefined-only', library))} symbols taken from elsewhere")


if __name__ == "__main__":
    main()
