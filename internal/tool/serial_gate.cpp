#include "internal/tool/serial_gate.h"

namespace talveron::tool {

bool SerialGate::Acquire(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void SerialGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace talveron::tool
