#!/usr/bin/env bash
# Measures what a clean build costs, with the compiler cache off.
#
#   scripts/build-stats.sh [--tree DIR] [--against DIR] [--jobs N] [--no-test]
#                          [--keep] [--top N] [-- <extra cmake arguments>]
#
#   --tree DIR     measure another checkout (default: the one holding this
#                  script); e.g. an older commit: git worktree add /tmp/old <commit>
#   --against DIR  measure DIR as well, in the same run, and print how the
#                  CPU-seconds per 1,000 lines of the two compare
#   --jobs N       parallel jobs of the measured builds (default 4); the
#                  CPU-seconds hardly depend on it, the wall time does
#   --no-test      skip the pinned runs of scripts/test.sh
#   --keep         keep the temporary folder (build trees and timing logs)
#   --top N        how many of the slowest units to list (default 10)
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
jobs=4
run_test=1
keep=0
top=10
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree="$(cd "$2" && pwd)"; shift 2 ;;
    --against) against="$(cd "$2" && pwd)"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-test) run_test=0; shift ;;
    --keep) keep=1; shift ;;
    --top) top="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,35p' "$0"; exit 0 ;;
    *) echo "build-stats: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

for tool in cmake ninja taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "build-stats: $tool not found (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/build-stats.XXXXXX")"
cleanup() { if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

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

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# measure <tree> <name> [cmake args...]: prints the figures and leaves the
# compile CPU-seconds per 1,000 lines in $work/<name>.per1000
measure() {
  local src="$1" name="$2"
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir"

  # Lines of C++.
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp' > "$dir/sources.txt"
  else
    (cd "$src" && find . -path ./build -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||') > "$dir/sources.txt"
  fi
  local count='cd "$0" && tr "\n" "\0" | xargs -0 -r cat | wc -l'
  local lines_all lines_test files_all
  lines_all=$(bash -c "$count" "$src" < "$dir/sources.txt")
  lines_test=$(grep -E '(_test|_testing)\.(cpp|cc|h|hpp)$|^testing/' "$dir/sources.txt" | bash -c "$count" "$src")
  files_all=$(wc -l < "$dir/sources.txt")

  echo "== $src ($(git -C "$src" log -1 --format='%h %s' 2>/dev/null | cut -c1-60 || echo 'not a git checkout'))"
  echo "build: RelWithDebInfo, clean, CCACHE_DISABLE=1, -j$jobs${*:+, $*}"
  if ! cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_PROJECT_INCLUDE="$work/launch.cmake" "$@" > "$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    return 1
  fi
  export BUILD_STATS_LOG="$dir/timing.log"
  : > "$BUILD_STATS_LOG"
  local start build_wall warnings
  start=$(date +%s.%N)
  if ! ninja -C "$dir/build" -j "$jobs" > "$dir/build.log" 2>&1; then
    tail -50 "$dir/build.log"
    echo "build-stats: the build of $src failed (log above)" >&2
    return 1
  fi
  build_wall=$(elapsed "$start")
  unset BUILD_STATS_LOG
  warnings=$(grep -c 'warning:' "$dir/build.log" || true)

  # A log line: <kind> <user seconds> <sys seconds> <output>
  awk -v lines="$lines_all" -v tlines="$lines_test" -v files="$files_all" -v wall="$build_wall" \
      -v warnings="$warnings" -v units_out="$dir/units.txt" -v per_out="$work/$name.per1000" '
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
      printf "build wall:            %.0f s at -j%d, %d warnings\n", wall, '"$jobs"', warnings
      printf "%.4f\n", compile * 1000 / lines > per_out
    }' "$dir/timing.log"
  echo "slowest units (CPU-s):"
  sort -rn "$dir/units.txt" | head -n "$top" | sed "s|$dir/build/||; s|CMakeFiles/||"

  if [ "$run_test" = 1 ]; then
    local result test_wall
    start=$(date +%s.%N)
    if BUILD_DIR="$dir/pinned" taskset -c 0,1 bash "$src/scripts/test.sh" > "$dir/test.log" 2>&1; then
      result="passed"
    else
      result="FAILED"
    fi
    test_wall=$(elapsed "$start")
    awk -v w="$test_wall" -v r="$result" 'BEGIN {
      printf "scripts/test.sh on 2 cores, cache off: %.0f s wall (%dm%02ds), %s\n", w, int(w / 60), int(w % 60), r }'
    grep -E 'tests passed|tests failed' "$dir/test.log" || true
    [ "$result" = passed ] || tail -30 "$dir/test.log"
  fi
  echo
}

measure "$tree" tree "${extra[@]}"
if [ -n "$against" ]; then
  measure "$against" against
  awk -v a="$(cat "$work/tree.per1000")" -v b="$(cat "$work/against.per1000")" 'BEGIN {
    printf "compile CPU-s per 1,000 lines: %.2f here, %.2f in --against: %.2f times %s\n", a, b,
      (a < b ? b / a : a / b), (a < b ? "less" : "more") }'
fi
