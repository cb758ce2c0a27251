#!/usr/bin/env bash
# Measures what a clean build costs, with the compiler cache off.
#
#   scripts/build-stats.sh [--tree DIR] [--against DIR | --against-commit REV]
#                          [--jobs N] [--no-test] [--includes] [--keep]
#                          [--top N] [-- <cmake arguments>]
#
#   --tree DIR     measure another checkout (default: the one holding this
#                  script); e.g. an older commit: git worktree add /tmp/old <commit>
#   --against DIR  measure DIR as well, built at the same time (so both meet
#                  the same load), and print how the CPU-seconds per 1,000
#                  lines of the two compare
#   --against-commit REV
#                  the same for a commit of the measured tree's repository,
#                  checked out for the run in a temporary git worktree
#                  (e.g. --against-commit efa35bd)
#   --jobs N       parallel jobs of each measured build (default 4); the
#                  CPU-seconds hardly depend on it, the wall time does
#   --no-test      skip the pinned runs of scripts/test.sh
#   --keep         keep the temporary folder (build trees and timing logs)
#   --top N        how many of the slowest units to list (default 10)
#   --includes     also list which of the tree's headers pull heavy libraries
#                  (nlohmann/json.hpp, fmt, gtest, gmock, Boost, yaml-cpp,
#                  CLI11) into how many source files
#   -- ARGS        extra cmake arguments for the measured tree (not --against)
#
# For each tree it prints:
#   - lines of C++: physical lines (wc -l) of every tracked *.cpp, *.cc, *.h
#     and *.hpp file, tests included (test files also counted apart);
#   - compile CPU-seconds: user+sys of every compiler process and what it
#     starts (cc1plus, as), summed over all units; Ninja runs each compile and
#     link through a wrapper that runs it under GNU time. Links and archives
#     are counted apart;
#   - CPU-seconds per 1,000 lines (compile alone, and compile+link);
#   - the slowest units;
#   - the wall time of a clean `scripts/test.sh` of that tree pinned to 2
#     cores (taskset -c 0,1), compiler cache off, in its own build folder.
#
# Builds are RelWithDebInfo from empty folders under $TMPDIR with
# CCACHE_DISABLE=1; the trees' own build/ folders are not touched. Other load
# on the machine inflates CPU-seconds (shared caches and cores): compare trees
# measured in one run.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tree="$here"
against=""
against_commit=""
jobs=4
run_test=1
includes=0
keep=0
top=10
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree="$(cd "$2" && pwd)"; shift 2 ;;
    --against) against="$(cd "$2" && pwd)"; shift 2 ;;
    --against-commit) against_commit="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-test) run_test=0; shift ;;
    --keep) keep=1; shift ;;
    --includes) includes=1; shift ;;
    --top) top="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    *) echo "build-stats: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

for tool in cmake ninja taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "build-stats: $tool not found (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ -n "$against" ] && [ -n "$against_commit" ]; then
  echo "build-stats: give --against or --against-commit, not both" >&2
  exit 2
fi
if [ -n "$against_commit" ]; then
  git -C "$tree" rev-parse --verify -q "$against_commit^{commit}" >/dev/null ||
    { echo "build-stats: $against_commit is not a commit of $tree" >&2; exit 2; }
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/build-stats.XXXXXX")"
cleanup() {
  if [ -n "$against_commit" ] && [ -d "$work/against-src" ]; then
    git -C "$tree" worktree remove --force "$work/against-src" >/dev/null 2>&1 || true
  fi
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
  git -C "$tree" worktree prune >/dev/null 2>&1 || true
}
trap cleanup EXIT

if [ -n "$against_commit" ]; then
  git -C "$tree" worktree add --detach -q "$work/against-src" "$against_commit"
  against="$work/against-src"
fi

export CCACHE_DISABLE=1

# --- timing wrapper ---------------------------------------------------------------
# Ninja runs every compile and link as `<wrapper> <command...>` (the rule
# launchers set through CMAKE_PROJECT_INCLUDE, so any checkout can be
# measured); the wrapper runs the command under GNU time, which appends the
# user and sys seconds of the command and everything it waited for.
cat > "$work/timed" <<'EOF'
#!/usr/bin/env bash
out=""
kind=link
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  [ "$a" = "-c" ] && kind=compile
  prev="$a"
done
case "$(basename "$1")" in ar|*-ar|ranlib|*-ranlib) kind=archive; out="${*: -1}" ;; esac
# mold hands the work to a child it does not wait for; keep it in this process.
if [ "$kind" = link ] && [[ " $* " == *" -fuse-ld=mold "* ]]; then set -- "$@" -Wl,--no-fork; fi
exec /usr/bin/time -a -o "$BUILD_STATS_LOG" -f "$kind %U %S $out" "$@"
EOF
chmod +x "$work/timed"
cat > "$work/launch.cmake" <<EOF
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "$work/timed")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "$work/timed")
EOF

# include_report <tree> <compile_commands.json>: preprocesses every source file
# (the files of a unity batch one by one) with -H and counts, per heavy
# library, the source files that include it, the tree's headers that include
# it directly, and the headers through which source files first reach it.
include_report() {
  python3 - "$1" "$2" "$jobs" <<'PY'
import json, os, re, shlex, subprocess, sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

root, db_path, jobs = os.path.realpath(sys.argv[1]) + "/", sys.argv[2], int(sys.argv[3])
heavy = [("nlohmann/json.hpp", "nlohmann/json.hpp"), ("/fmt/", "fmt"), ("gtest/gtest.h", "gtest"),
         ("gmock/gmock.h", "gmock"), ("/boost/", "Boost"), ("yaml-cpp/yaml.h", "yaml-cpp"),
         ("CLI/CLI.hpp", "CLI11")]
jobs_list = []
for entry in json.load(open(db_path)):
    args = shlex.split(entry["command"])
    while args and not re.search(r"(c\+\+|g\+\+|gcc|cc|clang\+\+)(-[0-9.]+)?$", args[0]):
        args = args[1:]  # launchers
    cleaned, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        cleaned.append(a)
    source = entry["file"]
    sources = [source]
    if "/Unity/unity_" in source:
        sources = re.findall(r'#include "([^"]+)"', open(source).read())
    for s in sources:
        jobs_list.append((entry["directory"], [x for x in cleaned if x != entry["file"]] + [s], s))

def run(job):
    directory, cmd, source = job
    out = subprocess.run(cmd + ["-E", "-H", "-o", "/dev/null"], cwd=directory, capture_output=True, text=True)
    return source, out.stderr

files_with = defaultdict(set)      # library -> source files
via = defaultdict(set)             # (tree header, library) -> source files
reached = defaultdict(set)         # (header a source includes, library) -> source files
with ThreadPoolExecutor(jobs) as pool:
    for source, trace in pool.map(run, jobs_list):
        rel = os.path.relpath(os.path.realpath(source), root)
        if rel.startswith("..") or "/CMakeFiles/" in rel:
            continue
        stack = [rel]
        for line in trace.splitlines():
            m = re.match(r"^(\.+) (.*)$", line)
            if not m:
                continue
            depth, path = len(m.group(1)), os.path.realpath(m.group(2))
            stack = stack[:depth] + [path]
            for needle, name in heavy:
                if needle in path:
                    files_with[name].add(rel)
                    parent = stack[-2] if len(stack) > 1 else rel
                    if parent.startswith(root):
                        parent = os.path.relpath(parent, root)
                    if not parent.startswith("/"):
                        via[(parent, name)].add(rel)
                    entry = stack[1] if len(stack) > 2 else None  # what the source file itself included
                    if entry and entry.startswith(root):
                        reached[(os.path.relpath(entry, root), name)].add(rel)
                    break

print(f"heavy libraries ({len({j[2] for j in jobs_list})} source files preprocessed):")
for name in sorted(files_with, key=lambda n: -len(files_with[n])):
    print(f"  {len(files_with[name]):4d} files include {name}")
    headers = sorted(((p, f) for (p, n), f in via.items() if n == name and p.endswith((".h", ".hpp"))),
                     key=lambda x: -len(x[1]))
    for header, files in headers:
        print(f"       {len(files):4d} included by {header}")
    entries = sorted(((p, f) for (p, n), f in reached.items() if n == name), key=lambda x: -len(x[1]))
    for header, files in entries[:8]:
        print(f"       {len(files):4d} reached from #include \"{header}\"")
PY
}

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# build_tree <tree> <name> [cmake args...]: counts the lines, configures and
# builds with timing; writes everything under $work/<name>.
build_tree() {
  local src="$1" name="$2"
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir"
  echo "$src" > "$dir/src"

  # Lines of C++.
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp' > "$dir/sources.txt"
  else
    (cd "$src" && find . -path ./build -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||') > "$dir/sources.txt"
  fi
  local count='cd "$0" && tr "\n" "\0" | xargs -0 -r cat | wc -l'
  bash -c "$count" "$src" < "$dir/sources.txt" > "$dir/lines"
  grep -E '(_test|_testing)\.(cpp|cc|h|hpp)$|^testing/' "$dir/sources.txt" | bash -c "$count" "$src" > "$dir/test_lines"

  {
    echo "== $src ($(git -C "$src" log -1 --format='%h %s' 2>/dev/null | cut -c1-60 || echo 'not a git checkout'))"
    echo "build: RelWithDebInfo, clean, CCACHE_DISABLE=1, -j$jobs${*:+, $*}"
  } > "$dir/header"
  if ! cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_PROJECT_INCLUDE="$work/launch.cmake" "$@" > "$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "build-stats: configuring $src failed" >&2
    return 1
  fi
  : > "$dir/timing.log"
  local start
  start=$(date +%s.%N)
  if ! BUILD_STATS_LOG="$dir/timing.log" ninja -C "$dir/build" -j "$jobs" > "$dir/build.log" 2>&1; then
    tail -50 "$dir/build.log" >&2
    echo "build-stats: the build of $src failed (log above)" >&2
    return 1
  fi
  elapsed "$start" > "$dir/wall"
}

# report <name>: prints the figures of a finished build and leaves the compile
# CPU-seconds per 1,000 lines in $work/<name>/per1000.
report() {
  local dir="$work/$1"
  cat "$dir/header"
  # A log line: <kind> <user seconds> <sys seconds> <output>
  awk -v lines="$(cat "$dir/lines")" -v tlines="$(cat "$dir/test_lines")" -v files="$(wc -l < "$dir/sources.txt")" \
      -v wall="$(cat "$dir/wall")" -v jobs="$jobs" -v warnings="$(grep -c 'warning:' "$dir/build.log" || true)" \
      -v units_out="$dir/units.txt" -v per_out="$dir/per1000" '
    {
      cpu = $2 + $3
      if ($1 == "compile") {
        compile += cpu; units++
        if ($4 ~ /_test\.dir\// || $4 ~ /_testing\.dir\//) testc += cpu; else prodc += cpu
        printf "%8.1f  %s\n", cpu, $4 > units_out
      } else if ($1 == "link") { link += cpu; links++ }
      else { archive += cpu }
    }
    END {
      close(units_out)
      printf "lines of C++:          %d in %d files (test files %d, others %d)\n", lines, files, tlines, lines - tlines
      printf "compile CPU-seconds:   %.0f in %d units (test targets %.0f, libraries and programs %.0f)\n", compile, units, testc, prodc
      printf "link CPU-seconds:      %.0f in %d links, archives %.0f\n", link, links, archive
      printf "CPU-s per 1,000 lines: %.2f compile, %.2f compile+link\n", compile * 1000 / lines, (compile + link + archive) * 1000 / lines
      printf "build wall:            %.0f s at -j%d, %d warnings\n", wall, jobs, warnings
      printf "%.4f\n", compile * 1000 / lines > per_out
    }' "$dir/timing.log"
  echo "slowest units (CPU-s):"
  sort -rn "$dir/units.txt" | head -n "$top" | sed "s|$dir/build/||; s|CMakeFiles/||"
  if [ "$includes" = 1 ]; then
    include_report "$(cat "$dir/src")" "$dir/build/compile_commands.json"
  fi
}

# pinned_test <name>: a clean scripts/test.sh of the tree on cores 0 and 1.
pinned_test() {
  local dir="$work/$1" src result start test_wall
  src="$(cat "$dir/src")"
  start=$(date +%s.%N)
  if BUILD_DIR="$dir/pinned" taskset -c 0,1 bash "$src/scripts/test.sh" > "$dir/test.log" 2>&1; then
    result="passed"
  else
    result="FAILED"
  fi
  test_wall=$(elapsed "$start")
  awk -v w="$test_wall" -v r="$result" -v src="$src" 'BEGIN {
    printf "scripts/test.sh of %s on 2 cores, cache off: %.0f s wall (%dm%02ds), %s\n", src, w, int(w / 60), int(w % 60), r }'
  grep -E 'tests passed|tests failed' "$dir/test.log" || true
  [ "$result" = passed ] || tail -30 "$dir/test.log"
}

if [ -z "$against" ]; then
  build_tree "$tree" tree "${extra[@]}"
  report tree
else
  # Both trees build at the same time so that they meet the same load.
  build_tree "$tree" tree "${extra[@]}" & tree_pid=$!
  build_tree "$against" against & against_pid=$!
  status=0
  wait "$tree_pid" || status=1
  wait "$against_pid" || status=1
  [ "$status" = 0 ] || exit 1
  report tree
  echo
  report against
  echo
  awk -v a="$(cat "$work/tree/per1000")" -v b="$(cat "$work/against/per1000")" 'BEGIN {
    printf "compile CPU-s per 1,000 lines: %.2f here, %.2f in --against: %.2f times %s\n", a, b,
      (a < b ? b / a : a / b), (a < b ? "less" : "more") }'
fi
if [ "$run_test" = 1 ]; then
  echo
  pinned_test tree
  [ -z "$against" ] || pinned_test against
fi
