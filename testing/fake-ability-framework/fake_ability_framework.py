#!/usr/bin/env python3
"""A stand-in robot ability framework for tests.

It serves the ability framework HTTP API that talveron-pilot and
talveron-robot-instance call, from an in-memory state:

  GET    /api/ability-heartbeat            [{id, instanceName, abilityName, version,
                                             state, IPCPort, abilityPort}] of every
                                             instance that is neither terminated nor
                                             inactive and has "heartbeat" on
  GET    /api/manifest/<ability>/<version> the manifest of that ability version
                                             (each name one escaped path segment)
  POST   /api/ability/<instance>/api/task/start   {task_type, input} -> {task_id}
  POST   /api/ability/<instance>/api/task/status  {task_id} -> {status, payload, message}
  GET    /api/instance                     [{instance_id, cr_name, ability_name, state, detail}]
  GET    /api/cr                           [{"metadata": {name}, "spec": {abilityName, version}}]
  POST   /api/package                      zip bytes, Content-Type application/zip and
                                             X-Talveron-Package-Filename; installs a template
  POST   /api/instance                     {connect, start, template} -> {taskId, template};
                                             the new instance is listed at once
  POST   /api/lifecycle-request            {abilityInstanceId, command "connect"}: a
                                             standby instance goes to "running"
  DELETE /api/instance/<instance>          the instance becomes "Terminated"

Packages. An uploaded package installs the template that the script's
"packages" entry for its file name gives; else the one its archive describes
in an "ability.json" member {"template", "ability_name", "version"}; else the
file's stem (ability = stem, version "1.0.0").

Instance ids in paths are matched after percent-decoding one segment, so the
instance "a/b" is reached as /api/ability/a%2Fb/... . Refusals: an unknown
instance, task or template answers 404; a task type that the instance's
manifest does not declare, or an instance that is not running, refuses the
task start with 400 or 409; a body that is not JSON answers 400.

Tasks. A started task gets the id "task-<n>" (n counts from 1). Without a
script, its first status poll answers "completed" with the fake's own payload:
  - "GetExecution" {invocation_id, after_feedback_sequence}: {"execution":
    {status, feedback (items above the sequence), observations, result, error}}
    of the invocation, or "failed" for an invocation it does not know;
  - "StopExecution" {invocation_id, reason}: the invocation becomes "stopped"
    (unless it already ended) and its execution is the payload as above;
  - any other task (an action): the invocation named by input.invocation_id is
    created with the status "invocation_status" (default "running") and the
    payload is {"invocation_id": ..., "accepted": true}.
Task names come from the manifest of the instance's ability and version; an
instance without a manifest accepts every task type as an action.

Scripting, by a JSON file given with --script and at run time through
POST /_control/script (scripts merge; a newer answer for a route goes first):

  {
    "manifests": {"<ability>/<version>": {"schema": {"config": {"openAPIV3Schema": {}}},
                  "tasks": [{"taskType": 1, "taskName": "Pick", "abilityRole": "arm",
                             "actionType": "pick", "schemaVersion": 1, "physical": true,
                             "inputModel": "", "inputFields": [], "returns": []}]}},
    "templates": [{"name": "pick-tpl", "ability_name": "pick", "version": "1.0.0",
                   "activation_state": "standby"}],          # optional per template
    "packages": {"pick.zip": {"template": "pick-tpl", "ability_name": "pick",
                              "version": "1.0.0"}},          # what an upload installs
                                                             # (see Packages)
    "instances": [{"instance_id": "a/b", "cr_name": "pick-tpl", "ability_name": "pick",
                   "version": "1.0.0", "state": "running",   # the rest is defaulted:
                   "instance_name": "...", "detail": null,   # instance_name, detail,
                   "IPCPort": 0, "abilityPort": 0,           # ports, heartbeat true
                   "heartbeat": true}],
    "activation_state": "running",     # state of instances made by POST /api/instance
                                       # ("standby": they wait for a connect; any
                                       # other state but "running": they never run)
    "activation_detail": {"phase": 1}, # their detail (null by default); templates and
                                       # packages may carry both keys for their own
    "connect_not_found": 1,            # the next N connects answer 404 and the
                                       # instance they name is gone from every list
    "delete_refusals": {"<id>": {"status": 500, "body_text": "busy"}},
                                       # DELETE of that instance is refused with this
                                       # answer (the "routes" answer keys) and the
                                       # instance stays; a template (or package) with
                                       # "delete_refusal" passes it to its instances;
                                       # one with "heartbeats": N makes its new
                                       # instances appear in their first N heartbeat
                                       # answers only (then they stop beating)
    "invocation_status": "running",    # status of invocations an action task creates
    "tasks": [{                        # status sequences of started tasks; the first
      "instance_id": "a/b",            # entry whose filters (all optional) match the
      "task_name": "Pick",             # start and whose times are not used up is
      "task_type": 1,                  # taken by the task
      "times": 1,
      "statuses": [{"status": "running"},               # each entry is the status
                   {"status": "completed",              # answer as it is sent; the
                    "payload": {"any": "object"}},      # last one repeats;
                   {"status": "completed",              # "default_payload": true
                    "default_payload": true}]           # fills in the fake's payload
    }],
    "routes": {
      "POST /api/ability/{id}/api/task/start": {  # "METHOD path" on the path as
        "status": 400,                            # received; {x} matches one raw
        "body": {"any": "json"},                  # segment, a trailing * the rest
        "body_text": "plain text",                # a text body, or
        "body_base64": "UEsDBA==",                # raw bytes
        "repeat": 1048576,                        # the body repeated N times
        "content_type": "text/plain",
        "headers": {"X-A": "b"},
        "delay_ms": 200,                          # wait before answering
        "drop": true,                             # close without any answer
        "after": 1,                               # let N matching requests pass first
        "times": 1                                # answer so N times, then as before
      }
    }
  }

Control routes (never logged):
  GET    /_control/requests         the request log, oldest first: {method, path (as
                                    received), query, headers, body (text), json
                                    (the parsed body, or null)}
  DELETE /_control/requests         clears the log
  POST   /_control/script           merges a script (the form above)
  POST   /_control/reset            forgets every script and all state
  GET    /_control/state            {templates, instances, manifests, tasks, invocations,
                                    uploads}
  POST   /_control/instances/<id>   merges the body's keys into the instance, making
                                    it when missing (for example {"state": "standby"})
  DELETE /_control/instances/<id>   forgets the instance (gone from every list)
  POST   /_control/invocations/<id> merges status, result, error and observations into
                                    the invocation (made when missing); "feedback"
                                    items are appended, numbered on from the last
                                    sequence when they carry none
  POST   /_control/exit             {"code": N}: answers, then ends the process
  GET    /_control/process          {pid, pgid, cwd, argv, environ} of the fake

The fake listens on --host (127.0.0.1) and --port (0: the system picks one),
or, with --config, where the "listen" mapping ({host, port}) of that
ability framework configuration (the rendered ability-framework/config.yaml
of a robot instance) says; --host and --port still win when given. It prints
"fake-ability-framework listening on <host>:<port>" once it listens, and
writes the port to --port-file when given. With --request-log every logged
request is also appended to that file as one JSON line, so the log outlives
the fake.
"""

import argparse
import base64
import copy
import io
import json
import os
import re
import socket
import sys
import threading
import time
import uuid
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

FINISHED_INVOCATION = ("succeeded", "failed", "stopped", "interrupted")
GONE_STATES = ("terminated", "inactive")


def pattern_regex(pattern):
    out = ""
    for part in re.split(r"(\{[^}/]*\}|\*$)", pattern):
        if part == "*":
            out += ".*"
        elif part.startswith("{") and part.endswith("}"):
            out += "[^/]+"
        else:
            out += re.escape(part)
    return re.compile(out)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.reset()

    def reset(self):
        self.routes = {}  # "METHOD pattern" -> list of answers, newest first
        self.manifests = {}
        self.templates = {}
        self.packages = {}
        self.instances = {}  # insertion order is list order
        self.activation_state = "running"
        self.activation_detail = None
        self.connect_not_found = 0
        self.delete_refusals = {}  # instance id -> refusing answer
        self.invocation_status = "running"
        self.task_scripts = []
        self.tasks = {}
        self.invocations = {}
        self.uploads = []
        self.task_count = 0
        self.activation_count = 0
        self.port_count = 0

    # --- scripts ---------------------------------------------------------
    def merge_script(self, script):
        self.manifests.update(script.get("manifests") or {})
        for template in script.get("templates") or []:
            self.templates[template["name"]] = dict(template)
        self.packages.update(script.get("packages") or {})
        for inst in script.get("instances") or []:
            self.put_instance(inst["instance_id"], inst)
        if "activation_state" in script:
            self.activation_state = script["activation_state"]
        if "activation_detail" in script:
            self.activation_detail = script["activation_detail"]
        if "connect_not_found" in script:
            self.connect_not_found = int(script["connect_not_found"])
        self.delete_refusals.update(script.get("delete_refusals") or {})
        if "invocation_status" in script:
            self.invocation_status = script["invocation_status"]
        for entry in script.get("tasks") or []:
            self.task_scripts.append(dict(entry))
        for key, answer in (script.get("routes") or {}).items():
            method, _, pattern = key.partition(" ")
            entry = dict(answer)
            entry["method"] = method.upper()
            entry["regex"] = pattern_regex(pattern)
            self.routes.setdefault(key, []).insert(0, entry)

    def scripted(self, method, path):
        for answers in self.routes.values():
            for entry in answers:
                if entry["method"] != method or not entry["regex"].fullmatch(path):
                    continue
                if entry.get("after", 0) > 0:
                    entry["after"] -= 1
                    continue
                if "times" in entry:
                    if entry["times"] <= 0:
                        continue
                    entry["times"] -= 1
                return entry
        return None

    # --- instances -------------------------------------------------------
    def put_instance(self, instance_id, fields):
        inst = self.instances.get(instance_id)
        if inst is None:
            self.port_count += 1
            ability = fields.get("ability_name", "")
            inst = {
                "instance_id": instance_id,
                "instance_name": (ability or "ability") + "-" + str(self.port_count),
                "cr_name": "",
                "ability_name": ability,
                "version": "",
                "state": "running",
                "detail": None,
                "IPCPort": 41000 + self.port_count,
                "abilityPort": 42000 + self.port_count,
                "heartbeat": True,
            }
            self.instances[instance_id] = inst
        inst.update({k: v for k, v in fields.items() if k != "instance_id"})
        return inst

    def live_instance(self, instance_id):
        inst = self.instances.get(instance_id)
        if inst is None or str(inst.get("state", "")).lower() in GONE_STATES:
            return None
        return inst

    def manifest_of(self, inst):
        return self.manifests.get("%s/%s" % (inst.get("ability_name", ""), inst.get("version", "")))

    # --- tasks -----------------------------------------------------------
    def start_task(self, inst, task_type, task_name, task_input):
        self.task_count += 1
        task_id = "task-%d" % self.task_count
        statuses = None
        for entry in self.task_scripts:
            if "instance_id" in entry and entry["instance_id"] != inst["instance_id"]:
                continue
            if "task_name" in entry and entry["task_name"] != task_name:
                continue
            if "task_type" in entry and entry["task_type"] != task_type:
                continue
            if "times" in entry:
                if entry["times"] <= 0:
                    continue
                entry["times"] -= 1
            statuses = copy.deepcopy(entry.get("statuses") or [])
            break
        if not statuses:
            statuses = [{"status": "completed", "default_payload": True}]
        self.tasks[task_id] = {
            "task_id": task_id,
            "instance_id": inst["instance_id"],
            "task_type": task_type,
            "task_name": task_name,
            "input": task_input,
            "statuses": statuses,
            "polls": 0,
        }
        return task_id

    def poll_task(self, task):
        index = min(task["polls"], len(task["statuses"]) - 1)
        task["polls"] += 1
        entry = dict(task["statuses"][index])
        if entry.pop("default_payload", False):
            if "answer" not in task:
                task["answer"] = self.default_answer(task)
            return dict(task["answer"])
        return entry

    def execution_of(self, invocation, after):
        return {
            "status": invocation["status"],
            "feedback": [f for f in invocation["feedback"] if f.get("sequence", 0) > after],
            "observations": invocation["observations"],
            "result": invocation["result"],
            "error": invocation["error"],
        }

    def default_answer(self, task):
        name = task["task_name"]
        task_input = task["input"] if isinstance(task["input"], dict) else {}
        invocation_id = task_input.get("invocation_id", "")
        if name in ("GetExecution", "StopExecution"):
            invocation = self.invocations.get(invocation_id)
            if invocation is None:
                return {"status": "failed", "message": "unknown invocation %s" % invocation_id}
            if name == "StopExecution":
                if invocation["status"] not in FINISHED_INVOCATION:
                    invocation["status"] = "stopped"
                invocation["stop_reason"] = task_input.get("reason", "")
                after = 0
            else:
                after = task_input.get("after_feedback_sequence", 0) or 0
            return {"status": "completed", "payload": {"execution": self.execution_of(invocation, after)}}
        payload = {"accepted": True}
        if invocation_id:
            self.invocations[invocation_id] = {
                "invocation_id": invocation_id,
                "instance_id": task["instance_id"],
                "task_name": name,
                "input": task_input,
                "status": self.invocation_status,
                "feedback": [],
                "observations": [],
                "result": None,
                "error": None,
            }
            payload["invocation_id"] = invocation_id
        return {"status": "completed", "payload": payload}

    def put_invocation(self, invocation_id, fields):
        invocation = self.invocations.get(invocation_id)
        if invocation is None:
            invocation = {"invocation_id": invocation_id, "instance_id": "", "task_name": "", "input": {},
                          "status": self.invocation_status, "feedback": [], "observations": [],
                          "result": None, "error": None}
            self.invocations[invocation_id] = invocation
        for key in ("status", "result", "error", "observations"):
            if key in fields:
                invocation[key] = fields[key]
        for item in fields.get("feedback") or []:
            item = dict(item)
            if "sequence" not in item:
                last = invocation["feedback"][-1]["sequence"] if invocation["feedback"] else 0
                item["sequence"] = last + 1
            invocation["feedback"].append(item)
        return invocation

    def snapshot(self):
        return {
            "templates": list(self.templates.values()),
            "instances": list(self.instances.values()),
            "manifests": self.manifests,
            "tasks": list(self.tasks.values()),
            "invocations": list(self.invocations.values()),
            "uploads": self.uploads,
        }


STATE = State()
REQUEST_LOG = None  # the --request-log file, open for appending


def log_request(entry):
    """Appends entry to the request log; the caller holds STATE.lock."""
    STATE.log.append(entry)
    if REQUEST_LOG is not None:
        REQUEST_LOG.write(json.dumps(entry, ensure_ascii=False) + "\n")
        REQUEST_LOG.flush()


class Refusal(Exception):
    def __init__(self, status, text, answer=None):
        super().__init__(text)
        self.status = status
        self.text = text
        self.answer = answer  # a scripted answer to send instead of the text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-ability-framework/1"
    # Headers and body go out in separate writes; without this a kept-alive
    # connection waits for the client's delayed acknowledgement each time.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- plumbing --------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status, data, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_json(self, status, value):
        self.send_bytes(status, (json.dumps(value, ensure_ascii=False) + "\n").encode())

    def send_text(self, status, text):
        self.send_bytes(status, text.encode(), "text/plain; charset=utf-8")

    def handle_any(self, method):
        split = urlsplit(self.path)
        raw_path = split.path
        body = self.read_body()
        if raw_path.startswith("/_control/"):
            return self.control(method, raw_path, body)
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        with STATE.lock:
            log_request({
                "method": method,
                "path": raw_path,
                "query": split.query,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "json": parsed,
            })
            scripted = STATE.scripted(method, raw_path)
        if scripted is not None:
            return self.answer_scripted(scripted)
        segments = [unquote(s) for s in raw_path.strip("/").split("/")]
        try:
            with STATE.lock:
                status, value = self.route(method, segments, body)
        except Refusal as refusal:
            if refusal.answer is not None:
                return self.send_refusal(refusal.answer)
            return self.send_text(refusal.status, refusal.text)
        return self.send_json(status, value)

    def answer_scripted(self, entry):
        if entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000.0)
        if entry.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(entry.get("status", 200))
        content_type = entry.get("content_type")
        if "body_base64" in entry:
            data = base64.b64decode(entry["body_base64"])
            content_type = content_type or "application/octet-stream"
        elif "body_text" in entry:
            data = entry["body_text"].encode()
            content_type = content_type or "text/plain; charset=utf-8"
        elif "body" in entry:
            data = (json.dumps(entry["body"], ensure_ascii=False) + "\n").encode()
            content_type = content_type or "application/json"
        else:
            data = b""
            content_type = content_type or "application/json"
        if entry.get("repeat"):
            data = data * int(entry["repeat"])
        self.send_bytes(status, data, content_type, entry.get("headers"))

    def send_refusal(self, answer):
        """Answers with a refusal in the form of a scripted route answer."""
        entry = dict({"status": 500}, **answer)
        if not any(key in entry for key in ("body", "body_text", "body_base64")):
            entry["body_text"] = "refused"
        self.answer_scripted(entry)

    # --- control ---------------------------------------------------------
    def control(self, method, path, body):
        try:
            payload = json.loads(body) if body else {}
        except ValueError:
            return self.send_text(400, "control body is not JSON")
        name = unquote(path.rsplit("/", 1)[1]) if path.count("/") >= 3 else ""
        with STATE.lock:
            if path == "/_control/requests" and method == "GET":
                return self.send_json(200, STATE.log)
            if path == "/_control/requests" and method == "DELETE":
                STATE.log.clear()
                return self.send_json(200, {"ok": True})
            if path == "/_control/script" and method == "POST":
                STATE.merge_script(payload)
                return self.send_json(200, {"ok": True})
            if path == "/_control/reset" and method == "POST":
                STATE.reset()
                return self.send_json(200, {"ok": True})
            if path == "/_control/state" and method == "GET":
                return self.send_json(200, STATE.snapshot())
            if path.startswith("/_control/instances/") and method == "POST":
                return self.send_json(200, STATE.put_instance(name, payload))
            if path.startswith("/_control/instances/") and method == "DELETE":
                if STATE.instances.pop(name, None) is None:
                    return self.send_text(404, "unknown instance")
                return self.send_json(200, {"ok": True})
            if path.startswith("/_control/invocations/") and method == "POST":
                return self.send_json(200, STATE.put_invocation(name, payload))
        if path == "/_control/process" and method == "GET":
            return self.send_json(200, {"pid": os.getpid(), "pgid": os.getpgid(0), "cwd": os.getcwd(),
                                        "argv": sys.argv, "environ": dict(os.environ)})
        if path == "/_control/exit" and method == "POST":
            self.send_json(200, {"ok": True})
            self.wfile.flush()
            os._exit(int(payload.get("code", 0)))
        return self.send_text(404, "unknown control route")

    # --- the framework's API ----------------------------------------------
    def json_body(self, body):
        if not body:
            return {}
        try:
            value = json.loads(body)
        except ValueError:
            raise Refusal(400, "request body is not JSON")
        if not isinstance(value, dict):
            raise Refusal(400, "request body is not a JSON object")
        return value

    def route(self, method, s, body):
        if s == ["api", "ability-heartbeat"] and method == "GET":
            beats = []
            for inst in STATE.instances.values():
                if not inst.get("heartbeat", True) or str(inst.get("state", "")).lower() in GONE_STATES:
                    continue
                if "heartbeats_left" in inst:
                    if inst["heartbeats_left"] <= 0:
                        continue
                    inst["heartbeats_left"] -= 1
                beats.append({
                    "id": inst["instance_id"],
                    "instanceName": inst.get("instance_name", ""),
                    "abilityName": inst.get("ability_name", ""),
                    "version": inst.get("version", ""),
                    "state": inst.get("state", ""),
                    "IPCPort": inst.get("IPCPort", 0),
                    "abilityPort": inst.get("abilityPort", 0),
                })
            return 200, beats
        if len(s) == 4 and s[:2] == ["api", "manifest"] and method == "GET":
            manifest = STATE.manifests.get(s[2] + "/" + s[3])
            if manifest is None:
                raise Refusal(404, "manifest %s/%s not found" % (s[2], s[3]))
            return 200, manifest
        if len(s) == 6 and s[:2] == ["api", "ability"] and s[3:5] == ["api", "task"] and method == "POST":
            return self.task_route(s[2], s[5], self.json_body(body))
        if s == ["api", "instance"] and method == "GET":
            return 200, [{
                "instance_id": inst["instance_id"],
                "cr_name": inst.get("cr_name", ""),
                "ability_name": inst.get("ability_name", ""),
                "state": inst.get("state", ""),
                "detail": inst.get("detail"),
            } for inst in STATE.instances.values()]
        if s == ["api", "cr"] and method == "GET":
            return 200, [{"metadata": {"name": t["name"]},
                          "spec": {"abilityName": t.get("ability_name", ""), "version": t.get("version", "")}}
                         for t in STATE.templates.values()]
        if s == ["api", "package"] and method == "POST":
            return self.upload(body)
        if s == ["api", "instance"] and method == "POST":
            req = self.json_body(body)
            template = STATE.templates.get(req.get("template", ""))
            if template is None:
                raise Refusal(404, "template %s not found" % req.get("template", ""))
            STATE.activation_count += 1
            instance_id = str(uuid.uuid4())
            STATE.put_instance(instance_id, {
                "cr_name": template["name"],
                "ability_name": template.get("ability_name", ""),
                "version": template.get("version", ""),
                "state": template.get("activation_state", STATE.activation_state),
                "detail": copy.deepcopy(template.get("activation_detail", STATE.activation_detail)),
            })
            if "delete_refusal" in template:
                STATE.delete_refusals[instance_id] = dict(template["delete_refusal"])
            if "heartbeats" in template:
                STATE.instances[instance_id]["heartbeats_left"] = template["heartbeats"]
            return 200, {"taskId": "activate-%d" % STATE.activation_count, "template": template["name"]}
        if s == ["api", "lifecycle-request"] and method == "POST":
            req = self.json_body(body)
            inst = STATE.live_instance(req.get("abilityInstanceId", ""))
            if inst is None:
                raise Refusal(404, "ability instance %s not found" % req.get("abilityInstanceId", ""))
            if req.get("command") != "connect":
                raise Refusal(400, "unknown lifecycle command %s" % req.get("command"))
            if STATE.connect_not_found > 0:
                STATE.connect_not_found -= 1
                del STATE.instances[inst["instance_id"]]
                raise Refusal(404, "ability instance %s not found" % inst["instance_id"])
            if str(inst.get("state", "")).lower() == "standby":
                inst["state"] = "running"
            return 200, {"ok": True}
        if len(s) == 3 and s[:2] == ["api", "instance"] and method == "DELETE":
            inst = STATE.live_instance(s[2])
            if inst is None:
                raise Refusal(404, "ability instance %s not found" % s[2])
            if s[2] in STATE.delete_refusals:
                raise Refusal(500, "", STATE.delete_refusals[s[2]])
            inst["state"] = "Terminated"
            return 200, {"ok": True}
        raise Refusal(404, "not found")

    def task_route(self, instance_id, op, req):
        inst = STATE.live_instance(instance_id)
        if inst is None:
            raise Refusal(404, "ability instance %s not found" % instance_id)
        if op == "start":
            task_type = req.get("task_type")
            if not isinstance(task_type, int) or isinstance(task_type, bool):
                raise Refusal(400, "task_type must be an integer")
            manifest = STATE.manifest_of(inst)
            task_name = ""
            if manifest is not None:
                names = [t.get("taskName", "") for t in manifest.get("tasks") or [] if t.get("taskType") == task_type]
                if not names:
                    raise Refusal(400, "task type %d is not declared by ability %s" % (task_type, instance_id))
                task_name = names[-1]
            if str(inst.get("state", "")).lower() != "running":
                raise Refusal(409, "ability instance %s is not running" % instance_id)
            return 200, {"task_id": STATE.start_task(inst, task_type, task_name, req.get("input"))}
        if op == "status":
            task = STATE.tasks.get(req.get("task_id", ""))
            if task is None or task["instance_id"] != instance_id:
                raise Refusal(404, "task %s not found" % req.get("task_id", ""))
            return 200, STATE.poll_task(task)
        raise Refusal(404, "not found")

    def upload(self, body):
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/zip":
            raise Refusal(415, "package must be sent as application/zip")
        filename = self.headers.get("X-Talveron-Package-Filename") or ""
        if not filename:
            raise Refusal(400, "X-Talveron-Package-Filename is missing")
        if not zipfile.is_zipfile(io.BytesIO(body)):
            raise Refusal(400, "package %s is not a zip archive" % filename)
        known = STATE.packages.get(filename) or described_package(body)
        stem = filename[:-4] if filename.lower().endswith(".zip") else filename
        template = {
            "name": known.get("template", stem),
            "ability_name": known.get("ability_name", stem),
            "version": known.get("version", "1.0.0"),
        }
        for key in ("activation_state", "activation_detail", "delete_refusal", "heartbeats"):
            if key in known:
                template[key] = known[key]
        STATE.templates[template["name"]] = template
        STATE.uploads.append({"filename": filename, "size": len(body), "template": template["name"]})
        return 200, {"template": template["name"]}

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def described_package(body):
    """The template that the archive's ability.json describes, or {}."""
    try:
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            described = json.loads(archive.read("ability.json"))
    except (KeyError, ValueError, zipfile.BadZipFile):
        return {}
    return described if isinstance(described, dict) else {}


def listen_address(config_path):
    """The host and port of the "listen" mapping of an ability framework
    configuration: two-space indented scalar keys, values plain or quoted."""
    host, port, inside = None, None, False
    with open(config_path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if not line[0].isspace():
                inside = line.rstrip() == "listen:"
                continue
            if not inside:
                continue
            key, _, value = line.strip().partition(":")
            value = value.strip()
            if value.startswith('"'):
                value = json.loads(value)
            elif value.startswith("'"):
                value = value[1:-1].replace("''", "'")
            if key == "host":
                host = value
            elif key == "port":
                port = int(value)
    if port is None:
        raise SystemExit("%s: no listen.port" % config_path)
    return host, port


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_file(path, text):
    """Writes text so that a reader sees all of it or nothing."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description="Stand-in robot ability framework for tests")
    parser.add_argument("--host")
    parser.add_argument("--port", type=int)
    parser.add_argument("--config", help="ability framework configuration whose listen mapping to use")
    parser.add_argument("--script", help="JSON file scripting the state and the answers")
    parser.add_argument("--port-file", help="file that receives the bound port")
    parser.add_argument("--request-log", help="file that receives every logged request as a JSON line")
    args = parser.parse_args()
    host, port = "127.0.0.1", 0
    if args.config:
        configured_host, port = listen_address(args.config)
        host = configured_host or host
    if args.host is not None:
        host = args.host
    if args.port is not None:
        port = args.port
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            STATE.merge_script(json.load(f))
    if args.request_log:
        global REQUEST_LOG
        REQUEST_LOG = open(args.request_log, "a", encoding="utf-8")
    if ":" in host:
        Server.address_family = socket.AF_INET6
    server = Server((host, port), Handler)
    bound = server.server_address[1]
    if args.port_file:
        write_file(args.port_file, str(bound))
    print("fake-ability-framework listening on %s:%d" % (host, bound), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
