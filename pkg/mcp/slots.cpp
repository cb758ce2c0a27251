#include "pkg/mcp/slots.h"

namespace talveron::mcp {

core::Result<Slots::Hold> Slots::Acquire(const core::Context& ctx) {
  auto cancelled = [&]() -> core::Result<Hold> {
    return core::Fail(core::Error::Wrap("等待建连额度时被取消", ctx.Err().value_or(core::ErrCanceled)));
  };
  if (ctx.Done()) return cancelled();
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  if (free_ == 0) {
    lock.unlock();
    return cancelled();
  }
  --free_;
  return Hold(this);
}

int Slots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

void Slots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

}  // namespace talveron::mcp
