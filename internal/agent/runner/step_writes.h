// The store writes of a run's tracing held back until the step of the run
// they belong to is committed.
//
// A run's trace (spans, model input and output, metering) is written while
// the model streams and tools run, on the run's threads. Instead of one
// commit each, the tracer queues them here when the run's context carries
// a StepWrites; the run's owner runs them in order inside the transaction
// of the step they belong to (a model turn with its answer, a tool call
// with its result), so that the step's rows are committed together. Once
// Close has run, writes are made at once, as without a StepWrites.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::runner {

class StepWrites {
 public:
  // One held-back write: store calls (and logging of their failures) only.
  using Write = std::function<void()>;

  StepWrites() = default;
  StepWrites(const StepWrites&) = delete;
  StepWrites& operator=(const StepWrites&) = delete;
  // Makes the writes still held back.
  ~StepWrites();

  // Queues write, or makes it now (on the calling thread) once closed.
  void Add(Write write) EXCLUDES(mu_, run_mu_);
  // Whether writes are waiting.
  bool Pending() const EXCLUDES(mu_);
  // Makes the queued writes in their order on the calling thread (which
  // holds the step's transaction); writes added meanwhile wait for the next
  // Flush. Flush and Close are called by the run's owner alone.
  void Flush() EXCLUDES(mu_, run_mu_);
  // Flushes, and from now on makes every write at once.
  void Close() EXCLUDES(mu_, run_mu_);

 private:
  // Held while writes are made, so that a write made at once after Close
  // never overtakes the last queued ones.
  core::Mutex run_mu_;
  mutable core::Mutex mu_;
  std::vector<Write> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// ctx carrying writes: the tracer of a run started with it holds its writes
// back in writes.
core::Context WithStepWrites(const core::Context& ctx, std::shared_ptr<StepWrites> writes);
// The StepWrites ctx carries; null when none.
std::shared_ptr<StepWrites> StepWritesOf(const core::Context& ctx);

}  // namespace talveron::agent::runner
