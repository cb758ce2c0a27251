/*
 * Turns each notification into one CallbackRecord and appends it to a list behind a mutex. A
 * handler fills the fields that belong to its timing, passes the record to Add and returns the
 * context it was given. The streamed forms drain their stream before calling Add, so the mutex is
 * not held while they wait for items.
 */
#include "internal/agent/kernel/callbacks_testing.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::agent::kernel {
namespace {

// Reads the stream to its end or its first error item, then closes it.
void Drain(StreamReader<std::any>& stream, CallbackRecord& record) {
  // Recv has three outcomes: a failed result is an error item, an empty optional is the end of the
  // stream, and otherwise there is an item to keep. Items read before an error stay in the record
  // beside it.
  while (true) {
    auto item = stream.Recv();
    if (!item) {
      record.error = item.error();
      break;
    }
    if (!*item) break;
    record.stream_items.push_back(std::move(**item));
  }
  stream.Close();
}

}  // namespace

core::Context RecordingCallbackHandler::OnStart(const core::Context& ctx, const RunInfo& info,
                                                const CallbackInput& input) {
  CallbackRecord record;
  record.timing = CallbackTiming::kStart;
  record.info = info;
  record.input = input;
  Add(std::move(record));
  return ctx;
}

core::Context RecordingCallbackHandler::OnEnd(const core::Context& ctx, const RunInfo& info,
                                              const CallbackOutput& output) {
  CallbackRecord record;
  record.timing = CallbackTiming::kEnd;
  record.info = info;
  record.output = output;
  Add(std::move(record));
  return ctx;
}

core::Context RecordingCallbackHandler::OnError(const core::Context& ctx, const RunInfo& info, const core::Error& err) {
  CallbackRecord record;
  record.timing = CallbackTiming::kError;
  record.info = info;
  record.error = err;
  Add(std::move(record));
  return ctx;
}

core::Context RecordingCallbackHandler::OnStartWithStreamInput(const core::Context& ctx, const RunInfo& info,
                                                               StreamReader<CallbackInput> input) {
  CallbackRecord record;
  record.timing = CallbackTiming::kStartWithStreamInput;
  record.info = info;
  // The record is added only once the stream has ended, so a notification that arrives on another
  // thread meanwhile can be listed before this one.
  Drain(input, record);
  Add(std::move(record));
  return ctx;
}

core::Context RecordingCallbackHandler::OnEndWithStreamOutput(const core::Context& ctx, const RunInfo& info,
                                                              StreamReader<CallbackOutput> output) {
  CallbackRecord record;
  record.timing = CallbackTiming::kEndWithStreamOutput;
  record.info = info;
  Drain(output, record);
  Add(std::move(record));
  return ctx;
}

// Returns a copy made under the lock, so the caller can walk it while further notifications
// arrive.
std::vector<CallbackRecord> RecordingCallbackHandler::Records() const {
  core::MutexLock lock(mu_);
  return records_;
}

std::vector<CallbackTiming> RecordingCallbackHandler::Timings() const {
  core::MutexLock lock(mu_);
  std::vector<CallbackTiming> out;
  out.reserve(records_.size());
  for (const auto& record : records_) out.push_back(record.timing);
  return out;
}

void RecordingCallbackHandler::Add(CallbackRecord record) {
  core::MutexLock lock(mu_);
  records_.push_back(std::move(record));
}

}  // namespace talveron::agent::kernel
