// Scripts of the scripted models for the road of workflow tasks through the
// wired server: routes by the text of the latest message, the leader's plan
// suggestion, the planning answers of agent steps and the outcomes of steps.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/core/json.h"

namespace talveron::bootstrap::task_road {

// Texts that only the prompts of one kind of run hold.
inline constexpr const char* kSummaryPrompt = "已经进入终态的 Workflow";
inline constexpr const char* kPlanningPrompt = "当前 Task：";

// Route of the scripted models: the replies to a conversation whose latest
// message holding one of the route texts holds match.
core::Json Route(const std::string& match, std::vector<core::Json> replies);
// A reply of plain text.
core::Json Text(const std::string& content);
// A reply calling the tool name with arguments, as JSON text.
std::string Call(const std::string& name, const std::string& arguments);

// A chat message frame sent with the plan intent.
std::string PlanMessage(const std::string& session_id, const std::string& text);

// A plan of goal "整理仓库": one "developer" task per goal (ids t1, t2, …),
// none depending on another.
std::string DeveloperPlan(const std::vector<std::string>& goals);

// A planning answer of agent steps, one after the other, each with a marker
// in its step definition that only the execution prompt of that step holds.
std::string StepsAnswer(const std::vector<std::pair<std::string, std::string>>& steps);

// A step's outcome of kind "result".
std::string Outcome(const std::string& summary, const core::Json& evidence);

}  // namespace talveron::bootstrap::task_road
