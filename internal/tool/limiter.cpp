/*
 * Provides the limiter for real calls: a child context with a timeout, from one stateless instance
 * that is created on first use and shared.
 */
#include "internal/tool/limiter.h"

namespace talveron::tool {
namespace {

class SystemLimiter final : public CallLimiter {
 public:
  std::pair<core::Context, core::CancelFunc> Limit(const core::Context& parent, core::Duration limit) override {
    return core::Context::WithTimeout(parent, limit);
  }
};

}  // namespace

std::shared_ptr<CallLimiter> SystemCallLimiter() {
  static const std::shared_ptr<CallLimiter> limiter = std::make_shared<SystemLimiter>();
  return limiter;
}

}  // namespace talveron::tool
