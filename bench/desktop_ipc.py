#!/usr/bin/python3
"""Command-channel figures of the desktop application, measured inside the page.

    xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/desktop_ipc.py build/release/src/lumenfold-test

The test program is needed: the shipped lumenfold refuses WebDriver and the test commands.

Prints the mean small-call latency, a 10 MiB binary reply, a 10 MiB JSON round trip
and 500 native events, in milliseconds from the page's call to its reply.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
if len(sys.argv) > 1:
    os.environ["LUMENFOLD_EXE"] = sys.argv[1]
os.environ.setdefault("NO_AT_BRIDGE", "1")
import lfdesktop  # noqa: E402

MEASURE = """
const api = window.__LUMENFOLD__;
for (let i = 0; i < 20; i++) await api.invoke('test_echo', {i});
let t = performance.now();
for (let i = 0; i < 500; i++) await api.invoke('test_echo', {i});
const small = (performance.now() - t) / 500;
t = performance.now();
await api.invoke('test_bytes', {size: 10 * 1024 * 1024});
const bytesDown = performance.now() - t;
const payload = 'x'.repeat(10 * 1024 * 1024);
t = performance.now();
await api.invoke('test_echo', {payload});
const jsonRoundTrip = performance.now() - t;
let got = 0;
await api.listen('bench', () => { got++; });
t = performance.now();
for (let i = 0; i < 500; i++) api.invoke('test_emit', {event: 'bench', target: 'main', payload: i});
while (got < 500) await new Promise(r => setTimeout(r, 1));
const events = performance.now() - t;
return {small_call_ms: small, bytes_10mib_reply_ms: bytesDown, json_10mib_round_trip_ms: jsonRoundTrip,
        events_500_ms: events};
"""

with lfdesktop.Desktop() as app:
    print(json.dumps(app.window("main").run(MEASURE), indent=2))
