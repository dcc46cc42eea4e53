#!/usr/bin/env python3
"""Calls sent by the page in the real window reach the core and come back; events from the
core's worker threads reach the page; the page opens on its first route; its web storage
outlives the process.

Drives the window through WebDriver: WebKitWebDriver starts the executable with its
--automation flag, and a script run in the page posts calls on the page's own message
channel ("quorvelin") exactly as the page's host module does, then waits for the shell's
reply through window.__quorvelin.resolve. Needs a display (run it under Xvfb).

Usage: page_command.py PATH/TO/quorvelin
"""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

# Posts one call and resolves with the shell's reply {ok, payload}; the page's own resolve
# goes on receiving every other reply.
CALL_SCRIPT = """
const [id, kind, cmd, args, done] = arguments;
const bridge = window.__quorvelin;
const pageResolve = bridge.resolve;
bridge.resolve = function (replyId, ok, payload) {
  if (replyId !== id) return pageResolve.apply(this, arguments);
  bridge.resolve = pageResolve;
  done({ ok, payload });
};
window.webkit.messageHandlers.quorvelin.postMessage(JSON.stringify({ id, kind, cmd, args }));
"""

PAGE_READY_SCRIPT = """
return Boolean(window.__quorvelin && window.webkit && window.webkit.messageHandlers.quorvelin
               && document.querySelector('#app .topbar'));
"""

# The page's start-up on its own clock (milliseconds since the navigation started), with the
# navigation's start on the epoch clock, so that the test can relate it to the launch.
TIMING_SCRIPT = """
const mark = (name) => {
  const found = performance.getEntriesByName(name, 'mark');
  return found.length ? found[0].startTime : null;
};
const navigation = performance.getEntriesByType('navigation')[0];
return {
  navigationStart: performance.timeOrigin,
  domInteractive: navigation && navigation.domInteractive > 0 ? navigation.domInteractive : null,
  mounted: mark('quorvelin-mounted'),
  firstFrame: mark('quorvelin-first-frame'),
};
"""

STORAGE_KEY = "quorvelin_window_test"
PRODUCT_PAGE_OVERRIDE = "https://127.0.0.1:9/window-test.html"
PAGE_SETTING_KEYS = ["tiandituDefaultKey", "tiandituTileBase", "amapTileBase", "tencentTileBase", "osmTileBase",
                     "cosDomain", "productPageUrl", "tiandituSignupUrl", "tiandituConsoleUrl", "pageOriginHost"]

# Listens to "image-progress", probes an image (an asynchronous command whose progress events
# come from a worker thread), and reports the reply and the names of the events the page got.
PROBE_SCRIPT = """
const [path, done] = arguments;
const bridge = window.__quorvelin;
const pageResolve = bridge.resolve;
const pageEmit = bridge.emit;
const waiting = new Map();
const seen = [];
// The probe's last progress event (100 %) may reach the page after its reply.
let lastProgressSeen;
const lastProgress = new Promise((resolve) => { lastProgressSeen = resolve; });
bridge.resolve = function (id, ok, payload) {
  const reply = waiting.get(id);
  if (!reply) return pageResolve.apply(this, arguments);
  waiting.delete(id);
  reply({ ok, payload });
};
bridge.emit = function (name, payload) {
  const value = JSON.parse(payload);
  seen.push({ name, payload: value });
  if (name === 'image-progress' && value.percent === 100) lastProgressSeen();
  return pageEmit.apply(this, arguments);
};
const call = (id, kind, cmd, args) => new Promise((resolve) => {
  waiting.set(id, resolve);
  window.webkit.messageHandlers.quorvelin.postMessage(JSON.stringify({ id, kind, cmd, args }));
});
(async () => {
  const listened = await call(910001, 'host', 'event.listen', { event: 'image-progress' });
  const probe = await call(910002, 'invoke', 'probe_image', { req: { path } });
  if (probe.ok) await lastProgress;
  await call(910003, 'host', 'event.unlisten', { event: 'image-progress' });
  bridge.resolve = pageResolve;
  bridge.emit = pageEmit;
  const value = probe.ok ? JSON.parse(probe.payload) : probe.payload;
  done({
    listened,
    ok: probe.ok,
    size: probe.ok ? [value.width, value.height] : value,
    events: seen.map((e) => e.name + ':' + (typeof e.payload.percent)),
  });
})();
"""


def write_png(path, width, height):
    """A small opaque RGB image, written without any imaging library."""
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (x * 4 % 256, y * 4 % 256, 128))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read().decode(errors='replace')}") from None

    def script(self, source, args, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.request("POST", f"/session/{self.session}/execute/{kind}",
                            {"script": source, "args": args})["value"]


# Starts the executable through the driver and waits until the page has mounted; returns the
# epoch time at which the start was asked for.
def start_session(driver, binary):
    launched = time.time()
    created = driver.request("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}, timeout=120)
    driver.session = created["value"]["sessionId"]
    deadline = time.monotonic() + 30
    while not driver.script(PAGE_READY_SCRIPT, []):
        if time.monotonic() > deadline:
            raise RuntimeError("the page did not mount its frame")
        time.sleep(0.2)
    return launched


# Prints how long the start-up took, from the launch to the page's first frame (a measurement,
# not a check: the time depends on the machine and its load).
def report_start_up(driver, launched):
    deadline = time.monotonic() + 10
    timing = driver.script(TIMING_SCRIPT, [])
    while timing.get("firstFrame") is None and time.monotonic() < deadline:
        time.sleep(0.1)
        timing = driver.script(TIMING_SCRIPT, [])
    start = timing["navigationStart"] / 1000 - launched

    def at(key):
        value = timing.get(key)
        return "?" if value is None else f"{start + value / 1000:.3f} s"

    print(f"start-up after launch: page requested {start:.3f} s, document parsed {at('domInteractive')}, "
          f"app mounted {at('mounted')}, first frame {at('firstFrame')}")


# Ends the session: the driver closes the view, which closes the window and ends the process.
def end_session(driver):
    driver.request("DELETE", f"/session/{driver.session}", timeout=30)
    driver.session = None


# Starts a WebKitWebDriver on a free port and waits until it answers.
def start_driver():
    port = free_port()
    # The executable the driver starts inherits this environment: a run-time override of a page
    # setting, which the page's settings must carry.
    env = dict(os.environ, QUORVELIN_PRODUCT_PAGE_URL=PRODUCT_PAGE_OVERRIDE)
    process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    driver = Driver(port)
    for _ in range(100):
        try:
            driver.request("GET", "/status", timeout=2)
            break
        except (OSError, RuntimeError):
            time.sleep(0.1)
    return process, driver


def stop_driver(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


# Waits until no instance started for automation is left, so that the next one starts
# fresh and its web storage is what the last one left on disk.
def wait_for_instances_to_end(binary, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if subprocess.run(["pgrep", "-f", f"{binary} --automation"], stdout=subprocess.DEVNULL).returncode != 0:
            return
        time.sleep(0.2)


def main():
    binary = sys.argv[1]
    driver_process, driver = start_driver()
    failures = []
    try:
        report_start_up(driver, start_session(driver, binary))
        route_check = "return location.pathname === '/' && !!document.querySelector('#app .view-wizard')"
        deadline = time.monotonic() + 10
        while not driver.script(route_check, []):
            if time.monotonic() > deadline:
                failures.append("the window did not open on the first route: " + driver.script("return location.href", []))
                break
            time.sleep(0.2)

        cases = [
            # A synchronous core command: the dispatcher runs it and it replies null.
            ("invoke", "cancel_cut", {}, {"ok": True, "payload": "null"}),
            # An asynchronous core command: its argument error comes back from a worker thread
            # of the task runtime, through the GTK main loop.
            ("invoke", "probe_image", {}, {"ok": False, "payload": json.dumps(
                "invalid args `req` for command `probe_image`: command probe_image missing required key req")}),
            # A name outside the command table: rejected by the shell with the name.
            ("invoke", "nope", {}, {"ok": False, "payload": '"Command nope not found"'}),
            # Host services: the version, and one outside the grant.
            ("host", "app.version", {}, {"ok": True, "payload": '"1.0.0"'}),
            ("host", "fs.readFile", {"path": "/etc/passwd"},
             {"ok": False, "payload": '"host service `fs.readFile` is not allowed"'}),
            ("host", "opener.openUrl", {"url": "file:///etc/passwd"},
             {"ok": False, "payload": json.dumps(
                 "opening `file:///etc/passwd` is not allowed: only http, https, mailto and tel links are opened")}),
        ]
        for number, (kind, cmd, args, expected) in enumerate(cases):
            reply = driver.script(CALL_SCRIPT, [900000 + number, kind, cmd, args], asynchronous=True)
            status = "ok" if reply == expected else "FAIL"
            print(f"{status}: {kind} {cmd} -> {json.dumps(reply, ensure_ascii=False)}")
            if reply != expected:
                failures.append(f"{kind} {cmd}: expected {expected}, got {reply}")

        # The page's settings come from the run-time configuration, as in the browser mode.
        reply = driver.script(CALL_SCRIPT, [900100, "host", "app.settings", {}], asynchronous=True)
        settings = json.loads(reply["payload"]) if reply.get("ok") else None
        # (Only the product page is printed: the settings hold the shared key.)
        print(f"host app.settings -> ok={reply.get('ok')}, productPageUrl={(settings or {}).get('productPageUrl')}")
        if not isinstance(settings, dict) or list(settings) != PAGE_SETTING_KEYS:
            failures.append(f"app.settings: expected the keys {PAGE_SETTING_KEYS}, got {list(settings or [])}")
        elif settings["productPageUrl"] != PRODUCT_PAGE_OVERRIDE or settings["pageOriginHost"] != "app":
            failures.append("app.settings does not carry the run-time configuration: "
                            f"{settings['productPageUrl']}, {settings['pageOriginHost']}")

        with tempfile.TemporaryDirectory() as folder:
            image = os.path.join(folder, "map.png")
            write_png(image, 64, 48)
            probe = driver.script(PROBE_SCRIPT, [image], asynchronous=True)
        print(f"probe_image with events: {json.dumps(probe)}")
        expected_probe = {"listened": {"ok": True, "payload": "null"}, "ok": True, "size": [64, 48]}
        if {k: probe.get(k) for k in expected_probe} != expected_probe:
            failures.append(f"probe_image: expected {expected_probe}, got {probe}")
        if not probe.get("events") or any(e != "image-progress:number" for e in probe["events"]):
            failures.append(f"image-progress events did not reach the page: {probe.get('events')}")

        # Web storage written in one run is there in the next.
        stamp = f"kept-{time.time()}"
        driver.script(f"localStorage.setItem('{STORAGE_KEY}', '{stamp}'); return true", [])
        end_session(driver)
        stop_driver(driver_process)
        wait_for_instances_to_end(binary)
        driver_process, driver = start_driver()
        start_session(driver, binary)
        kept = driver.script(f"return localStorage.getItem('{STORAGE_KEY}')", [])
        print(f"web storage after a restart: {kept}")
        if kept != stamp:
            failures.append(f"web storage was not kept: expected {stamp}, got {kept}")
    finally:
        if driver.session:
            try:
                driver.request("DELETE", f"/session/{driver.session}", timeout=10)
            except (OSError, RuntimeError):
                pass
        stop_driver(driver_process)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("page commands reach the core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
