// Counts failed attempts per client (a login from one address, a pilot
// claim) in a sliding window and refuses further attempts while the window
// holds the limit.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::server::auth {

class AttemptLimiter {
 public:
  // At most limit failures per key within window. The clock must outlive
  // the limiter.
  AttemptLimiter(const core::Clock& clock, int limit, core::Duration window);

  // How long the key must wait, or nothing when it may try now.
  std::optional<core::Duration> Blocked(const std::string& key) EXCLUDES(mu_);
  void RecordFailure(const std::string& key) EXCLUDES(mu_);

  // The login rule: 10 failures per 60 s.
  static constexpr int kLoginLimit = 10;
  static constexpr core::Duration kLoginWindow = std::chrono::seconds(60);

 private:
  void Prune(std::deque<core::Time>& stamps, core::Time now) const;

  const core::Clock& clock_;
  const int limit_;
  const core::Duration window_;
  core::Mutex mu_;
  std::unordered_map<std::string, std::deque<core::Time>> failures_ GUARDED_BY(mu_);
};

}  // namespace talveron::server::auth
