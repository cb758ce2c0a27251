/*
 * Drives one skill execution through the calls its worker would make (agent.request, action.start,
 * action.result) and checks the answer, the stored record and the reported events after each. A
 * decision blocks its caller until the gateway is given a reply, so the tests ask on a second
 * thread, wait until the request is logged, then resolve it or stop the execution. The artifact
 * tests add an exchange folder and an artifact store, and follow files from there into action
 * results and an execution summary on disk.
 */
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/artifacts/store.h"
#include "internal/pilot/runtime/runtime_testing.h"
#include "internal/pilot/store/database.h"
#include "internal/pilot/store/sqlite_store.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::pilot::runtime {
namespace {

using core::Json;
using namespace std::chrono_literals;

// skill.run gets no answer under this script, so the execution stays open while a test plays the
// worker's part itself.
constexpr const char* kDecisionSkillRunsOn = R"({"calls": {"skill.run": {"no_answer": true}}})";

// Fixture for executions that ask an agent. Begin starts "ex1", Ask sends a request as its worker,
// and ReplyTo builds the answer a test hands to the gateway.
class DecisionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which reads it once to choose between the gateway and a
    // null agent.
    with_gateway_ = true;
    RuntimeTest::SetUp();
  }

  // The script is written before Start, so that it is in place when the worker comes up.
  void Begin(const char* script = kDecisionSkillRunsOn) {
    Script(script);
    auto started = runtime_->Start(core::Context::Background(), Request("ex1"));
    ASSERT_TRUE(started) << started.error().Message();
  }

  // Handle returns only when the decision is settled, hence the separate thread. The destructor of
  // a std::async future waits for its task, so a test must resolve or cancel each request before
  // the future goes out of scope.
  std::future<core::Result<Json>> Ask(Json params) {
    return std::async(std::launch::async,
                      [this, params = std::move(params)] { return Handle("ex1", "agent.request", params); });
  }

  // Copies every identifying field from the request, so the reply matches unless a test changes
  // one afterwards.
  static records::AgentReply ReplyTo(const records::AgentRequest& request, Json payload) {
    return records::AgentReply{request.execution_id, request.skill_name,        request.stage,
                               request.decision_key, request.decision_revision, std::move(payload)};
  }
};

TEST_F(DecisionTest, AReplyMustAnswerExactlyTheRequest) {
  Begin();
  // The stage is taken from the context, and the revision 4 from its nested state, as the context
  // has no decision_revision of its own at the top.
  const Json params{{"key", "grip"},
                    {"reason", "which side?"},
                    {"response_model", "Grip"},
                    {"context", {{"stage", "approach"}, {"state", {{"decision_revision", 4}}}}},
                    {"response_schema", {{"type", "object"}}}};

  // Another revision: refused, the execution keeps waiting.
  auto asked = Ask(params);
  auto request = agent_requests_.Await(1)[0];
  EXPECT_EQ(request.execution_id, "ex1");
  EXPECT_EQ(request.skill_name, "pick");
  EXPECT_EQ(request.stage, "approach");
  EXPECT_EQ(request.decision_key, "grip");
  EXPECT_EQ(request.decision_revision, 4);
  EXPECT_EQ(request.reason, "which side?");
  EXPECT_EQ(request.response_model, "Grip");
  EXPECT_EQ(request.response_schema, (Json{{"type", "object"}}));
  // Await returns as soon as the request is reported. These checks follow without a wait, so the
  // runtime has to store the status and the row before it reports.
  EXPECT_EQ(Stored("ex1").status, "waiting_agent");
  auto row = store_.GetAgentRequest("ex1", "grip");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE(row->response.is_null());
  EXPECT_FALSE(row->resolved_at.has_value());

  auto stale = ReplyTo(request, Json{{"side", "top"}});
  stale.decision_revision = 5;
  // The gateway accepts the reply with revision 5 although 4 was asked for; the mismatch surfaces
  // only as the error of the waiting call.
  ASSERT_TRUE(gateway_.Resolve(stale));
  auto got = asked.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "agent reply does not match execution, stage or decision revision");
  EXPECT_EQ(Stored("ex1").status, "waiting_agent");

  // Fields an agent may never set, named in their order of precedence.
  const std::vector<std::pair<Json, std::string>> forbidden = {
      {Json{{"stage", "grasp"}}, "agent reply contains forbidden field stage"},
      {Json{{"trajectory", Json::array()}, {"python", "x"}}, "agent reply contains forbidden field python"},
      {Json{{"action_type", "move"}}, "agent reply contains forbidden field action_type"},
  };
  // Starts at 1 for the stale round above. The request log only grows, so each round awaits one
  // more entry and takes the last: 2 to 4 in the loop, 5 for the accepted reply.
  size_t asked_count = 1;
  // The second payload carries both trajectory and python, and the error names python, so the
  // order in which fields are tested is part of the contract.
  for (const auto& [payload, message] : forbidden) {
    SCOPED_TRACE(message);
    auto pending = Ask(params);
    request = agent_requests_.Await(++asked_count).back();
    ASSERT_TRUE(gateway_.Resolve(ReplyTo(request, payload)));
    auto refused = pending.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), message);
  }
  // Four refused replies must leave no trace: no resolved event, and a row that still has no
  // response.
  EXPECT_TRUE(sink_.Events("agent.resolved").empty());
  EXPECT_TRUE(store_.GetAgentRequest("ex1", "grip")->response.is_null());

  // The matching reply: its payload unchanged, "running" again.
  auto accepted = Ask(params);
  request = agent_requests_.Await(++asked_count).back();
  const Json payload{{"side", "top"}, {"force", 2.5}};
  ASSERT_TRUE(gateway_.Resolve(ReplyTo(request, payload)));
  auto answer = accepted.get();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, payload);
  EXPECT_EQ(Stored("ex1").status, "running");
  auto resolved = sink_.Events("agent.resolved", "ex1");
  ASSERT_EQ(resolved.size(), 1U);
  // Comparing the dumped text pins the whole field set, so an added or renamed field fails here
  // too.
  EXPECT_EQ(resolved[0].fields.dump(), R"({"decision_key":"grip","stage":"approach"})");
  EXPECT_EQ(resolved[0].execution.status, "running");
  // Fetched again because the earlier copy of the row dates from before the reply.
  row = store_.GetAgentRequest("ex1", "grip");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->response, payload);
  EXPECT_TRUE(row->resolved_at.has_value());
}

// The revision is the first non-zero number among the context's decision_revision, its state's
// decision_revision and its plan_revision. A 0 therefore falls through: 0 at the top with 4 in the
// state gives 4. Fractions are cut (2.9 gives 2), and text such as "5" counts as absent.
TEST_F(DecisionTest, TheRevisionComesFromTheContext) {
  Begin();
  const std::vector<std::pair<Json, int64_t>> cases = {
      {Json{{"decision_revision", 3}, {"plan_revision", 9}}, 3},
      {Json{{"decision_revision", 0}, {"state", {{"decision_revision", 4}}}}, 4},
      {Json{{"state", {{"decision_revision", 0}}}, {"plan_revision", 7}}, 7},
      {Json{{"decision_revision", 2.9}}, 2},
      {Json{{"decision_revision", "5"}}, 0},
      {Json::object(), 0},
  };
  size_t n = 0;
  for (const auto& [context, revision] : cases) {
    SCOPED_TRACE(context.dump());
    // A new key per case (k0, k1, ...) keeps each request apart from the rows that earlier cases
    // left resolved.
    auto pending = Ask(Json{{"key", "k" + std::to_string(n)}, {"context", context}});
    auto request = agent_requests_.Await(++n).back();
    EXPECT_EQ(request.decision_revision, revision);
    // An empty object is a valid answer; the payload needs no particular field.
    ASSERT_TRUE(gateway_.Resolve(ReplyTo(request, Json::object())));
    EXPECT_TRUE(pending.get());
  }
}

TEST_F(DecisionTest, AStopCancelsTheWaitingDecisionBeforeAnyActionStops) {
  // The skill answers the stop with safe false, and the test expects the execution to end as
  // "interrupted".
  Begin(R"({"calls": {"skill.run": {"no_answer": true}, "skill.stop": {"result": {"safe": false}}}})");
  // An active action is needed so that the stop has something to save as "stopping".
  auto action =
      Handle("ex1", "action.start", Json{{"key", "k1"}, {"action", {{"type", "move_arm"}, {"schema_version", 1}}}});
  ASSERT_TRUE(action) << action.error().Message();

  auto asked = Ask(Json{{"key", "grip"}, {"context", {{"stage", "approach"}}}});
  // Without this wait the stop could run before the decision is pending, and the test would then
  // check a different path.
  agent_requests_.Await(1);
  // The stop saves the action "stopping" before it asks the ability; by then
  // the skill must have its answer.
  bool answered_first = false;
  // Limits the check to the first "stopping" save, and tells a hook that never ran apart from a
  // decision that was answered too late.
  bool checked = false;
  journal_.OnSave([&](const records::ActionExecution& saved) {
    if (checked || saved.status != "stopping") return;
    checked = true;
    // The hook holds up the save itself, so a runtime that cancelled the decision only after this
    // step would use up the 20 seconds and yield false instead of hanging the test.
    answered_first = asked.wait_for(20s) == std::future_status::ready;
  });
  auto stopped = runtime_->Stop(core::Context::Background(), "ex1", "runtime", "r", "safe");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "interrupted");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(answered_first);
  auto got = asked.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "AgentRequest 因 Robot Execution 停止而取消");
  // A cancelled request must also leave the gateway, or a late reply could still find it waiting.
  EXPECT_EQ(gateway_.Waiting(), 0U);

  // After the stop no decision begins, and nothing is recorded.
  auto later = Handle("ex1", "agent.request", Json{{"key", "later"}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "context canceled");
  EXPECT_FALSE(store_.GetAgentRequest("ex1", "later"));
  // Await(1) returns the whole log, so a size of 1 shows that "later" was never reported.
  EXPECT_EQ(agent_requests_.Await(1).size(), 1U);
}

TEST_F(DecisionTest, ThePilotDatabaseKeepsTheRequestRow) {
  auto db = store::Database::Open(folder_.path() / "pilot.db");
  ASSERT_TRUE(db) << db.error().Message();
  auto sqlite = store::SQLiteStore::New(**db);
  ASSERT_TRUE(sqlite) << sqlite.error().Message();
  // The backing store is switched before Begin, so the execution record and the request row both
  // land in the database.
  store_.Back(sqlite->get());
  Begin();

  auto asked = Ask(Json{{"key", "grip"}, {"context", {{"stage", "approach"}, {"plan_revision", 3}}}});
  auto request = agent_requests_.Await(1)[0];
  auto row = (*sqlite)->GetAgentRequest("ex1", "grip");
  ASSERT_TRUE(row) << row.error().Message();
  // With no decision_revision in the context, plan_revision 3 is the one stored.
  EXPECT_EQ(row->decision_revision, 3);
  EXPECT_TRUE(row->response.is_null());
  EXPECT_EQ((*sqlite)->GetSkillExecution("ex1")->status, "waiting_agent");

  ASSERT_TRUE(gateway_.Resolve(ReplyTo(request, Json{{"side", "top"}})));
  // get returns after the reply is processed; reading the row before that could still find a null
  // response.
  ASSERT_TRUE(asked.get());
  row = (*sqlite)->GetAgentRequest("ex1", "grip");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->response, (Json{{"side", "top"}}));
  EXPECT_TRUE(row->resolved_at.has_value());
  EXPECT_EQ((*sqlite)->GetSkillExecution("ex1")->status, "running");
  // The worker ends with the runtime, before the database closes.
  runtime_.reset();
}

// Adds an artifact store to the decision fixture. The runtime is given a raw pointer to it, so the
// store has to outlive the runtime.
class ArtifactTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, and runtime_ may then still be
    // null.
    if (HasFatalFailure()) return;
    exchange_ = folder_.path() / "exchange";
    ASSERT_TRUE(core::MkdirAll(exchange_ / "cam"));
    // The one file that candidates can really import; their exchange_path values are relative to
    // the exchange folder.
    ASSERT_TRUE(core::WriteFileAtomic(exchange_ / "cam" / "frame1.png", "png bytes"));
    store_artifacts_ =
        std::make_unique<artifacts::ArtifactStore>((folder_.path() / "artifacts").string(), exchange_.string());
    runtime_->SetArtifactService(store_artifacts_.get());
  }
  void TearDown() override {
    // Members of this class are destroyed before those of its bases, so by default the store would
    // go first while the runtime still points to it.
    runtime_.reset();
    store_artifacts_.reset();
  }

  std::filesystem::path exchange_;
  std::unique_ptr<artifacts::ArtifactStore> store_artifacts_;
};

TEST_F(ArtifactTest, AbilityEvidenceIsImportedAndLinkedToSensorFrames) {
  Begin();
  auto started =
      Handle("ex1", "action.start", Json{{"key", "k1"}, {"action", {{"type", "move_arm"}, {"schema_version", 1}}}});
  ASSERT_TRUE(started) << started.error().Message();
  const std::string action_id = (*started)["action_id"];
  // Three kinds of candidate: an existing file, an entry that is not an object, and a path with no
  // file behind it. The journal supplies the invocation id under which the fake framework knows
  // the action.
  SetInvocation(journal_.GetActionByID(action_id)->invocation_id, R"({"status": "completed",
    "result": {"ok": true, "artifact_candidates": [
      {"candidate_id": "c1", "exchange_path": "cam/frame1.png", "media_type": "image/png", "extra": 1},
      "loose",
      {"candidate_id": "c3", "exchange_path": "cam/missing.png", "media_type": "image/png"}]},
    "observations": [{"kind": "sensor.frame", "id": "o1"}, {"kind": "joint.state", "id": "o2"}]})");
  auto result = Handle("ex1", "action.result", Json{{"action_id", action_id}});
  ASSERT_TRUE(result) << result.error().Message();

  const Json& output = (*result)["output"];
  ASSERT_EQ(output["artifact_refs"].size(), 1U);
  const Json local_ref = output["artifact_refs"][0];
  EXPECT_TRUE(local_ref.get<std::string>().starts_with("pilot-artifact://")) << local_ref;
  const Json& candidates = output["artifact_candidates"];
  // Candidates keep their number and order. Imported or failed ones gain fields beside their own,
  // and the loose string passes through untouched.
  ASSERT_EQ(candidates.size(), 3U);
  EXPECT_EQ(candidates[0]["local_ref"], local_ref);
  EXPECT_EQ(candidates[0]["extra"], 1);
  EXPECT_NE(candidates[0]["publication_state"], "failed");
  EXPECT_TRUE(candidates[0]["publication_state"].is_string());
  EXPECT_EQ(candidates[1], "loose");
  EXPECT_EQ(candidates[2]["publication_state"], "failed");
  EXPECT_FALSE(candidates[2].contains("local_ref"));
  // Only c3 is listed: the loose string is neither imported nor counted as an error.
  ASSERT_EQ(output["artifact_publication_errors"].size(), 1U);
  EXPECT_EQ(output["artifact_publication_errors"][0]["candidate_id"], "c3");
  EXPECT_EQ(output["artifact_publication_errors"][0]["message"], candidates[2]["publication_error"]);

  const Json& observations = (*result)["observations"];
  ASSERT_EQ(observations.size(), 2U);
  // Links go to observations of kind sensor.frame only; joint.state gets no evidence_refs key at
  // all.
  EXPECT_EQ(observations[0]["evidence_refs"], (Json::array({local_ref})));
  EXPECT_FALSE(observations[1].contains("evidence_refs"));
  // The journal holds the imported form.
  auto stored = journal_.GetActionByID(action_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->result["artifact_refs"], output["artifact_refs"]);

  // No candidate imported: an empty list and no links.
  started =
      Handle("ex1", "action.start", Json{{"key", "k2"}, {"action", {{"type", "move_arm"}, {"schema_version", 1}}}});
  ASSERT_TRUE(started);
  const std::string second = (*started)["action_id"];
  SetInvocation(journal_.GetActionByID(second)->invocation_id, R"({"status": "completed",
    "result": {"artifact_candidates": [{"exchange_path": "none.png"}]},
    "observations": [{"kind": "sensor.frame"}]})");
  result = Handle("ex1", "action.result", Json{{"action_id", second}});
  ASSERT_TRUE(result);
  // The list is present though empty, so a reader can tell "nothing imported" from a result that
  // offered no candidates.
  EXPECT_EQ((*result)["output"]["artifact_refs"], Json::array());
  // The candidate had no candidate_id, so the error's id reads as null.
  EXPECT_EQ((*result)["output"]["artifact_publication_errors"][0]["candidate_id"], nullptr);
  EXPECT_FALSE((*result)["observations"][0].contains("evidence_refs"));
}

TEST_F(ArtifactTest, ACompletedExecutionPublishesItsSummary) {
  // z stands before a in the result on purpose, to show that the summary sorts its keys.
  Begin(
      R"({"calls": {"skill.run": {"result": {"status": "completed", "result": {"z": 1, "a": {"y": "<2>", "b": 3}}}}}})");
  sink_.Await("execution.terminal", 1, "ex1");
  // Events does not wait, so this holds only if the summary is announced before execution.terminal
  // is reported.
  auto announced = sink_.Events("artifact.summary.announced", "ex1");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_TRUE(announced[0].fields["local_ref"].get<std::string>().starts_with("pilot-artifact://"));
  EXPECT_TRUE(sink_.Events("artifact.summary.failed").empty());

  const auto path = folder_.path() / "artifacts" / "executions" / "ex1" / "workspace" / "execution-summary.json";
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The summary is readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  auto text = core::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "execution_id": "ex1",
  "result": {
    "a": {
      "b": 3,
      "y": "\u003c2\u003e"
    },
    "z": 1
  },
  "robot_id": "r1",
  "skill_name": "pick",
  "skill_version": "1.0.0",
  "status": "completed"
}
)");
}

// Uses the plain decision fixture, which sets no artifact service. The missing summary is reported
// as an event, yet the execution still ends as "completed".
TEST_F(DecisionTest, WithoutAnArtifactServiceTheSummaryFails) {
  Begin(R"({"calls": {"skill.run": {"result": {"status": "completed", "result": {}}}}})");
  sink_.Await("execution.terminal", 1, "ex1");
  auto failed = sink_.Events("artifact.summary.failed", "ex1");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].fields, (Json{{"error", "artifact workspace is unavailable"}}));
  EXPECT_EQ(Stored("ex1").status, "completed");
}

}  // namespace
}  // namespace talveron::pilot::runtime
