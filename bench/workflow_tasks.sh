#!/usr/bin/env bash
# Workflows of N independent tasks from approval to "workflow.completed"
# (bench_workflow_tasks), N = 2, 20 and 200, each on the disk store and on
# the memory store (/dev/shm) side by side, so both see the same machine
# load. Every workflow runs in a process of its own: peak threads and peak
# RSS are the process's.
#
#   bash bench/workflow_tasks.sh [--bench PATH] [--tasks "2 20 200"]
#
# Prints time, peak RSS, peak threads and peak execution runs of each, and
# how much longer the largest workflow took than the one before it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench_bin="$here/build/bin/bench_workflow_tasks"
sizes="2 20 200"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bench) bench_bin=$2; shift 2 ;;
    --tasks) sizes=$2; shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
[[ -x "$bench_bin" ]] || { echo "no $bench_bin: build the target bench_workflow_tasks" >&2; exit 1; }

declare -A seconds
status=0
printf '%6s %-7s %9s %9s %8s %5s\n' tasks store seconds "RSS MiB" threads runs
for n in $sizes; do
  for store in disk memory; do
    if ! out=$("$bench_bin" --tasks "$n" --store "$store" 2>&1); then
      status=1
      echo "$out" >&2
    fi
    line=$(grep '^RESULT ' <<<"$out" || true)
    if [[ -z "$line" ]]; then
      printf '%6s %-7s %s\n' "$n" "$store" "no result"
      continue
    fi
    get() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    seconds[$n.$store]=$(get seconds)
    printf '%6s %-7s %9s %9s %8s %5s\n' "$n" "$store" "$(get seconds)" "$(get rss_mib)" "$(get threads)" "$(get runs)"
  done
done

# The growth from each size to the next.
prev=""
for n in $sizes; do
  if [[ -n "$prev" ]]; then
    for store in disk memory; do
      a=${seconds[$prev.$store]:-}
      b=${seconds[$n.$store]:-}
      [[ -n "$a" && -n "$b" ]] || continue
      awk -v a="$a" -v b="$b" -v p="$prev" -v n="$n" -v s="$store" \
        'BEGIN { if (a > 0) printf "%s: %s tasks took %.1fx the time of %s\n", s, n, b / a, p }'
    done
  fi
  prev=$n
done
exit $status
