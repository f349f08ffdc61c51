#!/usr/bin/env python3
"""A stand-in for `velnor-node pool` in the tray app's tests: it serves the
local API routes the tray uses and records every request.

Environment:
  STANDIN_PORT              port to listen on (default 17080)
  STANDIN_RECORD            file that gets one JSON line per event
  STANDIN_STATUS            file whose content answers GET /status (200);
                            missing: /status answers 503 with {"error":"x"}
  STANDIN_BALANCE           file whose content answers GET /balance (200);
                            missing: 503
  STANDIN_REFUSE_SETTINGS   answer 503 to this many POST /control/settings first
  STANDIN_IGNORE_SHUTDOWN   "1": answer the shutdown request but keep running
  STANDIN_EXIT_CODE         exit status after a shutdown request (default 0)
  STANDIN_OUTPUT            "1": print lines on both streams at start, and a
                            last piece without a line feed when it ends
  STANDIN_TURN              answers to POST /control/update-turn, one per
                            request, comma-separated, the last one repeated:
                            a status ("200" answers {"go":true}), or "hang"
                            (no answer; the connection is closed after 10 s);
                            default "200"
  STANDIN_EXIT_AFTER_REPORT after answering an update report with this state,
                            stop listening and exit (the next request of the
                            tray app finds nothing on the port)
"""
import http.server
import json
import os
import signal
import sys
import threading
import time

PORT = int(os.environ.get("STANDIN_PORT") or "17080")
RECORD = os.environ.get("STANDIN_RECORD")
STATUS = os.environ.get("STANDIN_STATUS")
BALANCE = os.environ.get("STANDIN_BALANCE")
REFUSE = int(os.environ.get("STANDIN_REFUSE_SETTINGS") or "0")
IGNORE_SHUTDOWN = os.environ.get("STANDIN_IGNORE_SHUTDOWN") == "1"
EXIT_CODE = int(os.environ.get("STANDIN_EXIT_CODE") or "0")
OUTPUT = os.environ.get("STANDIN_OUTPUT") == "1"
TURN = (os.environ.get("STANDIN_TURN") or "200").split(",")
EXIT_AFTER_REPORT = os.environ.get("STANDIN_EXIT_AFTER_REPORT") or None

lock = threading.Lock()
settings_seen = 0
turns_seen = 0


def record(event):
    if not RECORD:
        return
    with lock, open(RECORD, "a") as f:
        f.write(json.dumps(event) + "\n")


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def finish(code):
    if OUTPUT:
        sys.stdout.write("last words")
        sys.stdout.flush()
    os._exit(code)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        record({"method": "GET", "path": self.path})
        if self.path == "/status":
            body = read_file(STATUS) if STATUS else None
            if body is None:
                return self.answer(503, b'{"error":"x"}')
            return self.answer(200, body)
        if self.path == "/balance":
            body = read_file(BALANCE) if BALANCE else None
            if body is None:
                return self.answer(503, b'{"error":"x"}')
            return self.answer(200, body)
        self.answer(404, b'{"error":"not found"}')

    def do_POST(self):
        global settings_seen, turns_seen
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record({"method": "POST", "path": self.path, "body": body,
                "content_type": self.headers.get("content-type")})
        if self.path == "/control/settings":
            with lock:
                settings_seen += 1
                refused = settings_seen <= REFUSE
            if refused:
                return self.answer(503, b'{"error":"not yet"}')
            return self.answer(200, b'{"ok":true}')
        if self.path == "/control/shutdown":
            self.answer(200, b'{"stopping":true}')
            self.wfile.flush()
            if not IGNORE_SHUTDOWN:
                threading.Timer(0.05, finish, [EXIT_CODE]).start()
            return
        if self.path == "/control/update-report":
            try:
                state = json.loads(body).get("state")
            except ValueError:
                state = None
            if EXIT_AFTER_REPORT is not None and state == EXIT_AFTER_REPORT:
                # Nothing accepts connections from here on.
                self.server.socket.close()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", "11")
                self.send_header("connection", "close")
                self.end_headers()
                self.wfile.write(b'{"ok":true}')
                self.wfile.flush()
                record({"event": "exiting"})
                os._exit(0)
            return self.answer(200, b'{"ok":true}')
        if self.path == "/control/update-turn":
            with lock:
                turn = TURN[min(turns_seen, len(TURN) - 1)]
                turns_seen += 1
            if turn == "hang":
                time.sleep(10)
                self.close_connection = True
                return
            status = int(turn)
            body = b'{"go":true}' if 200 <= status <= 299 else b'{"error":{"message":"shutting down","type":"pool_error"}}'
            return self.answer(status, body)
        self.answer(404, b'{"error":"not found"}')


def main():
    record({"event": "started", "args": sys.argv[1:], "pid": os.getpid(), "ppid": os.getppid()})
    if IGNORE_SHUTDOWN:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    if OUTPUT:
        sys.stdout.write("stand-in node listening\n")
        sys.stdout.flush()
        sys.stderr.write("a line on standard error\n")
        sys.stderr.flush()
    record({"event": "listening"})
    server.serve_forever()


if __name__ == "__main__":
    main()
