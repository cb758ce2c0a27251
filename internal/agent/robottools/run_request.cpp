/*
 * Classifies a tool call's scope, builds request keys and gathers artifact references from JSON
 * input, in functions that keep no state between calls.
 */
#include "internal/agent/robottools/run_request.h"

#include <set>
#include <string_view>

#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::robottools {

namespace {

// A reference begins with the scheme, so it has its 11 characters at least.
constexpr std::string_view kArtifactScheme = "artifact://";

// Walks depth first. Iterating an object yields its values, so keys are not looked at; numbers,
// booleans and null are passed over.
void Collect(const core::Json& value, std::set<std::string>& refs) {
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) Collect(item, refs);
    return;
  }
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  if (text.starts_with(kArtifactScheme)) refs.insert(text);
}

}  // namespace

bool IsDirectRequest(const tool::ExecutionScope& scope) {
  return scope.run_kind == "conversation" && scope.workflow_id.empty() && scope.task_id.empty() &&
         scope.subtask_id.empty();
}

std::string TaskRequestKey(const std::string& workflow_id, const std::string& task_id, const std::string& subtask_id) {
  return "workflow:" + workflow_id + ":task:" + task_id + ":subtask:" + subtask_id;
}

std::string DirectRequestKey(const std::string& run_id, const std::string& call_id) {
  // JSON quoting keeps the two ids apart whatever they contain: "a:b" with "c" gives ["a:b","c"],
  // and "a" with "b:c" gives ["a","b:c"].
  return "conversation:" + core::Marshal(core::Json::array({run_id, call_id}));
}

std::vector<std::string> CollectArtifactRefs(const core::Json& input) {
  std::set<std::string> refs;
  Collect(input, refs);
  return {refs.begin(), refs.end()};
}

}  // namespace talveron::agent::robottools
