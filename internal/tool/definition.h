// The description of one tool: what the model, the approval gate and the
// HTTP API learn about it.
#pragma once

#include <string>

#include "pkg/core/timeutil.h"

namespace talveron::tool {

struct Annotations {
  std::string risk;  // "low", "medium", "high" or "critical"
  // Hard limit of one call; zero or negative means the executor's default.
  core::Duration timeout{0};
  bool streaming = false;   // carried to the tool adapters
  bool idempotent = false;  // carried to the tool adapters
};

struct Definition {
  std::string name;             // dotted tool name, unique in a registry ("robot.run")
  std::string namespace_name;   // group of the tool ("robot"); not checked against name
  std::string description;      // shown to the model
  std::string parameters_json;  // JSON Schema of the argument object
  Annotations annotations;
};

// Every field in declaration order as "Field:value" in braces, the
// annotations nested the same way, for example
//   {Name:robot.run Namespace:robot Description:… ParametersJSON:…
//    Annotations:{Risk:high Timeout:0s Streaming:false Idempotent:false}}
// (on one line).
std::string FormatDefinition(const Definition& def);

}  // namespace talveron::tool
