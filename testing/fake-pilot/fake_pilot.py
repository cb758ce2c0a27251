#!/usr/bin/env python3
"""A stand-in talveron-pilot for tests of the robot instance launcher.

It takes any arguments, listens on its stop event (the abstract Unix
datagram socket "\\0Ostrevane.Talveron.Stop.<pid>.<identity>", where the
identity is the process's start time, field 22 of /proc/self/stat, as 16
lower-case hexadecimal digits), and once it listens:

  - writes a record {"pid", "cwd", "argv" (the arguments after the program),
    "environ" (name -> value)} as one JSON document to the file that
    TALVERON_FAKE_PILOT_RECORD names (replaced whole, so a reader that sees
    the file sees all of it; nothing when the variable is unset), and
  - prints "fake-pilot listening on <event name>" on standard output.

What it does then is chosen by TALVERON_FAKE_PILOT_MODE:

  report       (the default) on a stop it writes a safe stop report (safe and
               hold_confirmed true, the reason of a safe stop, finished_at
               now) to the path in TALVERON_PILOT_STOP_REPORT and exits
  unconfirmed  on a stop it writes a report with safe and hold_confirmed
               false and exits
  no-report    on a stop it exits without writing a report
  ignore       it receives stops and does nothing
  exit         it exits 0 at once, by itself

The exit status after a stop is TALVERON_FAKE_PILOT_STOP_STATUS (0 by
default). So that a test that fails half-way leaves nothing behind for long,
the fake ends by itself (status 3) after TALVERON_FAKE_PILOT_LIFETIME seconds
(600 by default).
"""

import datetime
import json
import os
import socket
import sys
import time

SAFE_REASON = "Robot 已进入 hold，或已确认没有活动物理动作"


def identity():
    with open("/proc/self/stat", "rb") as f:
        stat = f.read().decode()
    # The command name may hold spaces and parentheses: the fields that
    # follow it begin after the last ")" (with field 3).
    fields = stat[stat.rindex(")") + 2:].split()
    return "%016x" % int(fields[22 - 3])


def write_whole(path, text, mode):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, mode=0o750, exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def write_report(safe):
    path = os.environ.get("TALVERON_PILOT_STOP_REPORT", "").strip()
    if not path:
        return
    now = datetime.datetime.now(datetime.timezone.utc)
    report = {}
    if not safe:
        report["execution_id"] = "fake-execution-1"
    report["safe"] = safe
    report["hold_confirmed"] = safe
    report["active_invocations"] = []
    report["reason"] = SAFE_REASON if safe else "停止 Skill fake-execution-1 未确认安全状态: failed"
    report["finished_at"] = now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    write_whole(path, json.dumps(report, ensure_ascii=False, indent=2) + "\n", 0o640)


def main():
    mode = os.environ.get("TALVERON_FAKE_PILOT_MODE", "report") or "report"
    if mode not in ("report", "unconfirmed", "no-report", "ignore", "exit"):
        print("fake-pilot: unknown TALVERON_FAKE_PILOT_MODE %r" % mode, file=sys.stderr)
        return 2
    stop_status = int(os.environ.get("TALVERON_FAKE_PILOT_STOP_STATUS", "0") or "0")
    lifetime = float(os.environ.get("TALVERON_FAKE_PILOT_LIFETIME", "600") or "600")

    name = "Ostrevane.Talveron.Stop.%d.%s" % (os.getpid(), identity())
    event = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    event.bind("\0" + name)

    record = os.environ.get("TALVERON_FAKE_PILOT_RECORD", "")
    if record:
        write_whole(record, json.dumps({
            "pid": os.getpid(),
            "cwd": os.getcwd(),
            "argv": sys.argv[1:],
            "environ": dict(os.environ),
        }, ensure_ascii=False, indent=2) + "\n", 0o600)
    print("fake-pilot listening on %s" % name, flush=True)

    if mode == "exit":
        return 0
    deadline = time.monotonic() + lifetime
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            print("fake-pilot: lifetime over", flush=True)
            return 3
        event.settimeout(left)
        try:
            event.recv(64)
        except socket.timeout:
            continue
        print("fake-pilot: stop requested", flush=True)
        if mode == "ignore":
            continue
        if mode == "report":
            write_report(True)
        elif mode == "unconfirmed":
            write_report(False)
        return stop_status


if __name__ == "__main__":
    sys.exit(main())
