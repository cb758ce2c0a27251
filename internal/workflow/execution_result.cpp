#include "internal/workflow/execution_result.h"

#include <string>

#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

core::Json PlainJson(const core::Json& value) {
  if (store::IsEmptyRaw(value)) return nullptr;
  if (!core::IsRawJSON(value)) return value;
  auto parsed = core::Parse(core::RawText(value));
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

core::Json RobotExecutionResult(std::string_view event_type, const core::Json& payload,
                                const store::RobotExecution& execution) {
  core::Json doc = core::Json::object();
  doc["artifact_refs"] = execution.artifact_refs ? core::Json(*execution.artifact_refs) : core::Json(nullptr);
  doc["error"] = PlainJson(execution.error);
  doc["result"] = PlainJson(execution.result);
  doc["robot_execution_id"] = execution.id;
  doc["skill_name"] = execution.skill_name;
  doc["skill_version"] = execution.skill_version;
  doc["status"] = execution.status;
  doc["terminal_event"] = std::string(event_type);
  doc["terminal_payload"] = PlainJson(payload);
  // Encoded here: text that does not read back as JSON (strings that are
  // not UTF-8) leaves the document empty instead of failing the store write.
  return core::RawJSON(core::Marshal(doc));
}

namespace {

// The member of the execution's result object, null when absent.
core::Json ResultMember(const store::RobotExecution& execution, const char* key) {
  core::Json result = PlainJson(execution.result);
  if (!result.is_object()) return nullptr;
  auto it = result.find(key);
  return it == result.end() ? core::Json(nullptr) : *it;
}

}  // namespace

bool ExecutionIsSafe(const store::RobotExecution& execution) {
  core::Json safe = ResultMember(execution, "safe");
  return safe.is_boolean() && safe.get<bool>();
}

bool ExecutionConfirmedByOperator(const store::RobotExecution& execution) {
  core::Json source = ResultMember(execution, "confirmation_source");
  return source.is_string() && source.get<std::string>() == "operator";
}

}  // namespace talveron::workflow
