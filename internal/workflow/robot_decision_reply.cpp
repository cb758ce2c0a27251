/*
 * Turns a robot's recorded request and the agent's decision into the reply the robot gets, and
 * finds the request that is to be answered. Requests come from the execution's log and may have
 * members missing or of the wrong type, so each reader here falls back to an empty string, zero or
 * an empty object instead of failing. Only the log search can return an error, and only when a
 * read of the store fails. Nothing is kept between calls.
 */
#include "internal/workflow/robot_decision_reply.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "internal/store/robot_executions.h"
#include "internal/workflow/execution_result.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

namespace {

constexpr std::string_view kAgentRequested = "agent.requested";
// Events read at a time; the store's largest page.
constexpr int kEventPage = 1000;

// Gives the empty string for a value that is no object, a missing key and a member of another type
// alike.
std::string StringMember(const core::Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A request as a plain object; null or another value becomes {}.
core::Json RequestObject(const core::Json& event_payload) {
  core::Json plain = PlainJson(event_payload);
  return plain.is_object() ? plain : core::Json::object();
}

}  // namespace

int64_t DecisionRevision(const core::Json& value) {
  // Unsigned values go first because is_number_integer() is true for them too, and reading one
  // above the signed maximum as int64_t would change its value. 9223372036854775808, for instance,
  // gives 0 here.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    return static_cast<int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return 0;
  // Cuts 2.9 to 2 and -2.9 to -2. NaN and infinities come through trunc unchanged, so one finite
  // check afterwards is enough.
  const double truncated = std::trunc(value.get<double>());
  if (!std::isfinite(truncated)) return 0;
  // The 64-bit range is [-2^63, 2^63); both bounds are exact doubles.
  constexpr double kLowest = -9223372036854775808.0;
  // The highest int64_t has no exact double and would round up to this very number, so the bound
  // is excluded with >=. Casting a double outside the range would be undefined behaviour.
  constexpr double kPastHighest = 9223372036854775808.0;
  if (truncated < kLowest || truncated >= kPastHighest) return 0;
  return static_cast<int64_t>(truncated);
}

core::Json RobotDecisionReply(const store::RobotExecution& execution, const core::Json& request,
                              const core::Json& decision, int attempts) {
  const core::Json plain = PlainJson(request);
  // Stays null when the request has no revision, which DecisionRevision turns into 0.
  core::Json revision = nullptr;
  if (plain.is_object()) {
    if (auto it = plain.find("decision_revision"); it != plain.end()) revision = *it;
  }
  core::Json reply = core::Json::object();
  reply["execution_id"] = execution.id;
  reply["skill_name"] = execution.skill_name;
  reply["stage"] = StringMember(plain, "stage");
  reply["decision_key"] = StringMember(plain, "decision_key");
  reply["decision_revision"] = DecisionRevision(revision);
  reply["payload"] = PlainJson(decision);
  reply["decision_attempts"] = attempts;
  return reply;
}

// Works on a copy. Other entries of the context are kept, and an earlier "interaction_answer" is
// replaced.
core::Json RequestWithInteractionAnswer(const core::Json& request, const core::Json& answer) {
  core::Json updated = RequestObject(request);
  core::Json context = core::Json::object();
  if (auto it = updated.find("context"); it != updated.end() && it->is_object()) context = *it;
  context["interaction_answer"] = answer;
  updated["context"] = std::move(context);
  return updated;
}

core::Result<std::optional<core::Json>> NewestRobotAgentRequest(store::RobotExecutions& executions,
                                                                const std::string& execution_id) {
  auto newest = executions.ListNewestRobotExecutionEvents(execution_id, kEventPage);
  if (!newest) return core::Fail(newest.error());
  // The page comes newest first, so the first match is the one wanted.
  for (const auto& event : *newest) {
    if (event.type == kAgentRequested) return std::optional<core::Json>(RequestObject(event.payload));
  }
  // A page that is not full was the whole log. With exactly 1000 events the search below still
  // runs.
  if (static_cast<int>(newest->size()) < kEventPage) return std::optional<core::Json>();

  // A long log whose newest page holds no request: the older part, oldest
  // first, up to that page; the last request found there is the newest.
  const int64_t newest_page_start = newest->back().sequence;
  std::optional<core::Json> found;
  int64_t after = 0;
  while (true) {
    auto page = executions.ListRobotExecutionEvents(execution_id, after, kEventPage);
    if (!page) return core::Fail(page.error());
    for (const auto& event : *page) {
      // Everything from this sequence on was already seen without a request. With events 1 to 2500
      // the newest page is 1501 to 2500, so the scan reads 1 to 1000, then from 1001, and ends at
      // 1501.
      if (event.sequence >= newest_page_start) return found;
      if (event.type == kAgentRequested) found = RequestObject(event.payload);
      // The next page starts after the last event seen; without this the same page would be read
      // forever.
      after = event.sequence;
    }
    if (static_cast<int>(page->size()) < kEventPage) return found;
  }
}

}  // namespace talveron::workflow
