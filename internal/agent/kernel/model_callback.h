// What chat-model steps report to the callback handlers.
//
// A model reports its input as a ModelCallbackInput (or just the message
// list) and its output as a ModelCallbackOutput (or just the message); for a
// streamed answer each item of the output stream is a ModelCallbackOutput
// holding one fragment, the last carrying the usage. The ...Of functions
// read either form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/callback_handler.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/tool_info.h"

namespace talveron::agent::kernel {

// The settings a call ran with, as far as the model knows them.
struct ModelConfig {
  std::string model;  // the provider's model name
  int max_tokens = 0;
  float temperature = 0;
  float top_p = 0;
  std::vector<std::string> stop;

  bool operator==(const ModelConfig&) const = default;
};

struct ModelCallbackInput {
  std::vector<Message> messages;
  std::vector<ToolInfo> tools;
  std::optional<ModelConfig> config;
};

struct ModelCallbackOutput {
  std::optional<Message> message;  // the answer or one fragment of it
  std::optional<ModelConfig> config;
  std::optional<TokenUsage> token_usage;
};

// The input as a model callback record: a ModelCallbackInput as it is, a
// message list as its messages; std::nullopt for anything else.
std::optional<ModelCallbackInput> ModelCallbackInputOf(const CallbackInput& input);
// The output as a model callback record: a ModelCallbackOutput as it is, a
// message as its message with the usage of its response metadata;
// std::nullopt for anything else.
std::optional<ModelCallbackOutput> ModelCallbackOutputOf(const CallbackOutput& output);
// The message an output holds (either form), moved out; std::nullopt when
// it holds none.
std::optional<Message> TakeCallbackMessage(CallbackOutput&& output);

}  // namespace talveron::agent::kernel
