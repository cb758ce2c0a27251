#!/usr/bin/env bash
# Builds everything with sanitizers, in a build folder of its own, and runs
# every test there.
#
#   bash scripts/test-sanitizers.sh          AddressSanitizer + UndefinedBehaviorSanitizer
#                                            (folder build-asan)
#   bash scripts/test-sanitizers.sh --tsan   ThreadSanitizer (folder build-tsan)
#
# Environment: JOBS (parallel build and test jobs, default 4), BUILD_DIR
# (another folder), CTEST_ARGS (more ctest arguments, e.g. "-R ^ConnTest").
#
# CTest runs every test case in a process of its own. To run whole test
# programs instead, each in one process (cases that disturb each other show
# up only there), name them in TEST_PROGRAMS and give their GoogleTest
# arguments after "--":
#
#   TEST_PROGRAMS="ws_test event_test" bash scripts/test-sanitizers.sh --tsan \
#     -- --gtest_repeat=3 --gtest_shuffle
#
# Any report of a sanitizer fails the test that caused it. The programs the
# tests start (the server, test helpers) are built the same way and inherit
# the options below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--asan | --tsan] [-- <GoogleTest arguments of TEST_PROGRAMS>...]" >&2
  exit 2
}
mode=asan
case "${1:-}" in
  --asan) shift ;;
  --tsan)
    mode=tsan
    shift
    ;;
esac
gtest_args=()
if [[ $# -gt 0 ]]; then
  [[ $1 == -- ]] || usage
  shift
  gtest_args=("$@")
fi
if [[ ${#gtest_args[@]} -gt 0 && -z ${TEST_PROGRAMS:-} ]]; then
  echo "$0: GoogleTest arguments are for TEST_PROGRAMS; name the programs" >&2
  exit 2
fi

JOBS=${JOBS:-4}
common="-fno-omit-frame-pointer -g"
if [[ $mode == asan ]]; then
  flags="-fsanitize=address,undefined -fno-sanitize-recover=all $common"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  flags="-fsanitize=thread $common"
  export TSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"
fi
BUILD_DIR=${BUILD_DIR:-build-$mode}

bash scripts/install-deps.sh
# Test code keeps line tables here (-g1; ordinary builds compile it without
# debug information), so that reports name the lines of test code as well.
# A test may run 15 minutes instead of 5: the tests that move the largest
# bodies (64 MiB and more) take minutes under ThreadSanitizer.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVERON_BUILD_BENCH=OFF -DTALVERON_TEST_CXX_FLAGS="-Og;-g1" -DTALVERON_TEST_TIMEOUT=900 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$BUILD_DIR" -j "$JOBS"
if [[ -z ${TEST_PROGRAMS:-} ]]; then
  # shellcheck disable=SC2086 # CTEST_ARGS is a list of arguments
  ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure ${CTEST_ARGS:-}
  exit
fi
# Each program runs in its own build folder, as CTest runs it.
failed=()
for name in $TEST_PROGRAMS; do
  program=$(find "$BUILD_DIR" -path "$BUILD_DIR/CMakeFiles" -prune -o -type f -name "$name" -perm -u+x -print -quit)
  if [[ -z $program ]]; then
    echo "$0: no test program $name in $BUILD_DIR" >&2
    exit 2
  fi
  echo "== $program ${gtest_args[*]}"
  if ! (cd "$(dirname "$program")" && "./$name" "${gtest_args[@]}"); then failed+=("$name"); fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
