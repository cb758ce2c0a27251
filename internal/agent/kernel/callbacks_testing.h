// A callback handler for tests that records every notification it gets.
#pragma once

#include <optional>
#include <vector>

#include "internal/agent/kernel/callback_handler.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::kernel {

struct CallbackRecord {
  CallbackTiming timing = CallbackTiming::kStart;
  RunInfo info;
  CallbackInput input;                 // kStart
  CallbackOutput output;               // kEnd
  std::optional<core::Error> error;    // kError, or the error item that ended a stream
  std::vector<std::any> stream_items;  // the handler's copy of a stream, read at once
};

// Records every notification in arrival order. A streamed input or output
// is read to its end (or its first error item) inside the notification and
// then closed; the recorder never changes the context.
class RecordingCallbackHandler final : public CallbackHandler {
 public:
  core::Context OnStart(const core::Context& ctx, const RunInfo& info, const CallbackInput& input) override
      EXCLUDES(mu_);
  core::Context OnEnd(const core::Context& ctx, const RunInfo& info, const CallbackOutput& output) override
      EXCLUDES(mu_);
  core::Context OnError(const core::Context& ctx, const RunInfo& info, const core::Error& err) override EXCLUDES(mu_);
  core::Context OnStartWithStreamInput(const core::Context& ctx, const RunInfo& info,
                                       StreamReader<CallbackInput> input) override EXCLUDES(mu_);
  core::Context OnEndWithStreamOutput(const core::Context& ctx, const RunInfo& info,
                                      StreamReader<CallbackOutput> output) override EXCLUDES(mu_);

  std::vector<CallbackRecord> Records() const EXCLUDES(mu_);
  // The timings of the records in order.
  std::vector<CallbackTiming> Timings() const EXCLUDES(mu_);

 private:
  void Add(CallbackRecord record) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  std::vector<CallbackRecord> records_ GUARDED_BY(mu_);
};

}  // namespace talveron::agent::kernel
