#!/usr/bin/env python3
"""Checks of the fake ability framework itself: every route of the API over
its in-memory state, task status sequences, scripted answers and the control
routes."""

import http.client
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_ability_framework.py")

MANIFEST = {
    "schema": {"config": {"openAPIV3Schema": {"type": "object"}}},
    "tasks": [
        {"taskType": 1, "taskName": "Pick", "abilityRole": "arm", "actionType": "pick", "schemaVersion": 1,
         "physical": True, "inputModel": "PickInput", "inputFields": [], "returns": []},
        {"taskType": 90, "taskName": "GetExecution"},
        {"taskType": 91, "taskName": "StopExecution"},
    ],
}

SCRIPT = {
    "manifests": {"pick/1.0.0": MANIFEST},
    "templates": [{"name": "pick-tpl", "ability_name": "pick", "version": "1.0.0"}],
    "instances": [{"instance_id": "a/b", "cr_name": "pick-tpl", "ability_name": "pick", "version": "1.0.0",
                   "state": "running"}],
}


def zip_bytes(described=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("main.py", "print('ability')\n")
        if described is not None:
            z.writestr("ability.json", json.dumps(described))
    return buf.getvalue()


def upload(fake, filename, data):
    return fake.ok("POST", "/api/package", raw=data,
                   headers={"Content-Type": "application/zip", "X-Talveron-Package-Filename": filename})


class Fake:
    # Starts the fake; the first use of port waits until it listens, so that
    # fakes started one after another start together.
    def __init__(self, args=()):
        self.proc = subprocess.Popen([sys.executable, FAKE, *args], stdout=subprocess.PIPE, text=True)
        self._port = None

    @property
    def port(self):
        if self._port is None:
            line = self.proc.stdout.readline()
            if not line.startswith("fake-ability-framework listening on "):
                raise RuntimeError("the fake did not start: %r" % line)
            self._port = int(line.strip().rsplit(":", 1)[1])
        return self._port

    def call(self, method, path, value=None, raw=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            body = raw if raw is not None else (json.dumps(value).encode() if value is not None else None)
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            try:
                parsed = json.loads(data) if data else None
            except ValueError:
                parsed = data.decode()
            return r.status, parsed
        finally:
            conn.close()

    def ok(self, method, path, value=None, **kw):
        status, body = self.call(method, path, value, **kw)
        if status != 200:
            raise AssertionError("%s %s answered %d: %r" % (method, path, status, body))
        return body

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class FakeAbilityFrameworkTest(unittest.TestCase):
    # One fake for the class: each test begins with its state forgotten and
    # its request log cleared, as a fresh fake would (the starts themselves
    # are checked by FakeStartTest).
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.fake.ok("POST", "/_control/reset")
        self.fake.ok("DELETE", "/_control/requests")
        self.fake.ok("POST", "/_control/script", SCRIPT)

    def run_task(self, instance, task_type, task_input):
        task = self.fake.ok("POST", "/api/ability/%s/api/task/start" % instance,
                            {"task_type": task_type, "input": task_input})
        return task["task_id"], self.fake.ok("POST", "/api/ability/%s/api/task/status" % instance,
                                             {"task_id": task["task_id"]})

    def test_heartbeat_manifest_instances_and_templates(self):
        beats = self.fake.ok("GET", "/api/ability-heartbeat")
        self.assertEqual(len(beats), 1)
        beat = beats[0]
        self.assertEqual((beat["id"], beat["abilityName"], beat["version"], beat["state"]),
                         ("a/b", "pick", "1.0.0", "running"))
        self.assertIsInstance(beat["IPCPort"], int)
        self.assertIsInstance(beat["abilityPort"], int)
        self.assertEqual(self.fake.ok("GET", "/api/manifest/pick/1.0.0"), MANIFEST)
        self.fake.ok("POST", "/_control/script", {"manifests": {"a/b/2": MANIFEST}})
        self.assertEqual(self.fake.ok("GET", "/api/manifest/a%2Fb/2"), MANIFEST)
        self.assertEqual(self.fake.call("GET", "/api/manifest/pick/9.9.9")[0], 404)
        self.assertEqual(self.fake.ok("GET", "/api/instance"),
                         [{"instance_id": "a/b", "cr_name": "pick-tpl", "ability_name": "pick", "state": "running",
                           "detail": None}])
        self.assertEqual(self.fake.ok("GET", "/api/cr"),
                         [{"metadata": {"name": "pick-tpl"}, "spec": {"abilityName": "pick", "version": "1.0.0"}}])

    def test_action_task_then_get_and_stop_execution(self):
        task_id, status = self.run_task("a%2Fb", 1, {"invocation_id": "inv-1", "target": "cup"})
        self.assertEqual(task_id, "task-1")
        self.assertEqual(status, {"status": "completed", "payload": {"accepted": True, "invocation_id": "inv-1"}})
        self.fake.ok("POST", "/_control/invocations/inv-1",
                     {"feedback": [{"status": "running", "progress": 0.5}, {"status": "running", "progress": 0.9}],
                      "observations": [{"camera": "head"}]})
        _, status = self.run_task("a%2Fb", 90, {"invocation_id": "inv-1", "after_feedback_sequence": 1})
        execution = status["payload"]["execution"]
        self.assertEqual(execution["status"], "running")
        self.assertEqual([f["sequence"] for f in execution["feedback"]], [2])
        self.assertEqual(execution["observations"], [{"camera": "head"}])
        _, status = self.run_task("a%2Fb", 91, {"invocation_id": "inv-1", "reason": "operator"})
        self.assertEqual(status["payload"]["execution"]["status"], "stopped")
        _, status = self.run_task("a%2Fb", 90, {"invocation_id": "nobody", "after_feedback_sequence": 0})
        self.assertEqual(status["status"], "failed")
        state = self.fake.ok("GET", "/_control/state")
        self.assertEqual(state["invocations"][0]["stop_reason"], "operator")

    def test_task_status_sequences_and_refusals(self):
        self.fake.ok("POST", "/_control/script", {"tasks": [{
            "task_name": "Pick", "times": 1,
            "statuses": [{"status": "running"}, {"status": "running"},
                         {"status": "completed", "payload": {"request_rejected": {"message": "no"}}}]}]})
        task = self.fake.ok("POST", "/api/ability/a%2Fb/api/task/start", {"task_type": 1, "input": {}})
        seen = [self.fake.ok("POST", "/api/ability/a%2Fb/api/task/status", task)["status"] for _ in range(4)]
        self.assertEqual(seen, ["running", "running", "completed", "completed"])
        # The script was used once; the next task completes at once.
        _, status = self.run_task("a%2Fb", 1, {})
        self.assertEqual(status["payload"], {"accepted": True})
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/start", {"task_type": 7})[0], 400)
        self.assertEqual(self.fake.call("POST", "/api/ability/zz/api/task/start", {"task_type": 1})[0], 404)
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/status", {"task_id": "task-99"})[0], 404)
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/start", raw=b"{oops")[0], 400)
        self.fake.ok("POST", "/_control/instances/a%2Fb", {"state": "standby"})
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/start", {"task_type": 1})[0], 409)

    def test_scripted_routes_with_times_and_the_request_log(self):
        self.fake.ok("DELETE", "/_control/requests")
        self.fake.ok("POST", "/_control/script", {"routes": {
            "POST /api/ability/{id}/api/task/start": {"status": 400, "body_text": " no such input \n", "times": 1}}})
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/start", {"task_type": 1, "input": {}}),
                         (400, " no such input \n"))
        self.assertEqual(self.fake.call("POST", "/api/ability/a%2Fb/api/task/start", {"task_type": 1, "input": {}})[0],
                         200)
        log = self.fake.ok("GET", "/_control/requests")
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("POST", "/api/ability/a%2Fb/api/task/start")] * 2)
        self.assertEqual(log[0]["json"], {"task_type": 1, "input": {}})
        self.fake.ok("POST", "/_control/script", {"routes": {"GET /api/cr": {"drop": True, "times": 1}}})
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.fake.call("GET", "/api/cr")
        self.assertEqual(self.fake.call("GET", "/api/cr")[0], 200)
        self.fake.ok("POST", "/_control/script", {"routes": {"GET /api/cr": {"status": 503, "after": 1, "times": 1}}})
        self.assertEqual([self.fake.call("GET", "/api/cr")[0] for _ in range(3)], [200, 503, 200])

    def test_package_activation_lifecycle_and_delete(self):
        self.fake.ok("POST", "/_control/script", {
            "packages": {"wave.zip": {"template": "wave-tpl", "ability_name": "wave", "version": "2.0.0"}},
            "activation_state": "standby"})
        self.assertEqual(self.fake.call("POST", "/api/package", raw=zip_bytes(),
                                        headers={"Content-Type": "application/json",
                                                 "X-Talveron-Package-Filename": "wave.zip"})[0], 415)
        self.assertEqual(self.fake.call("POST", "/api/package", raw=b"not a zip",
                                        headers={"Content-Type": "application/zip",
                                                 "X-Talveron-Package-Filename": "wave.zip"})[0], 400)
        self.fake.ok("POST", "/api/package", raw=zip_bytes(),
                     headers={"Content-Type": "application/zip", "X-Talveron-Package-Filename": "wave.zip"})
        self.assertIn({"metadata": {"name": "wave-tpl"}, "spec": {"abilityName": "wave", "version": "2.0.0"}},
                      self.fake.ok("GET", "/api/cr"))
        receipt = self.fake.ok("POST", "/api/instance", {"connect": True, "start": True, "template": "wave-tpl"})
        self.assertEqual(receipt, {"taskId": "activate-1", "template": "wave-tpl"})
        made = [i for i in self.fake.ok("GET", "/api/instance") if i["cr_name"] == "wave-tpl"]
        self.assertEqual(len(made), 1)
        wave_id = made[0]["instance_id"]
        self.assertEqual(made[0]["state"], "standby")
        self.fake.ok("POST", "/api/lifecycle-request", {"abilityInstanceId": wave_id, "command": "connect"})
        beats = {b["id"]: b for b in self.fake.ok("GET", "/api/ability-heartbeat")}
        self.assertEqual(beats[wave_id]["state"], "running")
        self.assertEqual(self.fake.call("POST", "/api/lifecycle-request",
                                        {"abilityInstanceId": "gone", "command": "connect"})[0], 404)
        self.assertEqual(self.fake.call("POST", "/api/instance", {"template": "nope"})[0], 404)
        self.fake.ok("DELETE", "/api/instance/" + wave_id)
        self.assertNotIn(wave_id, [b["id"] for b in self.fake.ok("GET", "/api/ability-heartbeat")])
        states = {i["instance_id"]: i["state"] for i in self.fake.ok("GET", "/api/instance")}
        self.assertEqual(states[wave_id], "Terminated")
        self.assertEqual(self.fake.call("DELETE", "/api/instance/" + wave_id)[0], 404)
        self.fake.ok("DELETE", "/_control/instances/" + wave_id)
        self.assertNotIn(wave_id, [i["instance_id"] for i in self.fake.ok("GET", "/api/instance")])

    def test_packages_describe_their_template(self):
        upload(self.fake, "lift.zip", zip_bytes({"template": "lift-tpl", "ability_name": "Lift", "version": "3.1"}))
        upload(self.fake, "plain.zip", zip_bytes())
        self.fake.ok("POST", "/_control/script", {"packages": {"wave.zip": {"template": "wave-tpl"}}})
        upload(self.fake, "wave.zip", zip_bytes({"template": "ignored"}))
        templates = self.fake.ok("GET", "/api/cr")
        self.assertIn({"metadata": {"name": "lift-tpl"}, "spec": {"abilityName": "Lift", "version": "3.1"}}, templates)
        self.assertIn({"metadata": {"name": "plain"}, "spec": {"abilityName": "plain", "version": "1.0.0"}}, templates)
        self.assertIn("wave-tpl", [t["metadata"]["name"] for t in templates])
        self.assertNotIn("ignored", [t["metadata"]["name"] for t in templates])

    def test_activation_scripts(self):
        # Never running: the state and detail of made instances.
        self.fake.ok("POST", "/_control/script", {
            "templates": [{"name": "slow-tpl", "ability_name": "slow", "activation_state": "Pending",
                           "activation_detail": {"reason": "no device"}},
                          {"name": "std-tpl", "ability_name": "std"}],
            "activation_state": "standby", "connect_not_found": 1})
        self.fake.ok("POST", "/api/instance", {"connect": True, "start": True, "template": "slow-tpl"})
        slow = [i for i in self.fake.ok("GET", "/api/instance") if i["cr_name"] == "slow-tpl"][0]
        self.assertEqual((slow["state"], slow["detail"]), ("Pending", {"reason": "no device"}))
        beat = [b for b in self.fake.ok("GET", "/api/ability-heartbeat") if b["id"] == slow["instance_id"]][0]
        self.assertEqual(beat["state"], "Pending")
        # Standby creation, and a connect that finds the instance gone once.
        for _ in range(2):
            self.fake.ok("POST", "/api/instance", {"connect": True, "start": True, "template": "std-tpl"})
        first, second = [i["instance_id"] for i in self.fake.ok("GET", "/api/instance") if i["cr_name"] == "std-tpl"]
        self.assertEqual(self.fake.call("POST", "/api/lifecycle-request",
                                        {"abilityInstanceId": first, "command": "connect"})[0], 404)
        self.assertNotIn(first, [i["instance_id"] for i in self.fake.ok("GET", "/api/instance")])
        self.assertNotIn(first, [b["id"] for b in self.fake.ok("GET", "/api/ability-heartbeat")])
        self.assertEqual(self.fake.call("DELETE", "/api/instance/" + first)[0], 404)
        self.fake.ok("POST", "/api/lifecycle-request", {"abilityInstanceId": second, "command": "connect"})
        states = {b["id"]: b["state"] for b in self.fake.ok("GET", "/api/ability-heartbeat")}
        self.assertEqual(states[second], "running")

    def test_refused_deletes(self):
        self.fake.ok("POST", "/_control/script", {
            "delete_refusals": {"a/b": {"status": 503, "body_text": "busy"}},
            "templates": [{"name": "stuck-tpl", "ability_name": "stuck", "delete_refusal": {"body": {"e": 1}}}]})
        self.assertEqual(self.fake.call("DELETE", "/api/instance/a%2Fb"), (503, "busy"))
        self.assertEqual(self.fake.ok("GET", "/api/ability-heartbeat")[0]["state"], "running")
        self.fake.ok("POST", "/api/instance", {"connect": True, "start": True, "template": "stuck-tpl"})
        stuck = [i["instance_id"] for i in self.fake.ok("GET", "/api/instance") if i["cr_name"] == "stuck-tpl"][0]
        self.assertEqual(self.fake.call("DELETE", "/api/instance/" + stuck), (500, {"e": 1}))

    def test_instances_that_stop_beating(self):
        self.fake.ok("POST", "/_control/script",
                     {"templates": [{"name": "faint-tpl", "ability_name": "faint", "heartbeats": 1}]})
        self.fake.ok("POST", "/api/instance", {"connect": True, "start": True, "template": "faint-tpl"})
        faint = [i["instance_id"] for i in self.fake.ok("GET", "/api/instance") if i["cr_name"] == "faint-tpl"][0]
        beating = lambda: [b["id"] for b in self.fake.ok("GET", "/api/ability-heartbeat")]
        self.assertIn(faint, beating())
        self.assertNotIn(faint, beating())
        self.assertIn("a/b", beating())
        self.assertEqual([i["state"] for i in self.fake.ok("GET", "/api/instance") if i["instance_id"] == faint],
                         ["running"])

    def test_process_answers_who_the_fake_is(self):
        process = self.fake.ok("GET", "/_control/process")
        self.assertEqual(process["pid"], self.fake.proc.pid)
        self.assertEqual(process["environ"].get("PATH"), os.environ.get("PATH"))
        self.assertTrue(process["argv"][0].endswith("fake_ability_framework.py"))

    def test_reset_forgets_everything(self):
        self.fake.ok("POST", "/_control/reset")
        self.assertEqual(self.fake.ok("GET", "/api/ability-heartbeat"), [])
        self.assertEqual(self.fake.ok("GET", "/api/cr"), [])


class FakeStartTest(unittest.TestCase):
    # Each case checks a fake started with its own options. A start is most
    # of a case's time, so both fakes start when the module's cases begin
    # (while the other cases run) and each case then waits for its own.
    @classmethod
    def start_fakes(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.files = {name: os.path.join(cls.tmp, name) for name in (
            "script.json", "port", "config.yaml", "requests.jsonl")}

        # A script file and a port file.
        with open(cls.files["script.json"], "w") as f:
            json.dump(SCRIPT, f)
        cls.script_fake = Fake(["--script", cls.files["script.json"], "--port-file", cls.files["port"]])

        # The listen address from a configuration, and a request log file.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            cls.config_port = probe.getsockname()[1]
        with open(cls.files["config.yaml"], "w") as f:
            f.write("# Ability framework of robot instance inst-1\nlisten:\n  host: \"127.0.0.1\"\n"
                    "  port: %d\ninstance_directory: \"/x\"\nrobot:\n  port: 1\n" % cls.config_port)
        cls.config_fake = Fake(["--config", cls.files["config.yaml"], "--request-log", cls.files["requests.jsonl"]])

    @classmethod
    def close_fakes(cls):
        for fake in (cls.script_fake, cls.config_fake):
            fake.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_script_file_and_port_file(self):
        fake = self.script_fake
        port = fake.port  # the port file is written before the fake says it listens
        with open(self.files["port"]) as f:
            self.assertEqual(int(f.read()), port)
        self.assertEqual(fake.ok("GET", "/api/ability-heartbeat")[0]["id"], "a/b")
        fake.ok("POST", "/_control/exit", {"code": 3})
        self.assertEqual(fake.proc.wait(timeout=10), 3)

    def test_listen_address_from_a_configuration_and_a_request_log_file(self):
        fake = self.config_fake
        self.assertEqual(fake.port, self.config_port)
        fake.ok("GET", "/api/cr")
        fake.ok("DELETE", "/_control/requests")  # control calls are not logged
        fake.call("DELETE", "/api/instance/x")
        fake.ok("POST", "/_control/exit", {"code": 0})
        self.assertEqual(fake.proc.wait(timeout=10), 0)
        with open(self.files["requests.jsonl"]) as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual([(e["method"], e["path"]) for e in entries],
                         [("GET", "/api/cr"), ("DELETE", "/api/instance/x")])

def setUpModule():
    FakeStartTest.start_fakes()


def tearDownModule():
    FakeStartTest.close_fakes()


if __name__ == "__main__":
    unittest.main()
