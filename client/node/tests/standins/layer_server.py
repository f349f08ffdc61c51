#!/usr/bin/env python3
"""A stand-in for coordinator mode's layer script, for the websocket worker's tests.

Download mode:  --mode download --model-dir D --coordinator C --layer-start A --layer-end B
    Records its arguments, then writes D/config.json and exits 0, unless the
    control file asks it to fail first.
Serve mode:     --mode serve --model-dir D --layer-start A --layer-end B --port P
    Serves HTTP on 127.0.0.1:P and the framed TCP fast path on 127.0.0.1:P+1,
    then prints one line. Forward steps answer every input byte XOR 0xFF with
    the shape [1, positions, 3584]; generate steps answer the number after the
    last "-" of the request id as the token (7 when there is none); embed
    requests answer 7168 bytes per token.

Its behaviour comes from "standin.json" in the parent of D (the model
folder), read at every run and every request:
    download_failures  how many download runs fail before one succeeds (0)
    download_stderr    what a failing run writes to standard error ("")
    serve              "ok", "silent" (never prints), "exit" (exits at once)
    fast_path          false: nothing listens on P+1
    fast_status        a status for every fast-path answer (e.g. 503)
    fast_error         the "error" member of those answers
    fast_fault         "big_payload" (one byte more than the request's states),
                       "big_header" (a header over 1 MiB), "stall" (no answer)
    chatty             after its ready line, writes 1 MiB to each of its
                       outputs before it serves
What it sees goes to the model folder: "downloads.jsonl" (one line per
download run), "serve.jsonl" (one line per server start: arguments and pid),
"requests.jsonl" (one line per request: transport, headers, JSON body or
body length).
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HIDDEN = 3584
PER_POSITION = HIDDEN * 2


def control(model_folder):
    try:
        with open(os.path.join(model_folder, "standin.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(model_folder, name, entry):
    with open(os.path.join(model_folder, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


def token_of(request_id):
    tail = request_id.rsplit("-", 1)[-1]
    return int(tail) if tail.isdigit() else 7


def flip(data):
    return bytes(b ^ 0xFF for b in data)


def download(args, model_folder):
    ctl = control(model_folder)
    runs_file = os.path.join(model_folder, "downloads.jsonl")
    runs = 0
    if os.path.exists(runs_file):
        with open(runs_file) as f:
            runs = sum(1 for _ in f)
    record(model_folder, "downloads.jsonl", vars(args))
    if runs < ctl.get("download_failures", 0):
        sys.stderr.write(ctl.get("download_stderr", ""))
        print("no shard")
        return 2
    os.makedirs(args.model_dir, exist_ok=True)
    with open(os.path.join(args.model_dir, "config.json"), "w") as f:
        json.dump({"layers": [args.layer_start, args.layer_end]}, f)
    sys.stderr.write("fetched shard 1/1\n")
    print(" done ")
    return 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    model_folder = ""

    def log_message(self, *_):
        pass

    def answer(self, body, headers=()):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = {"transport": "http", "path": self.path, "headers": list(self.headers.items())}
        mode = self.headers.get("X-Mode")
        if mode is None:
            request = json.loads(body)
            entry["body"] = body.decode()
            record(self.model_folder, "requests.jsonl", entry)
            if request["mode"] == "embed":
                positions = len(request["token_ids"])
                self.answer(b"\x01" * (positions * PER_POSITION),
                            [("X-Shape", json.dumps([1, positions, HIDDEN]))])
            elif request["mode"] == "embed_step":
                self.answer(b"\x02" * PER_POSITION, [("X-Shape", "[1, 1, 3584]")])
            else:
                self.answer(b'{"ok":true}', [("Content-Type", "application/json")])
            return
        entry["body_len"] = len(body)
        record(self.model_folder, "requests.jsonl", entry)
        if mode == "generate":
            token = token_of(self.headers.get("X-Request-Id", ""))
            self.answer(json.dumps({"token_id": token}).encode(),
                        [("Content-Type", "application/json")])
        else:
            positions = len(body) // PER_POSITION
            self.answer(flip(body), [("X-Shape", json.dumps([1, positions, HIDDEN]))])


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def serve_fast(conn, model_folder):
    with conn:
        total, header_len = struct.unpack("<II", read_exact(conn, 8))
        header = json.loads(read_exact(conn, header_len))
        payload = read_exact(conn, total - header_len)
        record(model_folder, "requests.jsonl",
               {"transport": "tcp", "header": header, "body_len": len(payload)})
        ctl = control(model_folder)
        fault = ctl.get("fast_fault")
        if fault == "stall":
            time.sleep(60)
            return
        answer = {"status": ctl.get("fast_status", 200)}
        if "fast_error" in ctl:
            answer["error"] = ctl["fast_error"]
        out = b""
        if header["mode"] == "generate":
            answer["next_token"] = token_of(header["request_id"])
        else:
            answer["shape"] = [1, len(payload) // PER_POSITION, HIDDEN]
            out = flip(payload)
        if fault == "big_payload":
            out += b"\0"
        if fault == "big_header":
            answer["pad"] = "x" * (1 << 20)
        text = json.dumps(answer).encode()
        conn.sendall(struct.pack("<II", len(text) + len(out), len(text)) + text + out)


def fast_loop(listener, model_folder):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_fast, args=(conn, model_folder), daemon=True).start()


def serve(args, model_folder):
    ctl = control(model_folder)
    record(model_folder, "serve.jsonl", dict(vars(args), pid=os.getpid()))
    behaviour = ctl.get("serve", "ok")
    if behaviour == "exit":
        return 0
    if behaviour == "silent":
        while True:
            time.sleep(60)
    Handler.model_folder = model_folder
    http = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if ctl.get("fast_path", True):
        listener = socket.create_server(("127.0.0.1", args.port + 1))
        threading.Thread(target=fast_loop, args=(listener, model_folder), daemon=True).start()
    print("listening on %d" % args.port, flush=True)
    if ctl.get("chatty"):
        # Blocks unless the node keeps reading both outputs.
        sys.stdout.write("o" * (1 << 20))
        sys.stdout.flush()
        sys.stderr.write("e" * (1 << 20))
        sys.stderr.flush()
    http.serve_forever()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--coordinator")
    parser.add_argument("--layer-start", type=int)
    parser.add_argument("--layer-end", type=int)
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    model_folder = os.path.dirname(args.model_dir.rstrip("/"))
    if args.mode == "download":
        return download(args, model_folder)
    return serve(args, model_folder)


if __name__ == "__main__":
    sys.exit(main())
