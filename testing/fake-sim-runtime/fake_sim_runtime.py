#!/usr/bin/env python3
"""A stand-in simulation runtime for tests.

It serves the runtime HTTP API the server relies on (health, runtime and
profiles, scenes and scene instances with their operations, snapshot,
evaluation and robots, robot state, sensors, commands and hold, runtime
bundles, viewer scene and its GLB content, the visual files of the native
assets "box", "pallet", "target" and "r1_pro_chassis") from an in-memory
state, plus
WebSocket streams (instance pose stream, robot sensor frame streams).

Every answer can be scripted, per route, by a JSON file given with --script
and at run time through the control routes under /_control:

  {
    "profile": {...RuntimeProfile...},          # replaces the default profile
    "runtime": {...},                           # keys merged into /api/v1/runtime
    "scenes": [...SceneDescriptor...],          # replaces the default scene list
    "start_state": "starting",                  # state of new instances ("running")
    "routes": {
      "GET /api/v1/scene-instances/{id}": {     # "METHOD path"; {x} matches one
        "status": 409,                          # segment, a trailing * the rest
        "body": {"any": "json"},                # JSON body, or
        "body_text": "plain text",              # a text body, or
        "body_base64": "Z2xURg==",              # raw bytes, and/or
        "repeat": 1048576,                      # the text/bytes repeated N times
        "body_prefix": "[",                     # text put before the body
        "content_type": "text/plain",
        "headers": {"X-A": "b"},
        "delay_ms": 200,                        # wait before answering
        "times": 1                              # answer so N times, then as before
      }
    },
    "streams": {
      "/api/v1/scene-instances/{id}/pose-stream": {
        "messages": [{"any": "json"}, "text",   # sent in order after the upgrade;
                     {"binary_base64": "AP8="}],  # an object of this one key
                                                # is sent as a binary frame
        "interval_ms": 50, "close": true,       # close (1000) after the last message
        "refuse": 403                           # or: answer the upgrade with this
      }                                         # status instead
    }
  }

A stream that stays open answers a close frame of the client with its own
and ends; each such end is recorded (path and close code).

Control routes:
  GET    /_control/requests   the request log (method, path as received, query,
                              headers, body text), oldest first
  DELETE /_control/requests   clears the log
  POST   /_control/script     merges a script (same form as the file)
  POST   /_control/reset      drops scripted routes and the state
  POST   /_control/instances/{id}  merges the body's keys into that instance
                              (for example {"state": "running"})
  POST   /_control/restart    {"mode": "state"} forgets instances and commands
                              (a restarted runtime); {"mode": "exit", "code": N}
                              ends the process with that code
  GET    /_control/state      the in-memory state
  GET    /_control/stream-ends?count=N&timeout_ms=T
                              waits until N streams have ended (at most T ms,
                              default 10000) and answers the ends recorded so
                              far: [{"path", "code"}] (code null when the
                              client went without a close frame)

The port comes from --port, else PLUGIN_MUJOCO_PORT; the host from --host,
else PLUGIN_MUJOCO_HOST, else 127.0.0.1. With --port 0 the system picks one;
--port-file names a file that receives the bound port once the server
listens. --health-after-ms makes /healthz answer 503 for that long after the
start; --env-dump writes the environment (a JSON object) to a file; --child
starts a long-sleeping child process; --pid-file receives {"pid", "child"}
once the server listens; --request-log names a file to which every logged
request is appended as one JSON line as it arrives (it outlives the process,
unlike GET /_control/requests). Control requests are not logged.

A runner started without arguments (as talveron's smoke test starts it) takes
the same settings from the environment: FAKE_SIM_RUNTIME_SCRIPT,
FAKE_SIM_RUNTIME_PID_FILE, FAKE_SIM_RUNTIME_ENV_DUMP,
FAKE_SIM_RUNTIME_REQUEST_LOG, FAKE_SIM_RUNTIME_HEALTH_AFTER_MS and
FAKE_SIM_RUNTIME_CHILD=1; an argument wins over its variable.
"""

import argparse
import base64
import copy
import datetime
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

GLB_MAGIC = b"glTF"


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


DEFAULT_PROFILE = {
    "runtime_profile_id": "native-mujoco",
    "name": "Native MuJoCo",
    "engine": "mujoco",
    "loader": "native",
    "api_version": "v1",
    "scene_kinds": ["scene_document", "asset_scene"],
    "capabilities": {
        "editable_scene": True,
        "native_evaluator": False,
        "viewer": True,
        "viewer_camera_modes": ["free", "fixed"],
        "scene_step": True,
        "scene_reset": True,
        "robot_models": ["r1_pro_chassis"],
        "sensor_kinds": ["rgb", "depth", "contact", "holding", "robot_state"],
    },
    "environment_ready": True,
    "available": True,
}

DEFAULT_SCENES = [
    {
        "scene_key": "tabletop",
        "name": "Tabletop",
        "scene_kind": "asset_scene",
        "layouts": ["default"],
        "robot_models": ["r1_pro_chassis"],
        "compatible_runtime_profiles": ["native-mujoco"],
        "read_only": True,
    }
]


def minimal_glb():
    """A 12-byte GLB header followed by an empty JSON chunk."""
    chunk = b"{}  "
    total = 12 + 8 + len(chunk)
    return GLB_MAGIC + struct.pack("<II", 2, total) + struct.pack("<I", len(chunk)) + b"JSON" + chunk


NATIVE_VISUALS = ("box", "pallet", "target", "r1_pro_chassis")


def visual_glb(visual_id, version):
    """A GLB whose JSON chunk names the visual and its version."""
    chunk = json.dumps({"asset": {"version": "2.0"}, "extras": {"visual": visual_id + "@" + version}}).encode()
    chunk += b" " * (-len(chunk) % 4)
    total = 12 + 8 + len(chunk)
    return GLB_MAGIC + struct.pack("<II", 2, total) + struct.pack("<I", len(chunk)) + b"JSON" + chunk


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.routes = {}  # key -> list of answers (front used first)
        self.streams = {}
        self.profile = copy.deepcopy(DEFAULT_PROFILE)
        self.runtime_extra = {}
        self.scenes = copy.deepcopy(DEFAULT_SCENES)
        self.start_state = "running"
        self.healthy_at = 0.0  # monotonic time from which /healthz answers 200
        self.stream_ends = []  # {"path", "code"} of streams the client ended
        self.stream_ended = threading.Condition(self.lock)
        self.reset_runtime()

    def reset_runtime(self):
        self.runtime_id = "fake-" + uuid.uuid4().hex[:8]
        self.instances = {}
        self.active = ""
        self.commands = {}
        self.bundles = {}

    def merge_script(self, script):
        if "profile" in script:
            self.profile = script["profile"]
        if "runtime" in script:
            self.runtime_extra.update(script["runtime"])
        if "scenes" in script:
            self.scenes = script["scenes"]
        if "start_state" in script:
            self.start_state = script["start_state"]
        for key, answer in (script.get("routes") or {}).items():
            method, _, pattern = key.partition(" ")
            entry = dict(answer)
            entry["method"] = method.upper()
            entry["regex"] = pattern_regex(pattern)
            entry["key"] = key
            # A newer script for the same route goes first.
            self.routes.setdefault(key, []).insert(0, entry)
        for pattern, stream in (script.get("streams") or {}).items():
            entry = dict(stream)
            entry["regex"] = pattern_regex(pattern)
            self.streams[pattern] = entry

    def scripted(self, method, path):
        for key, answers in self.routes.items():
            for entry in answers:
                if entry["method"] != method or not entry["regex"].fullmatch(path):
                    continue
                if "times" in entry:
                    if entry["times"] <= 0:
                        continue
                    entry["times"] -= 1
                return entry
        return None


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


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-sim-runtime/1"
    # Headers and body go out in separate writes; without this a kept-alive
    # connection waits for the client's delayed acknowledgement each time.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- plumbing -------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status, data, content_type="application/json", headers=None, unit=b"", repeat=0):
        """Answers data followed by unit repeated repeat times. The repeated
        part is written a piece at a time, never built whole: a body of tens
        of MiB costs the copies only."""
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data) + len(unit) * repeat))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            try:
                self.wfile.write(data)
                if unit and repeat > 0:
                    per_piece = max(1, (1 << 20) // len(unit))
                    piece = unit * min(per_piece, repeat)
                    left = repeat
                    while left >= per_piece:
                        self.wfile.write(piece)
                        left -= per_piece
                    if left:
                        self.wfile.write(unit * left)
            except (BrokenPipeError, ConnectionResetError):
                pass

    def send_json(self, status, value):
        self.send_bytes(status, (json.dumps(value) + "\n").encode())

    def error(self, status, text):
        self.send_bytes(status, text.encode(), "text/plain; charset=utf-8")

    def handle_any(self, method):
        split = urlsplit(self.path)
        raw_path = split.path
        body = self.read_body()
        if raw_path.startswith("/_control/"):
            return self.control(method, raw_path, body)
        with STATE.lock:
            entry = {
                "method": method,
                "path": raw_path,
                "query": split.query,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "time": now(),
            }
            STATE.log.append(entry)
            if REQUEST_LOG:
                with open(REQUEST_LOG, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            stream = None
            if self.headers.get("Upgrade", "").lower() == "websocket":
                for entry in STATE.streams.values():
                    if entry["regex"].fullmatch(raw_path):
                        stream = copy.deepcopy({k: v for k, v in entry.items() if k != "regex"})
                        break
            scripted = None if stream else STATE.scripted(method, raw_path)
        if stream is not None or self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket(stream or {"messages": [], "close": False}, raw_path)
        if scripted is not None:
            return self.answer_scripted(scripted)
        segments = [unquote(s) for s in raw_path.strip("/").split("/")]
        try:
            body_json = json.loads(body) if body else None
        except ValueError:
            return self.error(400, "request body is not JSON")
        return self.default_route(method, segments, body_json)

    def answer_scripted(self, entry):
        if entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000.0)
        status = int(entry.get("status", 200))
        content_type = entry.get("content_type")
        if "body_base64" in entry:
            data = base64.b64decode(entry["body_base64"])
            content_type = content_type or "application/octet-stream"
        elif "body_text" in entry:
            data = entry["body_text"].encode()
            content_type = content_type or "text/plain; charset=utf-8"
        elif "body" in entry:
            data = (json.dumps(entry["body"]) + "\n").encode()
            content_type = content_type or "application/json"
        else:
            data = b""
            content_type = content_type or "application/json"
        prefix = entry.get("body_prefix", "").encode()
        repeat = max(0, int(entry["repeat"])) if entry.get("repeat") else 1
        self.send_bytes(status, prefix, content_type, entry.get("headers"), data, repeat)

    def control(self, method, path, body):
        payload = json.loads(body) if body else {}
        if path == "/_control/requests" and method == "GET":
            with STATE.lock:
                return self.send_json(200, STATE.log)
        if path == "/_control/requests" and method == "DELETE":
            with STATE.lock:
                STATE.log.clear()
            return self.send_json(200, {"ok": True})
        if path == "/_control/script" and method == "POST":
            with STATE.lock:
                STATE.merge_script(payload)
            return self.send_json(200, {"ok": True})
        if path == "/_control/reset" and method == "POST":
            with STATE.lock:
                STATE.routes.clear()
                STATE.streams.clear()
                STATE.profile = copy.deepcopy(DEFAULT_PROFILE)
                STATE.runtime_extra = {}
                STATE.scenes = copy.deepcopy(DEFAULT_SCENES)
                STATE.start_state = "running"
                STATE.stream_ends = []
                STATE.reset_runtime()
            return self.send_json(200, {"ok": True})
        if path == "/_control/restart" and method == "POST":
            if payload.get("mode") == "exit":
                self.send_json(200, {"ok": True})
                self.wfile.flush()
                os._exit(int(payload.get("code", 0)))
            with STATE.lock:
                STATE.reset_runtime()
            return self.send_json(200, {"ok": True})
        if path.startswith("/_control/instances/") and method == "POST":
            with STATE.lock:
                inst = STATE.instances.get(unquote(path[len("/_control/instances/"):]))
                if inst is None:
                    return self.error(404, "unknown instance")
                inst.update(payload)
                return self.send_json(200, inst)
        if path.startswith("/_control/stream-ends") and method == "GET":
            query = dict(p.split("=", 1) for p in urlsplit(self.path).query.split("&") if "=" in p)
            count = int(query.get("count", "0"))
            deadline = time.monotonic() + int(query.get("timeout_ms", "10000")) / 1000.0
            with STATE.lock:
                while len(STATE.stream_ends) < count:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    STATE.stream_ended.wait(left)
                return self.send_json(200, STATE.stream_ends)
        if path == "/_control/state" and method == "GET":
            with STATE.lock:
                return self.send_json(200, {
                    "runtime_id": STATE.runtime_id,
                    "active_instance_id": STATE.active,
                    "instances": STATE.instances,
                    "commands": STATE.commands,
                    "bundles": STATE.bundles,
                })
        return self.error(404, "unknown control route")

    # --- the runtime API ------------------------------------------------
    def default_route(self, method, s, body):
        with STATE.lock:
            return self.route_locked(method, s, body or {})

    def instance_or_404(self, instance_id):
        inst = STATE.instances.get(instance_id)
        if inst is None:
            self.error(404, "scene instance %s not found" % instance_id)
        return inst

    def route_locked(self, method, s, body):
        if s == ["healthz"] and method == "GET":
            if time.monotonic() < STATE.healthy_at:
                return self.error(503, "runtime is still starting")
            return self.send_json(200, {"status": "ok"})
        if s[:2] != ["api", "v1"]:
            return self.error(404, "not found")
        s = s[2:]
        if s == ["runtime"] and method == "GET":
            info = {
                "runtime_id": STATE.runtime_id,
                "runtime_profile_id": STATE.profile.get("runtime_profile_id", ""),
                "state": "running" if STATE.active else "idle",
                "engine": STATE.profile.get("engine", ""),
                "version": "0.0.0-fake",
                "api_version": STATE.profile.get("api_version", "v1"),
                "active_instance_id": STATE.active,
                "capabilities": STATE.profile.get("capabilities", {}),
            }
            info.update(STATE.runtime_extra)
            return self.send_json(200, info)
        if s == ["runtime-profiles"] and method == "GET":
            return self.send_json(200, [STATE.profile])
        if s == ["scenes"] and method == "GET":
            return self.send_json(200, STATE.scenes)
        if s == ["runtime-bundles"] and method == "POST":
            bundle_id = body.get("runtime_bundle_id", "")
            scene_key = body.get("scene_key", "")
            STATE.bundles[bundle_id] = body
            return self.send_json(200, {
                "runtime_bundle_id": bundle_id,
                "scene_key": scene_key,
                "runtime_profile_id": body.get("runtime_profile_id", STATE.profile.get("runtime_profile_id", "")),
                "runtime_scene_key": "bundle-" + (bundle_id or "x"),
                "valid": True,
                "issues": [],
            })
        if len(s) == 3 and s[0] == "scenes" and s[2] == "instances" and method == "POST":
            if STATE.active:
                return self.error(409, "runtime already runs instance %s" % STATE.active)
            instance_id = "inst-" + uuid.uuid4().hex[:12]
            inst = {
                "instance_id": instance_id,
                "runtime_id": STATE.runtime_id,
                "runtime_profile_id": body.get("runtime_profile_id") or STATE.profile.get("runtime_profile_id", ""),
                "runtime_bundle_id": body.get("runtime_bundle_id", ""),
                "scene_key": s[1],
                "layout": body.get("layout", ""),
                "seed": body.get("seed", 0),
                "headless": body.get("headless", False),
                "render_backend": body.get("render_backend", ""),
                "generation": 1,
                "state": STATE.start_state,
                "sim_time": 0.0,
                "step_count": 0,
                "request_id": body.get("request_id", ""),
                "created_at": now(),
                "updated_at": now(),
            }
            STATE.instances[instance_id] = inst
            STATE.active = instance_id
            return self.send_json(200, inst)
        if len(s) >= 2 and s[0] == "scene-instances":
            inst = self.instance_or_404(s[1])
            if inst is None:
                return None
            rest = s[2:]
            if rest == [] and method == "GET":
                return self.send_json(200, inst)
            if len(rest) == 1 and method == "POST" and rest[0] in ("pause", "resume", "step", "reset", "stop"):
                op = rest[0]
                if op == "pause":
                    inst["state"] = "paused"
                elif op == "resume":
                    inst["state"] = "running"
                elif op == "step":
                    steps = int(body.get("steps", 1) or 1)
                    inst["step_count"] += steps
                    inst["sim_time"] += 0.002 * steps
                elif op == "reset":
                    inst["generation"] += 1
                    inst["step_count"] = 0
                    inst["sim_time"] = 0.0
                elif op == "stop":
                    inst["state"] = "stopped"
                    if STATE.active == inst["instance_id"]:
                        STATE.active = ""
                inst["updated_at"] = now()
                return self.send_json(200, inst)
            if rest == ["snapshot"] and method == "GET":
                return self.send_json(200, {
                    "scene_key": inst["scene_key"],
                    "instance_id": inst["instance_id"],
                    "generation": inst["generation"],
                    "coordinate_frame": "world",
                    "robots": [{"robot_id": "robot-1", "base_pose": {
                        "position": [0, 0, 0], "quaternion_xyzw": [0, 0, 0, 1], "frame_id": "world"}}],
                    "objects": [{"source_id": "obj-1", "category": "cup", "name": "Cup", "pose": {
                        "position": [0.5, 0, 0.8], "quaternion_xyzw": [0, 0, 0, 1], "frame_id": "world"},
                        "extent": [0.1, 0.1, 0.12], "state": {}}],
                    "regions": [],
                    "sensors": [],
                    "observed_at": now(),
                })
            if rest == ["evaluation"] and method == "GET":
                return self.send_json(200, {
                    "scene_key": inst["scene_key"],
                    "instance_id": inst["instance_id"],
                    "generation": inst["generation"],
                    "runtime_profile_id": inst["runtime_profile_id"],
                    "reward": 0.0,
                    "success": False,
                    "terminated": False,
                    "metrics": {},
                    "observed_at": now(),
                })
            if rest == ["robots"] and method == "GET":
                return self.send_json(200, [{
                    "robot_id": "robot-1",
                    "scene_instance_id": inst["instance_id"],
                    "model": "r1_pro_chassis",
                    "backend": "mujoco",
                    "kind": "mobile_manipulator",
                    "coordinate_frame": "world",
                    "sdk_package": "",
                    "backend_profile": "",
                    "joint_names": ["joint_1", "joint_2"],
                    "end_effectors": ["left_hand"],
                    "grippers": ["left_gripper"],
                    "capabilities": {"commands": ["joint_trajectory", "base_trajectory", "gripper_command"],
                                     "sensors": ["rgb"], "frames": ["world"]},
                }])
            if rest == ["viewer-scene"] and method == "GET":
                return self.send_json(200, {
                    "generation": inst["generation"],
                    "scene_revision": "rev-1",
                    "coordinate_frame": "world",
                    "content_url": "/api/v1/scene-instances/%s/viewer-scene/content" % inst["instance_id"],
                    "pose_stream_url": "/api/v1/scene-instances/%s/pose-stream" % inst["instance_id"],
                    "dynamic_node_order": ["robot-1"],
                    "cameras": [{"camera_id": "main", "name": "Main", "position": [1, 1, 1],
                                 "quaternion_xyzw": [0, 0, 0, 1], "fovy": 45}],
                })
            if rest == ["viewer-scene", "content"] and method == "GET":
                return self.send_bytes(200, minimal_glb(), "model/gltf-binary")
            return self.error(404, "not found")
        if len(s) == 3 and s[0] == "visual-assets" and s[2].endswith(".glb") and method == "GET":
            visual_id, version = s[1], s[2][:-len(".glb")]
            if visual_id not in NATIVE_VISUALS:
                return self.error(404, "visual asset %s not found" % visual_id)
            return self.send_bytes(200, visual_glb(visual_id, version), "model/gltf-binary")
        if len(s) >= 3 and s[0] == "robots":
            robot_id = s[1]
            rest = s[2:]
            if not STATE.active:
                return self.error(404, "robot %s not found" % robot_id)
            inst = STATE.instances[STATE.active]
            if rest == ["state"] and method == "GET":
                return self.send_json(200, {
                    "robot_id": robot_id,
                    "generation": inst["generation"],
                    "observed_at": now(),
                    "base_pose": {"position": [0, 0, 0], "quaternion_xyzw": [0, 0, 0, 1], "frame_id": "world"},
                    "joints": {"joint_1": {"position": 0.0, "velocity": 0.0}},
                    "end_effectors": {},
                    "grippers": {"left_gripper": 0.0},
                    "in_hold": False,
                })
            if rest == ["sensors"] and method == "GET":
                return self.send_json(200, [{"sensor_id": "head_rgb", "kind": "rgb", "frame_id": "head",
                                             "encoding": "jpeg"}])
            if rest == ["commands"] and method == "POST":
                record = {
                    "command_id": body.get("command_id", ""),
                    "robot_id": robot_id,
                    "scene_generation": body.get("scene_generation", 0),
                    "type": body.get("type", ""),
                    "status": "running",
                    "updated_at": now(),
                }
                STATE.commands[(robot_id + "/" + record["command_id"])] = record
                return self.send_json(200, record)
            if len(rest) >= 2 and rest[0] == "commands":
                record = STATE.commands.get(robot_id + "/" + rest[1])
                if record is None:
                    return self.error(404, "command %s not found" % rest[1])
                if rest[2:] == [] and method == "GET":
                    return self.send_json(200, record)
                if rest[2:] == ["stop"] and method == "POST":
                    record["status"] = "stopped"
                    record["updated_at"] = now()
                    return self.send_json(200, record)
            if rest == ["hold"] and method == "POST":
                return self.send_json(200, {
                    "command_id": "hold-" + uuid.uuid4().hex[:8],
                    "robot_id": robot_id,
                    "scene_generation": body.get("scene_generation", 0),
                    "type": "hold",
                    "status": "succeeded",
                    "updated_at": now(),
                })
        return self.error(404, "not found")

    # --- WebSocket streams ----------------------------------------------
    def websocket(self, stream, path):
        if stream.get("refuse"):
            return self.error(int(stream["refuse"]), "stream refused")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(
            hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        interval = stream.get("interval_ms", 0) / 1000.0
        try:
            for message in stream.get("messages", []):
                if isinstance(message, str):
                    self.ws_send(0x1, message.encode())
                elif isinstance(message, dict) and list(message) == ["binary_base64"]:
                    self.ws_send(0x2, base64.b64decode(message["binary_base64"]))
                else:
                    self.ws_send(0x1, json.dumps(message).encode())
                if interval:
                    time.sleep(interval)
            if stream.get("close", True):
                self.ws_send(0x8, struct.pack("!H", 1000))
            else:
                # Keep the connection until the client closes it or goes.
                self.record_end(path, self.ws_await_close())
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        self.close_connection = True

    def ws_await_close(self):
        """Reads the client's frames until its close frame, which is
        answered; the close code, or None when the client went without."""
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return None
            opcode, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.ws_send(0x8, payload[:2])
                return code
            if opcode == 0x9:
                self.ws_send(0xA, payload)

    def record_end(self, path, code):
        with STATE.lock:
            STATE.stream_ends.append({"path": path, "code": code})
            STATE.stream_ended.notify_all()

    def ws_send(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack("!H", n)
        else:
            header += bytes([127]) + struct.pack("!Q", n)
        self.wfile.write(header + payload)
        self.wfile.flush()

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_file(path, text):
    """Writes text so that a reader sees all of it or nothing."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


REQUEST_LOG = None


def main():
    global REQUEST_LOG
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Stand-in simulation runtime for tests")
    parser.add_argument("--host", default=os.environ.get("PLUGIN_MUJOCO_HOST") or "127.0.0.1")
    parser.add_argument("--port", type=int, default=None)
    parser.add_argument("--script", default=env("FAKE_SIM_RUNTIME_SCRIPT"), help="JSON file scripting the answers")
    parser.add_argument("--port-file", help="file that receives the bound port")
    parser.add_argument("--health-after-ms", type=int, default=int(env("FAKE_SIM_RUNTIME_HEALTH_AFTER_MS") or 0),
                        help="/healthz answers 503 until this long after the start")
    parser.add_argument("--env-dump", default=env("FAKE_SIM_RUNTIME_ENV_DUMP"),
                        help="file that receives the environment as a JSON object")
    parser.add_argument("--child", action="store_true", default=env("FAKE_SIM_RUNTIME_CHILD") == "1",
                        help="start a long-sleeping child process (as uv starts the runtime)")
    parser.add_argument("--pid-file", default=env("FAKE_SIM_RUNTIME_PID_FILE"),
                        help='file that receives {"pid": ..., "child": ...} once listening')
    parser.add_argument("--request-log", default=env("FAKE_SIM_RUNTIME_REQUEST_LOG"),
                        help="file to which every logged request is appended as a JSON line")
    args = parser.parse_args()
    REQUEST_LOG = args.request_log
    STATE.healthy_at = time.monotonic() + args.health_after_ms / 1000.0
    if args.env_dump:
        write_file(args.env_dump, json.dumps(dict(os.environ)))
    child_pid = 0
    if args.child:
        import subprocess
        child_pid = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"]).pid
    port = args.port
    if port is None:
        env_port = os.environ.get("PLUGIN_MUJOCO_PORT")
        if not env_port:
            parser.error("no port: pass --port or set PLUGIN_MUJOCO_PORT")
        port = int(env_port)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            STATE.merge_script(json.load(f))
    if ":" in args.host:
        Server.address_family = socket.AF_INET6
    server = Server((args.host, port), Handler)
    bound = server.server_address[1]
    if args.port_file:
        write_file(args.port_file, str(bound))
    if args.pid_file:
        write_file(args.pid_file, json.dumps({"pid": os.getpid(), "child": child_pid}))
    print("fake-sim-runtime listening on %s:%d" % (args.host, bound), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
