#!/usr/bin/python3
"""The desktop started under limits near those its web engine needs: fresh processes
under `prlimit --data`, `--as` and (as an ordinary user, when run as root) `--nproc`,
each left until it ends or 8 seconds pass:

    xvfb-run -a -s '-screen 0 1920x1080x24' bench/engine_limits.py [--exe build/release/src/lumenfold]
        [--data 5400,5450,5460,5500] [--as 6100,6150,6175,6200] [--nproc 30,60,70,90]

Each start ends one of four ways: *window* (a web process of the window runs after the
8 seconds), *said
why* (status 1 and one line on standard error; its message dialog is closed here),
*ended by a signal* (an abort, a trap), or *other* (still running without a web
process, or any other end). `--data` and `--as` are in MiB; `--nproc` is counted
beyond the threads the user runs already. Printed: one line per start.
"""
import argparse
import os
import pwd
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
from lfdesktop import threads_of_user, web_processes  # noqa: E402
MIB = 1 << 20


def dialogs():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumenfold$"],
                         capture_output=True, text=True).stdout
    return set(out.split())


def start(exe, limit, user):
    """Starts the program under `limit` (prlimit's option) and says how it went."""
    with tempfile.TemporaryDirectory() as home:
        os.chmod(home, 0o755)
        prefix = []
        if user:
            prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
            os.chown(home, user.pw_uid, user.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": os.environ["DISPLAY"], "NO_AT_BRIDGE": "1",
               "XDG_CONFIG_HOME": home, "XDG_RUNTIME_DIR": home, "GDK_BACKEND": "x11",
               "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home}/no-bus"}
        if os.environ.get("XAUTHORITY"):
            env["XAUTHORITY"] = os.path.join(home, "Xauthority")
            subprocess.run(["cp", os.environ["XAUTHORITY"], env["XAUTHORITY"]], check=True)
            if user:
                os.chown(env["XAUTHORITY"], user.pw_uid, user.pw_gid)
        before = dialogs()
        program = subprocess.Popen(["prlimit", limit, *prefix, exe], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and program.poll() is None:
            for window in dialogs() - before:
                subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"])
            time.sleep(0.1)
        # A web process that can't have its threads starts, then ends itself.
        outcome = "window" if program.poll() is None and web_processes(program.pid) else "other"
        if program.poll() is None:
            program.terminate()
        try:
            _, errors = program.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
            _, errors = program.communicate()
        lines = errors.strip().splitlines()
        if outcome != "window":
            if program.returncode < 0 or program.returncode in (133, 134):
                outcome = "ended by a signal"
            elif program.returncode == 1 and len(lines) == 1:
                outcome = "said why"
        return outcome, (lines[-1][:160] if lines else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build/release/src/lumenfold"))
    parser.add_argument("--data", default="600,5400,5450,5460,5500")
    parser.add_argument("--as", dest="space", default="2048,6100,6150,6175,6200")
    parser.add_argument("--nproc", default="10,30,50,70,90")
    args = parser.parse_args()
    cases = [(f"--data={int(m) * MIB}", f"--data {m} MiB", None) for m in args.data.split(",") if m]
    cases += [(f"--as={int(m) * MIB}", f"--as {m} MiB", None) for m in args.space.split(",") if m]
    user = pwd.getpwnam("nobody") if os.getuid() == 0 else None
    uid = user.pw_uid if user else os.getuid()
    for extra in filter(None, args.nproc.split(",")):
        running = threads_of_user(uid)
        cases.append((f"--nproc={running + int(extra)}", f"--nproc {running}+{extra}", user))
    for limit, name, as_user in cases:
        outcome, words = start(args.exe, limit, as_user)
        print(f"{name}: {outcome}" + (f": {words}" if words and outcome != "window" else ""))


if __name__ == "__main__":
    main()
