#include "internal/server/auth/limiter.h"

#include "pkg/core/mutex.h"

namespace talveron::server::auth {

namespace {
// Above this many tracked clients, clients with no failure left in the
// window are forgotten.
constexpr size_t kSweepAbove = 4096;
}  // namespace

AttemptLimiter::AttemptLimiter(const core::Clock& clock, int limit, core::Duration window)
    : clock_(clock), limit_(limit), window_(window) {}

void AttemptLimiter::Prune(std::deque<core::Time>& stamps, core::Time now) const {
  // A failure counts while now - stamp < window.
  while (!stamps.empty() && now.Sub(stamps.front()) >= window_) stamps.pop_front();
}

std::optional<core::Duration> AttemptLimiter::Blocked(const std::string& key) {
  core::Time now = clock_.Now();
  core::MutexLock lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  Prune(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (static_cast<int>(it->second.size()) < limit_) return std::nullopt;
  // Free again once enough of the oldest failures leave the window.
  const core::Time& oldest = it->second[it->second.size() - static_cast<size_t>(limit_)];
  return window_ - now.Sub(oldest);
}

void AttemptLimiter::RecordFailure(const std::string& key) {
  core::Time now = clock_.Now();
  core::MutexLock lock(mu_);
  if (failures_.size() > kSweepAbove) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      Prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  auto& stamps = failures_[key];
  Prune(stamps, now);
  stamps.push_back(now);
  // Only the newest limit failures matter for the answer.
  while (static_cast<int>(stamps.size()) > limit_) stamps.pop_front();
}

}  // namespace talveron::server::auth
