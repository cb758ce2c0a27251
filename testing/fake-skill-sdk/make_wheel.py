"""Builds the fake robot skill SDK's wheel with the standard library only.

    python3 make_wheel.py <output folder>

writes talveron_robot_skill_sdk-<version>-py3-none-any.whl there (a pure
Python wheel that pip installs offline) and prints its path. The module is
also the package's build backend (pyproject.toml), so `pip wheel
--no-build-isolation --no-deps testing/fake-skill-sdk` builds the same wheel
without setuptools or a package index.
"""

import base64
import hashlib
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "talveron_robot_skill_sdk"
VERSION = "0.1.0"
FIXED_TIME = (2020, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "sha256=" + digest


def write_wheel(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    info = "%s-%s.dist-info/" % (NAME, VERSION)
    files = []
    package_dir = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(package_dir)):
        if name.endswith(".py"):
            with open(os.path.join(package_dir, name), "rb") as f:
                files.append((NAME + "/" + name, f.read()))
    files.append((info + "METADATA", ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (NAME, VERSION)).encode()))
    files.append((info + "WHEEL", b"Wheel-Version: 1.0\nGenerator: make_wheel.py\nRoot-Is-Purelib: true\n"
                                  b"Tag: py3-none-any\n"))
    record = "".join("%s,%s,%d\n" % (path, record_hash(data), len(data)) for path, data in files)
    record += info + "RECORD,,\n"
    files.append((info + "RECORD", record.encode()))

    target = os.path.join(out_dir, "%s-%s-py3-none-any.whl" % (NAME, VERSION))
    partial = target + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in files:
            entry = zipfile.ZipInfo(path, FIXED_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(entry, data)
    os.replace(partial, target)
    return target


# The build backend interface (PEP 517).
def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return os.path.basename(write_wheel(wheel_directory))


def get_requires_for_build_wheel(config_settings=None):
    return []


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_wheel.py <output folder>\n")
        return 2
    print(write_wheel(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
