"""The fake robot skill SDK worker.

Started by the pilot as ``python -m talveron_robot_skill_sdk.worker
--skill-dir <dir>``, it speaks JSON-RPC 2.0 over standard input and output,
one message per line, as the file ``fake_worker.json`` in the skill folder
scripts it, and logs what it receives as JSON lines in ``fake_worker.log``
beside it (or the file the script's ``log_file`` names). Without a script it
says "ready" and answers every pilot call with a plausible result.

The script (every key optional):

``stderr``               lines written to standard error at the start
``stdout_before_ready``  raw lines written to standard output before "ready"
``exit_before_ready``    exit with this status instead of saying "ready"
``ready``                the first message (an object sent as it is), or
                         false to never send one
``log_received``         false: log only the start, not every message
``exit_on_eof``          the status to exit with when standard input ends (0)
``calls``                method -> scripted answer, or a list of scripted answers
                         for the 1st, 2nd, ... call of that method (the last
                         one for every later call)

A scripted answer: ``steps`` (run first, in order), then one of ``result`` (the
value), ``error`` (the error object), ``answer`` (the whole message, sent as
it is), ``raw`` (a line sent instead of an answer), ``no_answer`` (true: say
nothing), ``exit`` (exit with this status instead of answering); without any
of them the default result of the method. ``answer_id`` replaces the call's
id in the answer. After answering "worker.shutdown" the worker exits 0
unless ``stay`` is true.

Steps:

``{"request": {"method", "params"}, "id": ..., "repeat": n}``
    send a request (ids "w-1", "w-2", ... unless ``id`` is given; a null id
    is sent as null and makes it a notification) and wait for its answer; ``repeat`` sends it n
    times, each after the answer to the one before
``{"notify": {"method", "params"}, "repeat": n}``
                                        send a notification (n times)
``{"send": value}``                     send any JSON value as one line
``{"raw": "text"}``                     send the text as one line
``{"line_bytes": n}``                   send a "log" notification line of
                                        exactly n bytes before its line feed
``{"sleep_ms": n}``                     wait n milliseconds
``{"wait_for": "method"}``              wait until a call of that method has
                                        arrived
``{"stderr": "text"}``                  write one line to standard error
``{"exit": status}``                    exit at once

The log holds {"event": "start", "pid", "argv" (the interpreter's whole
command line), "cwd", "env"}, then {"event": "received", "message"} for each
message read ({"event": "received_raw", "line"} for a line that is not JSON)
and {"event": "stdin_closed"} at the end of the input.
"""

import argparse
import json
import os
import sys
import threading
import time

SCRIPT_NAME = "fake_worker.json"
LOG_NAME = "fake_worker.log"


class Log:
    def __init__(self, path, received):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.received = received

    def write(self, entry):
        os.write(self.fd, (json.dumps(entry, separators=(",", ":")) + "\n").encode("utf-8"))


def command_line():
    argv = getattr(sys, "orig_argv", None)
    if argv:
        return list(argv)
    with open("/proc/self/cmdline", "rb") as f:
        return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]


def id_key(value):
    return json.dumps(value, sort_keys=True)


class Worker:
    def __init__(self, script, log):
        self.script = script
        self.log = log
        self.out = sys.stdout.buffer
        self.write_lock = threading.Lock()
        self.lock = threading.Lock()
        self.waiting = {}
        self.calls_seen = {}
        self.arrived = {}
        self.next_request = 0

    def send_line(self, text):
        with self.write_lock:
            self.out.write(text.encode("utf-8") + b"\n")
            self.out.flush()

    def send(self, value):
        self.send_line(json.dumps(value, separators=(",", ":")))

    def exit(self, status):
        try:
            self.out.flush()
        except OSError:
            pass
        sys.stderr.flush()
        os._exit(status)

    def arrival(self, method):
        with self.lock:
            event = self.arrived.get(method)
            if event is None:
                event = self.arrived[method] = threading.Event()
            return event

    def request(self, body, request_id, has_id):
        if not has_id:
            with self.lock:
                self.next_request += 1
                request_id = "w-%d" % self.next_request
        message = {"jsonrpc": "2.0", "id": request_id, "method": body.get("method", "")}
        if "params" in body:
            message["params"] = body["params"]
        if request_id is None:
            self.send(message)
            return
        slot = [threading.Event(), None]
        with self.lock:
            self.waiting[id_key(request_id)] = slot
        self.send(message)
        slot[0].wait()

    def run_step(self, step):
        if "request" in step:
            for _ in range(int(step.get("repeat", 1))):
                self.request(step["request"], step.get("id"), "id" in step)
        elif "notify" in step:
            body = dict(step["notify"])
            message = {"jsonrpc": "2.0", "method": body.get("method", "")}
            if "params" in body:
                message["params"] = body["params"]
            for _ in range(int(step.get("repeat", 1))):
                self.send(message)
        elif "send" in step:
            self.send(step["send"])
        elif "raw" in step:
            self.send_line(step["raw"])
        elif "line_bytes" in step:
            prefix = '{"jsonrpc":"2.0","method":"log","params":{"pad":"'
            suffix = '"}}'
            pad = int(step["line_bytes"]) - len(prefix) - len(suffix)
            self.send_line(prefix + "x" * max(pad, 0) + suffix)
        elif "sleep_ms" in step:
            time.sleep(float(step["sleep_ms"]) / 1000.0)
        elif "wait_for" in step:
            self.arrival(step["wait_for"]).wait()
        elif "stderr" in step:
            sys.stderr.write(step["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in step:
            self.exit(int(step["exit"]))

    def script_for(self, method, count):
        entry = self.script.get("calls", {}).get(method)
        if isinstance(entry, list):
            if not entry:
                return {}
            return entry[min(count, len(entry)) - 1]
        return entry or {}

    @staticmethod
    def default_result(method, params):
        if method == "worker.initialize":
            return {"ok": True}
        if method == "skill.run":
            return {"status": "completed", "result": {}}
        if method == "skill.stop":
            return {"safe": True}
        if method == "skill.validate_input":
            return {"valid": True, "input": params.get("input")}
        if method == "worker.shutdown":
            return {}
        return None

    def handle_call(self, message, count):
        method = message["method"]
        params = message.get("params") or {}
        script = self.script_for(method, count)
        for step in script.get("steps", []):
            self.run_step(step)
        if "exit" in script:
            self.exit(int(script["exit"]))
        if script.get("no_answer"):
            return
        if "raw" in script:
            self.send_line(script["raw"])
            return
        if "answer" in script:
            self.send(script["answer"])
        else:
            answer = {"jsonrpc": "2.0", "id": script["answer_id"] if "answer_id" in script else message.get("id")}
            if "error" in script:
                answer["error"] = script["error"]
            elif "result" in script:
                answer["result"] = script["result"]
            else:
                result = self.default_result(method, params)
                if result is None:
                    answer["error"] = {"code": -32601, "message": "method not found: " + method}
                else:
                    answer["result"] = result
            self.send(answer)
        if method == "worker.shutdown" and not script.get("stay"):
            self.exit(0)

    def serve(self):
        for raw in sys.stdin.buffer:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            try:
                message = json.loads(line)
            except ValueError:
                self.log.write({"event": "received_raw", "line": line})
                continue
            if self.log.received:
                self.log.write({"event": "received", "message": message})
            if not isinstance(message, dict):
                continue
            method = message.get("method")
            if method:
                with self.lock:
                    count = self.calls_seen[method] = self.calls_seen.get(method, 0) + 1
                self.arrival(method).set()
                threading.Thread(target=self.handle_call, args=(message, count), daemon=True).start()
                continue
            with self.lock:
                slot = self.waiting.pop(id_key(message.get("id")), None)
            if slot is not None:
                slot[1] = message
                slot[0].set()
        self.log.write({"event": "stdin_closed"})
        self.exit(int(self.script.get("exit_on_eof", 0)))


def main():
    parser = argparse.ArgumentParser(prog="talveron_robot_skill_sdk.worker")
    parser.add_argument("--skill-dir", required=True)
    args = parser.parse_args()
    script = {}
    script_path = os.path.join(args.skill_dir, SCRIPT_NAME)
    if os.path.exists(script_path):
        with open(script_path, "r", encoding="utf-8") as f:
            script = json.load(f)
    log = Log(script.get("log_file") or os.path.join(args.skill_dir, LOG_NAME), script.get("log_received", True))
    log.write({"event": "start", "pid": os.getpid(), "argv": command_line(), "cwd": os.getcwd(),
               "env": dict(os.environ)})

    for line in script.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    worker = Worker(script, log)
    for line in script.get("stdout_before_ready", []):
        worker.send_line(line)
    if "exit_before_ready" in script:
        worker.exit(int(script["exit_before_ready"]))
    ready = script.get("ready", {"jsonrpc": "2.0", "method": "ready", "params": {}})
    if ready is not False:
        worker.send(ready)
    worker.serve()


if __name__ == "__main__":
    main()
