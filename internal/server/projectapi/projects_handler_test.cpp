// The project conversation, run, plan proposal and workflow routes over HTTP on
// 127.0.0.1, against a migrated store and stand-ins for the agent runtime
// and the workflow service.
#include "internal/server/projectapi/projects_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/events.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"
#include "internal/ws/chat_handlers.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {
namespace {

std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The runtime as the routes see it: run cancellation by id and eviction.
class FakeRuntime final : public ws::MessageHandler, public ws::RunController, public ws::SessionEvictor {
 public:
  explicit FakeRuntime(store::Store& store) : store_(store) {}

  ws::MessageOutcome HandleMessage(const core::Context&, const std::string&, const std::string&,
                                   const std::string&) override {
    return {};
  }
  core::Status CancelRun(const core::Context&, const std::string&, const std::string&) override { return core::Ok(); }
  core::Status CancelRunByID(const core::Context&, const std::string& user_id, const std::string& project_id,
                             const std::string& run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(user_id + "/" + project_id + "/" + run_id);
    if (!refusal.empty()) return core::Fail(refusal);
    return store::Runs(store_).UpdateRunSessionStatus(run_id, std::string(store::kRunCancelling));
  }
  core::Status EvictSession(const core::Context&, const std::string& session_id) override {
    std::lock_guard lock(mu);
    evicted.push_back(session_id);
    return core::Ok();
  }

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
  core::Result<store::WorkflowView> ApprovePlanProposal(const core::Context&, const std::string& user_id,
                                                        const std::string& project_id, const std::string& proposal_id,
                                                        int64_t expected_revision) override {
    calls.push_back("approve " + user_id + "/" + project_id + "/" + proposal_id + "@" +
                    std::to_string(expected_revision));
    store::WorkflowView view;
    view.workflow.id = "wf-1";
    return view;
  }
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
    calls.push_back("stop " + user_id + "/" + project_id + "/" + workflow_id + "@" +
                    std::to_string(expected_revision));
    return Answer(workflow_id);
  }
  core::Result<store::WorkflowView> ConfirmWorkflowStop(const core::Context&, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision, bool physical_state_confirmed,
                                                        const std::string& reason) override {
    calls.push_back("confirm-stop " + user_id + "/" + project_id + "/" + workflow_id + "@" +
                    std::to_string(expected_revision) + (physical_state_confirmed ? " confirmed " : " ") + "[" +
                    reason + "]");
    return Answer(workflow_id);
  }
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

  std::vector<std::string> calls;
  std::optional<core::Error> failure;  // the workflow actions fail with it when set

 private:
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

// Only messages: no run control.
class PlainRuntime final : public ws::MessageHandler {
 public:
  ws::MessageOutcome HandleMessage(const core::Context&, const std::string&, const std::string&,
                                   const std::string&) override {
    return {};
  }
};

class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(&runtime_); }

  void Serve(ws::MessageHandler* runtime) {
    server_.reset();
    ProjectsDeps deps;
    deps.store = ts_.store.get();
    deps.runtime = runtime;
    deps.initialize_session = [this](const std::string& session_id) -> core::Status {
      initialized_.push_back(session_id);
      if (!init_failure_.empty()) return core::Fail(init_failure_);
      return core::Ok();
    };
    deps.workflow = workflow_;
    deps.logger = ts_.logger;
    handler_ = std::make_unique<ProjectsHandler>(std::move(deps));
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {ProjectRoutes(*handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    auto admin = store::Users(*ts_).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_ = admin->id;
    if (active_.empty()) {
      auto active = store::Projects(*ts_).CreateProject(admin_, "Active");
      auto inactive = store::Projects(*ts_).CreateProject(admin_, "Inactive");
      ASSERT_TRUE(active && inactive);
      ASSERT_TRUE(active->is_active);
      ASSERT_FALSE(inactive->is_active);
      active_ = active->id;
      inactive_ = inactive->id;
      ASSERT_TRUE(store::Users(*ts_).CreateUser({"u-other", "other", "x", core::Time::Now()}));
      auto foreign = store::Projects(*ts_).CreateProject("u-other", "Foreign");
      ASSERT_TRUE(foreign);
      foreign_ = foreign->id;
    }
  }

  // A conversation of the project; one of the foreign project is made while
  // that project is active for a moment.
  std::string Conversation(const std::string& project_id, const std::string& id) {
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
      EXPECT_TRUE(projects.ActivateProject(admin_, active_));
    }
    return id;
  }

  void Run(const std::string& conversation_id, const std::string& id, std::string_view status) {
    store::RunSession run;
    run.id = id;
    run.conversation_id = conversation_id;
    run.status = std::string(status);
    run.agent_id = "leader";
    auto created = store::Runs(*ts_).CreateRunSession(run);
    ASSERT_TRUE(created) << created.error().Message();
  }

  void Event(const std::string& project_id, const std::string& run_id, std::string_view channel = "dialogue") {
    store::Event e;
    e.id = "evt-" + std::to_string(++events_);
    e.project_id = project_id;
    e.channel = std::string(channel);
    e.type = "message.delta";
    e.importance = "normal";
    e.agent_id = "leader";
    e.agent_role = "leader";
    e.parent = R"({"run_id":")" + run_id + R"("})";
    e.payload = R"({"run_id":")" + run_id + R"(","n":)" + std::to_string(events_) + "}";
    e.ts = core::Time::Now();
    auto stored = store::Events(*ts_).InsertProjectEvent(e);
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  // A running workflow of the project, at revision 2.
  void SeedWorkflow(const std::string& id, const std::string& project_id) {
    auto conn = ts_.Raw();
    auto inserted = conn.Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES (?, ?, ?, 'goal', '{}', '[]', '[]', '{}', 'running', '', 2, 2, ?, ?, ?)",
        {id, project_id, "conv-" + id, core::Time::Now(), core::Time::Now(), core::Time::Now()});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }

  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_->Do(method, target, body);
  }

  core::Json Body(const http::ClientResponse& res) {
    auto parsed = core::Parse(res.body);
    EXPECT_TRUE(parsed) << res.body;
    return parsed ? *parsed : core::Json();
  }

  store::TestStore ts_ = store::OpenTestStore();
  FakeRuntime runtime_{*ts_};
  std::vector<std::string> initialized_;
  std::string init_failure_;
  WorkflowApplication* workflow_ = nullptr;  // none unless a test sets one
  std::unique_ptr<ProjectsHandler> handler_;
  std::unique_ptr<api::TestAPIServer> server_;
  std::string admin_, active_, inactive_, foreign_;
  int events_ = 0;
};

TEST_F(ProjectRoutesTest, ConversationIsCreatedListedAndArchivedOnce) {
  const std::string base = "/api/v1/projects/" + active_ + "/conversations";
  auto created = Do("POST", base, R"({"title":"  ","unknown":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  core::Json view = Body(created)["conversation"];
  EXPECT_EQ(view["title"], "新会话");
  EXPECT_EQ(view["project_id"], active_);
  EXPECT_TRUE(view["archived_at"].is_null());
  EXPECT_FALSE(view.contains("user_id"));
  const std::string id = view["id"];
  EXPECT_TRUE(id.starts_with("cs-"));
  EXPECT_EQ(initialized_, std::vector<std::string>{id});

  auto titled = Do("POST", base, R"({"title":" Plan "})");
  ASSERT_EQ(titled.status, 201) << titled.body;
  EXPECT_EQ(Body(titled)["conversation"]["title"], "Plan");

  EXPECT_EQ(Body(Do("GET", base))["conversations"].size(), 2u);
  auto archived = Do("DELETE", base + "/" + id);
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_FALSE(Body(archived)["conversation"]["archived_at"].is_null());
  EXPECT_EQ(Body(archived)["conversation"]["revision"], 2);
  EXPECT_EQ(runtime_.evicted, std::vector<std::string>{id});

  EXPECT_EQ(Do("DELETE", base + "/" + id).body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Conversation 不存在"));
  EXPECT_EQ(Body(Do("GET", base))["conversations"].size(), 1u);
  EXPECT_EQ(Body(Do("GET", base + "?include_archived=yes"))["conversations"].size(), 1u);
  EXPECT_EQ(Body(Do("GET", base + "?include_archived=True"))["conversations"].size(), 2u);
}

TEST_F(ProjectRoutesTest, ConversationRefusals) {
  Conversation(foreign_, "cs-foreign");
  Conversation(active_, "cs-busy");
  Run("cs-busy", "run-busy", store::kRunWaitingInput);
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;
  };
  const std::string projects = "/api/v1/projects/";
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
  EXPECT_TRUE(runtime_.evicted.empty());
}

TEST_F(ProjectRoutesTest, FailedModelSetupRemovesTheNewConversation) {
  init_failure_ = "models unavailable";
  auto res = Do("POST", "/api/v1/projects/" + active_ + "/conversations", "{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, ErrorAnswer("INTERNAL_ERROR", "服务内部错误"));
  ASSERT_EQ(initialized_.size(), 1u);
  EXPECT_FALSE(store::Conversations(*ts_).GetChatSession(initialized_[0]));
  EXPECT_EQ(ts_.log->Records("初始化 Conversation 模型失败").size(), 1u);
}

TEST_F(ProjectRoutesTest, RunQueryValidation) {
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
  const std::string limit = ErrorAnswer("BAD_REQUEST", "limit 必须为 1 到 500 的整数");
  const std::string after = ErrorAnswer("BAD_REQUEST", "after_sequence 必须为非负整数");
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
  auto read = Do("GET", "/api/v1/runs/run-1");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read)["run"]["status"], "running");
  EXPECT_EQ(Body(read)["run"]["conversation_id"], "cs-1");
}

TEST_F(ProjectRoutesTest, RunEventsArePagedInSequenceOrder) {
  Conversation(active_, "cs-1");
  Run("cs-1", "run-1", store::kRunRunning);
  Run("cs-1", "run-2", store::kRunCompleted);
  Event(active_, "run-1");           // 1
  Event(active_, "run-2");           // 2: another run
  Event(active_, "run-1", "trace");  // never listed
  Event(active_, "run-1");           // 3
  Event(active_, "run-1");           // 4

  auto exact = Body(Do("GET", "/api/v1/runs/run-1/events?limit=3"));
  ASSERT_EQ(exact["events"].size(), 3u) << exact;
  EXPECT_EQ(exact["has_more"], false);
  EXPECT_EQ(exact["next_sequence"], 4);
  const core::Json& first = exact["events"][0];
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["project_id"], active_);
  EXPECT_EQ(first["agent"], core::Json({{"id", "leader"}, {"role", "leader"}, {"name", "leader"}}));
  EXPECT_EQ(first["parent"]["run_id"], "run-1");
  EXPECT_EQ(first["payload"]["n"], 1);

  auto more = Body(Do("GET", "/api/v1/runs/run-1/events?limit=2"));
  EXPECT_EQ(more["events"].size(), 2u);
  EXPECT_EQ(more["has_more"], true);
  EXPECT_EQ(more["next_sequence"], 3);

  auto rest = Body(Do("GET", "/api/v1/runs/run-1/events?after_sequence=3"));
  ASSERT_EQ(rest["events"].size(), 1u);
  EXPECT_EQ(rest["events"][0]["sequence"], 4);

  auto none = Body(Do("GET", "/api/v1/runs/run-1/events?after_sequence=4"));
  EXPECT_TRUE(none["events"].is_array());
  EXPECT_EQ(none["events"].size(), 0u);
  EXPECT_EQ(none["next_sequence"], 4);
  EXPECT_EQ(none["has_more"], false);
}

TEST_F(ProjectRoutesTest, RunListFiltersAndPages) {
  Conversation(active_, "cs-1");
  Conversation(active_, "cs-2");
  Run("cs-1", "run-1", store::kRunCompleted);
  Run("cs-1", "run-2", store::kRunFailed);
  Run("cs-2", "run-3", store::kRunCompleted);
  const std::string base = "/api/v1/projects/" + active_ + "/runs";

  auto all = Body(Do("GET", base + "?page=0&page_size=1000"));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 100);
  EXPECT_EQ(all["runs"].size(), 3u);

  auto completed = Body(Do("GET", base + "?status=completed"));
  EXPECT_EQ(completed["total"], 2);
  auto of_one = Body(Do("GET", base + "?conversation_id=cs-1&page=2&page_size=1"));
  EXPECT_EQ(of_one["total"], 2);
  ASSERT_EQ(of_one["runs"].size(), 1u);
  auto empty = Body(Do("GET", "/api/v1/projects/" + inactive_ + "/runs"));
  EXPECT_TRUE(empty["runs"].is_array());
  EXPECT_EQ(empty["total"], 0);
}

TEST_F(ProjectRoutesTest, CancelRunGoesThroughTheRuntime) {
  Conversation(active_, "cs-1");
  Run("cs-1", "run-1", store::kRunWaitingInput);
  auto accepted = Do("POST", "/api/v1/runs/run-1/cancel");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(Body(accepted)["run"]["status"], "cancelling");
  EXPECT_EQ(runtime_.cancelled, std::vector<std::string>{admin_ + "/" + active_ + "/run-1"});

  runtime_.refusal = "Run 当前不在本进程执行";
  auto refused = Do("POST", "/api/v1/runs/run-1/cancel");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorAnswer("RUN_CANCEL_FAILED", "Run 当前不在本进程执行"));

  Serve(nullptr);
  EXPECT_EQ(Do("POST", "/api/v1/runs/run-1/cancel").body,
            ErrorAnswer("RUN_CONTROL_UNAVAILABLE", "精确 Run 取消服务尚未装配"));
  PlainRuntime plain;
  Serve(&plain);
  auto unavailable = Do("POST", "/api/v1/runs/run-1/cancel");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(Do("POST", "/api/v1/runs/run-none/cancel").status, 404);
}

TEST_F(ProjectRoutesTest, ProposalActionsPassTheEffectiveRevisionToTheWorkflowService) {
  const std::string proposals = "/api/v1/projects/" + active_ + "/plan-proposals/";
  auto without = Do("POST", proposals + "plan-1/approve", R"({"revision":1})");
  EXPECT_EQ(without.status, 503);
  EXPECT_EQ(without.body, ErrorAnswer("PLAN_SERVICE_UNAVAILABLE", "Plan 服务尚未装配"));

  FakeWorkflow workflow;
  workflow_ = &workflow;
  Serve(&runtime_);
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
    const char* key = c.action == "approve" ? "workflow_view" : "plan_proposal";
    EXPECT_TRUE(Body(res).contains(key)) << res.body;
  }
}

TEST_F(ProjectRoutesTest, WorkflowActionsCheckTheRequestBeforeCallingTheWorkflowService) {
  SeedWorkflow("wf-1", active_);
  SeedWorkflow("wf-foreign", foreign_);
  const std::string workflows = "/api/v1/projects/" + active_ + "/workflows/";
  auto without = Do("POST", workflows + "wf-1/stop", R"({"revision":2})");
  EXPECT_EQ(without.status, 503);
  EXPECT_EQ(without.body, ErrorAnswer("WORKFLOW_SERVICE_UNAVAILABLE", "Workflow 服务尚未装配"));

  FakeWorkflow workflow;
  workflow_ = &workflow;
  Serve(&runtime_);
  const std::string caller = admin_ + "/" + active_ + "/wf-1@";
  const std::string confirmation = R"({"revision":2,"physical_state_confirmed":true,"reason":)";
  const std::string refused = ErrorAnswer("PHYSICAL_CONFIRMATION_REQUIRED", "必须确认现场物理状态安全并填写原因");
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
    EXPECT_EQ(workflow.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.target << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.target << " " << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(Body(res)["workflow_view"]["workflow"]["id"], "wf-1") << res.body;
    }
  }
}

TEST_F(ProjectRoutesTest, WorkflowActionErrorsOfTheWorkflowService) {
  SeedWorkflow("wf-1", active_);
  FakeWorkflow workflow;
  workflow_ = &workflow;
  Serve(&runtime_);
  const std::string workflows = "/api/v1/projects/" + active_ + "/workflows/wf-1/";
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
  for (const char* action : {"stop", "pause", "resume", "retry-decision"}) {
    for (const Case& c : cases) {
      workflow.failure = c.failure;
      auto res = Do("POST", workflows + action, R"({"revision":2})");
      EXPECT_EQ(res.status, c.status) << action << " " << c.code;
      EXPECT_EQ(Body(res)["error"]["code"], c.code) << res.body;
    }
  }
}

}  // namespace
}  // namespace talveron::server::projectapi
