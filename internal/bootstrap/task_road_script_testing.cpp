/*
 * Builds the JSON that drives the scripted models and the client. The plan, answer and outcome
 * helpers return JSON text, which a caller wraps as a reply with Text or passes as the arguments
 * of Call; Route then pairs such replies with the text that calls for them. Call returns text as
 * well, so its result has to be parsed before Route can take it.
 */
#include "internal/bootstrap/task_road_script_testing.h"

namespace talveron::bootstrap::task_road {

core::Json Route(const std::string& match, std::vector<core::Json> replies) {
  return core::Json{{"match", match}, {"replies", std::move(replies)}};
}

core::Json Text(const std::string& content) { return core::Json{{"content", content}}; }

// The id derives from the tool name, so two calls of one tool get the same id. The arguments go in
// as a string, not as a nested object.
std::string Call(const std::string& name, const std::string& arguments) {
  return core::Marshal(core::Json{
      {"content", ""}, {"tool_calls", {{{"id", "call-" + name}, {"name", name}, {"arguments", arguments}}}}});
}

std::string PlanMessage(const std::string& session_id, const std::string& text) {
  core::Json frame = {{"type", "chat.message"},
                      {"session_id", session_id},
                      {"text", text},
                      {"send_scope", {{"type", "conversation"}, {"intent", "plan"}}}};
  return core::Marshal(frame);
}

std::string DeveloperPlan(const std::vector<std::string>& goals) {
  core::Json tasks = core::Json::array();
  for (size_t i = 0; i < goals.size(); ++i) {
    tasks.push_back({{"id", "t" + std::to_string(i + 1)}, {"required_role", "developer"}, {"goal", goals[i]}});
  }
  return core::Marshal(core::Json{{"goal", "整理仓库"}, {"summary", "一步写报告"}, {"tasks", tasks}});
}

std::string StepsAnswer(const std::vector<std::pair<std::string, std::string>>& steps) {
  core::Json subtasks = core::Json::array();
  std::string previous;
  for (const auto& [id, marker] : steps) {
    core::Json depends = core::Json::array();
    // The first step gets an empty list and each later one the id before it: steps s1, s2 give s2
    // the list ["s1"].
    if (!previous.empty()) depends.push_back(previous);
    subtasks.push_back({{"id", id},
                        {"kind", "agent_step"},
                        {"goal", "完成 " + id},
                        {"spec", {{"marker", marker}}},
                        {"completion_criteria", {{"done", true}}},
                        {"depends_on", depends}});
    previous = id;
  }
  return core::Marshal(core::Json{{"summary", "分步完成报告"}, {"subtasks", subtasks}});
}

std::string Outcome(const std::string& summary, const core::Json& evidence) {
  return core::Marshal(core::Json{{"kind", "result"}, {"summary", summary}, {"evidence", evidence}});
}

}  // namespace talveron::bootstrap::task_road
