"""The framework layer end to end: commands, events, the page policy, navigation,
command access, storage, close requests, menus, dialogs and window colours."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lfdesktop import (SHOTS, CommandError, Desktop, OneAppTest, png_pixel, viewable_windows, wait_until,  # noqa: E402
                       xdotool)


def listen(window, event):
    """Collects the payloads of `event` in the page (read them with received_js)."""
    window.run("window.__got = window.__got || {}; window.__got[args[0]] = [];"
               "await window.__LUMENFOLD__.listen(args[0], e => window.__got[args[0]].push(e.payload));", event)


def received_js(event):
    return f"((window.__got || {{}})[{event!r}] || [])"


def wait_received(window, event, count=1):
    """The payloads of `event` once at least `count` have arrived."""
    return window.wait_for(f"{received_js(event)}.length >= {count} && {received_js(event)}")


def address_a_moment_later(window):
    """The window's address half a second on. A refused navigation leaves no trace to
    wait for, so the page is given the time in which an allowed one would have left."""
    time.sleep(0.5)
    return window.eval("location.href")


def binary_replies(window, sizes):
    """For each size: [length received, wrong bytes, the response's content type]."""
    return window.run(
        "const real = window.fetch; let type = null;"
        "window.fetch = async (url, init) => { const r = await real(url, init);"
        " if (String(url).endsWith('/test_bytes')) type = r.headers.get('Content-Type'); return r; };"
        "const out = [];"
        "try {"
        "  for (const size of args[0]) {"
        "    const b = await window.__LUMENFOLD__.invoke('test_bytes', {size});"
        "    const v = new Uint8Array(b); let bad = 0;"
        "    for (let i = 0; i < v.length; i++) if (v[i] !== ((i * 7 + 3) & 255)) bad++;"
        "    out.push([b instanceof ArrayBuffer ? v.length : -1, bad, type]);"
        "  }"
        "} finally { window.fetch = real; }"
        "return out;", sizes)


class FrameworkTest(OneAppTest):
    def open_window(self, label, url="about.html"):
        self.main.invoke("test_open_window", {"label": label, "url": url})
        window = self.app.window(label)
        window.wait_for("document.readyState === 'complete'")
        return window

    def test_main_page_calls_a_command_and_receives_events(self):
        main = self.main
        self.assertEqual(main.invoke("app_info")["version"], "1.0.2")
        listen(main, "test-event")
        payload = {"n": 1, "text": "süß \u2028"}
        main.invoke("test_emit", {"event": "test-event", "payload": payload})
        self.assertEqual(wait_received(main, "test-event"), [payload])
        main.screenshot(os.path.join(SHOTS, "main.png"))

    def test_json_and_binary_round_trips(self):
        value = {"text": "ünïcødé \"quoted\" \\ <b>", "list": [1, 2.5, None, True], "nested": {"k": []}}
        self.assertEqual(self.main.invoke("test_echo", value), value)
        # A binary reply arrives as an ArrayBuffer with every byte intact; from 256 KiB
        # on, through shared memory beside the response, which then names it by token.
        self.assertEqual(binary_replies(self.main, [0, 1, 262143, 262144, 1048576, 9 * 1048576]), [
            [0, 0, "application/octet-stream"],
            [1, 0, "application/octet-stream"],
            [262143, 0, "application/octet-stream"],
            [262144, 0, "application/x-lumenfold-shared-reply"],
            [1048576, 0, "application/x-lumenfold-shared-reply"],
            [9 * 1048576, 0, "application/x-lumenfold-shared-reply"],
        ])
        # Several at once each get their own bytes.
        self.assertEqual(self.main.run(
            "const sizes = [300000, 300001, 700000, 5];"
            "const got = await Promise.all(sizes.map(size => window.__LUMENFOLD__.invoke('test_bytes', {size})));"
            "return got.map(b => b.byteLength);"), [300000, 300001, 700000, 5])

    def test_the_command_trace_follows_a_call_in_order(self):
        # The page benchmark lines these up with its own clock: every step of one
        # call's road, in order, none after the clock's reading that comes with them.
        trace = self.main.run(
            "const api = window.__LUMENFOLD__; await api.invoke('test_trace');"
            "await api.invoke('test_bytes', {size: 300000});"
            "return await api.invoke('test_trace');")
        road = [event for event in trace["events"] if "test_bytes" in event[1]]
        self.assertEqual([what for _, what in road], [
            "received test_bytes", "answer test_bytes 300000 bytes", "shared memory written test_bytes",
            "offered test_bytes", "taken by the page test_bytes", "finished test_bytes"])
        times = [t for t, _ in road]
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(times[-1], trace["now"])
        self.assertEqual([e for e in self.main.invoke("test_trace")["events"] if "test_bytes" in e[1]], [],
                         "a trace is read once")

    def test_command_errors_reach_the_page_as_one_text(self):
        cases = [
            ("app_info ", {}, "Command app_info  not found"),
            ("App_info", {}, "Command App_info not found"),
            ("test_bytes", {}, "invalid args `size` for command `test_bytes`: command test_bytes missing required key size"),
            ("test_bytes", {"size": "7"}, "invalid args `size` for command `test_bytes`: invalid type: string \"7\", expected u64"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                with self.assertRaises(CommandError) as caught:
                    self.main.invoke(command, args)
                self.assertEqual(str(caught.exception), text)

    def test_command_access_follows_the_capability(self):
        refused = ["plugin:window|maximize", "plugin:window|unminimize", "plugin:process|exit",
                   "plugin:os|hostname", "plugin:opener|open_path", "plugin:webview|create_webview_window"]
        for command in refused:
            with self.subTest(command=command):
                with self.assertRaises(CommandError) as caught:
                    self.main.invoke(command, {})
                self.assertIn("not allowed", str(caught.exception))
        self.assertEqual(self.main.invoke("plugin:window|scale_factor"), 1)
        # Only POST carries commands.
        self.assertEqual(self.main.run("return (await fetch('ipc://localhost/app_info')).status;"), 405)
        self.assertEqual(self.main.invoke("plugin:app|version"), "1.0.2")
        # The opener's scope: web, mail and telephone addresses only.
        for url in ["file:///etc/passwd", "ftp://example.org/x"]:
            with self.subTest(url=url):
                with self.assertRaises(CommandError) as caught:
                    self.main.invoke("plugin:opener|open_url", {"url": url})
                self.assertEqual(str(caught.exception), f"Not allowed to open url {url}")

    def test_a_window_outside_the_ten_labels_calls_no_plugin_command(self):
        rogue = self.open_window("rogue")
        with self.assertRaises(CommandError):
            rogue.invoke("plugin:window|scale_factor")
        self.assertEqual(rogue.invoke("test_echo", {"x": 1}), {"x": 1})
        rogue.invoke("plugin:window|destroy", {"label": "rogue"}) if False else self.main.invoke(
            "plugin:window|destroy", {"label": "rogue"})

    def test_emit_to_reaches_only_its_window(self):
        about = self.open_window("about")
        try:
            listen(self.main, "test-to")
            listen(about, "test-to")
            self.main.run("await window.__LUMENFOLD__.emitTo('about', 'test-to', 'for about only');")
            self.assertEqual(wait_received(about, "test-to"), ["for about only"])
            # emit reaches every window, the sender included.
            about.run("await window.__LUMENFOLD__.emit('test-to', 'to all');")
            self.assertEqual(wait_received(self.main, "test-to"), ["to all"])
            self.assertEqual(wait_received(about, "test-to", 2), ["for about only", "to all"])
            about.screenshot(os.path.join(SHOTS, "about.png"))
        finally:
            self.main.invoke("plugin:window|destroy", {"label": "about"})

    def test_page_policy_blocks_inline_scripts_and_foreign_fetches(self):
        main = self.main
        # An inline script runs as it is inserted, or never.
        main.run("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
                 "document.body.appendChild(s);")
        self.assertFalse(main.eval("window.inlineRan === true"))
        with self.assertRaises(CommandError):
            main.run("await fetch('https://example.org/');")
        # Text evaluated at run time is allowed (the pages' component library needs it).
        self.assertEqual(main.eval("new Function('return 6 * 7')()"), 42)
        policy = main.run("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy');")
        self.assertIn("connect-src 'self' ipc: http://ipc.localhost", policy)
        self.assertRegex(policy, r"script-src 'self' 'unsafe-eval'( 'sha256-[A-Za-z0-9+/]{43}=')+;")
        self.assertEqual(main.run("return (await fetch('/missing.html')).status;"), 404)

    def test_navigation_away_and_new_windows_are_refused(self):
        main = self.main
        main.eval("(window.location.href = 'https://example.org/', true)")
        self.assertEqual(address_a_moment_later(main), "lumenfold://localhost/index.html")
        self.assertIsNone(main.eval("window.open('https://example.org/')"))
        self.assertEqual(sorted(self.app.labels()), ["main"])

    def test_a_refused_close_holds(self):
        about = self.open_window("about")
        about.run("window.refuse = true; await window.__LUMENFOLD__.getCurrentWindow().onCloseRequested("
                  "e => { window.asked = (window.asked || 0) + 1; if (window.refuse) e.preventDefault(); });")
        about.record_commands()
        about.run("await window.__LUMENFOLD__.getCurrentWindow().close();")
        about.wait_for("window.asked === 1")
        # The page decides right after its handler: by its next task, a close that
        # was not refused would have asked for the window's end.
        about.run("await new Promise(r => setTimeout(r, 0));")
        self.assertEqual(about.commands("plugin:window|destroy"), [])
        self.assertIn("about", self.main.invoke("plugin:window|get_all_windows"))
        about.run("window.refuse = false; setTimeout(() => window.__LUMENFOLD__.getCurrentWindow().close(), 0);")
        wait_until(lambda: "about" not in self.main.invoke("plugin:window|get_all_windows"))

    def test_an_accelerator_runs_its_menu_action(self):
        self.main.run(
            "const { Menu } = window.__LUMENFOLD__.menu; window.fired = [];"
            "const menu = await Menu.new({items: [{text: 'File', items: ["
            "  {id: 'open', text: 'Open…', accelerator: 'CmdOrCtrl+K', action: id => window.fired.push(id)},"
            "  {id: 'off', text: 'Disabled', accelerator: 'CmdOrCtrl+J', enabled: true, action: id => window.fired.push(id)},"
            "  {id: 'grid', text: 'Grid', checked: false, accelerator: 'CmdOrCtrl+G', action: id => window.fired.push(id)},"
            "  {item: 'Separator'}]}]});"
            "await menu.setAsAppMenu(); await menu.get('off').setEnabled(false); window.testMenu = menu;")
        self.main.focus()
        self.app.press_keys("ctrl+k")
        self.main.wait_for("window.fired.length === 1")
        # The disabled item's key does nothing: the next item's action, which comes
        # after it, is the only one reported.
        self.app.press_keys("ctrl+j")
        # A check item toggles itself and reports its action.
        self.app.press_keys("ctrl+g")
        self.main.wait_for("window.fired.includes('grid')")
        self.assertEqual(self.main.eval("window.fired"), ["open", "grid"])
        self.assertTrue(self.main.run("return await window.testMenu.get('grid').isChecked();"))
        self.assertTrue(self.main.eval("window.testMenu.get('grid').checked"))
        # A popup opens at the pointer, as a page opens one on a right click (the
        # press lets the menu take the pointer); Escape dismisses it. The menu maps
        # and takes the keyboard: Escape must reach it, not the page.
        self.main.run("window.menuAsked = 0; window.addEventListener('contextmenu', () => { window.menuAsked += 1; });")
        at = self.main.invoke("plugin:window|inner_position")
        xdotool("mousemove", at["x"] + 600, at["y"] + 400, "click", 3)
        self.main.wait_for("window.menuAsked === 1")
        before = set(viewable_windows())
        self.main.run("await window.testMenu.popup();")
        wait_until(lambda: set(viewable_windows()) - before, message="the popup never showed")
        self.app.press_keys("Escape")
        wait_until(lambda: not set(viewable_windows()) - before, message="Escape left the popup open")
        # The menu is a resource: closing it twice fails the second time.
        self.main.run("await window.testMenu.close();")
        with self.assertRaises(CommandError):
            self.main.run("await window.testMenu.close();")
        self.main.screenshot(os.path.join(SHOTS, "main-menu.png"))

    def test_message_answers_the_pressed_label(self):
        self.app.set_dialog_answers({"message": "Save Anyway", "open": "/tmp/picked.png"})
        pressed = self.main.run(
            "return await window.__LUMENFOLD__.dialog.message('Overwrite?', "
            "{title: 'Lumenfold', kind: 'warning', buttons: {ok: 'Save Anyway', cancel: 'Cancel'}});")
        self.assertEqual(pressed, "Save Anyway")
        self.assertTrue(self.main.run("return await window.__LUMENFOLD__.dialog.ask('Clear?', "
                                      "{okLabel: 'Save Anyway', cancelLabel: 'No'});"))
        self.assertEqual(self.main.run("return await window.__LUMENFOLD__.dialog.open({multiple: false});"),
                         "/tmp/picked.png")
        request = self.app.dialog_requests()[0]
        self.assertEqual(request["args"]["buttons"], ["Save Anyway", "Cancel"])
        self.assertEqual(request["args"]["kind"], "warning")

    def test_a_screenshot_shows_the_background_colour(self):
        # A window outside the ten labels: its page cannot set its own background
        # (the capability refuses it), so only the colour set here reaches it.
        window = self.open_window("colour-test")
        try:
            window.run("document.documentElement.style.background = 'transparent';"
                       "document.body.style.background = 'transparent';"
                       "for (const child of document.body.children) child.style.display = 'none';")
            self.main.invoke("plugin:window|set_background_color", {"label": "colour-test", "value": [200, 30, 40, 255]})
            window.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
            png = window.screenshot(os.path.join(SHOTS, "window-background.png"))
            self.assertEqual(png_pixel(png, 10, 10)[:3], (200, 30, 40))
        finally:
            self.main.invoke("plugin:window|destroy", {"label": "colour-test"})

    def test_files_dropped_on_main_reach_its_page_as_paths(self):
        main = self.main
        main.run("window.drops = []; await window.__LUMENFOLD__.getCurrentWindow().onDragDropEvent("
                 "e => window.drops.push(e.payload));")
        position = main.invoke("plugin:window|outer_position")
        self.app.drag_file("/tmp/a photo.png", (position["x"] + 600, position["y"] + 400))
        drops = main.wait_for("window.drops.some(d => d.type === 'drop') && window.drops")
        kinds = [d["type"] for d in drops]
        self.assertEqual(kinds[0], "enter")
        self.assertEqual(kinds[-1], "drop")
        self.assertNotIn("leave", kinds)  # a drop is not a leave
        self.assertEqual(drops[-1]["paths"], ["/tmp/a photo.png"])
        self.assertEqual(drops[-1]["position"]["type"], "Physical")

    def test_files_dropped_on_another_window_reach_its_page_as_files(self):
        folder = tempfile.mkdtemp(prefix="lumenfold-drop-")
        shot, notes = os.path.join(folder, "shot ü #1.png"), os.path.join(folder, "notes.txt")
        contents = {shot: bytes(range(256)) * 3, notes: b"plain\r\ntext\x00"}
        for path, data in contents.items():
            with open(path, "wb") as f:
                f.write(data)
        # A page that leaves its window where it is put (the About page would centre it).
        support = self.open_window("support", "license.html")
        try:
            support.invoke("plugin:window|set_position", {"label": "support", "value": {"type": "Logical", "x": 900, "y": 150}})
            wait_until(lambda: support.invoke("plugin:window|outer_position") == {"x": 900, "y": 150})
            # Above the main window, which it overlaps.
            support.focus()
            # Like the support page: a drop zone that prevents the default of dragover
            # and drop and reads the files; no handler elsewhere on the page.
            support.run(
                "window.drops = []; const zone = document.createElement('div'); zone.id = 'zone';"
                "zone.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:300px';"
                "document.body.appendChild(zone);"
                "zone.addEventListener('dragover', e => e.preventDefault());"
                "zone.addEventListener('drop', async e => { e.preventDefault();"
                "  const files = Array.from(e.dataTransfer.files);"
                "  window.drops.push(await Promise.all(files.map(async f => ({name: f.name, type: f.type,"
                "    bytes: Array.from(new Uint8Array(await f.arrayBuffer()))}))));"
                "});")
            at = support.invoke("plugin:window|inner_position")
            page_url = support.eval("location.href")

            # Folders and names of files that do not exist are left out.
            subfolder = os.path.join(folder, "sub")
            os.mkdir(subfolder)
            self.app.drag_files([shot, subfolder, os.path.join(folder, "gone.png"), notes],
                                (at["x"] + 100, at["y"] + 150))
            drops = support.wait_for("window.drops.length === 1 && window.drops")
            self.assertEqual([(f["name"], f["type"]) for f in drops[0]],
                             [("shot ü #1.png", "image/png"), ("notes.txt", "text/plain")])
            self.assertEqual([bytes(f["bytes"]) for f in drops[0]], [contents[shot], contents[notes]])

            # A drop beside the zone neither reaches it nor opens the file in the window:
            # the page hears the drag leave, and the zone has had nothing.
            support.run("window.left = 0; window.addEventListener('dragleave', e => { window.left += e.isTrusted; });")
            self.app.drag_files([notes], (at["x"] + 300, at["y"] + 150))
            support.wait_for("window.left > 0")
            self.assertEqual(support.eval("window.drops.length"), 1)
            self.assertEqual(address_a_moment_later(support), page_url)

            # Only the files of the window's last drop can be read back.
            self.assertEqual(support.invoke("internal:dropped_files")[0]["name"], "notes.txt")
            refused = [(support, shot), (support, "/etc/hostname"), (self.main, notes)]
            for window, path in refused:
                with self.subTest(window=window.label, path=path):
                    with self.assertRaises(CommandError) as caught:
                        window.invoke("internal:dropped_file", {"path": path})
                    self.assertEqual(str(caught.exception), f"{path} was not dropped on this window")
        finally:
            self.main.invoke("plugin:window|destroy", {"label": "support"})
            shutil.rmtree(folder)

    def test_every_page_loads_in_its_window(self):
        titles = {"settings": "Settings", "support": "Contact Support", "setup": "Welcome to Lumenfold",
                  "about": "About Lumenfold", "license": "License", "changelog": "Version History",
                  "mcp-log": "MCP Log", "filename-help": "Filename Format", "filename-tokens": "Tokens"}
        for label, title in titles.items():
            with self.subTest(label=label):
                window = self.open_window(label, label + ".html")
                try:
                    self.assertEqual(window.eval("document.title"), title)
                    self.assertEqual(window.eval("window.__LUMENFOLD__.label"), label)
                    window.screenshot(os.path.join(SHOTS, label + ".png"))
                finally:
                    self.main.invoke("plugin:window|destroy", {"label": label})

    def test_reveal_asks_the_file_manager_for_the_resolved_file(self):
        log = os.path.join(self.app.config_home, "file-manager.jsonl")
        manager = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "fake_file_manager.py"), log],
                                   stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(manager.stdout.readline().strip(), "ready")
            target = os.path.join(self.app.config_home, "shown file.png")
            link = os.path.join(self.app.config_home, "link.png")
            with open(target, "w") as f:
                f.write("x")
            os.symlink(target, link)
            self.main.run("await window.__LUMENFOLD__.opener.revealItemInDir(args[0]);", link)
            with open(log) as f:
                calls = [json.loads(line) for line in f]
            self.assertEqual(calls, [{"method": "ShowItems",
                                      "uris": ["file://" + os.path.realpath(target).replace(" ", "%20")]}])
            with self.assertRaises(CommandError) as caught:
                self.main.run("await window.__LUMENFOLD__.opener.revealItemInDir('/no/such/file');")
            self.assertEqual(str(caught.exception), "No such file or directory (os error 2)")
        finally:
            manager.terminate()
            manager.wait(10)

    def test_calls_from_a_foreign_origin_are_refused(self):
        main = self.main
        main.run("window.foreign = []; await window.__LUMENFOLD__.listen('foreign', e => window.foreign.push(e.payload));"
                 "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.src = '/theme-early.js';"
                 "document.body.appendChild(f); await new Promise(r => f.onload = r);")
        self.app._session("POST", "/frame", {"id": 0})
        try:
            outcome = self.app._session("POST", "/execute/async", {"args": [], "script": (
                "const done = arguments[0];"
                "fetch('ipc://localhost/test_emit', {method: 'POST', body: JSON.stringify("
                "{event: 'foreign', target: 'main', payload: 'ran'})})"
                ".then(r => done('answered ' + r.status), e => done('refused'));")})
        finally:
            self.app._session("POST", "/frame/parent", {})
        self.assertEqual(outcome, "refused")
        # Events reach the page in the order they are sent: had the refused call run,
        # its event would come before this one.
        main.invoke("test_emit", {"event": "foreign", "target": "main", "payload": "after"})
        main.wait_for("window.foreign.length > 0")
        self.assertEqual(main.eval("window.foreign"), ["after"])
        main.eval("(document.querySelector('iframe').remove(), true)")

    def test_once_and_unlisten(self):
        got = self.main.run(
            "const api = window.__LUMENFOLD__; const seen = {once: 0, kept: 0, dropped: 0};"
            "await api.once('test-once', () => seen.once++);"
            "await api.listen('test-once', () => seen.kept++);"
            "const stop = await api.listen('test-once', () => seen.dropped++);"
            # Each event reaches all of the page's listeners at once: seen by one, seen by all.
            "const delivered = (n) => new Promise(r => { const check = () => seen.kept >= n ? r() : setTimeout(check, 10);"
            "  check(); });"
            "await api.emit('test-once', 1); await delivered(1); stop();"
            "await api.emit('test-once', 2); await delivered(2);"
            "return seen;")
        self.assertEqual(got, {"once": 1, "kept": 2, "dropped": 1})

    def test_path_plugin(self):
        run = lambda body: self.main.run("const p = window.__LUMENFOLD__.path; return await " + body)
        self.assertEqual(run("p.join('/home/u', 'pics', 'a.png');"), "/home/u/pics/a.png")
        self.assertEqual(run("p.dirname('/home/u/a.png');"), "/home/u")
        self.assertEqual(run("p.basename('/home/u/a.png');"), "a.png")
        self.assertEqual(run("p.extname('/home/u/a.tar.png');"), "png")
        with self.assertRaises(CommandError):
            run("p.extname('/home/u/README');")


    def test_theme_follows_the_window_setting(self):
        main = self.main
        dark = "matchMedia('(prefers-color-scheme: dark)').matches"
        try:
            main.run("await window.__LUMENFOLD__.getCurrentWindow().setTheme('dark');")
            main.wait_for(dark)
            self.assertEqual(main.run("return await window.__LUMENFOLD__.getCurrentWindow().theme();"), "dark")
        finally:
            main.run("await window.__LUMENFOLD__.getCurrentWindow().setTheme(null);")
        main.wait_for("!" + dark)
        self.assertEqual(main.run("return await window.__LUMENFOLD__.getCurrentWindow().theme();"), "light")

    def test_plugin_facts_and_an_updater_without_a_key(self):
        api = "window.__LUMENFOLD__"
        self.assertEqual(self.main.eval(api + ".os.platform()"), "linux")
        self.assertEqual(self.main.run(f"return await {api}.os.arch();"), os.uname().machine)
        self.assertEqual(self.main.run(f"return await {api}.app.getName();"), "Lumenfold")
        with self.assertRaises(CommandError) as caught:
            self.main.run(f"return await {api}.updater.check();")
        # The tests' build has no update key, so it offers no updates.
        self.assertEqual(str(caught.exception), "Updates are not available in this build of Lumenfold.")
        # Every window sees the same storage.
        self.main.eval("(localStorage.setItem('lumenfold.shared', 'yes'), true)")
        other = self.open_window("license", "license.html")
        try:
            self.assertEqual(other.eval("localStorage.getItem('lumenfold.shared')"), "yes")
        finally:
            self.main.invoke("plugin:window|destroy", {"label": "license"})

    def test_window_state_keeps_geometry_but_not_for_denied_labels(self):
        sizes = {}
        # The Settings page and the chooser's page both size their windows to their
        # content, so a page that keeps the size it is given stands in for them.
        pages = {"settings": "license.html", "setup": "license.html"}
        for label in ["settings", "setup"]:
            window = self.open_window(label, pages[label])
            window.run("await window.__LUMENFOLD__.getCurrentWindow().setSize("
                       "new window.__LUMENFOLD__.LogicalSize(520, 360));")
            window.wait_for("window.innerWidth === 520 && window.innerHeight === 360")
            self.main.invoke("plugin:window|destroy", {"label": label})
            window = self.open_window(label, pages[label])
            sizes[label] = window.run("return await window.__LUMENFOLD__.getCurrentWindow().innerSize();")
            self.main.invoke("plugin:window|destroy", {"label": label})
        self.assertEqual((sizes["settings"]["width"], sizes["settings"]["height"]), (520, 360))
        self.assertEqual((sizes["setup"]["width"], sizes["setup"]["height"]), (400, 300))
        state_file = os.path.join(self.app.config_home, "net.brackwell.lumenfold", ".window-state.json")
        with open(state_file) as f:
            saved = json.load(f)
        self.assertIn("settings", saved)
        self.assertNotIn("setup", saved)
        self.assertNotIn("visible", saved["settings"])


class StorageTest(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        with Desktop() as app:
            main = app.window("main")
            main.eval("(localStorage.setItem('lumenfold.test', 'kept'), true)")
            app.restart()
            main = app.window("main")
            self.assertEqual(main.eval("localStorage.getItem('lumenfold.test')"), "kept")
            self.assertTrue(main.eval("window.isSecureContext"))


class NoSharedMemoryTest(unittest.TestCase):
    def test_large_replies_travel_in_the_body_when_the_extension_cannot_be_written(self):
        # A file where the runtime folder should be: no folder can be made in it.
        with tempfile.NamedTemporaryFile() as blocked:
            with Desktop(env={"XDG_RUNTIME_DIR": blocked.name}) as app:
                self.assertEqual(binary_replies(app.window("main"), [262144, 3 * 1048576]), [
                    [262144, 0, "application/octet-stream"],
                    [3 * 1048576, 0, "application/octet-stream"],
                ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
