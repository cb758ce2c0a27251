#!/usr/bin/env python3
"""Profiles a CSV, TSV, JSON or JSON Lines file and prints the profile as JSON.

Usage: profile.py FILE [--format csv|tsv|json|jsonl] [--max-rows N] [--top K] [--delimiter X]

Reads only; uses the standard library alone. Exit status 0 on success, 1 when
the file cannot be read or parsed, 2 for bad arguments.
"""

import argparse
import collections
import csv
import json
import math
import os
import sys

DISTINCT_CAP = 10000
FORMATS = ("csv", "tsv", "json", "jsonl")
MISSING_TEXTS = {"", "null", "none", "nan", "n/a", "na", "-"}


def guess_format(path):
    ext = os.path.splitext(path)[1].lower()
    return {".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".json": "json",
            ".jsonl": "jsonl", ".ndjson": "jsonl"}.get(ext, "csv")


def read_table(path, delimiter, max_rows):
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(f, delimiter=delimiter)
        header = next(reader, None)
        if header is None:
            return [], [], False
        names = [h.strip() or "column_%d" % (i + 1) for i, h in enumerate(header)]
        rows = []
        truncated = False
        for row in reader:
            if len(rows) >= max_rows:
                truncated = True
                break
            if not any(cell.strip() for cell in row):
                continue
            record = {}
            for i, name in enumerate(names):
                record[name] = row[i] if i < len(row) else None
            rows.append(record)
        return names, rows, truncated


def records_from_json(data):
    if isinstance(data, dict):
        lists = [v for v in data.values() if isinstance(v, list)]
        if len(lists) == 1:
            data = lists[0]
    if not isinstance(data, list):
        raise ValueError("JSON 顶层必须是对象数组，或只含一个数组字段的对象")
    return data


def read_json(path, lines, max_rows):
    with open(path, encoding="utf-8-sig") as f:
        if lines:
            items = []
            truncated = False
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                if len(items) >= max_rows:
                    truncated = True
                    break
                try:
                    items.append(json.loads(line))
                except ValueError as err:
                    raise ValueError("第 %d 行不是合法 JSON: %s" % (number, err))
        else:
            items = records_from_json(json.load(f))
            truncated = len(items) > max_rows
            items = items[:max_rows]
    names = []
    seen = set()
    rows = []
    for item in items:
        if not isinstance(item, dict):
            item = {"value": item}
        for key in item:
            if key not in seen:
                seen.add(key)
                names.append(key)
        rows.append(item)
    return names, rows, truncated


def classify(value):
    """Returns (kind, number or None) of one cell; kind None means missing."""
    if value is None:
        return None, None
    if isinstance(value, bool):
        return "boolean", None
    if isinstance(value, int):
        return "integer", float(value)
    if isinstance(value, float):
        if math.isnan(value):
            return None, None
        return "number", value
    if isinstance(value, (list, dict)):
        return "text", None
    text = str(value).strip()
    if text.lower() in MISSING_TEXTS:
        return None, None
    if text.lower() in ("true", "false"):
        return "boolean", None
    try:
        return "integer", float(int(text.replace(",", "")))
    except ValueError:
        pass
    try:
        number = float(text)
        if math.isfinite(number):
            return "number", number
    except ValueError:
        pass
    return "text", None


def cell_text(value):
    if isinstance(value, (list, dict)):
        return json.dumps(value, ensure_ascii=False, sort_keys=True)
    return str(value).strip()


def profile_column(name, rows, top):
    kinds = collections.Counter()
    numbers = []
    counts = collections.Counter()
    capped = False
    missing = 0
    for row in rows:
        value = row.get(name)
        kind, number = classify(value)
        if kind is None:
            missing += 1
            continue
        kinds[kind] += 1
        if number is not None:
            numbers.append(number)
        text = cell_text(value)
        if text in counts or len(counts) < DISTINCT_CAP:
            counts[text] += 1
        else:
            capped = True
    present = len(rows) - missing
    if not kinds:
        kind = "empty"
    elif len(kinds) == 1:
        kind = next(iter(kinds))
    elif set(kinds) == {"integer", "number"}:
        kind = "number"
    else:
        kind = "mixed"
    column = {"name": name, "type": kind, "count": present, "missing": missing, "distinct": len(counts)}
    if capped:
        column["distinct_capped"] = True
    if numbers and kind in ("integer", "number"):
        low, high = min(numbers), max(numbers)
        column["min"] = int(low) if kind == "integer" else low
        column["max"] = int(high) if kind == "integer" else high
        column["mean"] = round(sum(numbers) / len(numbers), 6)
    column["top"] = [{"value": v, "count": c} for v, c in counts.most_common(top)]
    return column


def main(argv):
    parser = argparse.ArgumentParser(description="数据文件画像")
    parser.add_argument("file")
    parser.add_argument("--format", choices=FORMATS)
    parser.add_argument("--max-rows", type=int, default=100000)
    parser.add_argument("--top", type=int, default=5)
    parser.add_argument("--delimiter")
    args = parser.parse_args(argv)
    if args.max_rows < 1 or args.top < 0:
        parser.error("--max-rows 必须大于 0，--top 不能为负")
    fmt = args.format or guess_format(args.file)
    try:
        if fmt in ("csv", "tsv"):
            delimiter = args.delimiter or ("\t" if fmt == "tsv" else ",")
            names, rows, truncated = read_table(args.file, delimiter, args.max_rows)
        else:
            names, rows, truncated = read_json(args.file, fmt == "jsonl", args.max_rows)
    except (OSError, UnicodeDecodeError, ValueError, csv.Error) as err:
        print("读取 %s 失败: %s" % (args.file, err), file=sys.stderr)
        return 1
    profile = {
        "file": args.file,
        "format": fmt,
        "rows": len(rows),
        "truncated": truncated,
        "columns": [profile_column(name, rows, args.top) for name in names],
    }
    json.dump(profile, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
