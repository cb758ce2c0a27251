// The chat-model interface: what every model driver, wrapper and the
// scripted model offer the agent framework.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/kernel/call_options.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

class ChatModel {
 public:
  virtual ~ChatModel() = default;

  // The whole answer to the conversation in messages.
  virtual core::Result<Message> Generate(const core::Context& ctx, const std::vector<Message>& messages,
                                         const CallOptions& options) = 0;

  // The answer as a stream of fragments (ConcatMessages joins them). The
  // caller reads it to its end or closes it early; either way the model's
  // work for the call stops. A failure to start is returned here; a
  // failure while the answer streams arrives as an error item.
  virtual core::Result<StreamReader<Message>> Stream(const core::Context& ctx, const std::vector<Message>& messages,
                                                     const CallOptions& options) = 0;

  // The model's type name ("Mock" for the scripted model); empty when the
  // model offers none.
  virtual std::string GetType() const { return ""; }

  // True when the model reports its own start, end and error notifications
  // to the callback handlers (callbacks.h); the agent framework then adds
  // none around its calls.
  virtual bool IsCallbacksEnabled() const { return false; }
};

}  // namespace talveron::agent::kernel
