// What a robot tool call asks of the robot service: whether it is a robot
// agent's direct request, the request key that names it within its
// project, and the artifacts its input refers to.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/json_fwd.h"

namespace talveron::tool {
struct ExecutionScope;
}

namespace talveron::agent::robottools {

// A robot agent's own conversation run: kind "conversation" and no
// workflow, task or subtask.
bool IsDirectRequest(const tool::ExecutionScope& scope);

// "workflow:<workflow>:task:<task>:subtask:<subtask>": one execution per
// subtask.
std::string TaskRequestKey(const std::string& workflow_id, const std::string& task_id, const std::string& subtask_id);

// "conversation:" followed by the compact JSON array [run_id, call_id]: one
// execution per tool call of the run.
std::string DirectRequestKey(const std::string& run_id, const std::string& call_id);

// Every distinct string beginning "artifact://" (11 characters at least)
// among the values of input, looked for in nested objects (values only)
// and lists; in no particular order.
std::vector<std::string> CollectArtifactRefs(const core::Json& input);

}  // namespace talveron::agent::robottools
