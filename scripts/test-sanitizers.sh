#!/usr/bin/env bash
# Builds everything with sanitizers, in a build folder of its own, and runs
# every test there.
#
#   bash scripts/test-sanitizers.sh          AddressSanitizer + UndefinedBehaviorSanitizer
#                                            (folder build-asan)
#   bash scripts/test-sanitizers.sh --tsan   ThreadSanitizer (folder build-tsan)
#
# Environment: JOBS (parallel build and test jobs, default 4), BUILD_DIR
# (another folder), CTEST_ARGS (more ctest arguments, e.g. "-R store_test").
# Any report of a sanitizer fails the test that caused it. The programs the
# tests start (the server, test helpers) are built the same way and inherit
# the options below.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=asan
case "${1:-}" in
  "" | --asan) ;;
  --tsan) mode=tsan ;;
  *)
    echo "usage: $0 [--asan | --tsan]" >&2
    exit 2
    ;;
esac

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
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVERON_BUILD_BENCH=OFF -DTALVERON_TEST_CXX_FLAGS="-Og;-g1" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$BUILD_DIR" -j "$JOBS"
# shellcheck disable=SC2086 # CTEST_ARGS is a list of arguments
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure ${CTEST_ARGS:-}
