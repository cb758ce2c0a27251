// Options of one chat-model call.
//
// Fields left unset keep what the model was built with; a model applies the
// fields it supports and ignores the others (the scripted model ignores
// them all).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/tool_info.h"

namespace talveron::agent::kernel {

// Whether the model may, must or must not call a tool.
enum class ToolChoice {
  kAuto,      // the model decides
  kNone,      // answer without calling a tool
  kRequired,  // call at least one tool
};

struct CallOptions {
  std::string model;  // the provider's model name; empty: the configured one
  std::optional<int> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::vector<std::string> stop;  // stop sequences
  std::vector<ToolInfo> tools;    // the tools offered on this call
  ToolChoice tool_choice = ToolChoice::kAuto;
};

}  // namespace talveron::agent::kernel
