"""The three service commands through the real executable's browser mode: place search, update
check and installer download with its progress events, against the scripted local HTTPS server.

    python3 bridge_services_test.py QUORVELIN_BINARY
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fixtures", "scripted_https_server.py")
SIZE = 3_000_000


def main(binary):
    work = tempfile.mkdtemp(prefix="quorvelin-bridge-services-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    site = os.path.join(work, "site")
    # The server ends when its standard input closes: a pipe held open until the end.
    server = subprocess.Popen([sys.executable, SERVER, site], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    app = None
    try:
        port = json.loads(server.stdout.readline())["port"]
        routes = {
            "/tessaron/quorvelin-version.json": {
                "body": json.dumps({"version": "1.3.0", "notes": "n",
                                    "downloads": {"linux": f"https://pemtra.localhost:{port}/dl/app_1.3.0.deb"}})},
            "/dl/app_1.3.0.deb": {"body_size": SIZE},
            "/v2/search": {"body": json.dumps({"pois": [{"name": "故宫", "address": "北京", "lonlat": "116.4,39.9"}]})},
        }
        with open(os.path.join(site, "script.json"), "w", encoding="utf-8") as f:
            json.dump({"gen": 1, "routes": routes}, f)

        env = dict(os.environ)
        env.update({
            "HOME": home,
            "QUORVELIN_CA_FILE": os.path.join(site, "ca.pem"),
            "QUORVELIN_UPDATE_MANIFEST_URL": f"https://www.pemtra.localhost:{port}/tessaron/quorvelin-version.json",
            "QUORVELIN_UPDATE_SITE_DOMAIN": f"pemtra.localhost:{port}",
            "QUORVELIN_TIANDITU_API_BASE": f"https://api.localhost:{port}",
        })
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        app = subprocess.Popen([binary, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        address = app.stdout.readline().strip()
        base, token = address.split("/?token=")
        app_port = int(base.rsplit(":", 1)[1])

        events = []
        stream_open = threading.Event()

        def listen():
            conn = http.client.HTTPConnection("127.0.0.1", app_port, timeout=60)
            conn.request("GET", f"/__bridge/events?token={token}")
            response = conn.getresponse()
            stream_open.set()
            name = None
            while True:
                line = response.fp.readline()
                if not line:
                    return
                line = line.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: ") and name == "update-download-progress":
                    events.append(json.loads(line[6:]))

        threading.Thread(target=listen, daemon=True).start()
        stream_open.wait(10)

        def invoke(cmd, args):
            conn = http.client.HTTPConnection("127.0.0.1", app_port, timeout=60)
            conn.request("POST", "/__bridge/invoke", json.dumps({"cmd": cmd, "args": args}),
                         {"X-Quorvelin-Token": token, "Content-Type": "application/json"})
            return json.loads(conn.getresponse().read())

        check = invoke("check_app_update", {})
        assert check == {"ok": {"currentVersion": "1.0.0", "latestVersion": "1.3.0", "hasUpdate": True, "notes": "n",
                                "pageUrl": "https://www.pemtra.cn/tessaron/quorvelin.html",
                                "downloadUrl": f"https://pemtra.localhost:{port}/dl/app_1.3.0.deb"}}, check

        search = invoke("search_tianditu", {"req": {"keyword": "故宫", "tk": "K", "count": 15}})
        assert search == {"ok": {"places": [{"name": "故宫", "address": "北京", "lon": 116.4, "lat": 39.9}],
                                 "message": ""}}, search

        download = invoke("download_app_update", {"req": {"url": check["ok"]["downloadUrl"], "version": "1.3.0"}})
        target = os.path.join(home, "Downloads", "app_1.3.0.deb")
        assert download == {"ok": {"path": target, "bytes": SIZE}}, download
        with open(target, "rb") as f:
            data = f.read()
        assert data == bytes(i % 251 for i in range(SIZE)), "the file differs from what was served"

        deadline = time.time() + 5
        while time.time() < deadline and (not events or events[-1] != {"received": SIZE, "total": SIZE}):
            time.sleep(0.05)
        assert events and events[0] == {"received": 0, "total": SIZE}, events[:3]
        assert events[-1] == {"received": SIZE, "total": SIZE}, events[-3:]
        assert 3 <= len(events) <= 102, len(events)
        assert app.poll() is None, "the application ended"
        print("ok: search, update check and download through the browser mode;", len(events), "progress events")
    finally:
        if app is not None:
            app.terminate()
            app.wait(10)
        server.terminate()
        server.wait(10)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main(sys.argv[1])
