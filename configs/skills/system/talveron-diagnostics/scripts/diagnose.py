#!/usr/bin/env python3
"""Checks the environment a Talveron server runs in and prints a JSON report.

Usage: diagnose.py [--server URL] [--path DIR] [--timeout SECONDS]

Every check yields {"name", "status": ok|warn|fail, "detail"}. The exit
status is 1 when any check failed, else 0. Uses the standard library only;
the one write is a temporary file in DIR that is removed at once.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

GIB = 1024 ** 3
MIB = 1024 ** 2


def check(name, status, detail):
    return {"name": name, "status": status, "detail": detail}


def fetch(url, timeout):
    request = urllib.request.Request(url, headers={"Accept": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return answer.status, answer.read(65536).decode("utf-8", "replace")


def server_checks(base, timeout):
    base = base.rstrip("/")
    results = []
    try:
        status, body = fetch(base + "/api/v1/system/healthz", timeout)
        if status == 200:
            results.append(check("server.health", "ok", "%s 健康检查通过" % base))
        else:
            results.append(check("server.health", "fail", "健康检查返回状态 %d" % status))
    except urllib.error.HTTPError as err:
        results.append(check("server.health", "fail", "健康检查返回状态 %d" % err.code))
    except (urllib.error.URLError, OSError, ValueError) as err:
        reason = getattr(err, "reason", err)
        results.append(check("server.health", "fail", "无法连接 %s: %s" % (base, reason)))
        return results
    try:
        status, body = fetch(base + "/api/v1/system/version", timeout)
        try:
            version = json.loads(body)
        except ValueError:
            version = body.strip()
        results.append(check("server.version", "ok" if status == 200 else "warn", version))
    except (urllib.error.URLError, OSError, ValueError) as err:
        results.append(check("server.version", "warn", "读取版本失败: %s" % getattr(err, "reason", err)))
    return results


def memory_check():
    try:
        info = {}
        with open("/proc/meminfo") as f:
            for line in f:
                key, _, rest = line.partition(":")
                info[key] = int(rest.split()[0]) * 1024
        total, available = info["MemTotal"], info.get("MemAvailable", info.get("MemFree", 0))
    except (OSError, KeyError, ValueError, IndexError):
        return check("host.memory", "warn", "无法读取内存信息")
    ratio = available / total if total else 0
    detail = "可用 %.1f GiB / 共 %.1f GiB" % (available / GIB, total / GIB)
    return check("host.memory", "ok" if ratio >= 0.1 else "warn", detail)


def disk_check(path):
    try:
        usage = shutil.disk_usage(path)
    except OSError as err:
        return check("disk.free", "fail", "无法读取 %s 的磁盘信息: %s" % (path, err))
    detail = "%s 可用 %.1f GiB / 共 %.1f GiB" % (path, usage.free / GIB, usage.total / GIB)
    if usage.free < 200 * MIB:
        return check("disk.free", "fail", detail)
    return check("disk.free", "ok" if usage.free >= GIB else "warn", detail)


def writable_check(path):
    try:
        with tempfile.NamedTemporaryFile(dir=path, prefix=".talveron-diagnose-"):
            pass
    except OSError as err:
        return check("workspace.writable", "fail", "%s 不可写: %s" % (path, err))
    return check("workspace.writable", "ok", "%s 可写" % path)


def tool_check(name, version_args, required):
    found = shutil.which(name)
    if not found:
        return check("tool." + name, "fail" if required else "warn", "未找到命令 %s" % name)
    try:
        done = subprocess.run([found] + version_args, capture_output=True, text=True, timeout=10)
        text = (done.stdout.strip() or done.stderr.strip()).splitlines()
        version = text[0] if text else ""
        if done.returncode != 0:
            return check("tool." + name, "warn", "%s 运行失败（退出码 %d）: %s" % (found, done.returncode, version))
    except (OSError, subprocess.TimeoutExpired) as err:
        return check("tool." + name, "warn", "%s 运行失败: %s" % (found, err))
    return check("tool." + name, "ok", "%s %s" % (found, version))


def main(argv):
    parser = argparse.ArgumentParser(description="Talveron 环境诊断")
    parser.add_argument("--server", default=os.environ.get("TALVERON_SERVER_URL") or "http://127.0.0.1:8080")
    parser.add_argument("--path", default=".")
    parser.add_argument("--timeout", type=float, default=3.0)
    args = parser.parse_args(argv)
    path = os.path.abspath(args.path)

    checks = server_checks(args.server, args.timeout)
    checks.append(check("host.platform", "ok", "%s %s, Python %s, %d CPU" % (
        platform.system(), platform.release(), platform.python_version(), os.cpu_count() or 0)))
    checks.append(memory_check())
    checks.append(disk_check(path))
    checks.append(writable_check(path))
    checks.append(tool_check("python3", ["--version"], True))
    checks.append(tool_check("git", ["--version"], False))
    checks.append(tool_check("uv", ["--version"], False))
    checks.append(tool_check("docker", ["info", "--format", "{{.ServerVersion}}"], False))

    summary = {s: sum(1 for c in checks if c["status"] == s) for s in ("ok", "warn", "fail")}
    json.dump({"summary": summary, "checks": checks}, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")
    return 1 if summary["fail"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
