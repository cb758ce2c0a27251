/*
 * Holds callbacks in a queue until Flush or Close runs them, and runs new ones directly after
 * closing. Callbacks run under run_mu_ but not mu_, so other threads can queue meanwhile. Flush
 * and Close take run_mu_ before mu_, and Add releases mu_ before taking run_mu_, so the two orders
 * cannot deadlock.
 */
#include "internal/agent/runner/step_writes.h"

#include <string_view>
#include <utility>

namespace talveron::agent::runner {

namespace {

constexpr std::string_view kStepWritesKey = "talveron.agent.step_writes";

}  // namespace

StepWrites::~StepWrites() { Close(); }

void StepWrites::Add(Write write) {
  {
    core::MutexLock lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(write));
      return;
    }
  }
  core::MutexLock run(run_mu_);
  write();
}

bool StepWrites::Pending() const {
  core::MutexLock lock(mu_);
  return !queue_.empty();
}

void StepWrites::Flush() {
  core::MutexLock run(run_mu_);
  std::vector<Write> batch;
  {
    core::MutexLock lock(mu_);
    batch.swap(queue_);
  }
  for (auto& write : batch) write();
}

void StepWrites::Close() {
  core::MutexLock run(run_mu_);
  std::vector<Write> batch;
  {
    core::MutexLock lock(mu_);
    // Set under the same lock as the swap: a concurrent write either joins this batch or waits on
    // run_mu_ until it has run.
    closed_ = true;
    batch.swap(queue_);
  }
  for (auto& write : batch) write();
}

core::Context WithStepWrites(const core::Context& ctx, std::shared_ptr<StepWrites> writes) {
  return ctx.WithValue(std::string(kStepWritesKey), std::move(writes));
}

std::shared_ptr<StepWrites> StepWritesOf(const core::Context& ctx) {
  const auto* writes = ctx.Value<std::shared_ptr<StepWrites>>(kStepWritesKey);
  return writes != nullptr ? *writes : nullptr;
}

}  // namespace talveron::agent::runner
