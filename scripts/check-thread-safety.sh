#!/usr/bin/env bash
# Checks the lock rules written beside the members (GUARDED_BY, REQUIRES,
# EXCLUDES, ...; pkg/core/thread_annotations.h) with clang's thread-safety
# analysis: every source of the libraries and programs (no tests, no
# stand-ins under testing/, no benchmarks) is parsed by clang with -Wthread-safety as an error. Nothing is
# compiled to code: the analysis runs while clang reads the source
# (-fsyntax-only), so the check costs a fraction of a build.
#
#   bash scripts/check-thread-safety.sh            # the whole tree
#   bash scripts/check-thread-safety.sh FILE...    # only these sources (or
#                                                  # the unity batches holding them)
#   bash scripts/check-thread-safety.sh --planted FILE...
#       # files of no target, each parsed alone with the flags of the core
#       # library; FILE.log gets its messages, FILE.rc clang's exit status
#       # (scripts/check-thread-safety-test.sh plants faults so)
#
# CLANGXX names the compiler (clang++-19, Debian's clang-19 package, reads
# our C++23 and libstdc++ 12 headers); BUILD_DIR the folder the compile
# commands are configured in (build-thread-safety); JOBS the parallel
# parses (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
CLANGXX=${CLANGXX:-clang++-19}
CLANGC=${CLANGC:-${CLANGXX/clang++/clang}}
BUILD_DIR=${BUILD_DIR:-build-thread-safety}
JOBS=${JOBS:-$(nproc)}

if ! command -v "$CLANGXX" >/dev/null; then
  echo "check-thread-safety: $CLANGXX is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# The compile commands of the product code. Unity batches as in the normal
# build: the headers are read once per batch.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANGC" \
  -DTALVERON_BUILD_TESTS=OFF -DTALVERON_BUILD_BENCH=OFF >"$BUILD_DIR.configure.log" 2>&1 ||
  { cat "$BUILD_DIR.configure.log" >&2; exit 2; }
rm -f "$BUILD_DIR.configure.log"
# Sources generated at build time (the embedded templates) must exist.
mapfile -t generated < <(ninja -C "$BUILD_DIR" -t targets all |
  sed -n -E 's/^([^/][^:]*\.(cpp|h)): CUSTOM_COMMAND$/\1/p')
# Only their own commands run (ninja would build the libraries they wait
# for first).
for source in "${generated[@]}"; do
  sh -c "$(ninja -C "$BUILD_DIR" -t commands -s "$source")"
done

# clang cannot read libstdc++ 12's std::expected<std::any, E>
# (thread-safety/patch-expected.py says why); the check reads a mended copy.
stdfix="$BUILD_DIR/stdfix"
mkdir -p "$stdfix"
expected_header=$("$CLANGXX" -std=c++23 -x c++ -E -M - <<<'#include <expected>' | tr ' \\' '\n\n' | grep '/c++/12/expected$' || true)
if [ -n "$expected_header" ]; then
  python3 scripts/thread-safety/patch-expected.py "$expected_header" "$stdfix/expected"
fi

python3 - "$BUILD_DIR" "$JOBS" "$(realpath "$stdfix")" "$@" <<'EOF'
import concurrent.futures, json, os, shlex, subprocess, sys

build_dir, jobs, stdfix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
only = [os.path.abspath(f) for f in sys.argv[4:]]
planted = []
if only and os.path.basename(only[0]) == "--planted":
    planted, only = only[1:], []
root = os.getcwd()
flags = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unused-command-line-argument",
         "-isystem", stdfix]

def sources(entry):
    # A unity batch names its files in #include lines.
    path = entry["file"]
    if "/Unity/unity_" not in path:
        return [path]
    with open(path) as f:
        return [line.split('"')[1] for line in f if line.startswith("#include \"")]

units = []
for entry in json.load(open(os.path.join(build_dir, "compile_commands.json"))):
    files = sources(entry)
    # Product code only: the stand-ins under testing/ are test code, and the
    # Boost separate-compilation units under cmake/ hold none of ours.
    if not any(os.path.relpath(f, root).split(os.sep)[0] in ("pkg", "internal", "cmd") for f in files):
        continue
    if only and not any(f in only for f in files):
        continue
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out:out + 2]
    args[1:1] = flags
    units.append((entry["directory"], args, files))

if planted:
    # The compile command of the core library, on each planted file instead.
    core = [u for u in units if any(os.path.relpath(f, root).startswith("pkg/core/") for f in u[2])]
    directory, args, _ = core[0]
    source = args.index("-c") + 1
    units = [(directory, args[:source] + [f] + args[source + 1:], [f]) for f in planted]

if only and not units:
    sys.exit("check-thread-safety: none of the named files is a source of the libraries or programs")

def parse(unit):
    directory, args, files = unit
    p = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    return p.returncode, p.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for (directory, args, files), (rc, err) in zip(units, pool.map(parse, units)):
        if planted:
            # Each planted file's messages and outcome go beside it.
            with open(files[0] + ".log", "w") as f:
                f.write(err)
            with open(files[0] + ".rc", "w") as f:
                f.write(f"{rc}\n")
        elif err:
            sys.stderr.write(err)
        if rc != 0:
            failed += 1
print(f"check-thread-safety: {len(units)} units, {failed} failed", file=sys.stderr)
sys.exit(1 if failed else 0)
EOF
