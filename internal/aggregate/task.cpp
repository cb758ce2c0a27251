/*
 * Runs the aggregator on one thread and reports its end through done_, which the thread sets under
 * mu_ and Stop waits on with a time limit.
 */
#include "internal/aggregate/task.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::aggregate {

AggregatorTask::AggregatorTask(Aggregator& aggregator, log::Logger logger) : logger_(std::move(logger)) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // ctx_ and cancel_ are set before the thread starts, because the thread reads ctx_ without a
  // lock.
  thread_ = std::jthread([this, &aggregator] {
    aggregator.Run(ctx_);
    {
      core::MutexLock lock(mu_);
      done_ = true;
    }
    done_cv_.NotifyAll();
  });
}

AggregatorTask::~AggregatorTask() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

bool AggregatorTask::Stop(core::Duration limit) {
  cancel_();
  core::MutexLock lock(mu_);
  if (done_cv_.WaitFor(lock, limit, [this]() REQUIRES(mu_) { return done_; })) return true;
  lock.Unlock();
  logger_.Warn("事件聚合器未在关闭时限内退出", {});
  return false;
}

}  // namespace talveron::aggregate
