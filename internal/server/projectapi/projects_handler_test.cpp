// The project, bindings, memory, conversation, run, plan proposal and
// workflow routes over HTTP on 127.0.0.1, against a migrated store, an event
// bus and stand-ins for the agent runtime, the workflow service and the
// simulation service.
#include "internal/server/projectapi/projects_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/conversations.h"
#include "internal/app/run_control.h"
#include "internal/event/envelope.h"
#include "internal/server/projectapi/project_routes_testing.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/events.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {
namespace {

// The exact bytes of an error answer, final newline included, so tests can compare whole bodies.
// Code and message are inserted without escaping and must hold no quote or backslash.
// ErrorAnswer("A", "b") gives {"error":{"code":"A","message":"b"}} and a newline.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The runtime as the routes see it: run cancellation by id and eviction.
class FakeRuntime final : public app::RunControl {
 public:
  // Keeps a reference, so the store has to outlive the runtime.
  explicit FakeRuntime(store::Store& store) : store_(store) {}

  bool HasActiveRun(const std::string&) const override { return false; }
  // Accepts without recording anything. A route that called this one instead of CancelRunByID
  // would leave cancelled empty and fail the cancel test.
  core::Status CancelRun(const core::Context&, const std::string&, const std::string&) override { return core::Ok(); }
  // The call is recorded before refusal is looked at, so a refused cancellation is listed too. An
  // accepted one moves the stored run to cancelling, which is where the status in the 202 answer
  // comes from.
  core::Status CancelRunByID(const core::Context&, const std::string& user_id, const std::string& project_id,
                             const std::string& run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(user_id + "/" + project_id + "/" + run_id);
    if (!refusal.empty()) return core::Fail(refusal);
    return store::Runs(store_).UpdateRunSessionStatus(run_id, std::string(store::kRunCancelling));
  }
  // Records the session and succeeds, so a test can tell from evicted whether archiving a
  // conversation reached the runtime and for which id.
  core::Status EvictSession(const core::Context&, const std::string& session_id) override {
    std::lock_guard lock(mu);
    evicted.push_back(session_id);
    return core::Ok();
  }

  // Guards the two lists while calls from the server append to them. The tests read them without
  // the lock, after the answer of their request has arrived.
  std::mutex mu;
  std::string refusal;  // CancelRunByID fails with it when set
  std::vector<std::string> cancelled;
  std::vector<std::string> evicted;

 private:
  store::Store& store_;
};

// Records the proposal actions and answers a fixed view or proposal.
class FakeWorkflow final : public WorkflowApplication {
 public:
  // Writes the call down as "approve user/project/proposal@revision", so one string comparison
  // checks the caller, the path parameters and the chosen revision together. The view has the
  // fixed id "wf-1" whatever proposal was named, and failure is not consulted.
  core::Result<store::WorkflowView> ApprovePlanProposal(const core::Context&, const std::string& user_id,
                                                        const std::string& project_id, const std::string& proposal_id,
                                                        int64_t expected_revision) override {
    calls.push_back("approve " + user_id + "/" + project_id + "/" + proposal_id + "@" +
                    std::to_string(expected_revision));
    store::WorkflowView view;
    view.workflow.id = "wf-1";
    return view;
  }
  // Answers with the proposal id it was given and the status "discarded"; no proposal has to exist
  // in the store for it. Like approval, it ignores failure.
  core::Result<store::PlanProposal> DiscardPlanProposal(const std::string& user_id, const std::string& project_id,
                                                        const std::string& proposal_id,
                                                        int64_t expected_revision) override {
    calls.push_back("discard " + user_id + "/" + project_id + "/" + proposal_id + "@" +
                    std::to_string(expected_revision));
    store::PlanProposal proposal;
    proposal.id = proposal_id;
    proposal.status = "discarded";
    return proposal;
  }
  core::Result<store::WorkflowView> StopWorkflow(const core::Context&, const std::string& user_id,
                                                 const std::string& project_id, const std::string& workflow_id,
                                                 int64_t expected_revision) override {
    calls.push_back("stop " + user_id + "/" + project_id + "/" + workflow_id + "@" + std::to_string(expected_revision));
    return Answer(workflow_id);
  }
  // The reason stands in brackets so that spaces around it stay visible in the record. Revision 2
  // with a confirmed state and the reason " ok " is recorded as "2 confirmed [ ok ]" after the
  // "@".
  core::Result<store::WorkflowView> ConfirmWorkflowStop(const core::Context&, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision, bool physical_state_confirmed,
                                                        const std::string& reason) override {
    calls.push_back("confirm-stop " + user_id + "/" + project_id + "/" + workflow_id + "@" +
                    std::to_string(expected_revision) + (physical_state_confirmed ? " confirmed " : " ") + "[" +
                    reason + "]");
    return Answer(workflow_id);
  }
  // Pause, resume and retry differ just in the word they hand to Control. The words are spelled
  // like the action part of the URL, so a route that mixed up two actions shows in calls.
  core::Result<store::WorkflowView> PauseWorkflow(const core::Context&, const std::string& user_id,
                                                  const std::string& project_id, const std::string& workflow_id,
                                                  int64_t expected_revision) override {
    return Control("pause", user_id, project_id, workflow_id, expected_revision);
  }
  core::Result<store::WorkflowView> ResumeWorkflow(const core::Context&, const std::string& user_id,
                                                   const std::string& project_id, const std::string& workflow_id,
                                                   int64_t expected_revision) override {
    return Control("resume", user_id, project_id, workflow_id, expected_revision);
  }
  core::Result<store::WorkflowView> RetryRobotAgentDecision(const core::Context&, const std::string& user_id,
                                                            const std::string& project_id,
                                                            const std::string& workflow_id,
                                                            int64_t expected_revision) override {
    return Control("retry-decision", user_id, project_id, workflow_id, expected_revision);
  }

  // Kept in call order. The tests clear it before each case, so a comparison with a single entry
  // also proves that the service was not called twice.
  std::vector<std::string> calls;
  std::optional<core::Error> failure;  // the workflow actions fail with it when set

 private:
  // The common end of the workflow actions: the set failure, or a view with the workflow's own id.
  // The status is "stopped" even for a pause or resume, so tests should check the id and not the
  // status.
  core::Result<store::WorkflowView> Answer(const std::string& workflow_id) {
    if (failure) return core::Fail(*failure);
    store::WorkflowView view;
    view.workflow.id = workflow_id;
    view.workflow.status = "stopped";
    return view;
  }
  core::Result<store::WorkflowView> Control(const std::string& action, const std::string& user_id,
                                            const std::string& project_id, const std::string& workflow_id,
                                            int64_t expected_revision) {
    calls.push_back(action + " " + user_id + "/" + project_id + "/" + workflow_id + "@" +
                    std::to_string(expected_revision));
    return Answer(workflow_id);
  }
};

// Records the simulation calls; a preference without a profile is refused
// as the simulation service refuses it.
class FakeSimulation final : public ProjectSimulationLifecycle {
 public:
  // Recorded before the failure is returned, so tests see that the release was tried even when it
  // did not succeed.
  core::Status ReleaseProject(const core::Context&, const std::string& project_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("release " + project_id);
    if (!release_failure.empty()) return core::Fail(release_failure);
    return core::Ok();
  }
  // The slash is written even for an empty profile: an installation "lab" alone is recorded as
  // "validate /lab". The record thus shows the values after the route trimmed them.
  core::Status ValidateRuntimePreference(const std::string& profile_id, const std::string& installation_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("validate " + profile_id + "/" + installation_id);
    if (profile_id.empty()) return core::Fail("runtime_profile_id 不能为空");
    return core::Ok();
  }
  // The calls so far; forgets them.
  std::vector<std::string> TakeCalls() {
    // Reads and empties the list in one step under the lock, so each check sees the calls made
    // since the previous one and no call can fall between the two.
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  std::string release_failure;  // ReleaseProject fails with it when set

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A server with a settable set of services over one store. A test that needs another service sets
// the pointer member and calls Serve again; the projects seeded by the first Serve stay in the
// store and keep their ids.
class ProjectRoutesTest : public ProjectRoutesFixture {
 protected:
  // Run control is present by default, while the workflow service, the simulation service and the
  // list cache are absent until a test asks for them.
  void SetUp() override { Serve(&runtime_); }

  void Serve(app::RunControl* runtime) {
    // The old server has to go first, because its handler uses the conversations_ object that is
    // replaced below.
    server_.reset();
    ProjectsDeps deps = Deps();
    deps.run_control = runtime;
    // The callback stands in for the model set-up of a new conversation. It notes the id before it
    // fails, so a test can look up a conversation whose set-up was refused.
    conversations_ = std::make_unique<app::Conversations>(
        conversation_rows_, core::SystemClock(),
        [this](const std::string& session_id) -> core::Status {
          initialized_.push_back(session_id);
          if (!init_failure_.empty()) return core::Fail(init_failure_);
          return core::Ok();
        },
        runtime, ts_.logger);
    deps.conversations = conversations_.get();
    deps.workflow = workflow_;
    deps.simulation = simulation_;
    deps.project_lists = project_lists_;
    StartServer(std::move(deps));
    // An ASSERT that fails inside StartServer leaves just that function, so the failure has to be
    // checked for here before going on.
    if (HasFatalFailure()) return;
    // An empty active_ marks the first call; later calls find the id set and keep the seeded rows.
    // Of the two projects the first becomes active because none was, and the second stays
    // inactive. Many tests depend on that pair.
    if (active_.empty()) {
      auto active = store::Projects(*ts_).CreateProject(admin_, "Active");
      auto inactive = store::Projects(*ts_).CreateProject(admin_, "Inactive");
      ASSERT_TRUE(active && inactive);
      ASSERT_TRUE(active->is_active);
      ASSERT_FALSE(inactive->is_active);
      active_ = active->id;
      inactive_ = inactive->id;
      SeedForeignProject();
    }
  }

  // A conversation of the project; one of the foreign project is made while
  // that project is active for a moment.
  std::string Conversation(const std::string& project_id, const std::string& id) {
    // Uses the store and not the route, so no set-up callback runs and no eviction or event is
    // recorded. It returns the given id.
    store::Projects projects(*ts_);
    if (project_id == foreign_) {
      EXPECT_TRUE(projects.ActivateProject("u-other", foreign_));
    }
    store::ChatSession session;
    session.id = id;
    session.user_id = project_id == foreign_ ? "u-other" : admin_;
    session.project_id = project_id;
    session.title = id;
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    EXPECT_TRUE(store::Conversations(*ts_).CreateChatSession(session));
    if (project_id == foreign_) {
      // Gives the active role back to active_, which the tests go on writing to after the foreign
      // conversation is made.
      EXPECT_TRUE(projects.ActivateProject(admin_, active_));
    }
    return id;
  }

  // Creates the run directly in the wanted status, without an agent runtime. It returns nothing
  // because ASSERT_TRUE can be used in void functions alone; Conversation, which returns an id,
  // has to use EXPECT_TRUE.
  void Run(const std::string& conversation_id, const std::string& id, std::string_view status) {
    store::RunSession run;
    run.id = id;
    run.conversation_id = conversation_id;
    run.status = std::string(status);
    run.agent_id = "leader";
    auto created = store::Runs(*ts_).CreateRunSession(run);
    ASSERT_TRUE(created) << created.error().Message();
  }

  // events_ grows by one for each call, whatever the run or channel, and is used for both the
  // event id and "n" in the payload. The third call of a test makes "evt-3" with n 3, even if the
  // store numbers that event differently.
  void Event(const std::string& project_id, const std::string& run_id, std::string_view channel = "dialogue") {
    store::Event e;
    e.id = "evt-" + std::to_string(++events_);
    e.project_id = project_id;
    e.channel = std::string(channel);
    e.type = "message.delta";
    e.importance = "normal";
    e.agent_id = "leader";
    e.agent_role = "leader";
    // The run id is written into the parent and the payload, so the stored event names its run in
    // both places.
    e.parent = R"({"run_id":")" + run_id + R"("})";
    e.payload = R"({"run_id":")" + run_id + R"(","n":)" + std::to_string(events_) + "}";
    e.ts = core::Time::Now();
    auto stored = store::Events(*ts_).InsertProjectEvent(e);
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  // A running workflow of the project, at revision 2.
  void SeedWorkflow(const std::string& id, const std::string& project_id) {
    // Plain SQL sets the status and both revisions directly, so a test gets a running workflow
    // without a proposal, an approval or a workflow service. It also allows one in the foreign
    // project.
    auto conn = ts_.Raw();
    auto inserted = conn.Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES (?, ?, ?, 'goal', '{}', '[]', '[]', '{}', 'running', '', 2, 2, ?, ?, ?)",
        {id, project_id, "conv-" + id, core::Time::Now(), core::Time::Now(), core::Time::Now()});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }

  store::Project StoredProject(const std::string& id) {
    auto project = store::Projects(*ts_).GetProject(id);
    EXPECT_TRUE(project) << id;
    // A missing project fails the test but still gives an empty Project, so the caller can go on
    // without reading an error as a value.
    return project ? *project : store::Project{};
  }

  ProjectSimulationLifecycle* simulation_ = nullptr;  // none unless a test sets one
  ProjectListCache* project_lists_ = nullptr;         // none unless a test sets one
  // ts_ belongs to the base fixture and is therefore built before this member is initialised from
  // it.
  FakeRuntime runtime_{*ts_};
  std::vector<std::string> initialized_;
  std::string init_failure_;
  WorkflowApplication* workflow_ = nullptr;  // none unless a test sets one
  std::unique_ptr<app::Conversations> conversations_;
  // Ids of the two seeded projects. active_ names the project that was active at the start; it
  // does not follow the role when a test moves it.
  std::string active_, inactive_;
  int events_ = 0;
};

// Follows one conversation from a blank title to a second archive call. Blank titles get the
// default one and the unknown key in the body is ignored.
TEST_F(ProjectRoutesTest, ConversationIsCreatedListedAndArchivedOnce) {
  const std::string base = "/api/v1/projects/" + active_ + "/conversations";
  auto created = Do("POST", base, R"({"title":"  ","unknown":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  core::Json view = Body(created)["conversation"];
  EXPECT_EQ(view["title"], "新会话");
  EXPECT_EQ(view["project_id"], active_);
  EXPECT_TRUE(view["archived_at"].is_null());
  // The owner is left out of the public form of a conversation.
  EXPECT_FALSE(view.contains("user_id"));
  const std::string id = view["id"];
  EXPECT_TRUE(id.starts_with("cs-"));
  // The set-up ran exactly once, and for the id that the answer names.
  EXPECT_EQ(initialized_, std::vector<std::string>{id});

  auto titled = Do("POST", base, R"({"title":" Plan "})");
  ASSERT_EQ(titled.status, 201) << titled.body;
  EXPECT_EQ(Body(titled)["conversation"]["title"], "Plan");

  EXPECT_EQ(Body(Do("GET", base))["conversations"].size(), 2u);
  auto archived = Do("DELETE", base + "/" + id);
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_FALSE(Body(archived)["conversation"]["archived_at"].is_null());
  // Archiving counts as a change and raises the revision to 2.
  EXPECT_EQ(Body(archived)["conversation"]["revision"], 2);
  EXPECT_EQ(runtime_.evicted, std::vector<std::string>{id});

  // Unlike a project, a conversation can be archived once; the second call answers as if it did
  // not exist.
  EXPECT_EQ(Do("DELETE", base + "/" + id).body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Conversation 不存在"));
  EXPECT_EQ(Body(Do("GET", base))["conversations"].size(), 1u);
  // "yes" is not among the accepted spellings of a true flag, so the archived conversation stays
  // hidden. "True" is one, and both conversations are listed.
  EXPECT_EQ(Body(Do("GET", base + "?include_archived=yes"))["conversations"].size(), 1u);
  EXPECT_EQ(Body(Do("GET", base + "?include_archived=True"))["conversations"].size(), 2u);
}

TEST_F(ProjectRoutesTest, ConversationRefusals) {
  // This conversation really exists, so the 404 for it below comes from the check of its project
  // and not from a missing row.
  Conversation(foreign_, "cs-foreign");
  Conversation(active_, "cs-busy");
  // A run that waits for input counts as unfinished and blocks archiving just as a running one
  // would.
  Run("cs-busy", "run-busy", store::kRunWaitingInput);
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;
  };
  const std::string projects = "/api/v1/projects/";
  // The first case sends a malformed body to an inactive project and expects 409, which fixes the
  // order: the project is checked before the body is decoded. An empty body is refused like a
  // malformed one, although "{}" would do.
  const std::vector<Case> cases = {
      {"inactive project before the body", "POST", projects + inactive_ + "/conversations", "{not json", 409,
       ErrorAnswer("PROJECT_INACTIVE", "请先激活 Project")},
      {"malformed body", "POST", projects + active_ + "/conversations", "{not json", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"empty body", "POST", projects + active_ + "/conversations", "", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"title of the wrong type", "POST", projects + active_ + "/conversations", R"({"title":3})", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"another user's project", "GET", projects + foreign_ + "/conversations", "", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"unknown project", "POST", projects + "nope/conversations", "{}", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"conversation with unfinished run", "DELETE", projects + active_ + "/conversations/cs-busy", "", 409,
       ErrorAnswer("CONVERSATION_HAS_ACTIVE_WORK", "Conversation 仍有未结束 Run 或待应答 Interaction，请先停止或应答")},
      {"conversation of another project", "DELETE", projects + active_ + "/conversations/cs-foreign", "", 404,
       ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Conversation 不存在")},
      {"unknown conversation", "DELETE", projects + active_ + "/conversations/cs-none", "", 404,
       ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Conversation 不存在")},
  };
  for (const Case& c : cases) {
    auto res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // The runtime must not drop a session whose archiving was refused, including the busy one.
  EXPECT_TRUE(runtime_.evicted.empty());
}

// The set-up runs after the row is created, so its failure has to take the row away again.
// Otherwise the user would find a conversation that cannot work.
TEST_F(ProjectRoutesTest, FailedModelSetupRemovesTheNewConversation) {
  init_failure_ = "models unavailable";
  auto res = Do("POST", "/api/v1/projects/" + active_ + "/conversations", "{}");
  EXPECT_EQ(res.status, 500);
  // The cause, "models unavailable", stays out of the answer; the client gets the general message.
  EXPECT_EQ(res.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
  // Has to stop the test on failure, because the next line reads the first element.
  ASSERT_EQ(initialized_.size(), 1u);
  EXPECT_FALSE(store::Conversations(*ts_).GetChatSession(initialized_[0]));
  EXPECT_EQ(ts_.log->Records("初始化 Conversation 模型失败").size(), 1u);
}

TEST_F(ProjectRoutesTest, RunQueryValidation) {
  // A finished run of another user, used to show that its id is answered exactly like an unknown
  // one.
  Conversation(foreign_, "cs-f");
  Run("cs-f", "run-f", store::kRunCompleted);
  Conversation(active_, "cs-1");
  Run("cs-1", "run-1", store::kRunRunning);
  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  const std::string events = "/api/v1/runs/run-1/events";
  // Both ends of the range are tried from outside, 0 and 501. A parameter that is present but
  // empty is refused too and does not fall back to a default.
  const std::string limit = ErrorAnswer("BAD_REQUEST", "limit 必须为 1 到 500 的整数");
  const std::string after = ErrorAnswer("BAD_REQUEST", "after_sequence 必须为非负整数");
  // run-f exists and run-none does not, yet both get the same 404, so a caller cannot learn which
  // ids are in use. Reading the runs of a foreign project fails earlier, at the project.
  const std::vector<Case> cases = {
      {events + "?limit=501", 400, limit},
      {events + "?limit=0", 400, limit},
      {events + "?limit=ten", 400, limit},
      {events + "?limit=", 400, limit},
      {events + "?after_sequence=-1", 400, after},
      {events + "?after_sequence=1.5", 400, after},
      {"/api/v1/projects/" + active_ + "/runs?status=done", 400, ErrorAnswer("BAD_REQUEST", "status 参数非法")},
      {"/api/v1/runs/run-none", 404, ErrorAnswer("RUN_NOT_FOUND", "Run 不存在")},
      {"/api/v1/runs/run-f", 404, ErrorAnswer("RUN_NOT_FOUND", "Run 不存在")},
      {"/api/v1/runs/run-f/events", 404, ErrorAnswer("RUN_NOT_FOUND", "Run 不存在")},
      {"/api/v1/projects/" + foreign_ + "/runs", 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.answer) << c.target;
  }
  // The same run that had its queries refused can be read, so those refusals came from the
  // parameters and not from the run.
  auto read = Do("GET", "/api/v1/runs/run-1");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read)["run"]["status"], "running");
  EXPECT_EQ(Body(read)["run"]["conversation_id"], "cs-1");
}

// Sequence numbers belong to the project, so one run's list has gaps where other runs wrote. The
// trace event takes no number: the fifth call of Event has n 5 but sequence 4.
TEST_F(ProjectRoutesTest, RunEventsArePagedInSequenceOrder) {
  Conversation(active_, "cs-1");
  Run("cs-1", "run-1", store::kRunRunning);
  Run("cs-1", "run-2", store::kRunCompleted);
  Event(active_, "run-1");           // 1
  Event(active_, "run-2");           // 2: another run
  Event(active_, "run-1", "trace");  // never listed
  Event(active_, "run-1");           // 3
  Event(active_, "run-1");           // 4

  // The run has exactly three listed events, with the sequences 1, 3 and 4. A full page must not
  // be taken as a sign of more, so has_more is false here.
  auto exact = Body(Do("GET", "/api/v1/runs/run-1/events?limit=3"));
  ASSERT_EQ(exact["events"].size(), 3u) << exact;
  EXPECT_EQ(exact["has_more"], false);
  EXPECT_EQ(exact["next_sequence"], 4);
  const core::Json& first = exact["events"][0];
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["project_id"], active_);
  // Event sets an id and a role but no name, and the answer still carries one.
  EXPECT_EQ(first["agent"], core::Json({{"id", "leader"}, {"role", "leader"}, {"name", "leader"}}));
  EXPECT_EQ(first["parent"]["run_id"], "run-1");
  EXPECT_EQ(first["payload"]["n"], 1);

  // Two of the three events fit, 1 and 3. next_sequence is that of the last event returned, ready
  // to be sent as the next after_sequence.
  auto more = Body(Do("GET", "/api/v1/runs/run-1/events?limit=2"));
  EXPECT_EQ(more["events"].size(), 2u);
  EXPECT_EQ(more["has_more"], true);
  EXPECT_EQ(more["next_sequence"], 3);

  // The bound is exclusive: event 3 itself is not repeated and 4 alone remains.
  auto rest = Body(Do("GET", "/api/v1/runs/run-1/events?after_sequence=3"));
  ASSERT_EQ(rest["events"].size(), 1u);
  EXPECT_EQ(rest["events"][0]["sequence"], 4);

  // At the end the caller gets its own position back, so it can keep polling with the same number.
  // The list is an empty array and not null.
  auto none = Body(Do("GET", "/api/v1/runs/run-1/events?after_sequence=4"));
  EXPECT_TRUE(none["events"].is_array());
  EXPECT_EQ(none["events"].size(), 0u);
  EXPECT_EQ(none["next_sequence"], 4);
  EXPECT_EQ(none["has_more"], false);
}

// Three runs in two conversations, so that each filter leaves a different set.
TEST_F(ProjectRoutesTest, RunListFiltersAndPages) {
  Conversation(active_, "cs-1");
  Conversation(active_, "cs-2");
  Run("cs-1", "run-1", store::kRunCompleted);
  Run("cs-1", "run-2", store::kRunFailed);
  Run("cs-2", "run-3", store::kRunCompleted);
  const std::string base = "/api/v1/projects/" + active_ + "/runs";

  // Page values out of range are moved into it and not refused, unlike the limit of the events
  // route: page 0 becomes 1 and a page size of 1000 becomes 100.
  auto all = Body(Do("GET", base + "?page=0&page_size=1000"));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 100);
  EXPECT_EQ(all["runs"].size(), 3u);

  // run-1 and run-3 match, one from each conversation; the failed run-2 is left out.
  auto completed = Body(Do("GET", base + "?status=completed"));
  EXPECT_EQ(completed["total"], 2);
  // The total counts the matches of the filter and not the page. With two runs of cs-1 and one per
  // page, page 2 holds the second while the total stays 2.
  auto of_one = Body(Do("GET", base + "?conversation_id=cs-1&page=2&page_size=1"));
  EXPECT_EQ(of_one["total"], 2);
  ASSERT_EQ(of_one["runs"].size(), 1u);
  // Runs of an inactive project can be read, and a project without any answers an empty array.
  auto empty = Body(Do("GET", "/api/v1/projects/" + inactive_ + "/runs"));
  EXPECT_TRUE(empty["runs"].is_array());
  EXPECT_EQ(empty["total"], 0);
}

TEST_F(ProjectRoutesTest, CancelRunGoesThroughTheRuntime) {
  Conversation(active_, "cs-1");
  Run("cs-1", "run-1", store::kRunWaitingInput);
  auto accepted = Do("POST", "/api/v1/runs/run-1/cancel");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // The status was written by FakeRuntime, so the answer shows the run as it stands after the
  // runtime took the request.
  EXPECT_EQ(Body(accepted)["run"]["status"], "cancelling");
  EXPECT_EQ(runtime_.cancelled, std::vector<std::string>{admin_ + "/" + active_ + "/run-1"});

  // The runtime's own message reaches the client unchanged, as a 409.
  runtime_.refusal = "Run 当前不在本进程执行";
  auto refused = Do("POST", "/api/v1/runs/run-1/cancel");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorAnswer("RUN_CANCEL_FAILED", "Run 当前不在本进程执行"));

  // A new server over the same store: run-1 is still there, just the run control is gone.
  Serve(nullptr);
  EXPECT_EQ(Do("POST", "/api/v1/runs/run-1/cancel").body,
            ErrorAnswer("RUN_CONTROL_UNAVAILABLE", "精确 Run 取消服务尚未装配"));
  Serve(nullptr);  // a runtime without run control
  auto unavailable = Do("POST", "/api/v1/runs/run-1/cancel");
  EXPECT_EQ(unavailable.status, 503);
  // The run is looked up before the missing run control is noticed, so an unknown run is a 404
  // even here.
  EXPECT_EQ(Do("POST", "/api/v1/runs/run-none/cancel").status, 404);
}

// No proposal is seeded: the routes pass the ids on, and FakeWorkflow answers for any proposal.
TEST_F(ProjectRoutesTest, ProposalActionsPassTheEffectiveRevisionToTheWorkflowService) {
  const std::string proposals = "/api/v1/projects/" + active_ + "/plan-proposals/";
  auto without = Do("POST", proposals + "plan-1/approve", R"({"revision":1})");
  EXPECT_EQ(without.status, 503);
  EXPECT_EQ(without.body, ErrorAnswer("PLAN_SERVICE_UNAVAILABLE", "Plan 服务尚未装配"));

  FakeWorkflow workflow;
  workflow_ = &workflow;
  // The services are handed over when the server starts, so setting workflow_ has no effect until
  // Serve runs again.
  Serve(&runtime_);
  // expected_revision wins when it is not 0, otherwise revision counts: 3 with 0 gives 3, a lone 4
  // gives 4, and 5 with 6 gives 6. The last body also has text after its JSON value, which is
  // ignored.
  struct Case {
    std::string action, body, call;
  } cases[] = {
      {"approve", R"({"revision":3,"expected_revision":0})", "approve " + admin_ + "/" + active_ + "/plan-1@3"},
      {"approve", R"({"expected_revision":4})", "approve " + admin_ + "/" + active_ + "/plan-1@4"},
      {"discard", R"({"revision":5,"expected_revision":6} trailing)",
       "discard " + admin_ + "/" + active_ + "/plan-1@6"},
  };
  for (const Case& c : cases) {
    workflow.calls.clear();
    auto res = Do("POST", proposals + "plan-1/" + c.action, c.body);
    EXPECT_EQ(res.status, 200) << c.body << ": " << res.body;
    EXPECT_EQ(workflow.calls, std::vector<std::string>{c.call}) << c.body;
    // Approval starts a workflow and answers with its view; discarding answers with the proposal.
    const char* key = c.action == "approve" ? "workflow_view" : "plan_proposal";
    EXPECT_TRUE(Body(res).contains(key)) << res.body;
  }
}

// Walks through the checks of the action route and proves for each refusal that the service was
// not reached.
TEST_F(ProjectRoutesTest, WorkflowActionsCheckTheRequestBeforeCallingTheWorkflowService) {
  SeedWorkflow("wf-1", active_);
  // A stored workflow of another project, so that its 404 shows the check of the project and not a
  // missing row.
  SeedWorkflow("wf-foreign", foreign_);
  const std::string workflows = "/api/v1/projects/" + active_ + "/workflows/";
  auto without = Do("POST", workflows + "wf-1/stop", R"({"revision":2})");
  EXPECT_EQ(without.status, 503);
  EXPECT_EQ(without.body, ErrorAnswer("WORKFLOW_SERVICE_UNAVAILABLE", "Workflow 服务尚未装配"));

  FakeWorkflow workflow;
  workflow_ = &workflow;
  Serve(&runtime_);
  // The part of the recorded calls that all successful cases share; each case adds the revision
  // and what follows it.
  const std::string caller = admin_ + "/" + active_ + "/wf-1@";
  // Left open after "reason": so that each case can add its own value and the closing brace.
  const std::string confirmation = R"({"revision":2,"physical_state_confirmed":true,"reason":)";
  const std::string refused = ErrorAnswer("PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因");
  // A reason passes the service with its outer spaces kept, but one made of nothing but white
  // space is refused, the ideographic space U+3000 included. The confirmation must be true as
  // well, and a missing revision is refused even with a good reason.
  struct Case {
    std::string target, body;
    int status;
    std::string call;    // the service call expected, none when empty
    std::string answer;  // the error answer expected, none when empty
  } cases[] = {
      {workflows + "wf-1/stop", R"({"revision":3,"expected_revision":0})", 200, "stop " + caller + "3", ""},
      {workflows + "wf-1/stop", R"({"revision":5,"expected_revision":6})", 200, "stop " + caller + "6", ""},
      {workflows + "wf-1/confirm-stop", confirmation + R"(" 现场已确认 "})", 200,
       "confirm-stop " + caller + "2 confirmed [ 现场已确认 ]", ""},
      {workflows + "wf-1/confirm-stop", R"({"revision":2,"reason":"现场已确认"})", 422, "", refused},
      {workflows + "wf-1/confirm-stop", confirmation + R"(""})", 422, "", refused},
      {workflows + "wf-1/confirm-stop", confirmation + "\" \\t\u3000\"}", 422, "", refused},
      {workflows + "wf-1/confirm-stop", R"({"physical_state_confirmed":true,"reason":"ok"})", 422, "",
       ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {workflows + "wf-1/stop", R"({})", 422, "", ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {workflows + "wf-1/stop", "", 400, "", ""},
      {workflows + "wf-1/pause", R"({"revision":2})", 200, "pause " + caller + "2", ""},
      {workflows + "wf-1/resume", R"({"revision":4})", 200, "resume " + caller + "4", ""},
      {workflows + "wf-1/retry-decision", R"({"expected_revision":7})", 200, "retry-decision " + caller + "7", ""},
      {workflows + "wf-1/resume", R"({})", 422, "", ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {workflows + "wf-1/restart", R"({"revision":2})", 404, "", ""},
      {workflows + "wf-none/stop", R"({"revision":2})", 404, "", ErrorAnswer("WORKFLOW_NOT_FOUND", "Workflow 不存在")},
      {workflows + "wf-foreign/stop", R"({"revision":2})", 404, "",
       ErrorAnswer("WORKFLOW_NOT_FOUND", "Workflow 不存在")},
      // An inactive project is refused before the workflow and the body.
      {"/api/v1/projects/" + inactive_ + "/workflows/wf-none/stop", "", 409, "", ""},
  };
  for (const Case& c : cases) {
    workflow.calls.clear();
    auto res = Do("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << ": " << res.body;
    // An empty call stands for no call at all, so a refused request that still reached the service
    // fails here.
    EXPECT_EQ(workflow.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.target << " " << c.body;
    // Cases with an empty answer check the status alone.
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.target << " " << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(Body(res)["workflow_view"]["workflow"]["id"], "wf-1") << res.body;
    }
  }
}

// The workflow exists and the request is valid, so each error below can come from the service
// alone.
TEST_F(ProjectRoutesTest, WorkflowActionErrorsOfTheWorkflowService) {
  SeedWorkflow("wf-1", active_);
  FakeWorkflow workflow;
  workflow_ = &workflow;
  Serve(&runtime_);
  const std::string workflows = "/api/v1/projects/" + active_ + "/workflows/wf-1/";
  // Errors known to the store-error table get their own status and code; any other error becomes a
  // 500 that does not name its cause.
  struct Case {
    core::Error failure;
    int status;
    std::string code;
  } cases[] = {
      {store::ErrRevisionConflict, 409, "REVISION_CONFLICT"},
      {store::ErrInvalidState, 422, "INVALID_STATE"},
      {store::ErrNotFound, 404, "RESOURCE_NOT_FOUND"},
      {core::Error::New("Developer Task Runtime 尚未装配"), 500, "INTERNAL_ERROR"},
  };
  // Four actions with four errors each make 16 requests, which keeps the mapping the same for all
  // of these actions. The fake is changed between requests without a restart, since the server
  // holds a pointer to it.
  for (const char* action : {"stop", "pause", "resume", "retry-decision"}) {
    for (const Case& c : cases) {
      workflow.failure = c.failure;
      auto res = Do("POST", workflows + action, R"({"revision":2})");
      EXPECT_EQ(res.status, c.status) << action << " " << c.code;
      EXPECT_EQ(Body(res)["error"]["code"], c.code) << res.body;
    }
  }
}

// The ids of a project list answer, in order.
std::vector<std::string> ProjectIDs(const core::Json& body) {
  // Keeps the order of the answer, so comparing the result with a list checks the sorting as well
  // as the content.
  std::vector<std::string> ids;
  for (const core::Json& project : body["projects"]) ids.push_back(project["id"]);
  return ids;
}

// A new project of the owner, archived at once: its id.
std::string ArchivedProject(store::TestStore& ts, const std::string& owner_id) {
  // Works through the store and not the routes, so it publishes nothing and tests can still expect
  // an empty event list afterwards.
  store::Projects projects(*ts);
  auto project = projects.CreateProject(owner_id, "Old");
  EXPECT_TRUE(project);
  // A failed creation gives an empty id and does not read an error as a project.
  if (!project) return "";
  EXPECT_TRUE(projects.ArchiveProject(owner_id, project->id, project->revision));
  return project->id;
}

TEST_F(ProjectRoutesTest, ProjectListPutsTheActiveOneFirstAndShowsArchivedOnesOnRequest) {
  store::Projects projects(*ts_);
  // Created after the two seeded projects. Without the binding change below it would be the most
  // recently updated one and stand before inactive_.
  auto older = projects.CreateProject(admin_, "Older");
  ASSERT_TRUE(older);
  // A binding change makes the inactive project the most recently updated.
  ASSERT_TRUE(projects.ReplaceProjectBindings(core::Context::Background(), inactive_, {{"a"}, {}}));
  // The active project comes first whatever its age; the rest follow by their last update, newest
  // first.
  const std::vector<std::string> all{active_, inactive_, older->id};
  EXPECT_EQ(ProjectIDs(Body(Do("GET", "/api/v1/projects"))), all);

  ASSERT_TRUE(projects.ArchiveProject(admin_, older->id, older->revision));
  const std::vector<std::string> unarchived{active_, inactive_};
  EXPECT_EQ(ProjectIDs(Body(Do("GET", "/api/v1/projects"))), unarchived);
  // A flag value that is not understood is no error: the list is the same as without it.
  EXPECT_EQ(ProjectIDs(Body(Do("GET", "/api/v1/projects?include_archived=yes"))), unarchived);
  // Archiving made the archived project the most recently updated.
  EXPECT_EQ(ProjectIDs(Body(Do("GET", "/api/v1/projects?include_archived=t"))),
            (std::vector<std::string>{active_, older->id, inactive_}));
}

// None of these requests may create a project or publish an event; both are checked once, after
// the loop.
TEST_F(ProjectRoutesTest, CreateProjectRefusals) {
  FakeSimulation simulation;
  struct Case {
    std::string name, body;
    bool attached;  // the simulation service
    int status;
    std::string answer;
    std::vector<std::string> calls;
  };
  // The first four cases differ in their fault but share this answer, because the route uses one
  // message for the body and the name.
  const std::string name_required = ErrorAnswer("BAD_REQUEST", "name 不能为空");
  const std::vector<Case> cases = {
      {"blank name", R"({"name":" \t "})", true, 400, name_required, {}},
      {"no name", "{}", true, 400, name_required, {}},
      {"malformed body", "{not json", true, 400, name_required, {}},
      {"name of the wrong type", R"({"name":3})", true, 400, name_required, {}},
      {"preference without the simulation service",
       R"({"name":"Lab","runtime_profile_id":"native"})",
       false,
       503,
       ErrorAnswer("SIMULATION_UNAVAILABLE", "仿真服务未装配"),
       {}},
      {"installation alone",
       R"({"name":"Lab","preferred_runtime_installation_id":" lab "})",
       true,
       400,
       ErrorAnswer("RUNTIME_INSTALLATION_INVALID", "runtime_profile_id 不能为空"),
       {"validate /lab"}},
  };
  for (const Case& c : cases) {
    // The service is chosen when the server starts, so every case needs its own Serve. The store
    // is the same throughout.
    simulation_ = c.attached ? &simulation : nullptr;
    Serve(&runtime_);
    auto res = Do("POST", "/api/v1/projects", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    // Just the last case gets as far as the service. Its record "validate /lab" shows that " lab "
    // was trimmed and that the blank profile was passed on.
    EXPECT_EQ(simulation.TakeCalls(), c.calls) << c.name;
  }
  // Still the two seeded projects, in their order, after all six refusals.
  EXPECT_EQ(ProjectIDs(Body(Do("GET", "/api/v1/projects"))), (std::vector<std::string>{active_, inactive_}));
  EXPECT_TRUE(Published().empty());
}

TEST_F(ProjectRoutesTest, CreatedProjectIsActiveOnlyWhenNoProjectIs) {
  FakeSimulation simulation;
  simulation_ = &simulation;
  Serve(&runtime_);
  // All three values but the installation carry outer spaces, to show that they are trimmed before
  // they are validated and stored.
  auto created = Do("POST", "/api/v1/projects",
                    R"({"name":"  Lab  ","runtime_profile_id":" native ","preferred_runtime_installation_id":"lab"})");
  ASSERT_EQ(created.status, 201) << created.body;
  core::Json project = Body(created)["project"];
  EXPECT_EQ(project["name"], "Lab");
  EXPECT_EQ(project["owner_id"], admin_);
  // A new project does not take the role from the project that already has it.
  EXPECT_EQ(project["is_active"], false);
  EXPECT_EQ(project["runtime_profile_id"], "native");
  EXPECT_EQ(project["preferred_runtime_installation_id"], "lab");
  EXPECT_EQ(simulation.TakeCalls(), std::vector<std::string>{"validate native/lab"});
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "project.created");
  EXPECT_EQ(events[0].channel, "dialogue");
  EXPECT_EQ(events[0].importance, "normal");
  EXPECT_EQ(events[0].project_id, project["id"]);
  EXPECT_EQ(events[0].session_id, "");
  EXPECT_EQ(events[0].resource_type, "project");
  EXPECT_EQ(events[0].resource_id, project["id"]);
  EXPECT_EQ(events[0].revision, project["revision"]);
  // The event carries the same project object as the answer, so a listener needs no further read.
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"], core::Json({{"project", project}}));

  // Without a preference the simulation service is not asked.
  {
    // The statement has no condition, so no project of any user is active afterwards. The block
    // closes the raw connection before the next request.
    auto conn = ts_.Raw();
    ASSERT_TRUE(conn.Exec("UPDATE projects SET is_active = 0", {}));
  }
  auto first = Do("POST", "/api/v1/projects", R"({"name":"First"})");
  ASSERT_EQ(first.status, 201) << first.body;
  // With the role free, the new project takes it at once.
  EXPECT_EQ(Body(first)["project"]["is_active"], true);
  EXPECT_TRUE(simulation.TakeCalls().empty());
}

// Covers both layers of refusal, the route's own checks of the body and the state found by the
// store, then one rename that succeeds.
TEST_F(ProjectRoutesTest, RenameAnswersByTheStateTheStoreFinds) {
  const std::string archived = ArchivedProject(ts_, admin_);
  // The refused requests must leave this number alone, since the successful rename at the end
  // sends it again.
  const int64_t revision = StoredProject(active_).revision;
  const std::string rev = std::to_string(revision);
  const std::string bad_json = ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON");
  const std::string no_revision = ErrorAnswer("BAD_REQUEST", "revision 必须大于 0");
  const std::string no_name = ErrorAnswer("BAD_REQUEST", "name 不能为空");
  struct Case {
    std::string name, project_id, body;
    int status;
    std::string answer;
  };
  // The revision has to match exactly: one that is too high conflicts as well. A blank name for
  // another user's project is a 400 and not a 404, because the body is checked before the store is
  // asked.
  const std::vector<Case> cases = {
      {"stale revision", active_, R"({"name":"X","revision":)" + std::to_string(revision + 1) + "}", 409,
       ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取")},
      {"inactive project", inactive_, R"({"name":"X","revision":1})", 409,
       ErrorAnswer("PROJECT_INACTIVE", "请先激活 Project")},
      {"archived project", archived, R"({"name":"X","revision":1})", 410,
       ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
      {"another user's project", foreign_, R"({"name":"X","revision":1})", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"unknown project", "nope", R"({"name":"X","revision":1})", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"no revision", active_, R"({"name":"x"})", 400, no_revision},
      {"revision 0", active_, R"({"name":"X","revision":0})", 400, no_revision},
      {"negative revision", active_, R"({"name":"X","revision":-1})", 400, no_revision},
      {"blank name", active_, R"({"name":"  ","revision":)" + rev + "}", 400, no_name},
      {"no name", active_, R"({"revision":)" + rev + "}", 400, no_name},
      {"name of ideographic spaces", active_, R"({"name":"\u3000\u3000","revision":)" + rev + "}", 400, no_name},
      {"blank name of another user's project", foreign_, R"({"name":" ","revision":1})", 400, no_name},
      {"malformed body", active_, "{", 400, bad_json},
      {"revision of the wrong type", active_, R"({"name":"X","revision":"1"})", 400, bad_json},
  };
  for (const Case& c : cases) {
    auto res = Do("PATCH", "/api/v1/projects/" + c.project_id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_TRUE(Published().empty());
  // Refused input is the client's error: no error line, nothing changed.
  for (const std::string& line : ts_.log->Lines()) {
    // Searches the raw log lines, so an error logged by any part of the server during the refusals
    // is found.
    EXPECT_EQ(line.find(R"("level":"ERROR")"), std::string::npos) << line;
  }
  EXPECT_EQ(StoredProject(active_).revision, revision);

  // The name is trimmed to "Renamed" and the revision goes up by one.
  auto renamed = Do("PATCH", "/api/v1/projects/" + active_, R"({"name":" Renamed ","revision":)" + rev + "}");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  core::Json project = Body(renamed)["project"];
  EXPECT_EQ(project["name"], "Renamed");
  EXPECT_EQ(project["revision"], revision + 1);
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "project.updated");
  EXPECT_EQ(events[0].revision, revision + 1);
  // Payload and answer are compared as a whole, and the next line compares them with a fresh read,
  // so all three must agree.
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"], Body(renamed));
  EXPECT_EQ(Body(Do("GET", "/api/v1/projects/" + active_)), Body(renamed));
  EXPECT_EQ(Do("GET", "/api/v1/projects/" + archived).body, ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档"));
  EXPECT_EQ(Do("GET", "/api/v1/projects/" + foreign_).body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));
}

// Refusals first, then one archive that works, then the case where no project is left to become
// active.
TEST_F(ProjectRoutesTest, ArchiveRefusals) {
  FakeSimulation simulation;
  simulation_ = &simulation;
  Serve(&runtime_);
  // The default project has to exist before the loop so that the case that tries to archive it
  // finds its row.
  ASSERT_TRUE(store::Projects(*ts_).EnsureDefaultProject(admin_));
  const std::string default_id = store::DefaultProjectID(admin_);
  Conversation(active_, "cs-busy");
  Run("cs-busy", "run-busy", store::kRunRunning);
  const std::string projects = "/api/v1/projects/";
  const std::string positive = ErrorAnswer("BAD_REQUEST", "revision 必须大于 0");
  // Read before the loop and used after it; it still fits because refused requests do not change
  // the project.
  const std::string inactive_rev = std::to_string(StoredProject(inactive_).revision);
  struct Case {
    std::string name, target, body;
    int status;
    std::string answer;
  };
  // The default project is sent with a stale revision on purpose: the answer names the default
  // project, so that check comes before the revision. "abc" counts as 0 and, with an empty body,
  // ends like a missing revision.
  const std::vector<Case> cases = {
      {"no revision", projects + inactive_, "", 400, positive},
      {"unreadable query revision and an empty body", projects + inactive_ + "?revision=abc", "", 400, positive},
      {"negative query revision", projects + inactive_ + "?revision=-1", "", 400, positive},
      {"body revision 0", projects + inactive_, R"({"revision":0})", 400, positive},
      {"malformed body", projects + inactive_, "{", 400, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"default project, stale revision", projects + default_id + "?revision=99", "", 409,
       ErrorAnswer("DEFAULT_PROJECT", "Default Project 不能归档")},
      {"stale revision", projects + inactive_ + "?revision=99", "", 409,
       ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取")},
      {"unfinished run", projects + active_, R"({"revision":)" + std::to_string(StoredProject(active_).revision) + "}",
       409, ErrorAnswer("PROJECT_HAS_ACTIVE_WORK", "Project 仍有未结束 Run 或待应答 Interaction，请先取消或应答")},
      {"another user's project", projects + foreign_ + "?revision=1", "", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
  };
  for (const Case& c : cases) {
    auto res = Do("DELETE", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_TRUE(Published().empty());
  // The simulation is released after the store accepted the change, so no refusal may have touched
  // it.
  EXPECT_TRUE(simulation.TakeCalls().empty());

  // The query's revision wins over the body's.
  auto archived = Do("DELETE", projects + inactive_ + "?revision=" + inactive_rev, R"({"revision":99})");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_FALSE(Body(archived)["project"]["archived_at"].is_null());
  // The project was not the active one, so there is no event about a new active project.
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"project.archived"});
  EXPECT_EQ(simulation.TakeCalls(), std::vector<std::string>{"release " + inactive_});

  // With its run ended and its Default Project archived as well, the
  // active project has no project to hand its role to.
  {
    // Plain SQL can archive the default project, which the route refuses to do. The block closes
    // the connection before the next request.
    auto conn = ts_.Raw();
    ASSERT_TRUE(conn.Exec("UPDATE projects SET archived_at = ? WHERE id = ?", {core::Time::Now(), default_id}));
    ASSERT_TRUE(conn.Exec("UPDATE run_sessions SET status = 'completed' WHERE id = 'run-busy'", {}));
  }
  auto stranded = Do("DELETE", projects + active_ + "?revision=" + std::to_string(StoredProject(active_).revision));
  // The route prepares the default project first and would answer a failure there with 500. A 409
  // shows that this step passed and that archiving itself was refused.
  EXPECT_EQ(stranded.status, 409);
  EXPECT_EQ(stranded.body, ErrorAnswer("INVALID_STATE", "当前状态不允许执行此操作"));
  // The refused archive took nothing back halfway: the project keeps the role.
  EXPECT_TRUE(StoredProject(active_).is_active);
}

// Archives the active project while the release of its simulation fails, so the hand-over of the
// role and the harmless failure are seen in one request.
TEST_F(ProjectRoutesTest, ArchivingTheActiveProjectHandsTheRoleToTheDefaultProject) {
  FakeSimulation simulation;
  simulation.release_failure = "Runtime 停止超时";
  simulation_ = &simulation;
  Serve(&runtime_);
  // A copy from before the request, for the revision to send and for the comparison afterwards.
  const store::Project before = StoredProject(active_);
  auto archived = Do("DELETE", "/api/v1/projects/" + active_ + "?revision=" + std::to_string(before.revision));
  ASSERT_EQ(archived.status, 200) << archived.body;
  core::Json project = Body(archived)["project"];
  EXPECT_EQ(project["is_active"], false);
  EXPECT_EQ(project["revision"], before.revision + 1);
  EXPECT_FALSE(project["archived_at"].is_null());
  // A failed release is only logged.
  EXPECT_EQ(simulation.TakeCalls(), std::vector<std::string>{"release " + active_});
  auto warnings = ts_.log->Records("归档 Project 后清理仿真失败");
  // Exactly one warning, and it names the project, so the failed release can be traced in the log.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["project_id"], active_);

  const std::string default_id = store::DefaultProjectID(admin_);
  auto events = Published();
  // The order matters to listeners: first the old project is archived, then the default one
  // becomes active.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "project.archived");
  EXPECT_EQ(events[0].resource_id, active_);
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"], core::Json({{"project", project}}));
  EXPECT_EQ(events[1].type, "project.activated");
  EXPECT_EQ(events[1].resource_id, default_id);
  EXPECT_EQ(event::EnvelopeJson(events[1])["payload"]["project"]["is_active"], true);
  EXPECT_TRUE(StoredProject(default_id).is_active);

  // Archiving again succeeds with any positive revision and announces and
  // releases again; no role moves.
  simulation.release_failure.clear();
  // The current revision is higher than 1 by now, yet the request succeeds, because the project is
  // already archived.
  auto again = Do("DELETE", "/api/v1/projects/" + active_, R"({"revision":1})");
  ASSERT_EQ(again.status, 200) << again.body;
  // The same revision and the same archiving time as before: the second call changed nothing in
  // the store.
  EXPECT_EQ(Body(again), Body(archived));
  // Published hands out the events since its last call, so this is the event of the second request
  // alone, and none about an activation.
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"project.archived"});
  EXPECT_EQ(simulation.TakeCalls(), std::vector<std::string>{"release " + active_});
}

// simulation_ is left null here, so the route has to skip the release without an error or a
// warning.
TEST_F(ProjectRoutesTest, ArchivingWithoutTheSimulationServiceReleasesNothing) {
  auto archived =
      Do("DELETE", "/api/v1/projects/" + inactive_ + "?revision=" + std::to_string(StoredProject(inactive_).revision));
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"project.archived"});
  EXPECT_TRUE(ts_.log->Records("归档 Project 后清理仿真失败").empty());
}

TEST_F(ProjectRoutesTest, ActivationMovesTheActiveRoleAndAnnouncesBothSides) {
  // Taken before the move, to compare with the revision in the deactivation event.
  const store::Project was_active = StoredProject(active_);
  auto activated = Do("POST", "/api/v1/projects/" + inactive_ + "/activate");
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(Body(activated)["project"]["is_active"], true);
  auto events = Published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "project.deactivated");
  EXPECT_EQ(events[0].project_id, active_);
  // Losing the role is a change of its own and raises the revision by one. The event must
  // therefore carry the project as read after the move and not as it was before.
  EXPECT_EQ(events[0].revision, was_active.revision + 1);
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"]["project"]["is_active"], false);
  EXPECT_EQ(events[1].type, "project.activated");
  EXPECT_EQ(events[1].resource_id, inactive_);
  // The second event has the very project of the answer.
  EXPECT_EQ(event::EnvelopeJson(events[1])["payload"], Body(activated));

  // Activating the active project changes and announces nothing.
  auto again = Do("POST", "/api/v1/projects/" + inactive_ + "/activate");
  ASSERT_EQ(again.status, 200) << again.body;
  // An equal body means an equal revision, so the repeated call did not write to the project.
  EXPECT_EQ(Body(again), Body(activated));
  EXPECT_TRUE(Published().empty());
}

// The active project has a run waiting for input, which keeps the role where it is.
TEST_F(ProjectRoutesTest, ActivationRefusals) {
  Conversation(active_, "cs-busy");
  Run("cs-busy", "run-busy", store::kRunWaitingInput);
  const std::string archived = ArchivedProject(ts_, admin_);
  struct Case {
    std::string project_id;
    int status;
    std::string answer;
  };
  // A valid target is refused because of that unfinished run, while archived, foreign and unknown
  // targets are answered by what they are. The busy project does not hide those answers.
  const std::vector<Case> cases = {
      {inactive_, 409,
       ErrorAnswer("PROJECT_HAS_ACTIVE_WORK", "Project 仍有未结束 Run 或待应答 Interaction，请先取消或应答")},
      {archived, 410, ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
      {foreign_, 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"nope", 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
  };
  for (const Case& c : cases) {
    auto res = Do("POST", "/api/v1/projects/" + c.project_id + "/activate");
    EXPECT_EQ(res.status, c.status) << c.project_id;
    EXPECT_EQ(res.body, c.answer) << c.project_id;
  }
  // After four refusals the role has not moved and nothing was announced.
  EXPECT_TRUE(StoredProject(active_).is_active);
  EXPECT_TRUE(Published().empty());
}

// Shows the cleaning of the names, and that the bindings share the project's revision and have
// none of their own.
TEST_F(ProjectRoutesTest, BindingsAreNormalisedAndRaiseTheProjectRevision) {
  const std::string target = "/api/v1/projects/" + active_ + "/bindings";
  auto empty = Do("GET", target);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compared as text, so the lists of a project without bindings must be written as [] and not as
  // null.
  EXPECT_EQ(empty.body, "{\"bindings\":{\"agent_ids\":[],\"skill_names\":[]}}\n");

  const int64_t revision = StoredProject(active_).revision;
  // " coder " and "coder" become one name after trimming, while the empty string and null are
  // dropped. The result is sorted, so analyst comes before coder although it was sent last.
  auto replaced = Do("PUT", target, R"({"agent_ids":[" coder ","coder","","analyst"],"skill_names":["pick",null]})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const core::Json bindings = {{"agent_ids", {"analyst", "coder"}}, {"skill_names", {"pick"}}};
  core::Json body = Body(replaced);
  EXPECT_EQ(body["bindings"], bindings);
  EXPECT_EQ(body["project"]["revision"], revision + 1);
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "project.bindings.updated");
  EXPECT_EQ(events[0].resource_type, "project");
  EXPECT_EQ(events[0].resource_id, active_);
  EXPECT_EQ(events[0].revision, revision + 1);
  // This event carries the bindings next to the project, exactly like the answer.
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"], body);
  EXPECT_EQ(Body(Do("GET", target))["bindings"], bindings);
}

// Reading and replacing are refused from different tables: an unknown or foreign project is
// PROJECT_NOT_FOUND for GET but RESOURCE_NOT_FOUND for PUT.
TEST_F(ProjectRoutesTest, BindingRefusals) {
  const std::string archived = ArchivedProject(ts_, admin_);
  const std::string bad_json = ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON");
  struct Case {
    std::string name, method, project_id, body;
    int status;
    std::string answer;
  };
  // The inactive project gets a malformed body and still answers 409, so writability is checked
  // before the body is read. An archived project answers 410 to both methods.
  const std::vector<Case> cases = {
      {"replace in an inactive project, before the body", "PUT", inactive_, "{", 409,
       ErrorAnswer("PROJECT_INACTIVE", "请先激活 Project")},
      {"replace in an unknown project", "PUT", "nope", "{}", 404, ErrorAnswer("RESOURCE_NOT_FOUND", "资源不存在")},
      {"replace in another user's project", "PUT", foreign_, "{}", 404,
       ErrorAnswer("RESOURCE_NOT_FOUND", "资源不存在")},
      {"replace in an archived project", "PUT", archived, "{}", 410, ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
      {"malformed body", "PUT", active_, "{", 400, bad_json},
      {"names of the wrong type", "PUT", active_, R"({"agent_ids":"coder"})", 400, bad_json},
      {"read in an unknown project", "GET", "nope", "", 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"read in another user's project", "GET", foreign_, "", 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"read in an archived project", "GET", archived, "", 410, ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
  };
  for (const Case& c : cases) {
    auto res = Do(c.method, "/api/v1/projects/" + c.project_id + "/bindings", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_TRUE(Published().empty());
}

// A memory save body {"content": "m…", "revision": revision} of exactly size
// bytes.
std::string MemoryBodyOfSize(size_t size, int revision) {
  // The frame takes 27 bytes with a one-digit revision, 12 before the content and 15 after it, so
  // a body of 1048576 bytes holds 1048549 letters. size must not be smaller than the frame, or the
  // unsigned subtraction wraps around.
  const std::string head = R"({"content":")";
  const std::string tail = R"(","revision":)" + std::to_string(revision) + "}";
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

// Each save names the revision it was based on, starting at 0 for a memory that was not saved
// before.
TEST_F(ProjectRoutesTest, MemoryIsSavedAtTheRevisionLastRead) {
  const std::string target = "/api/v1/projects/" + active_ + "/memory";
  auto empty = Do("GET", target);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Reading a memory nobody has saved is not an error: it gives an empty text, revision 0 and the
  // zero time.
  EXPECT_EQ(
      Body(empty)["memory"],
      core::Json({{"project_id", active_}, {"content", ""}, {"revision", 0}, {"updated_at", "0001-01-01T00:00:00Z"}}));

  // A body of exactly 1 MiB is accepted.
  auto first = Do("PUT", target, MemoryBodyOfSize(size_t{1} << 20, 0));
  // The answer repeats the content of about 1 MiB, so a failure prints no more than its first 200
  // bytes.
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
  EXPECT_EQ(Body(first)["memory"]["revision"], 1);
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "memory.updated");
  EXPECT_EQ(events[0].project_id, active_);
  EXPECT_EQ(events[0].resource_type, "project_memory");
  EXPECT_EQ(events[0].resource_id, active_);
  EXPECT_EQ(events[0].revision, 1);
  EXPECT_EQ(event::EnvelopeJson(events[0])["payload"], Body(first));

  const std::string conflict = ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取");
  // Revision 0 was right for the first save but is stale now that the memory stands at 1; the text
  // is not overwritten.
  EXPECT_EQ(Do("PUT", target, R"({"content":"again","revision":0})").body, conflict);
  auto second = Do("PUT", target, R"({"content":"notes","revision":1})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Body(second)["memory"]["revision"], 2);
  EXPECT_EQ(Do("PUT", target, R"({"content":"stale","revision":1})").body, conflict);
  // The stale save in between left the stored text and revision as the second save made them.
  EXPECT_EQ(Body(Do("GET", target)), Body(second));
  // One event for three requests: the two conflicts published nothing.
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"memory.updated"});
}

// Refusals of the body and of the project, followed by proof that nothing was stored.
TEST_F(ProjectRoutesTest, MemoryRefusals) {
  const std::string archived = ArchivedProject(ts_, admin_);
  const std::string refused = ErrorAnswer("BAD_REQUEST", "Memory 必须是合法 JSON，内容不能超过 1MB");
  struct Case {
    std::string name, method, project_id, body;
    int status;
    std::string answer;
  };
  // One byte more than the largest body the previous test has accepted. Too large, malformed and
  // wrongly typed bodies share a message that names both rules.
  const std::vector<Case> cases = {
      {"body one byte over 1 MiB", "PUT", active_, MemoryBodyOfSize((size_t{1} << 20) + 1, 0), 400, refused},
      {"malformed body", "PUT", active_, "{", 400, refused},
      {"content of the wrong type", "PUT", active_, R"({"content":1})", 400, refused},
      {"inactive project", "PUT", inactive_, R"({"content":"x"})", 409,
       ErrorAnswer("PROJECT_INACTIVE", "请先激活 Project")},
      {"archived project", "PUT", archived, R"({"content":"x"})", 410,
       ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
      {"another user's project", "PUT", foreign_, R"({"content":"x"})", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"read another user's project", "GET", foreign_, "", 404, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"read an archived project", "GET", archived, "", 410, ErrorAnswer("PROJECT_ARCHIVED", "Project 已归档")},
  };
  for (const Case& c : cases) {
    auto res = Do(c.method, "/api/v1/projects/" + c.project_id + "/memory", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // Revision 0 means that the memory was not saved even once during the loop.
  EXPECT_EQ(Body(Do("GET", "/api/v1/projects/" + active_ + "/memory"))["memory"]["revision"], 0);
  EXPECT_TRUE(Published().empty());
}

// The project lists kept in memory: each list answers what the store holds
// at that moment, whichever part of the server wrote the projects.
class ProjectListCacheTest : public ProjectRoutesTest {
 protected:
  // The cache is set before Serve, since the server gets its services at the start. All tests of
  // this fixture then run with it.
  void SetUp() override {
    project_lists_ = &cache_;
    Serve(&runtime_);
  }

  // The answer of an uncached list, read from the store now.
  std::string StoreAnswer(const std::string& user_id, bool include_archived) {
    // Builds the expected text in the same steps as the route, straight from the store and past
    // the cache. The final newline belongs to it, because the bodies are compared byte by byte.
    auto projects = store::Projects(*ts_).ListProjects(user_id, include_archived);
    EXPECT_TRUE(projects);
    core::Json list = core::Json::array();
    if (projects) {
      for (const auto& project : *projects) list.push_back(store::ToJson(project));
    }
    core::Json body = core::Json::object();
    body["projects"] = std::move(list);
    return core::Marshal(body) + "\n";
  }

  // Both lists of the admin, read twice so that the second answer comes
  // from memory; each must be what the store holds.
  void ExpectCurrentLists(const std::string& step) {
    // Two targets with two rounds make four requests. Round 0 may have to fill the cache and round
    // 1 can be served from it, so a wrong text in either path is found.
    for (const char* target : {"/api/v1/projects", "/api/v1/projects?include_archived=true"}) {
      const bool include_archived = std::string_view(target).ends_with("true");
      for (int round = 0; round < 2; ++round) {
        auto res = Do("GET", target);
        ASSERT_EQ(res.status, 200) << step << ": " << res.body;
        // A text from memory must go out with the same content type as a freshly built answer.
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << step;
        EXPECT_EQ(res.body, StoreAnswer(admin_, include_archived)) << step << " " << target << " round " << round;
      }
    }
  }

  // Read again before each write, because the earlier steps have raised the numbers.
  int64_t Revision(const std::string& id) { return StoredProject(id).revision; }

  // The cache gets a function and not a number, so it can ask for the store's present version and
  // notice writes that did not come through these routes.
  ProjectListCache cache_{[this] { return (*ts_).ProjectsVersion(); }};
};

TEST_F(ProjectListCacheTest, EveryKindOfWriteIsSeenByTheNextList) {
  // Fills both lists before the first write, so that the first step already meets a filled cache.
  ExpectCurrentLists("start");
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // Set by the first step and used by the later ones, which is why the order of the steps is
  // fixed: the project is created, activated, given bindings and then archived.
  std::string created;
  const std::vector<Step> steps = {
      {"create",
       [&] {
         auto res = Do("POST", "/api/v1/projects", R"({"name":"Fresh"})");
         ASSERT_EQ(res.status, 201) << res.body;
         created = Body(res)["project"]["id"];
       }},
      {"rename",
       [&] {
         auto res = Do("PATCH", "/api/v1/projects/" + active_,
                       R"({"name":"Renamed","revision":)" + std::to_string(Revision(active_)) + "}");
         ASSERT_EQ(res.status, 200) << res.body;
       }},
      {"activate",
       [&] {
         auto res = Do("POST", "/api/v1/projects/" + created + "/activate");
         ASSERT_EQ(res.status, 200) << res.body;
       }},
      {"bindings",
       [&] {
         auto res = Do("PUT", "/api/v1/projects/" + created + "/bindings", R"({"agent_ids":["a1"],"skill_names":[]})");
         ASSERT_EQ(res.status, 200) << res.body;
       }},
      {"archive",
       [&] {
         auto res = Do("DELETE", "/api/v1/projects/" + created + "?revision=" + std::to_string(Revision(created)));
         ASSERT_EQ(res.status, 200) << res.body;
       }},
      {"mode set by another part of the server",
       [&] {
         // Archiving the created project has passed the role on, so the active project is asked
         // for and not assumed to be active_.
         auto active = store::Projects(*ts_).GetActiveProject(admin_);
         ASSERT_TRUE(active) << active.error().Message();
         auto mode = store::Projects(*ts_).SetProjectMode(active->id, "running", active->revision);
         ASSERT_TRUE(mode) << mode.error().Message();
       }},
      {"row deleted",
       [&] {
         auto conn = ts_.Raw();
         ASSERT_TRUE(conn.Exec("PRAGMA foreign_keys = OFF"));
         auto deleted = conn.Exec("DELETE FROM projects WHERE id = ?", {inactive_});
         // Switched back on before the result is checked, so a failed deletion does not leave the
         // connection without foreign keys.
         ASSERT_TRUE(conn.Exec("PRAGMA foreign_keys = ON"));
         ASSERT_TRUE(deleted) << deleted.error().Message();
         // Exactly one row must be gone; a deletion that matched nothing would make the following
         // check worthless.
         ASSERT_EQ(*deleted, 1);
       }},
  };
  // The lists are checked after every single write, so a failure names the step whose change was
  // missed.
  for (const Step& step : steps) {
    step.write();
    ExpectCurrentLists(step.name);
  }
}

// The cache is shared by all users, so this test guards against handing one user's stored list to
// another.
TEST_F(ProjectListCacheTest, EachUserSeesOnlyTheirOwnProjects) {
  store::Token other_token{"other-token-0123456789", "u-other", core::Time::Now().Add(std::chrono::hours(1)),
                           core::Time::Now()};
  // The second user needs a token of their own, valid for an hour, because Do sends its requests
  // as the admin.
  ASSERT_TRUE(store::Users(*ts_).CreateToken(other_token));
  auto other_list = [&] { return server_->client().Get("/api/v1/projects", other_token.token); };

  // The two users take turns, so in the second round each list is asked for after the other user's
  // list was served.
  for (int round = 0; round < 2; ++round) {
    ExpectCurrentLists("both users, round " + std::to_string(round));
    auto res = other_list();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, StoreAnswer("u-other", false));
    // Looks for the ids as well as for the whole text, so the test still says something if both
    // sides of the comparison went wrong together.
    EXPECT_NE(res.body.find(foreign_), std::string::npos);
    EXPECT_EQ(res.body.find(active_), std::string::npos);
  }
  // A project of one user changes the other's list not at all, whatever
  // the order of the reads.
  auto made = store::Projects(*ts_).CreateProject("u-other", "Second");
  // The project was made through the store, so the cache can learn of it from the version alone.
  ASSERT_TRUE(made);
  ExpectCurrentLists("after the other user's new project");
  EXPECT_EQ(Do("GET", "/api/v1/projects").body.find(made->id), std::string::npos);
  // The admin's lists were read first, so the other user's stored list had its chance to be
  // wrongly renewed or kept before this read.
  auto res = other_list();
  EXPECT_EQ(res.body, StoreAnswer("u-other", false));
  EXPECT_NE(res.body.find(made->id), std::string::npos);
}

}  // namespace
}  // namespace talveron::server::projectapi
