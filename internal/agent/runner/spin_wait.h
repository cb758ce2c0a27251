// A short busy wait for a change that another thread makes within
// microseconds. Sleeping on a condition variable and being woken costs a
// system call on both sides and a trip through the scheduler, far more than
// the agent's own work between two events; a waiter that looks a little
// while first mostly never sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace talveron::agent::runner {

// Rounds of looking before a waiter sleeps: some tens of microseconds.
inline constexpr int kSpinRounds = 1000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at counter for at most kSpinRounds rounds until it differs from
// seen; true when it changed.
inline bool SpinWhileEqual(const std::atomic<uint64_t>& counter, uint64_t seen) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (counter.load(std::memory_order_acquire) != seen) return true;
    CpuRelax();
  }
  return counter.load(std::memory_order_acquire) != seen;
}

}  // namespace talveron::agent::runner
