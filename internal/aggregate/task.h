// The aggregator as the server's background task: started when serving
// begins, stopped at shutdown within a time limit.
#pragma once

#include <chrono>
#include <thread>

#include "internal/aggregate/aggregator.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::aggregate {

// How long Stop waits for the aggregator by default.
inline constexpr core::Duration kStopLimit = std::chrono::seconds(5);

class AggregatorTask {
 public:
  // Starts Run on a thread of its own with a context that only Stop (or the
  // destructor) cancels.
  AggregatorTask(Aggregator& aggregator, log::Logger logger);
  // Cancels and joins the thread.
  ~AggregatorTask();
  AggregatorTask(const AggregatorTask&) = delete;
  AggregatorTask& operator=(const AggregatorTask&) = delete;

  // Cancels Run and waits for it at most limit; when the limit passes
  // first, logs the warning "事件聚合器未在关闭时限内退出" and returns false
  // (the thread is joined later, by the destructor).
  bool Stop(core::Duration limit = kStopLimit) EXCLUDES(mu_);

 private:
  const log::Logger logger_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Mutex mu_;
  core::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace talveron::aggregate
