// A tool as a chat model is shown it.
#pragma once

#include <string>

namespace talveron::agent::kernel {

struct ToolInfo {
  std::string name;         // the model-side name
  std::string description;  // what the tool does, for the model
  // JSON Schema text of the arguments object; empty when the tool takes
  // no arguments.
  std::string parameters;

  bool operator==(const ToolInfo&) const = default;
};

}  // namespace talveron::agent::kernel
