#!/usr/bin/python3
"""Stand-in for the installation's Python and the local backend it runs.

The shell starts it as `python/bin/python3 -m <module>` in the data directory, with an exact
environment and one line of JSON on standard input. Because the shell passes no variable of
ours, the behaviour is scripted through `fake-backend-script.json` in the working directory
(the data directory), and everything received is appended as JSON lines to
`fake-backend-record.jsonl` there:

  {"kind": "start", "t": T, "argv": [...], "env": {...}, "payload": {...}, "stdin_eof": true, ...}
  {"kind": "request", "t": T, "method": "GET", "path": "/api/...", "headers": {...}}
  {"kind": "grandchild", "pid": N}

Script members (all optional):
  ready_after_secs   the status endpoint answers 404 until this long after start
  status_code        the status endpoint always answers this code (e.g. 401, 404, 503)
  health_code        the health check answers this code (default 200)
  exit_after_secs    exit after this long, with exit_code (default 1)
  exit_code          the exit code for exit_after_secs
  stderr_line        a line written to standard error at start (e.g. "address already in use")
  no_listen          do not bind the port at all
  fork_grandchild    start a sleeping grandchild (its pid is recorded)
  session_code       the code the session endpoint hands out (default a fixed safe code)
  install_id         the status answer's data.install_id (default null)
  rerudad_launch     the `data` of the connector's launch answer (default {"run": false}, so
                     the demo never starts a connector); while paused, run is false and paused
                     true. The server-link members are read again at every request, so a test
                     may change them while the backend runs.
  rerudad_launch_code  the launch answer's HTTP status (default 200)
  pause_code         the pause endpoint's HTTP status (default 200; it confirms what it was sent)
  access_code        the status of POST /api/desktop/server-link/access/entries (default 200)
  access_answer      that endpoint's whole answer (default success with data {"id": "grant-1"})
  release            the release channel's answer (/api/desktop/update/...): a release document
                     served with 200, or {"status": N} for a bare status (204 = no update)
  computer_use       {"status": N, "body": {...}} for GET /api/desktop/computer-use (default
                     Computer Use off); PUT of the same path and POST of .../apps answer
                     computer_use_save / computer_use_apps alike (default 200 with the
                     received object as `data`)

Run with "-c <script> <dir>" (the first-run sample install) it creates <dir>/corvane_sample.
The same program serves a small dashboard page, so it is also the demo backend. Installed as the
demo (a file `demo-mode` beside it), it records nothing secret: only the kind, time, method and
path of the last DEMO_RECORD_LIMIT entries, never the launch secret, the environment or a header.
Inside the
shell's window that page listens for the tab events and reports each one it receives through
the `test_log` command as "page: event <name> <payload>" (and "page: tabs ready", or "page: tabs
not announced" for a page whose query holds "notabs"; "page: mic <outcome>" for one whose query
holds "askmic", which also becomes its title).
"""

import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

SCRIPT_FILE = "fake-backend-script.json"
RECORD_FILE = "fake-backend-record.jsonl"
KEY_HEADER = "X-Corvane-Desktop-Key"
DEMO_RECORD_LIMIT = 50
DEMO_MODE = os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo-mode"))
record_lock = threading.Lock()
server_link_state = {"paused": False}


def record(entry):
    if DEMO_MODE:
        entry = {k: entry[k] for k in ("kind", "t", "method", "path") if k in entry}
        if "path" in entry:
            # The query may carry a session code.
            entry["path"] = entry["path"].split("?", 1)[0]
    line = json.dumps(entry, sort_keys=True) + "\n"
    with record_lock:
        if DEMO_MODE:
            try:
                with open(RECORD_FILE, encoding="utf-8") as f:
                    kept = f.readlines()[-(DEMO_RECORD_LIMIT - 1):]
            except OSError:
                kept = []
            tmp = RECORD_FILE + ".part"
            with open(tmp, "w", encoding="utf-8") as f:
                f.writelines(kept + [line])
            os.replace(tmp, RECORD_FILE)
            return
        with open(RECORD_FILE, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


def load_script():
    try:
        with open(SCRIPT_FILE, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


DASHBOARD_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Corvane dashboard (demo)</title>
<style>body{font-family:sans-serif;margin:3em;color:#222;background:#fafafa}code{background:#eee;padding:2px 4px}</style>
</head><body>
<h1>Corvane dashboard</h1>
<p>This is the demo backend. The shell started it, handed it the launch secret on standard
input and opened this page with a one-time session code.</p>
<p>Page: <code>{path}</code></p>
<script>
// In the shell's window: listen for the shell's tab events, say the tabs are ready, and write
// every event received into the desktop log (test launches only), so a test can see delivery.
(function () {
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  function log(line) { ipc.invoke("test_log", {line: "page: " + line}).catch(function () {}); }
  function listen(name) {
    return ipc.invoke("plugin:event|listen", {event: name, target: {kind: "Any"},
      handler: ipc.transformCallback(function (e) {
        log("event " + e.event + " " + JSON.stringify(e.payload));
      })});
  }
  // A page opened with "askmic" in its query asks for the microphone and shows the outcome in
  // its title (and the log, where the window may write to it).
  if (/[?&]askmic/.test(location.search) && navigator.mediaDevices) {
    navigator.mediaDevices.getUserMedia({audio: true}).then(function (s) {
      s.getTracks().forEach(function (t) { t.stop(); });
      return "allowed";
    }, function (e) { return e.name; }).then(function (r) {
      document.title = "mic " + r;
      log("mic " + r);
    });
  }
  // A page opened with "notabs" in its query never says its tabs are ready.
  var announce = !/[?&]notabs/.test(location.search);
  Promise.all([listen("corvane://tab-command"), listen("corvane://open-tab"),
               listen("corvane://voice-tray-action")])
    .then(function () { if (announce) return ipc.invoke("desktop_tabs_ready"); })
    .then(function () { log(announce ? "tabs ready" : "tabs not announced"); },
          function (e) { log("listen failed: " + e); });
})();
</script>
</body></html>
"""


def make_handler(secret, script, started_at, codes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            sys.stderr.write("fake backend: " + (fmt % args) + "\n")

        def answer(self, status, body, content_type="application/json", extra=()):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def json_answer(self, status, obj):
            self.answer(status, json.dumps(obj))

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            record({"kind": "request", "t": time.time(), "method": self.command, "path": self.path,
                    "headers": {k: v for k, v in self.headers.items()}, "body": body})
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)

            if url.path == "/api/healthcheck":
                code = int(script.get("health_code", 200))
                return self.json_answer(code, {"status": "ok" if code == 200 else "starting"})

            if url.path == "/api/desktop/session/start":
                # A browser navigation: it carries the one-time code, never the launch secret.
                code = (query.get("code") or [""])[0]
                nxt = (query.get("next") or ["/"])[0]
                if code not in codes or not nxt.startswith("/") or nxt.startswith("//"):
                    return self.answer(403, "bad session code", "text/plain")
                codes.discard(code)
                return self.answer(302, "", "text/plain", [("Location", nxt)])

            if url.path.startswith("/api/"):
                if self.headers.get(KEY_HEADER) != secret:
                    return self.json_answer(401, {"success": False, "detail": "unauthorized"})
                if url.path == "/api/desktop/status":
                    forced = script.get("status_code")
                    if forced is not None and int(forced) != 200:
                        return self.json_answer(int(forced), {"success": False})
                    if time.monotonic() - started_at < float(script.get("ready_after_secs", 0)):
                        return self.json_answer(404, {"success": False})
                    return self.json_answer(200, {"success": True, "data": {
                        "signed_in": False, "install_id": script.get("install_id")}})
                if url.path == "/api/desktop/session/code" and self.command == "POST":
                    code = script.get("session_code", "demoSessionCode-1")
                    codes.add(code)
                    return self.json_answer(200, {"success": True, "data": {"code": code}})
                if url.path.startswith("/api/desktop/server-link/"):
                    return self.server_link(url.path, body)
                if url.path.startswith("/api/desktop/update/"):
                    release = script.get("release")
                    if release is None or "status" in release:
                        status = 204 if release is None else int(release["status"])
                        self.send_response(status)
                        self.send_header("Content-Length", "0")
                        self.send_header("Connection", "close")
                        self.end_headers()
                        return None
                    return self.json_answer(200, release)
                if url.path.startswith("/api/desktop/computer-use"):
                    return self.computer_use(url.path, body)
                if url.path == "/api/desktop/activity":
                    return self.json_answer(200, {"success": True, "data": {
                        "active_turns": 0, "active_flow_runs": 0,
                        "active_background_commands": 0}})
                return self.json_answer(404, {"success": False, "detail": "not found"})

            return self.answer(200, DASHBOARD_PAGE.replace("{path}", url.path),
                               "text/html; charset=utf-8")

        def server_link(self, path, body):
            live = load_script()
            if path == "/api/desktop/server-link/rerudad/launch" and self.command == "GET":
                data = dict(live.get("rerudad_launch") or {"run": False})
                if server_link_state.get("paused"):
                    data.update({"run": False, "paused": True})
                return self.json_answer(int(live.get("rerudad_launch_code", 200)),
                                        {"success": True, "data": data})
            if path == "/api/desktop/server-link/rerudad/pause" and self.command == "POST":
                code = int(live.get("pause_code", 200))
                if code != 200:
                    return self.json_answer(code, {"success": False})
                try:
                    wanted = json.loads(body).get("paused")
                except (ValueError, AttributeError):
                    wanted = None
                if not isinstance(wanted, bool):
                    return self.json_answer(400, {"success": False})
                server_link_state["paused"] = wanted
                return self.json_answer(200, {"success": True, "data": {"paused": wanted}})
            if path == "/api/desktop/server-link/access/entries" and self.command == "POST":
                answer = live.get("access_answer",
                                  {"success": True, "data": {"id": "grant-1"}})
                return self.json_answer(int(live.get("access_code", 200)), answer)
            return self.json_answer(404, {"success": False, "detail": "not found"})

        def computer_use(self, path, body):
            key = {("GET", "/api/desktop/computer-use"): "computer_use",
                   ("PUT", "/api/desktop/computer-use"): "computer_use_save",
                   ("POST", "/api/desktop/computer-use/apps"): "computer_use_apps"}.get(
                       (self.command, path))
            if key is None:
                return self.json_answer(404, {"success": False, "detail": "not found"})
            scripted = script.get(key)
            if scripted is not None:
                return self.json_answer(int(scripted.get("status", 200)), scripted.get("body"))
            if key == "computer_use":
                return self.json_answer(200, {"success": True, "data": {
                    "enabled": False, "state": "disabled", "apps": []}})
            try:
                received = json.loads(body)
            except ValueError:
                return self.json_answer(400, {"success": False, "error": "not JSON"})
            return self.json_answer(200, {"success": True, "data": received})

        do_GET = handle_any
        do_POST = handle_any
        do_PUT = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True  # as the real backend's server does


def sample_install(target):
    os.makedirs(os.path.join(target, "corvane_sample"), exist_ok=True)
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "-c":
        record({"kind": "sample_install", "argv": sys.argv[1:], "env": dict(os.environ)})
        return sample_install(sys.argv[3] if len(sys.argv) > 3 else ".")

    started_at = time.monotonic()
    line = sys.stdin.readline()
    rest = sys.stdin.read()
    try:
        payload = json.loads(line)
    except ValueError:
        payload = None
    script = load_script()
    record({"kind": "start", "t": time.time(), "argv": sys.argv[1:], "env": dict(os.environ), "payload": payload,
            "payload_line": line, "stdin_eof": rest == "", "pid": os.getpid(), "cwd": os.getcwd()})
    if not isinstance(payload, dict) or not isinstance(payload.get("launch_secret"), str):
        sys.stderr.write("fake backend: no launch secret on standard input\n")
        return 3
    secret = payload["launch_secret"]

    if script.get("fork_grandchild"):
        child = subprocess.Popen(["/bin/sleep", "300"], stdin=subprocess.DEVNULL)
        record({"kind": "grandchild", "pid": child.pid})
    if script.get("stderr_line"):
        sys.stderr.write(script["stderr_line"] + "\n")
        sys.stderr.flush()
    if "exit_after_secs" in script:
        code = int(script.get("exit_code", 1))

        def leave():
            time.sleep(float(script["exit_after_secs"]))
            os._exit(code)

        threading.Thread(target=leave, daemon=True).start()

    host = os.environ.get("FASTAPI_SERVER_HOST", "127.0.0.1")
    port = int(os.environ.get("FASTAPI_HTTP_PORT", "0"))
    if script.get("no_listen"):
        while True:
            time.sleep(3600)
    try:
        server = Server((host, port), make_handler(secret, script, started_at, set()))
    except OSError as e:
        sys.stderr.write(f"ERROR: [Errno {e.errno}] error while attempting to bind on address "
                         f"('{host}', {port}): address already in use\n")
        return 1
    sys.stderr.write(f"fake backend: serving http://{host}:{port}/\n")
    sys.stderr.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
