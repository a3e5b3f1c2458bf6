"""Drives the test program, lumenfold-test (LUMENFOLD_EXE), through WebKitWebDriver
(plain W3C HTTP). The shipped lumenfold reads none of the variables below and
refuses WebDriver.

A test starts the application with `Desktop()`; `desktop.window(label)` gives a
handle whose `invoke`, `run` and `screenshot` act inside that window's page:

    with Desktop() as app:
        main = app.window("main")
        assert main.invoke("app_info")["version"] == "1.0.2"

A test waits for what it needs (`wait_until`, `PageWindow.wait_for`), never for a
fixed time, so that it holds on a loaded machine; a page's Alpine component state is
read through `component(selector)`.

The application runs with LUMENFOLD_AUTOMATION=1 (the test program's switch), a private
configuration directory and, through LUMENFOLD_TEST_DIALOGS, canned dialog answers.
Its preferences.json is seeded before it starts (by default with a layout mode, so
the main window opens without the first-launch chooser; `preferences=None` starts
without the file, as on a first launch).

Only in a run started for tests, these variables point the network requests at a
local server (`HttpsServer.environment()` fills them; src/testing/switches.h reads them):
    LUMENFOLD_TEST_CONTACT_ENDPOINT  "https://127.0.0.1:PORT" for "/api/contact"
    LUMENFOLD_TEST_CODE_HOST         "https://127.0.0.1:PORT" serving the CHANGELOG.md paths
    LUMENFOLD_TEST_UPDATE_ENDPOINT   the release manifest's full address
    LUMENFOLD_TEST_UPDATE_PUBKEY     the Base64 minisign public key that verifies updates
    LUMENFOLD_TEST_CA_FILE           PEM certificate trusted instead of the system's store
"""
import base64
import contextlib
import http.server
import json
import queue
import ssl
import threading
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

EXE = os.environ.get("LUMENFOLD_EXE", "lumenfold")
IDENTIFIER = "net.brackwell.lumenfold"
# Screenshots the tests take, to be looked at: build/<preset>/desktop-screenshots.
SHOTS = os.path.join(os.environ.get("LUMENFOLD_BUILD_DIR", tempfile.gettempdir()), "desktop-screenshots")
DEFAULT_PREFERENCES = {"mode": "pro"}
# How long a wait lasts before it fails the test. Generous, for a machine loaded many
# times over: a wait ends as soon as its condition holds, so this only costs time
# when something is truly wrong.
TIMEOUT = 60
POLL = 0.05
# What a sanitized build writes on standard error when it finds a fault.
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


def wait_until(condition, timeout=TIMEOUT, message="timed out"):
    """Asks `condition()` until it answers something true, and returns that answer.
    Fails the test after `timeout` seconds; `message` may be a function that says
    what was seen instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(POLL)


def component(selector="body"):
    """A script expression for the data of the Alpine component on the element that
    `selector` finds (the page's root component by default), undefined until Alpine
    has started there. The one place the tests reach into Alpine."""
    return f"(document.querySelector({json.dumps(selector)})?._x_dataStack?.[0])"


def viewable_windows():
    """The X windows on screen: id -> geometry text."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            found[wid] = line.split()[-2]
    return found


def child_processes(parent):
    """The ids of the processes whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
    return found


def web_processes(parent):
    """The ids of the web processes `parent` started (its network process is another
    program)."""
    found = set()
    for child in child_processes(parent):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.add(child)
        except OSError:
            continue  # ended meanwhile
    return found


def threads_of_user(uid):
    """The threads of every process of user `uid`: what the process limit counts."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue  # ended meanwhile
        if int(fields["Uid"].split()[0]) == uid:
            total += int(fields["Threads"])
    return total


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def read_text(path):
    """The file's text, or "" while there is no file."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class CommandError(Exception):
    """A command's promise rejected; the text is the rejection's one string."""


class WebDriverError(Exception):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """One run of the application under WebDriver."""

    def __init__(self, args=(), config_dir=None, env=None, dialogs=None, exe=None, preferences=DEFAULT_PREFERENCES,
                 reduced_motion=False):
        self.exe = exe or EXE  # another copy of the executable, e.g. one an update may replace
        self.owns_config = config_dir is None
        self.config_home = config_dir or tempfile.mkdtemp(prefix="lumenfold-desktop-")
        if reduced_motion:
            # GTK's animations setting is the desktop's request for reduced motion.
            os.makedirs(os.path.join(self.config_home, "gtk-3.0"), exist_ok=True)
            with open(os.path.join(self.config_home, "gtk-3.0", "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-enable-animations=0\n")
        self.app_dir = os.path.join(self.config_home, IDENTIFIER)
        if preferences is not None:
            self.write_preferences(preferences)
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.dialog_file = os.path.join(self.config_home, "dialog-answers.json")
        self.set_dialog_answers(dialogs or {})
        self.driver = None
        self.session = None
        self.base = None
        self.errors = None  # the program's standard error (through the driver's) while it runs

    # -- life cycle ---------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            if self.owns_config:
                shutil.rmtree(self.config_home, ignore_errors=True)

    def start(self, shown=True):
        """Starts the program under WebDriver and waits until its main window is on
        screen; with `shown` false, only until the WebDriver session is up."""
        port = _free_port()
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": self.config_home, "LUMENFOLD_AUTOMATION": "1",
                    "LUMENFOLD_TEST_DIALOGS": self.dialog_file, "GDK_BACKEND": "x11",
                    # The web view paints on the processor: under Xvfb its GPU painter runs
                    # on Mesa's software rasteriser, which now and then crashes the page.
                    "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"})
        env.update(self.extra_env)
        # The driver hands its standard error on to the program it starts: kept, so
        # that a sanitized build's report of a fault fails the test that met it.
        self.errors = tempfile.TemporaryFile(prefix="lumenfold-stderr-")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=self.errors)
        self.base = f"http://127.0.0.1:{port}"
        wait_until(self._driver_ready, message="WebKitWebDriver never answered")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "Lumenfold",
            "webkitgtk:browserOptions": {"binary": os.path.abspath(self.exe), "args": self.args}}}}
        reply = self._request("POST", "/session", caps)
        self.session = reply["sessionId"]
        if not shown:
            return
        # Started once the main window is on screen: until then its page may still
        # show it, and raise it above a window opened in the meantime.
        main = self.window("main")
        wait_until(lambda: main.invoke("plugin:window|is_visible"), message="the main window was never shown")

    def _driver_ready(self):
        try:
            self._request("GET", "/status")
            return True
        except (OSError, WebDriverError):
            return False

    def stop(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}")
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
            self.driver = None
        self._raise_sanitizer_report()

    def _raise_sanitizer_report(self):
        """Fails with what a sanitized build reported on standard error, if anything."""
        if not self.errors:
            return
        self.errors.seek(0)
        text = self.errors.read().decode(errors="replace")
        self.errors.close()
        self.errors = None
        found = [text.find(mark) for mark in SANITIZER_MARKS if mark in text]
        if found:
            start = text.rfind("\n", 0, min(found)) + 1
            raise AssertionError("the sanitizer reported a fault in the program:\n" + text[start:])

    def restart(self):
        self.stop()
        self.start()

    def pid(self):
        """The process id of the running application: the WebDriver's child that
        runs this run's executable."""
        exe = os.path.realpath(self.exe)
        for child in child_processes(self.driver.pid):
            try:
                if os.path.realpath(f"/proc/{child}/exe") == exe:
                    return child
            except OSError:
                continue  # ended meanwhile, or not ours to look at
        raise AssertionError(f"no process of {exe} under the WebDriver")

    def write_preferences(self, preferences):
        """Writes preferences.json (a dict, or text written as it is)."""
        os.makedirs(self.app_dir, exist_ok=True)
        with open(os.path.join(self.app_dir, "preferences.json"), "w") as f:
            f.write(preferences if isinstance(preferences, str) else json.dumps(preferences, indent=2))

    def read_preferences(self):
        with open(os.path.join(self.app_dir, "preferences.json")) as f:
            return json.load(f)

    def set_scheme(self, scheme, windows=()):
        """Saves the colour-scheme choice ("system", "light", "dark") through the
        main window, as the pages do, and waits until each window in `windows` has
        turned and painted."""
        main = self.window("main")
        main.run("const api = window.__LUMENFOLD__;"
                 "const prefs = await api.invoke('load_preferences');"
                 "await api.invoke('save_preferences', {preferences: Object.assign({}, prefs, {theme: args[0]})});",
                 scheme)
        for window in windows:
            window.wait_for_scheme(scheme)

    def set_dialog_answers(self, answers):
        with open(self.dialog_file, "w") as f:
            json.dump(answers, f)

    def dialog_requests(self):
        path = self.dialog_file + ".requests"
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def press_keys(self, *keys):
        """Real key presses through the X server (xdotool names: "ctrl+k"), sent to
        the focused window; WebDriver's own key actions bypass the window's accelerators."""
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

    def drag_file(self, path, to, source_at=(1500, 900)):
        """Drags one file from a little GTK source window onto screen point `to`
        with real pointer events."""
        self.drag_files([path], to, source_at)

    def drag_files(self, paths, to, source_at=(1500, 900)):
        """Drags files (one drag) from a GTK source window in its own process and
        drops them on screen point `to`. Each step waits for the source to report the
        one before: its window on screen, the drag begun, the window at `to` willing
        to take the drop, and the drag over (the target has taken the files)."""
        here = os.path.dirname(os.path.abspath(__file__))
        source = _Reporter([sys.executable, os.path.join(here, "dragsource.py"), str(source_at[0]),
                            str(source_at[1]), *paths])
        pressed = False
        try:
            source.wait_line("ready", "the drag source never showed its window")
            x, y = source_at[0] + 60, source_at[1] + 40
            # Past the drag threshold, then straight to the target.
            xdotool("mousemove", x, y, "mousedown", 1, "mousemove", x + 10, y + 10)
            pressed = True
            source.wait_line("begin", "no drag began")
            xdotool("mousemove", *to)
            # The source sends the next position only once this one is answered; the
            # second one is where the page sees the drag move over it, as a user's would.
            source.wait_line("accepted", f"the window at {to} never accepted the drop")
            xdotool("mousemove", to[0] - 1, to[1] - 1, "mouseup", 1)
            pressed = False
            source.wait_line("end", "the drag never ended")
        finally:
            if pressed:
                xdotool("mouseup", 1)
            source.stop()

    @contextlib.contextmanager
    def on_clipboard(self, image=None, text=None):
        """Puts an image file's picture (as a screenshot tool does) or a text on the
        clipboard for the time of a `with` block."""
        here = os.path.dirname(os.path.abspath(__file__))
        what = [image] if image is not None else ["--text", text]
        owner = subprocess.Popen([sys.executable, os.path.join(here, "clipsource.py"), *what],
                                 stdout=subprocess.PIPE, text=True)
        try:
            owner.stdout.readline()
            yield
        finally:
            owner.terminate()
            owner.wait(10)
            owner.stdout.close()

    # -- WebDriver ----------------------------------------------------------------
    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {detail}") from None

    def _session(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def handles(self):
        return self._session("GET", "/window/handles")

    def labels(self):
        """Label to WebDriver handle, for every window of the application."""
        out = {}
        for handle in self.handles():
            self._session("POST", "/window", {"handle": handle})
            try:
                label = self._session("POST", "/execute/sync", {
                    "script": "return window.__LUMENFOLD__ ? window.__LUMENFOLD__.label : null", "args": []})
            except WebDriverError:
                continue
            if label:
                out[label] = handle
        return out

    def window(self, label, timeout=TIMEOUT):
        found = {}

        def listed():
            found.update(handles=self.labels())
            return found["handles"].get(label)
        handle = wait_until(listed, timeout, lambda: f"no window {label!r} (have {sorted(found['handles'])})")
        return PageWindow(self, label, handle)


class _Reporter:
    """A helper process that reports what happens, one line at a time."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.strip())

    def wait_line(self, line, message):
        """Waits until the process has reported `line`."""
        def seen():
            while not self.queue.empty():
                self.lines.append(self.queue.get())
            return line in self.lines
        wait_until(seen, message=lambda: f"{message} (reported: {self.lines})")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.reader.join(10)
        self.process.stdout.close()


# A WebDriver click's refusals that leave the page untouched: the element was not
# shown or was covered when the driver looked, or was replaced meanwhile.
CLICK_REFUSALS = ("element not interactable", "element click intercepted", "stale element reference")


def clickable_place(selector):
    """A script expression for where the element `selector` finds can be clicked,
    as text ("left,top,width,height"), or null while it cannot: missing, without a
    box, disabled, hidden or transparent (itself or an ancestor), or not on top at
    the middle of its part in the view. Such an element is scrolled into view (as
    the driver's click would), in case a scrolling box hides it."""
    return f"""(() => {{
      const el = document.querySelector({json.dumps(selector)});
      if (!el || el.matches(':disabled')) return null;
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0 || getComputedStyle(el).visibility !== 'visible') return null;
      for (let e = el; e; e = e.parentElement) {{
        if (Number(getComputedStyle(e).opacity) === 0 || e.inert) return null;
      }}
      const left = Math.max(r.left, 0), right = Math.min(r.right, innerWidth);
      const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
      const hit = right > left && bottom > top && document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      if (hit && (hit === el || el.contains(hit))) return [r.left, r.top, r.width, r.height].join(',');
      el.scrollIntoView({{block: 'end', inline: 'nearest'}});
      return null;
    }})()"""


class PageWindow:
    """The page of one window."""

    def __init__(self, desktop, label, handle):
        self.desktop = desktop
        self.label = label
        self.handle = handle

    def _focus(self):
        self.desktop._session("POST", "/window", {"handle": self.handle})

    def run(self, body, *args):
        """Runs an async function body in the page (its arguments are `args`) and
        returns its value; a thrown value is raised as CommandError."""
        self._focus()
        script = ("const done = arguments[arguments.length - 1];"
                  "const args = Array.prototype.slice.call(arguments, 0, -1);"
                  "(async (...args) => {" + body + "})(...args).then("
                  "v => done({ok: v === undefined ? null : v}), e => done({error: String(e)}));")
        reply = self.desktop._session("POST", "/execute/async", {"script": script, "args": list(args)})
        if "error" in reply:
            raise CommandError(reply["error"])
        return reply["ok"]

    def eval(self, expression):
        self._focus()
        return self.desktop._session("POST", "/execute/sync", {"script": "return " + expression, "args": []})

    def invoke(self, command, args=None):
        return self.run("return await window.__LUMENFOLD__.invoke(args[0], args[1]);", command, args or {})

    def wait_for(self, expression, timeout=TIMEOUT):
        """Waits until `expression` is truthy and returns its value. A script error
        counts as "not yet" (the page may still be loading what the expression reads)
        and is reported if the wait times out."""
        errors = []

        def value():
            try:
                return self.eval(expression)
            except WebDriverError as error:
                if "javascript error" not in str(error):
                    raise
                errors[:] = [error]
                return None
        return wait_until(value, timeout, lambda: f"timed out waiting for {expression}"
                          + (f" (last error: {errors[0]})" if errors else ""))

    def is_dark(self):
        return self.eval("document.documentElement.classList.contains('dark')")

    def focus(self):
        """Gives the window the keyboard focus and waits until its page has it, so
        that the next real key press reaches it even on a loaded machine."""
        self.invoke("plugin:window|set_focus", {"label": self.label})
        self.wait_for("document.hasFocus()")

    def click(self, selector, timeout=TIMEOUT):
        """A WebDriver click on the first element matching `selector`, as a user's:
        once the element can take it (see `clickable_place`), the driver scrolls it
        into view and clicks where it shows. A click the driver refuses all the same
        (the page changed between the look and the click; a refused click reaches
        nothing) is tried again until `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            self.wait_clickable(selector, max(deadline - time.monotonic(), POLL))
            try:
                element = self.desktop._session("POST", "/element", {"using": "css selector", "value": selector})
                self.desktop._session("POST", f"/element/{next(iter(element.values()))}/click", {})
                return
            except WebDriverError as error:
                if not any(refusal in str(error) for refusal in CLICK_REFUSALS) or time.monotonic() > deadline:
                    raise

    def wait_clickable(self, selector, timeout=TIMEOUT):
        """Waits until the element `selector` finds can take a click: shown, enabled,
        on top at its middle, and in the same place at two looks in a row (not
        sliding or growing in)."""
        seen = {}

        def settled():
            place = self.eval(clickable_place(selector))
            before, seen["place"] = seen.get("place"), place
            return place is not None and place == before
        wait_until(settled, timeout, lambda: f"{selector} never became clickable (last seen: {seen.get('place')})")

    def painted(self):
        """Waits until the page has drawn its latest changes: two animation frames."""
        self.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")

    def record_commands(self):
        """From now on the page notes each command it sends, and when it is answered."""
        self.run("if (window.__commands) return;"
                 "const real = window.fetch; window.__commands = [];"
                 "window.fetch = (url, init) => {"
                 "  const answer = real(url, init);"
                 "  if (String(url).startsWith('ipc:')) {"
                 "    const entry = [decodeURIComponent(String(url).split('/').pop()), false];"
                 "    window.__commands.push(entry);"
                 "    answer.then(() => { entry[1] = true; }, () => { entry[1] = true; });"
                 "  }"
                 "  return answer;"
                 "};")

    def commands(self, name):
        """The page's `name` commands since record_commands(): for each, whether it
        has been answered."""
        return self.eval(f"(window.__commands || []).filter(c => c[0] === {json.dumps(name)}).map(c => c[1])")

    def answered(self, name):
        """How many of the page's `name` commands since record_commands() have been answered."""
        return self.commands(name).count(True)

    def wait_answered(self, name, count):
        """Waits until `count` of the page's `name` commands have been answered."""
        self.wait_for(f"(window.__commands || []).filter(c => c[0] === {json.dumps(name)} && c[1]).length >= {count}")

    def record_keys(self):
        """From now on the page notes each key press that reaches it (one the
        window's accelerators took never does): [key, ctrl] pairs in window.__keys."""
        self.run("if (window.__keys) return; window.__keys = [];"
                 "window.addEventListener('keydown', e => window.__keys.push([e.key, e.ctrlKey]), true);")

    def wait_for_key(self, key, ctrl=False):
        """Waits until a press of `key` has reached the page."""
        self.wait_for(f"(window.__keys || []).some(k => k[0] === {json.dumps(key)} && k[1] === {json.dumps(ctrl)})")

    def wait_for_scheme(self, scheme, timeout=TIMEOUT):
        """Waits until the page paints in `scheme` ("light" or "dark"; "system"
        follows the page's own media query), then for two frames."""
        if scheme == "system":
            expected = "matchMedia('(prefers-color-scheme: dark)').matches"
        else:
            expected = "true" if scheme == "dark" else "false"
        self.wait_for(f"document.documentElement.classList.contains('dark') === ({expected})", timeout)
        self.painted()

    def screenshots(self, name):
        """Screenshots of the page light and dark, as SHOTS/<name>-light.png and
        -dark.png; the scheme is switched through the preferences (every window
        that follows them turns too) and left light."""
        os.makedirs(SHOTS, exist_ok=True)
        paths = []
        for scheme in ("light", "dark"):
            self.desktop.set_scheme(scheme, [self])
            path = os.path.join(SHOTS, f"{name}-{scheme}.png")
            self.screenshot(path)
            paths.append(path)
        self.desktop.set_scheme("light", [self])
        return paths

    def screenshot(self, path=None):
        """The page as PNG bytes (also written to `path` when given), after the
        page has painted its latest changes."""
        self.painted()
        png = base64.b64decode(self.desktop._session("GET", "/screenshot"))
        if path:
            with open(path, "wb") as f:
                f.write(png)
        return png

    def send_keys(self, *keys):
        """Key presses as WebDriver key values, e.g. ("\\ue009", "k") for Ctrl+K."""
        self._focus()
        downs = [{"type": "keyDown", "value": k} for k in keys]
        ups = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.desktop._session("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": downs + ups}]})


def png_pixel(png, x, y):
    """The RGB(A) value of one pixel of an 8-bit non-interlaced PNG."""
    import struct
    import zlib
    pos = 8
    chunks = {}
    idat = b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += data
        else:
            chunks[kind] = data
        pos += 12 + length
    width, height, depth, color = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    channels = {2: 3, 6: 4}[color]
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    offset = 0
    for _ in range(height):
        kind = raw[offset]
        line = bytearray(raw[offset + 1:offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return tuple(rows[y][x * channels:(x + 1) * channels])


class OneAppTest(unittest.TestCase):
    """Tests that share one running program: `cls.app`, and its main window `cls.main`
    once the page has loaded. `desktop()` makes the program (override it for options);
    `prepare(app)` runs before it starts. `cls.tmp` is a folder of the class's own for
    the files its tests open, removed after them."""

    @classmethod
    def desktop(cls):
        return Desktop()

    @classmethod
    def prepare(cls, app):
        pass

    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix="lumenfold-files-")
        cls.app = cls.desktop()
        cls.prepare(cls.app)
        cls.app.start()
        cls.main = cls.app.window("main")
        # The page takes input once its preferences have landed (the window is shown
        # only then); a click before would be undone by their arrival.
        cls.main.wait_for(f"{component('#app')}?.hasReached?.('preferences')")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def close_other_windows(self):
        for label in self.main.invoke("plugin:window|get_all_windows"):
            if label != "main":
                self.main.invoke("plugin:window|destroy", {"label": label})


class HttpsServer:
    """A local HTTPS server with its own certificate, for the contact endpoint, the
    code host and the update feed of a run started for tests.

        with HttpsServer({"/api/contact": (200, "application/json", b'{"ok":true}')}) as server:
            with Desktop(env=server.environment(contact=True)) as app: ...
            server.requests   # [(method, path, headers dict, body bytes)]

    A route's answer is (status, content type, body) or a function of the request
    (method, path, headers, body) that returns one. The body is bytes, or an
    iterable of byte pieces (a generator may never end) that is streamed without a
    length until it ends or the client goes away."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.dir = tempfile.mkdtemp(prefix="lumenfold-https-")
        self.ca_file = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", self.ca_file], check=True, capture_output=True)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = (self.command, self.path, dict(self.headers), body)
                server.requests.append(request)
                route = server.routes.get(self.path.split("?")[0], (404, "text/plain", b"not found"))
                status, kind, data = route(*request) if callable(route) else route
                self.send_response(status)
                self.send_header("Content-Type", kind)
                if isinstance(data, bytes):
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self.end_headers()  # no length: the body ends with the connection
                try:
                    for piece in data:
                        self.wfile.write(piece)
                except (ConnectionError, ssl.SSLError):
                    pass  # the client stopped reading

            do_GET = do_POST = answer

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca_file, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def environment(self, contact=False, code_host=False, update_path=None, update_pubkey=None):
        """The test overrides that point the application at this server."""
        env = {"LUMENFOLD_TEST_CA_FILE": self.ca_file}
        if contact:
            env["LUMENFOLD_TEST_CONTACT_ENDPOINT"] = self.origin
        if code_host:
            env["LUMENFOLD_TEST_CODE_HOST"] = self.origin
        if update_path:
            env["LUMENFOLD_TEST_UPDATE_ENDPOINT"] = self.origin + update_path
        if update_pubkey:
            env["LUMENFOLD_TEST_UPDATE_PUBKEY"] = update_pubkey
        return env
