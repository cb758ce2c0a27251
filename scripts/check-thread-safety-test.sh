#!/usr/bin/env bash
# Tests scripts/check-thread-safety.sh: it must refuse each planted lock
# fault below, with clang's message for it, and pass the same code written
# right. The files are parsed through the check itself (--planted), with the
# flags and headers the tree is checked with.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The class every case uses.
cat >"$work/counter.h" <<'EOF'
#pragma once
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

class Counter {
 public:
  int Get() EXCLUDES(mu_);
  void Flush() REQUIRES(mu_);
  void Reload() EXCLUDES(mu_);

  talveron::core::Mutex mu_;
  talveron::core::CondVar changed_;
  talveron::core::SharedMutex table_mu_;
  int count_ GUARDED_BY(mu_) = 0;
  int rows_ GUARDED_BY(table_mu_) = 0;
};
EOF

# name|the message the check must give ("" when it must pass)|body
cases=(
  "guarded read|\
|int Counter::Get() { talveron::core::MutexLock lock(mu_); return count_; }"
  "unguarded read|reading variable 'count_' requires holding mutex 'mu_'\
|int Counter::Get() { return count_; }"
  "unguarded write|writing variable 'count_' requires holding mutex 'mu_' exclusively\
|void Counter::Reload() { count_ = 0; }"
  "write under a reader lock|writing variable 'rows_' requires holding shared mutex 'table_mu_' exclusively\
|void Counter::Reload() { talveron::core::ReaderLock lock(table_mu_); rows_ = 1; }"
  "read under a reader lock|\
|int Counter::Get() { talveron::core::ReaderLock lock(table_mu_); return rows_; }"
  "call needing the lock, without it|calling function 'Flush' requires holding mutex 'mu_' exclusively\
|void Counter::Reload() { Flush(); }"
  "call out with the lock held|cannot call function 'Reload' while mutex 'mu_' is held\
|int Counter::Get() { talveron::core::MutexLock lock(mu_); Reload(); return count_; }"
  "read after an early unlock|reading variable 'count_' requires holding mutex 'mu_'\
|int Counter::Get() { talveron::core::MutexLock lock(mu_); lock.Unlock(); return count_; }"
  "wait predicate without REQUIRES|reading variable 'count_' requires holding mutex 'mu_'\
|int Counter::Get() { talveron::core::MutexLock lock(mu_); changed_.Wait(lock, [&] { return count_ > 0; }); return count_; }"
  "wait predicate with REQUIRES|\
|int Counter::Get() { talveron::core::MutexLock lock(mu_); changed_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; }); return count_; }"
)

files=()
for i in "${!cases[@]}"; do
  IFS='|' read -r name want body <<<"${cases[$i]}"
  printf '#include "%s"\n%s\n' "$work/counter.h" "$body" >"$work/case$i.cpp"
  files+=("$work/case$i.cpp")
done
bash scripts/check-thread-safety.sh --planted "${files[@]}" >/dev/null 2>&1 || true

failures=0
for i in "${!cases[@]}"; do
  IFS='|' read -r name want body <<<"${cases[$i]}"
  file="$work/case$i.cpp"
  if [ ! -f "$file.rc" ]; then
    echo "FAIL: $name: the check did not parse it"; failures=$((failures + 1))
  elif [ -z "$want" ]; then
    if [ "$(cat "$file.rc")" != 0 ]; then
      echo "FAIL: $name: the check refused right code:"; cat "$file.log"; failures=$((failures + 1))
    fi
  elif [ "$(cat "$file.rc")" = 0 ] || ! grep -qF "error: $want" "$file.log"; then
    echo "FAIL: $name: the check did not refuse it with \"$want\":"; cat "$file.log"; failures=$((failures + 1))
  fi
done

if [ $failures -ne 0 ]; then
  echo "check-thread-safety-test: $failures of ${#cases[@]} cases failed"
  exit 1
fi
echo "check-thread-safety-test: all ${#cases[@]} cases passed"
