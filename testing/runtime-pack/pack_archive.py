#!/usr/bin/env python3
"""Writes tar archives of runtime packs for tests, entry by entry, including
the entries an honest pack never holds (links, devices, repeated or unsafe
names), so that the installer's refusals can be shown.

Usage: pack_archive.py LAYOUT OUT [LAYOUT OUT ...]

Each LAYOUT is a JSON file, written as its OUT:

  {
    "form": "gz" | "zst" | "tar",        # compression of OUT (default "zst")
    "entries": [
      {"name": "wheels/", "type": "dir"},
      {"name": "runtime-pack.yaml", "file": "/abs/path"},   # bytes of a file
      {"name": "a.txt", "data": "text"},                    # or given text
      {"name": "wheels", "type": "symlink", "target": "/tmp/x"},
      {"name": "b", "type": "hardlink", "target": "a.txt"},
      {"name": "p", "type": "fifo"},
      {"many": 100001, "prefix": "f/"}   # that many empty files f/0, f/1, ...
    ]
  }

Entries are written in the order given, with their names exactly as given.
"zst" pipes the tar stream through the zstd program.
"""

import io
import json
import subprocess
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "chr": tarfile.CHRTYPE,
}


def add(tar, name, kind="file", data=b"", target=""):
    info = tarfile.TarInfo(name)
    info.type = TYPES[kind]
    info.mode = 0o755 if kind == "dir" else 0o644
    info.mtime = 1700000000
    if kind == "file":
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        info.linkname = target
        tar.addfile(info)


def empty_files(prefix, count):
    """The tar headers of count empty files prefix0, prefix1, ...: the header
    tarfile writes for each, made from one template, since a hundred thousand
    TarInfo objects cost seconds."""
    info = tarfile.TarInfo("x")
    info.mode = 0o644
    info.mtime = 1700000000
    template = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    template[0:100] = bytes(100)
    template[148:156] = b"        "
    base = sum(template)
    middle, tail = bytes(template[100:148]), bytes(template[156:])
    headers = []
    for i in range(count):
        name = ("%s%d" % (prefix, i)).encode("utf-8")
        if len(name) > 99:
            raise ValueError("name too long for one header: %s" % name)
        headers.append(b"".join((name.ljust(100, b"\0"), middle, b"%06o\0 " % (base + sum(name)), tail)))
    return b"".join(headers)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit("usage: pack_archive.py LAYOUT OUT [LAYOUT OUT ...]")
    for layout_path, out_path in zip(args[0::2], args[1::2]):
        write_archive(layout_path, out_path)


def write_archive(layout_path, out_path):
    with open(layout_path, encoding="utf-8") as f:
        layout = json.load(f)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for entry in layout["entries"]:
            if "many" in entry:
                tar.fileobj.write(empty_files(entry.get("prefix", ""), entry["many"]))
                tar.offset += 512 * entry["many"]
                continue
            data = b""
            if "file" in entry:
                with open(entry["file"], "rb") as f:
                    data = f.read()
            elif "data" in entry:
                data = entry["data"].encode("utf-8")
            add(tar, entry["name"], entry.get("type", "file"), data, entry.get("target", ""))
    body = raw.getvalue()
    form = layout.get("form", "zst")
    if form == "gz":
        import gzip
        body = gzip.compress(body, compresslevel=1, mtime=0)
    elif form == "zst":
        body = subprocess.run(["zstd", "-q", "-c"], input=body, stdout=subprocess.PIPE, check=True).stdout
    with open(out_path, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
