/*
 * Admits one holder at a time: Acquire sleeps until Release clears the flag or the context's stop
 * token fires, and a free gate is taken even then.
 */
#include "internal/tool/serial_gate.h"

#include "pkg/core/mutex.h"

namespace talveron::tool {

bool SerialGate::Acquire(const core::Context& ctx) {
  core::MutexLock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return !held_; })) return false;
  held_ = true;
  return true;
}

void SerialGate::Release() {
  {
    core::MutexLock lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace talveron::tool
