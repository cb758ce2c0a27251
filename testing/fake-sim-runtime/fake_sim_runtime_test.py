#!/usr/bin/env python3
"""Checks of the fake simulation runtime itself: the port from the
environment, a script file, WebSocket streams and the exit restart."""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_sim_runtime.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fake:
    # Starts the fake; the first use of port waits until it listens, so that
    # fakes started one after another start together.
    def __init__(self, args=(), env=None):
        self.proc = subprocess.Popen([sys.executable, FAKE, *args], stdout=subprocess.PIPE, env=env, text=True)
        self._port = None

    @property
    def port(self):
        if self._port is None:
            line = self.proc.stdout.readline()
            self._port = int(line.strip().rsplit(":", 1)[1])
        return self._port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=10) as r:
            return r.status, r.read()

    def post(self, path, value):
        req = urllib.request.Request(self.url(path), data=json.dumps(value).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class FakeRuntimeTest(unittest.TestCase):
    # One fake for the class: each test begins with its state and script
    # dropped and its request log cleared, as a fresh fake would (the starts
    # themselves are checked by FakeStartTest).
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(["--port", "0"])

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.fake.post("/_control/reset", {})
        req = urllib.request.Request(self.fake.url("/_control/requests"), method="DELETE")
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()

    def test_start_state_and_instance_control(self):
        fake = self.fake
        fake.post("/_control/script", {"start_state": "starting"})
        _, body = fake.post("/api/v1/scenes/k/instances", {"request_id": "r"})
        inst = json.loads(body)
        self.assertEqual(inst["state"], "starting")
        fake.post("/_control/instances/" + inst["instance_id"], {"state": "running"})
        _, body = fake.get("/api/v1/scene-instances/" + inst["instance_id"])
        self.assertEqual(json.loads(body)["state"], "running")
        with self.assertRaises(urllib.error.HTTPError) as raised:
            fake.post("/_control/instances/nope", {"state": "running"})
        self.assertEqual(raised.exception.code, 404)

    def test_websocket_stream(self):
        fake = self.fake
        fake.post("/_control/script", {"streams": {"/api/v1/scene-instances/{id}/pose-stream": {
            "messages": [{"generation": 1}, "plain"], "close": True}}})
        sock = socket.create_connection(("127.0.0.1", fake.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /api/v1/scene-instances/i1/pose-stream HTTP/1.1\r\nHost: x\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        reader = sock.makefile("rb")
        self.assertIn(b"101", reader.readline())
        while reader.readline() not in (b"\r\n", b""):
            pass
        frames = []
        while True:
            head = reader.read(2)
            opcode, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", reader.read(2))[0]
            payload = reader.read(n)
            if opcode == 0x8:
                break
            frames.append(payload.decode())
        self.assertEqual(frames, ['{"generation": 1}', "plain"])
        sock.close()
        _, log = fake.get("/_control/requests")
        self.assertEqual(json.loads(log)[-1]["path"], "/api/v1/scene-instances/i1/pose-stream")

    def test_binary_frames_refusals_and_the_clients_close(self):
        fake = self.fake
        fake.post("/_control/script", {"streams": {
            "/api/v1/robots/{id}/sensors/{s}/stream": {
                "messages": ["t", {"binary_base64": "AP8B"}], "close": False},
            "/api/v1/scene-instances/{id}/pose-stream": {"refuse": 403}}})

        def upgrade(path):
            sock = socket.create_connection(("127.0.0.1", fake.port), timeout=10)
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
            reader = sock.makefile("rb")
            status = reader.readline()
            while reader.readline() not in (b"\r\n", b""):
                pass
            return sock, reader, status

        sock, reader, status = upgrade("/api/v1/scene-instances/i1/pose-stream")
        self.assertIn(b"403", status)
        sock.close()

        sock, reader, status = upgrade("/api/v1/robots/r1/sensors/cam/stream")
        self.assertIn(b"101", status)
        frames = []
        for _ in range(2):
            head = reader.read(2)
            frames.append((head[0] & 0x0F, reader.read(head[1] & 0x7F)))
        self.assertEqual(frames, [(0x1, b"t"), (0x2, b"\x00\xff\x01")])
        # A masked close frame with 1001; the fake answers and records it.
        mask = os.urandom(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(struct.pack("!H", 1001)))
        sock.sendall(bytes([0x88, 0x80 | 2]) + mask + payload)
        head = reader.read(2)
        self.assertEqual(head[0] & 0x0F, 0x8)
        self.assertEqual(struct.unpack("!H", reader.read(head[1] & 0x7F))[0], 1001)
        sock.close()
        _, ends = fake.get("/_control/stream-ends?count=1")
        self.assertEqual(json.loads(ends), [{"path": "/api/v1/robots/r1/sensors/cam/stream", "code": 1001}])


class FakeStartTest(unittest.TestCase):
    # Each case checks a fake started with its own options. A start is most
    # of a case's time, so the class starts all three fakes together and each
    # case then waits for its own.
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.files = {name: os.path.join(cls.tmp, name) for name in (
            "script.json", "options-env.json", "options-pids.json",
            "env-script.json", "env.json", "pids.json", "requests.jsonl")}

        # The port from the environment and a script file.
        cls.script_port = free_port()
        with open(cls.files["script.json"], "w", encoding="utf-8") as f:
            json.dump({"profile": {"runtime_profile_id": "robosuite-1.5", "engine": "mujoco"},
                       "routes": {"GET /healthz": {"status": 204}}}, f)
        cls.script_fake = Fake(["--script", cls.files["script.json"]],
                               dict(os.environ, PLUGIN_MUJOCO_PORT=str(cls.script_port)))

        # The start options.
        cls.options_fake = Fake(["--port", "0", "--health-after-ms", "3600000",
                                 "--env-dump", cls.files["options-env.json"],
                                 "--child", "--pid-file", cls.files["options-pids.json"]],
                                dict(os.environ, FAKE_MARK="yes"))

        # The same settings from the environment, and the request log.
        with open(cls.files["env-script.json"], "w", encoding="utf-8") as f:
            json.dump({"start_state": "starting"}, f)
        cls.env_fake = Fake([], dict(os.environ, PLUGIN_MUJOCO_PORT=str(free_port()),
                                     FAKE_SIM_RUNTIME_SCRIPT=cls.files["env-script.json"],
                                     FAKE_SIM_RUNTIME_ENV_DUMP=cls.files["env.json"],
                                     FAKE_SIM_RUNTIME_PID_FILE=cls.files["pids.json"],
                                     FAKE_SIM_RUNTIME_REQUEST_LOG=cls.files["requests.jsonl"]))

    @classmethod
    def tearDownClass(cls):
        for fake in (cls.script_fake, cls.options_fake, cls.env_fake):
            fake.close()
        try:
            with open(cls.files["options-pids.json"], encoding="utf-8") as f:
                os.kill(json.load(f)["child"], 9)
        except (OSError, ValueError, KeyError):
            pass
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_port_from_environment_script_file_and_the_exit_restart(self):
        fake = self.script_fake
        self.assertEqual(fake.port, self.script_port)
        status, _ = fake.get("/healthz")
        self.assertEqual(status, 204)
        _, body = fake.get("/api/v1/runtime-profiles")
        self.assertEqual(json.loads(body)[0]["runtime_profile_id"], "robosuite-1.5")
        fake.post("/_control/restart", {"mode": "exit", "code": 3})
        self.assertEqual(fake.proc.wait(timeout=10), 3)

    def test_start_options(self):
        fake = self.options_fake
        with self.assertRaises(urllib.error.HTTPError) as raised:
            fake.get("/healthz")
        self.assertEqual(raised.exception.code, 503)
        with open(self.files["options-env.json"], encoding="utf-8") as f:
            self.assertEqual(json.load(f)["FAKE_MARK"], "yes")
        with open(self.files["options-pids.json"], encoding="utf-8") as f:
            pids = json.load(f)
        self.assertEqual(pids["pid"], fake.proc.pid)
        self.assertGreater(pids["child"], 0)
        os.kill(pids["child"], 0)  # running

    def test_settings_from_environment_and_request_log(self):
        fake = self.env_fake
        _, body = fake.post("/api/v1/scenes/Lift/instances", {"seed": 7})
        self.assertEqual(json.loads(body)["state"], "starting")
        fake.get("/_control/state")  # not logged
        fake.get("/healthz")
        with open(self.files["requests.jsonl"], encoding="utf-8") as f:
            logged = [json.loads(line) for line in f]
        self.assertEqual([(r["method"], r["path"]) for r in logged],
                         [("POST", "/api/v1/scenes/Lift/instances"), ("GET", "/healthz")])
        self.assertEqual(json.loads(logged[0]["body"]), {"seed": 7})
        with open(self.files["env.json"], encoding="utf-8") as f:
            self.assertEqual(json.load(f)["FAKE_SIM_RUNTIME_SCRIPT"], self.files["env-script.json"])
        with open(self.files["pids.json"], encoding="utf-8") as f:
            self.assertEqual(json.load(f)["pid"], fake.proc.pid)

if __name__ == "__main__":
    unittest.main()
