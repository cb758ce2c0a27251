// The callback-handler interface: observers of the steps of a run (agents,
// chat-model calls, tool calls), such as the run tracer.
//
// A step reports its start, its end, its failure, or its end with a
// streamed output; callbacks.h attaches handlers to a context and delivers
// the notifications. Each notification returns the context that the
// following notifications of the same step, and the steps inside it, get:
// a handler keeps its per-step state there.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

// Which step reports.
struct RunInfo {
  std::string name;       // the step's name (for example the agent's)
  std::string type;       // the implementation's type name (for example "Mock")
  std::string component;  // kComponentAgent, kComponentChatModel or kComponentTool

  bool operator==(const RunInfo&) const = default;
};

inline constexpr std::string_view kComponentAgent = "Agent";
inline constexpr std::string_view kComponentChatModel = "ChatModel";
inline constexpr std::string_view kComponentTool = "Tool";

enum class CallbackTiming {
  kStart,
  kEnd,
  kError,
  kStartWithStreamInput,
  kEndWithStreamOutput,
};

// What a step reports as its input and output. Chat-model steps report
// model callback records or messages (model_callback.h reads either);
// other components report their own records.
using CallbackInput = std::any;
using CallbackOutput = std::any;

class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;

  // Whether the handler wants this notification; others are not delivered.
  virtual bool Needed(const core::Context& ctx, const RunInfo& info, CallbackTiming timing) const {
    (void)ctx;
    (void)info;
    (void)timing;
    return true;
  }

  virtual core::Context OnStart(const core::Context& ctx, const RunInfo& info, const CallbackInput& input) = 0;
  virtual core::Context OnEnd(const core::Context& ctx, const RunInfo& info, const CallbackOutput& output) = 0;
  virtual core::Context OnError(const core::Context& ctx, const RunInfo& info, const core::Error& err) = 0;
  // The handler gets a copy of the input stream of its own and must read
  // or close it; it must not block the step while doing so (read it in a
  // task of its own when it waits on anything).
  virtual core::Context OnStartWithStreamInput(const core::Context& ctx, const RunInfo& info,
                                               StreamReader<CallbackInput> input) = 0;
  // As OnStartWithStreamInput, for the step's streamed output.
  virtual core::Context OnEndWithStreamOutput(const core::Context& ctx, const RunInfo& info,
                                              StreamReader<CallbackOutput> output) = 0;
};

}  // namespace talveron::agent::kernel
