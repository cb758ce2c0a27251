/*
 * Pins the JSON form of the pilot's records, on which stored data and server messages depend. The
 * tests fill a record, write it with ToJson and compare exact text or key order, or decode literal
 * JSON with FromJson and look at the fields. Round trips join both directions. Further tests cover
 * the status predicates, deep copies and the error text for wrongly typed input. The tests share
 * no state, only the small helpers Keys and At.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/records/action.h"
#include "internal/pilot/records/agent_request.h"
#include "internal/pilot/records/skill_execution.h"
#include "internal/pilot/records/status.h"
#include "pkg/core/json.h"

namespace talveron::pilot::records {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the keys in the object's own iteration order, so a comparison with ElementsAre or a
// vector checks the order as well as the names.
std::vector<std::string> Keys(const core::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Dereferences the parse result without a check, so pass only valid RFC 3339 literals.
core::Time At(const char* text) { return *core::Time::ParseRFC3339(text); }

TEST(PilotStatusSets, TerminalAndFinishedPerRecord) {
  struct Case {
    std::string status;
    bool skill_terminal;
    bool action_terminal;
    bool debug_finished;
  };
  // The same word can end one kind of record and not another: "completed" ends only a skill,
  // "succeeded" an action or debug run, and "interrupted" a skill or action but no debug run. The
  // last two rows show that empty text and a different case, "Stopped", match no set.
  const std::vector<Case> cases = {
      {"starting", false, false, false},  {"running", false, false, false},  {"waiting_agent", false, false, false},
      {"stopping", false, false, false},  {"accepted", false, false, false}, {"completed", true, false, false},
      {"succeeded", false, true, true},   {"failed", true, true, true},      {"stopped", true, true, true},
      {"interrupted", true, true, false}, {"", false, false, false},         {"Stopped", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(IsTerminalSkillStatus(c.status), c.skill_terminal);
    EXPECT_EQ(IsTerminalActionStatus(c.status), c.action_terminal);
    EXPECT_EQ(IsFinishedDebugStatus(c.status), c.debug_finished);
  }
}

TEST(PilotActionRef, KeyIsTypeAtVersion) {
  EXPECT_EQ((ActionRef{"t", 2}).Key(), "t@2");
  // Capitals and dots in the type pass through unchanged, and the version is written in full
  // decimal digits.
  EXPECT_EQ((ActionRef{"Pick.Up", 10}).Key(), "Pick.Up@10");
  EXPECT_EQ(core::Marshal(ToJson(ActionRef{"t", 2})), R"({"type":"t","schema_version":2})");
}

TEST(PilotSkillExecution, FieldNamesAsKeysInOrderAndEmptyCursorsAsObject) {
  SkillExecution e;
  e.id = "skill-1";
  e.status = std::string(kSkillRunning);
  // Half a second is expected back as ".5", without padding zeros.
  e.created_at = At("2026-12-16T12:00:00.5Z");
  std::string text = core::Marshal(ToJson(e));
  EXPECT_THAT(text, StartsWith(R"({"ID":"skill-1",)"));
  // The map was never filled, yet an object is written, not null.
  EXPECT_THAT(text, HasSubstr(R"("FeedbackCursors":{})"));
  EXPECT_THAT(Keys(ToJson(e)), ElementsAre("ID", "ProjectID", "TaskID", "SubtaskID", "RobotID", "SkillName",
                                           "SkillVersion", "Status", "Input", "Checkpoint", "FeedbackCursors", "Result",
                                           "Error", "StopOutcome", "CreatedAt", "UpdatedAt"));
  // Unlike the debug record, a skill execution keeps the key of an unset object and writes null.
  EXPECT_THAT(text, HasSubstr(R"("Input":null,)"));
  // updated_at was never set, so it appears as the zero time in year 1. The closing brace in the
  // expected text also pins UpdatedAt as the last key.
  EXPECT_THAT(text, HasSubstr(R"("CreatedAt":"2026-12-16T12:00:00.5Z","UpdatedAt":"0001-01-01T00:00:00Z"})"));
}

TEST(PilotSkillExecution, RoundTripKeepsEveryField) {
  SkillExecution e;
  e.id = "exec-1";
  e.project_id = "p";
  e.task_id = "t";
  e.subtask_id = "s";
  e.robot_id = "r";
  e.skill_name = "pick";
  e.skill_version = "1.0.0";
  e.status = "waiting_agent";
  e.input = core::Json::parse(R"({"target":{"x":1}})");
  e.checkpoint = core::Json::parse(R"({"stage":"grasp"})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would turn it into 9007199254740992.
  e.feedback_cursors = {{"move@1", 7}, {"grip@2", 9007199254740993}};
  e.result = core::Json::parse(R"({"ok":true})");
  e.error = core::Json::parse(R"({"code":"X","message":"m"})");
  e.stop_outcome = core::Json::parse(R"({"safe":true})");
  // Nine fraction digits check that nanoseconds survive.
  e.created_at = At("2026-01-02T03:04:05.123456789Z");
  // An offset other than UTC: 03:04:06 at +08:00 is 19:04:06Z on the day before, the instant
  // compared at the end of the test.
  e.updated_at = At("2026-01-02T03:04:06+08:00");
  SkillExecution back;
  // Goes through text rather than handing over the Json value, so number and string formatting are
  // part of the round trip.
  ASSERT_TRUE(FromJson(core::Json::parse(core::Marshal(ToJson(e))), back));
  EXPECT_EQ(core::Marshal(ToJson(back)), core::Marshal(ToJson(e)));
  EXPECT_EQ(back.feedback_cursors.at("grip@2"), 9007199254740993);
  EXPECT_EQ(back.updated_at, At("2026-01-01T19:04:06Z"));
}

TEST(PilotSkillExecution, NullForEveryObjectAndMissingKeysKeepZeroValues) {
  SkillExecution back;
  // Input, FeedbackCursors and StopOutcome are null while the other keys except ID are absent;
  // neither case is an error.
  ASSERT_TRUE(
      FromJson(core::Json::parse(R"({"ID":"e","Input":null,"FeedbackCursors":null,"StopOutcome":null})"), back));
  EXPECT_EQ(back.id, "e");
  EXPECT_TRUE(back.input.is_null());
  EXPECT_TRUE(back.feedback_cursors.empty());
  EXPECT_TRUE(back.created_at.IsZero());
  // Null cursors are not written back as null: reading and writing turns them into {}.
  EXPECT_THAT(core::Marshal(ToJson(back)), HasSubstr(R"("FeedbackCursors":{})"));
}

TEST(PilotSkillExecution, CopiesAreDeep) {
  SkillExecution original;
  original.input = core::Json::parse(R"({"a":1,"nested":{"b":2}})");
  original.feedback_cursors["k@1"] = 3;
  SkillExecution copy = original;
  copy.input["a"] = 5;
  // A change one level down would reveal a copy that duplicates the outer object but shares its
  // nested values.
  copy.input["nested"]["b"] = 6;
  copy.feedback_cursors["k@1"] = 4;
  EXPECT_EQ(original.input["a"], 1);
  EXPECT_EQ(original.input["nested"]["b"], 2);
  EXPECT_EQ(original.feedback_cursors.at("k@1"), 3);
}

TEST(PilotActionExecution, FieldNamesAsKeysInOrderWithNestedActionAndFeedbackKeys) {
  ActionExecution a;
  a.id = "action-1";
  a.action = {"move", 1};
  AbilityFeedback item;
  item.sequence = 4;
  item.status = "running";
  item.progress = 0.5;
  a.feedback.push_back(item);
  // Only a few fields are set, and still all keys are expected, since this record's table has no
  // omit rule.
  core::Json json = ToJson(a);
  EXPECT_THAT(Keys(json),
              ElementsAre("ID", "SkillExecutionID", "Key", "RequestJSON", "RobotID", "Action", "AbilityName",
                          "TaskName", "InstanceID", "InvocationID", "FrameworkTaskID", "Physical", "Status",
                          "FeedbackCursor", "Feedback", "Observations", "Result", "Error", "StartedAt", "UpdatedAt"));
  EXPECT_EQ(core::Marshal(json["Action"]), R"({"type":"move","schema_version":1})");
  // The nested item follows its own table: phase, measurements, observations and evidence_refs are
  // empty and left out, while empty message and severity stay.
  EXPECT_EQ(core::Marshal(json["Feedback"]),
            R"([{"sequence":4,"status":"running","progress":0.5,"message":"","severity":""}])");
}

TEST(PilotActionExecution, FeedbackStoredAsNullReadsAsEmptyList) {
  ActionExecution fresh;
  // Null is accepted for a list field as well, although an empty list is what a fresh record
  // holds.
  ASSERT_TRUE(FromJson(core::Json::parse(R"({"ID":"a","Feedback":null,"Observations":null,"Result":null})"), fresh));
  EXPECT_TRUE(fresh.feedback.empty());
  EXPECT_TRUE(fresh.observations.is_null());
  EXPECT_TRUE(fresh.result.is_null());
}

TEST(PilotAbilityFeedback, OmitRules) {
  struct Case {
    const char* name;
    AbilityFeedback item;
    std::string want;
  };
  AbilityFeedback full;
  full.sequence = 2;
  full.status = "running";
  full.phase = "approach";
  full.progress = 0.25;
  full.message = "m";
  full.severity = "error";
  full.measurements = core::Json::parse(R"({"force":1.5})");
  full.observations = core::Json::parse(R"([{"kind":"image"}])");
  full.evidence_refs = {"e1"};
  // Here the JSON fields hold {} and [], whereas in the "zero" case they are null; both count as
  // empty and give the same text.
  AbilityFeedback empties;
  empties.measurements = core::Json::object();
  empties.observations = core::Json::array();
  // Progress is a double, but zero is expected as 0, not 0.0.
  const std::vector<Case> cases = {
      {"zero", {}, R"({"sequence":0,"status":"","progress":0,"message":"","severity":""})"},
      {"empty object and list", empties, R"({"sequence":0,"status":"","progress":0,"message":"","severity":""})"},
      {"full", full,
       R"({"sequence":2,"status":"running","phase":"approach","progress":0.25,"message":"m","severity":"error",)"
       R"("measurements":{"force":1.5},"observations":[{"kind":"image"}],"evidence_refs":["e1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::Marshal(ToJson(c.item)), c.want);
  }
}

TEST(PilotAbilityDebugExecution, OmitRules) {
  // Base for the other two records, which are copied from it; a field set here after those copies
  // would not reach them.
  AbilityDebugExecution bare;
  bare.id = "debug-1";
  bare.robot_id = "r";
  bare.ability_instance_id = "i";
  bare.task_name = "Wave";
  bare.invocation_id = "debug-1";
  bare.status = "starting";
  bare.revision = 1;
  bare.started_at = At("2026-01-01T00:00:00Z");
  bare.updated_at = At("2026-01-01T00:00:01Z");
  AbilityDebugExecution empties = bare;
  empties.input = core::Json::object();
  empties.observations = core::Json::array();
  empties.result = core::Json::object();
  empties.error = core::Json::object();
  AbilityDebugExecution full = bare;
  full.framework_task_id = "task-1";
  full.input = core::Json::parse(R"({"invocation_id":"debug-1"})");
  AbilityFeedback item;
  item.sequence = 1;
  item.status = "running";
  full.feedback.push_back(item);
  full.observations = core::Json::parse(R"([{"o":1}])");
  full.result = core::Json::parse(R"({"r":1})");
  full.error = core::Json::parse(R"({"code":"C","message":"m"})");
  struct Case {
    const char* name;
    AbilityDebugExecution run;
    std::vector<std::string> keys;
  };
  // The nine keys without an omit rule. The "full" case adds the other six at their places in the
  // table, not at the end.
  const std::vector<std::string> always = {"id",     "robot_id", "ability_instance_id", "task_name", "invocation_id",
                                           "status", "revision", "started_at",          "updated_at"};
  const std::vector<Case> cases = {
      {"without feedback and task id", bare, always},
      {"empty objects and lists", empties, always},
      {"full",
       full,
       {"id", "robot_id", "ability_instance_id", "task_name", "invocation_id", "framework_task_id", "status", "input",
        "feedback", "observations", "result", "error", "revision", "started_at", "updated_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json json = ToJson(c.run);
    EXPECT_EQ(Keys(json), c.keys);
    AbilityDebugExecution back;
    ASSERT_TRUE(FromJson(json, back));
    // Compares text instead of fields because an omitted {} need not come back as {}; what counts
    // is that writing again gives the same JSON.
    EXPECT_EQ(core::Marshal(ToJson(back)), core::Marshal(json));
  }
  EXPECT_EQ(core::Marshal(ToJson(bare)),
            R"({"id":"debug-1","robot_id":"r","ability_instance_id":"i","task_name":"Wave",)"
            R"("invocation_id":"debug-1","status":"starting","revision":1,"started_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:01Z"})");
}

TEST(PilotAgentRequest, FieldNamesAsKeysAndResolvedAtNullUntilResolved) {
  AgentRequest r;
  r.execution_id = "e";
  r.decision_key = "k";
  r.decision_revision = 2;
  r.created_at = At("2026-01-01T00:00:00Z");
  // Before the answer arrives, Response and ResolvedAt are both present as null rather than
  // missing.
  EXPECT_EQ(core::Marshal(ToJson(r)),
            R"({"ExecutionID":"e","SkillName":"","Stage":"","DecisionKey":"k","DecisionRevision":2,"Reason":"",)"
            R"("Context":null,"ResponseModel":"","ResponseSchema":null,"CreatedAt":"2026-01-01T00:00:00Z",)"
            R"("Response":null,"ResolvedAt":null})");
  r.response = core::Json::parse(R"({"choice":"left"})");
  // The quarter second checks that the optional time keeps its fraction through the two ResolvedAt
  // functions.
  r.resolved_at = At("2026-01-01T00:00:02.25Z");
  AgentRequest back;
  ASSERT_TRUE(FromJson(ToJson(r), back));
  ASSERT_TRUE(back.resolved_at.has_value());
  EXPECT_EQ(*back.resolved_at, *r.resolved_at);
  EXPECT_EQ(back.response, r.response);
}

TEST(PilotAgentReply, SnakeCaseKeys) {
  AgentReply reply;
  // "decision_attempts" has no field in AgentReply: decoding ignores it, and the text written
  // below no longer contains it.
  ASSERT_TRUE(FromJson(core::Json::parse(R"({"execution_id":"e","skill_name":"s","stage":"g","decision_key":"k",)"
                                         R"("decision_revision":3,"payload":{"a":1},"decision_attempts":2})"),
                       reply));
  EXPECT_EQ(reply.decision_revision, 3);
  EXPECT_EQ(core::Marshal(ToJson(reply)),
            R"({"execution_id":"e","skill_name":"s","stage":"g","decision_key":"k","decision_revision":3,)"
            R"("payload":{"a":1}})");
}

TEST(PilotRecords, WrongTypesFailNamingRecordAndKey) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
    // A plain function pointer lets one table mix record types; the lambdas below convert to it
    // because they capture nothing and return exactly bool.
    bool (*decode)(const core::Json&, std::string&);
  };
  auto skill = [](const core::Json& v, std::string& err) {
    SkillExecution out;
    auto s = FromJson(v, out);
    if (!s) err = s.error().Message();
    return bool(s);
  };
  auto action = [](const core::Json& v, std::string& err) {
    ActionExecution out;
    auto s = FromJson(v, out);
    if (!s) err = s.error().Message();
    return bool(s);
  };
  auto request = [](const core::Json& v, std::string& err) {
    AgentRequest out;
    auto s = FromJson(v, out);
    if (!s) err = s.error().Message();
    return bool(s);
  };
  // The expected text is a part of the message. A bad member is named as record and key, a bad
  // cursor also by its own key, as in "FeedbackCursors.k@1". When a nested value is not an object,
  // the nested record's name is looked for, such as "ActionRef".
  const std::vector<Case> cases = {
      {"status not text", R"({"Status":7})", "SkillExecution.Status", skill},
      {"input not object", R"({"Input":[1]})", "SkillExecution.Input", skill},
      {"cursor not a number", R"({"FeedbackCursors":{"k@1":"x"}})", "SkillExecution.FeedbackCursors.k@1", skill},
      {"cursors not object", R"({"FeedbackCursors":[1]})", "SkillExecution.FeedbackCursors", skill},
      {"time not text", R"({"CreatedAt":1})", "SkillExecution.CreatedAt", skill},
      {"not an object", R"([1])", "SkillExecution", skill},
      {"feedback item not object", R"({"Feedback":[1]})", "AbilityFeedback", action},
      {"action not object", R"({"Action":"t@1"})", "ActionRef", action},
      {"resolved at not a time", R"({"ResolvedAt":"yesterday"})", "AgentRequest.ResolvedAt", request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if decoding succeeds by mistake, so the message check then fails too.
    std::string err;
    EXPECT_FALSE(c.decode(core::Json::parse(c.json), err));
    EXPECT_THAT(err, HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace talveron::pilot::records
