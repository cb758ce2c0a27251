#!/usr/bin/env python3
"""A small MCP server for the client's tests.

Speaks the protocol over stdio (one JSON message per line) or over
streamable HTTP (--http; the first line on standard output is "PORT <n>").
HTTP answers are JSON bodies, or event streams with --sse.

Tools: nine of them, listed three to a page. The tool "t" does what its
"mode" argument asks:
  text        the texts of "texts" as text parts, with an image part between
  error       an error-flagged result with the text of "text"
  image       only an image part
  structured  only structured content ("value")
  env         the environment this process was started with, as JSON
  pids        {"pid": ..., "grandchild": ...} (grandchild with --grandchild)
  calls       the names of the tools called so far, as JSON
  client      the initialize parameters the client sent, as JSON
  notify      announces a tool list change (stdio: after the answer; HTTP
              with --sse: in the answer's stream; plain HTTP: on the GET
              stream, queued until one is open)
  malformed   answers with a line that is not JSON
  kill        the kill switch: the process exits at once without answering
  sleep       answers after "seconds"
  echo        the text of "text"
  forget      (HTTP) answers, then forgets the session
  deleted     (HTTP) how many sessions clients have ended with DELETE

--state-dir DIR: every start appends a line to DIR/starts; a start finding
DIR/fail exits at once with status 3; DIR/hang makes the server leave
initialize unanswered.
--ignore-eof: stays alive after standard input ends (stdio).
--tools-file FILE: lists the tools of the JSON list in FILE, read afresh for
every listing, in place of the nine; any tool other than "t" answers
"called <name>" whether it is listed or not.
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_SIZE = 3
LONG_DESCRIPTION = "长" * 3000

TOOLS = [
    {"name": "t", "description": "test tool", "inputSchema": {"type": "object"}},
    {"name": "alpha", "description": "a", "inputSchema": {"type": "object"}},
    {"name": "beta", "description": "b", "inputSchema": {"type": "object"}},
    {"name": "gamma", "description": "c", "inputSchema": {"type": "object"}},
    {"name": "long", "description": LONG_DESCRIPTION, "inputSchema": {"type": "object"}},
    {"name": "bare"},
    {"name": "delta", "description": "d", "inputSchema": {"type": "object"}},
    {"name": "epsilon", "description": "e", "inputSchema": {"type": "object"}},
    {"name": "zeta", "description": "f", "inputSchema": {"type": "object", "properties": {"x": {"type": "string"}}}},
]


class Kill(Exception):
    pass


class Malformed(Exception):
    pass


class Server:
    def __init__(self, args):
        self.args = args
        self.calls = []
        self.deleted = 0
        self.client_params = None
        self.grandchild = None
        self.lock = threading.Lock()
        if args.grandchild:
            # Same process group as this server.
            self.grandchild = subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)

    def tools(self):
        if not self.args.tools_file:
            return TOOLS
        with open(self.args.tools_file) as f:
            return json.load(f)

    def hang_initialize(self):
        return self.args.state_dir and os.path.exists(os.path.join(self.args.state_dir, "hang"))

    def handle(self, msg, notify):
        """Returns the answer to a request (None for notifications).

        notify(message) sends a notification in the way the transport does."""
        method = msg.get("method")
        if "id" not in msg:
            return None
        rid = msg["id"]
        params = msg.get("params") or {}
        if method == "initialize":
            self.client_params = params
            asked = params.get("protocolVersion")
            version = asked if asked in ("2025-06-18", "2025-03-26", "2024-11-05") else "2025-06-18"
            return result(rid, {
                "protocolVersion": version,
                "capabilities": {"tools": {"listChanged": True}},
                "serverInfo": {"name": "talveron-test-mcp", "version": "1"},
            })
        if method == "ping":
            return result(rid, {})
        if method == "tools/list":
            cursor = params.get("cursor")
            start = 0
            if cursor:
                if not cursor.startswith("page-"):
                    return error(rid, -32602, "bad cursor")
                start = int(cursor[5:])
            tools = self.tools()
            page = tools[start:start + PAGE_SIZE]
            res = {"tools": page}
            if start + PAGE_SIZE < len(tools):
                res["nextCursor"] = "page-%d" % (start + PAGE_SIZE)
            return result(rid, res)
        if method == "tools/call":
            name = params.get("name")
            args = params.get("arguments") or {}
            with self.lock:
                self.calls.append(name)
            if name != "t":
                return result(rid, {"content": [{"type": "text", "text": "called " + name}]})
            return self.call_t(rid, args, notify)
        return error(rid, -32601, "Method not found")

    def call_t(self, rid, args, notify):
        mode = args.get("mode")
        if mode == "text":
            parts = []
            for i, text in enumerate(args.get("texts", [])):
                if i == 1:
                    parts.append({"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"})
                parts.append({"type": "text", "text": text})
            return result(rid, {"content": parts})
        if mode == "error":
            return result(rid, {"content": [{"type": "text", "text": args.get("text", "")}], "isError": True})
        if mode == "image":
            return result(rid, {"content": [{"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}]})
        if mode == "structured":
            return result(rid, {"content": [], "structuredContent": args.get("value")})
        if mode == "env":
            return text_result(rid, json.dumps(start_environment(), sort_keys=True))
        if mode == "pids":
            grandchild = self.grandchild.pid if self.grandchild else 0
            return text_result(rid, json.dumps({"pid": os.getpid(), "grandchild": grandchild}))
        if mode == "calls":
            with self.lock:
                return text_result(rid, json.dumps(self.calls))
        if mode == "client":
            return text_result(rid, json.dumps(self.client_params))
        if mode == "notify":
            notify({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            return text_result(rid, "notified")
        if mode == "malformed":
            raise Malformed()
        if mode == "kill":
            raise Kill()
        if mode == "echo":
            return text_result(rid, args.get("text", ""))
        if mode == "forget":
            return text_result(rid, "forgotten")
        if mode == "deleted":
            return text_result(rid, str(self.deleted))
        if mode == "sleep":
            time.sleep(float(args.get("seconds", 1)))
            return text_result(rid, "slept")
        return error(rid, -32602, "unknown mode")


def result(rid, res):
    return {"jsonrpc": "2.0", "id": rid, "result": res}


def error(rid, code, message):
    return {"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": message}}


def text_result(rid, text):
    return result(rid, {"content": [{"type": "text", "text": text}]})


def start_environment():
    # The environment given at exec time, before the interpreter changed its
    # own copy.
    with open("/proc/self/environ", "rb") as f:
        raw = f.read()
    env = {}
    for entry in raw.split(b"\0"):
        if not entry:
            continue
        name, _, value = entry.partition(b"=")
        env[name.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
    return env


def die():
    sys.stdout.flush()
    os._exit(0)


def serve_stdio(server):
    out_lock = threading.Lock()

    def write(obj_or_text):
        line = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    later = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        if msg.get("method") == "initialize" and server.hang_initialize():
            continue
        try:
            answer = server.handle(msg, later.append)
        except Kill:
            die()
        except Malformed:
            write("this is not json")
            continue
        if answer is not None:
            write(answer)
        for note in later:
            write(note)
        later.clear()
    if server.args.ignore_eof:
        while True:
            time.sleep(3600)


class Session:
    def __init__(self):
        self.queue = queue.Queue()


def serve_http(server):
    sessions = {}
    sessions_lock = threading.Lock()
    sse = server.args.sse

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def session(self):
            sid = self.headers.get("Mcp-Session-Id")
            with sessions_lock:
                return sessions.get(sid)

        def reply(self, status, body=b"", content_type="application/json", headers=None):
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            try:
                msg = json.loads(body)
            except ValueError:
                self.reply(400, b'{"error":"bad json"}')
                return
            headers = {}
            if msg.get("method") == "initialize":
                if server.hang_initialize():
                    time.sleep(3600)
                sid = uuid.uuid4().hex
                with sessions_lock:
                    sessions[sid] = Session()
                headers["Mcp-Session-Id"] = sid
                sess = sessions[sid]
            else:
                sess = self.session()
                if sess is None:
                    self.reply(404, b'{"error":"session not found"}')
                    return
            notes = []
            try:
                answer = server.handle(msg, notes.append)
            except Kill:
                die()
            except Malformed:
                if sse:
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.end_headers()
                    self.wfile.write(b"event: message\ndata: this is not json\n\n")
                else:
                    self.reply(200, b"this is not json")
                return
            if answer is None:
                self.reply(202)
                return
            if ((msg.get("params") or {}).get("arguments") or {}).get("mode") == "forget":
                with sessions_lock:
                    sessions.pop(self.headers.get("Mcp-Session-Id"), None)
            if sse:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                for note in notes:
                    self.wfile.write(("event: message\ndata: %s\n\n" % json.dumps(note)).encode())
                self.wfile.write(("id: 1\nevent: message\ndata: %s\n\n" % json.dumps(answer)).encode())
                return
            for note in notes:
                sess.queue.put(note)
            self.reply(200, json.dumps(answer).encode(), headers=headers)

        def do_GET(self):
            sess = self.session()
            if sess is None:
                self.reply(404, b'{"error":"session not found"}')
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            try:
                self.wfile.write(b": open\n\n")
                self.wfile.flush()
                while True:
                    try:
                        note = sess.queue.get(timeout=0.5)
                        self.wfile.write(("data: %s\n\n" % json.dumps(note)).encode())
                    except queue.Empty:
                        self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
            except OSError:
                return

        def do_DELETE(self):
            sid = self.headers.get("Mcp-Session-Id")
            with sessions_lock:
                if sessions.pop(sid, None) is not None:
                    server.deleted += 1
            self.reply(200)

    httpd = ThreadingHTTPServer(("127.0.0.1", server.args.port), Handler)
    httpd.daemon_threads = True
    sys.stdout.write("PORT %d\n" % httpd.server_address[1])
    sys.stdout.flush()
    httpd.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--http", action="store_true")
    parser.add_argument("--sse", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir")
    parser.add_argument("--ignore-eof", action="store_true")
    parser.add_argument("--grandchild", action="store_true")
    parser.add_argument("--tools-file")
    parser.add_argument("--tag", action="append", default=[], help="ignored; makes configurations differ")
    args = parser.parse_args()
    if args.state_dir:
        with open(os.path.join(args.state_dir, "starts"), "a") as f:
            f.write("%d\n" % os.getpid())
        if os.path.exists(os.path.join(args.state_dir, "fail")):
            sys.exit(3)
    server = Server(args)
    if args.http:
        serve_http(server)
    else:
        serve_stdio(server)


if __name__ == "__main__":
    main()
