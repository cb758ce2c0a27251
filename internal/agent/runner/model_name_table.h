// The model-side names handed out while one list of tools is adapted: two
// different dotted names may not end up with the same model-side name.
#pragma once

#include <map>
#include <string>

#include "internal/agent/runner/safe_tool_name.h"
#include "pkg/core/error.h"
#include "pkg/core/text.h"

namespace talveron::agent::runner {

class ModelNameTable {
 public:
  // Records SafeToolName of dotted. Fails "工具名净化后冲突: \"<earlier>\" 与
  // \"<dotted>\" 都映射为 \"<model-side>\"" when an earlier, different dotted
  // name has the same model-side name; the very same name again is fine.
  core::Status Claim(const std::string& dotted) {
    const std::string safe = SafeToolName(dotted);
    auto [it, added] = dotted_by_safe_.emplace(safe, dotted);
    if (!added && it->second != dotted) {
      return core::Fail("工具名净化后冲突: " + core::Quote(it->second) + " 与 " + core::Quote(dotted) + " 都映射为 " +
                        core::Quote(safe));
    }
    return {};
  }

 private:
  std::map<std::string, std::string> dotted_by_safe_;
};

}  // namespace talveron::agent::runner
