#!/usr/bin/env bash
# Commits per chat message: 100 conversations x 10 messages over /ws/chat
# on the mock model, through the built talveron-server, with the database
# on disk and, as the reference in the same run, on the memory file system
# (/dev/shm). Prints messages per second and the p99 of "chat.message" to
# "message.done" of both, and the server's fdatasync and fsync calls per
# message (each on its own) counted during that phase (perf stat on the syscall tracepoints;
# strace -c -f when perf cannot attach). The single-conversation latency of
# both comes first. With --reference, another build's server (say, main's)
# runs beside this build's in the same run, its rounds alternating with
# this build's, so that both are measured under the same machine load.
#
#   bash bench/chat_commits.sh [--build DIR] [--reference OTHER_BUILD_DIR]
#        [--conversations 100] [--per-conversation 10]
#        [--server-cpus 0,1,2,3] [--client-cpus 4,5]
#
# Needs linux-perf or strace (scripts/install-deps.sh) and the right to
# trace the server (root, or perf_event_paranoid / ptrace_scope allowing it).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
servers=()
conversations=100
per_conversation=10
pin=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --reference) servers+=(--server "$2/bin/talveron-server"); shift 2 ;;
    --conversations) conversations=$2; shift 2 ;;
    --per-conversation) per_conversation=$2; shift 2 ;;
    --server-cpus|--client-cpus) pin+=("$1" "$2"); shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done

bench="$build/bin/bench_chat_latency"
if [[ ! -x "$bench" ]]; then
  echo "$bench is missing: cmake --build $build --target bench_chat_latency" >&2
  exit 1
fi
if ! command -v perf >/dev/null && ! command -v strace >/dev/null; then
  echo "neither perf nor strace is installed (scripts/install-deps.sh)" >&2
  exit 1
fi

if [[ ${#servers[@]} -gt 0 ]]; then
  servers=(--server "$build/bin/talveron-server" "${servers[@]}")
fi
for ((i = 1; i < ${#servers[@]}; i += 2)); do
  if [[ ! -x "${servers[$i]}" ]]; then
    echo "${servers[$i]} is missing" >&2
    exit 1
  fi
done

exec "$bench" "${servers[@]}" --stores disk,memory --rounds 1 --messages 40 \
  --conversations "$conversations" --per-conversation "$per_conversation" --count-syncs 1 "${pin[@]}"
