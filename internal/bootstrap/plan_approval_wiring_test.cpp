// From a Plan Mode suggestion to a running workflow through the wired
// server: the leader's "plan_suggest" stores a proposal, the project routes
// show, approve and discard it, and approval starts a workflow whose tasks
// wait (the server of these tests has no team worker and no robot for them).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/plan_mode_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/users.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// Drives a scripted leader over /ws/chat and compares what the HTTP routes, the event bus and the
// store then say about its proposal. Each test builds a script that maps a message text to
// plan_suggest arguments, passes it to StartWith, and sends such a text through Suggest to obtain
// a proposal id. Approve or a plain Http call then acts on that id with a revision, and Next
// collects the events that follow. The fixture's session_, project_ and admin_ are set by
// StartWith, so it has to come before the other helpers.
constexpr const char* kPlan =
    R"({"goal":"搬运托盘","summary":"先搬再报","tasks":[)"
    R"({"required_role":"robot","goal":"把托盘搬到货架"},{"required_role":"developer","goal":"写搬运报告"}]})";

// Binds the plan to generation 1 of "real_map", so it fits only while the map is at that
// generation. The entity id is pasted into the JSON unescaped and must not contain quotes or
// backslashes.
std::string PlanWithBinding(const std::string& entity_id) {
  return R"({"goal":"搬运托盘","summary":"按地图搬","tasks":[{"required_role":"robot","goal":"搬到货架"},)"
         R"({"required_role":"developer","goal":"写报告"}],"map_binding":{"map_id":"real_map","generation":1,)"
         R"("selections":[{"kind":"entity","entity_id":")" +
         entity_id + R"("}]}})";
}

class PlanApprovalTest : public PlanModeServerTest {
 protected:
  // The server waits for open connections when it stops: close first.
  void TearDown() override {
    client_.Close();
    PlanModeServerTest::TearDown();
  }

  // Each text of routes answers its first plan run with a plan_suggest of
  // its arguments, then "好".
  static std::string Script(const std::vector<std::pair<std::string, std::string>>& routes) {
    // The replies of a route are used in turn: the tool call first, then the closing text once the
    // tool result is back. The match texts are pasted in unescaped, so they must be plain.
    std::string out = R"({"scripts":[)";
    for (size_t i = 0; i < routes.size(); ++i) {
      if (i > 0) out += ",";
      out += R"({"match":")" + routes[i].first + R"(","replies":[)" + Call("plan_suggest", routes[i].second) +
             R"(,{"content":"好"}]})";
    }
    return out + "]}";
  }

  // Starts the server on the script; a conversation of the admin's active
  // project with an open /ws/chat client.
  void StartWith(const std::string& script) {
    // The script must be in the environment before Start() brings the server up.
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, script));
    Start();
    core::Json session = CreateSession();
    session_ = session.value("id", "");
    project_ = session.value("project_id", "");
    ASSERT_FALSE(project_.empty()) << session.dump();
    Open(client_, session_);
    auto admin = store::Users(app_->Store()).GetByUsername("admin");
    ASSERT_TRUE(admin);
    // OtherProject creates its project for this user, so that refusals there cannot be put down to
    // a different owner.
    admin_ = admin->id;
  }

  // The one tool result of a plan run of text in the client's conversation.
  core::Json Suggest(Client& c, const std::string& session_id, const std::string& text) {
    c.Send(PlanMessage(session_id, text));
    auto frames = RunFrames(c);
    // "好" is the second scripted reply, so seeing it shows that the run went on after the tool
    // result, even when the tool refused the plan.
    EXPECT_EQ(Answer(frames), "好");
    auto results = ToolResults(frames);
    EXPECT_EQ(results.size(), 1u);
    // A function that returns a value cannot use ASSERT, so a missing result is reported above and
    // a null value returned instead of indexing an empty vector.
    return results.empty() ? core::Json() : results[0];
  }

  std::string Base() const { return "/api/v1/projects/" + project_; }

  // Takes the body as raw text so that tests can send a missing, mistyped or malformed revision.
  server::http::ClientResponse Approve(const std::string& proposal_id, const std::string& body) {
    return Http("POST", Base() + "/plan-proposals/" + proposal_id + "/approve", body);
  }

  // Gives a null value when the body is not JSON; the caller's comparisons then fail in place of
  // the helper.
  static core::Json Body(const server::http::ClientResponse& res) {
    auto parsed = core::Parse(res.body);
    return parsed ? *parsed : core::Json();
  }

  // Gives the exact bytes of an error body, including key order and the trailing newline, because
  // the tests compare whole strings.
  static std::string ErrorAnswer(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
  }

  // The next envelopes of events whose type is one of types, until n.
  static std::vector<event::Envelope> Next(const event::Receiver& events, const std::vector<std::string>& types,
                                           size_t n) {
    std::vector<event::Envelope> out;
    // One deadline covers the whole collection, not each event. When it passes, the list comes
    // back short, which is why callers assert its size before they index it.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWait);
    while (out.size() < n) {
      auto event = events.Receive(ctx);
      if (!event) break;
      const auto* envelope = event->As<event::Envelope>();
      if (envelope == nullptr) continue;
      // Other types are dropped and arrival order is kept, so the result can be used to check the
      // order of events.
      if (std::find(types.begin(), types.end(), envelope->type) != types.end()) out.push_back(*envelope);
    }
    cancel();
    return out;
  }

  // An envelope may carry no payload; it reads as null here.
  static core::Json PayloadOf(const event::Envelope& envelope) {
    return envelope.payload != nullptr ? *envelope.payload : core::Json();
  }

  // Another project of the admin, not active.
  std::string OtherProject() {
    auto project = store::Projects(app_->Store()).CreateProject(admin_, "Other");
    EXPECT_TRUE(project) << project.error().Message();
    return project ? project->id : "";
  }

  Client client_;
  std::string session_, project_, admin_;
};

TEST_F(PlanApprovalTest, ASuggestedPlanIsRevisedApprovedAndStartsAWorkflowWithPendingTasks) {
  // All three routes carry the same plan, so the different outcomes below come from the
  // conversation and the revision, not from the content.
  StartWith(Script({{"第一版方案", kPlan}, {"第二版方案", kPlan}, {"别处的方案", kPlan}}));
  // Subscribed before the suggestion is sent, so that its event cannot be missed.
  auto events = app_->EventBus().Subscribe(event::kTopicAgentEvents);

  // The first suggestion is stored as the project's ready proposal.
  core::Json first = Suggest(client_, session_, "第一版方案");
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["data"].value("plan_proposal_id", "");
  EXPECT_EQ(id.rfind("plan-", 0), 0u) << id;
  // Compared as a whole object, so an additional field in the tool result fails too.
  EXPECT_EQ(first["data"],
            (core::Json{{"plan_proposal_id", id}, {"revision", 1}, {"status", "ready"}, {"action", "review_plan"}}));
  auto ready = Next(events, {"plan_proposal.ready"}, 1);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].resource_type, "plan_proposal");
  EXPECT_EQ(ready[0].resource_id, id);

  core::Json active = Get(Base() + "/plan-proposals/active")["plan_proposal"];
  EXPECT_EQ(active["id"], id);
  EXPECT_EQ(active["status"], "ready");
  EXPECT_EQ(active["document_markdown"],
            "# 搬运托盘\n\n先搬再报\n\n## 主要流程\n\n1. 把托盘搬到货架（robot）\n2. 写搬运报告（developer）\n\n"
            "## TODO\n\n- [ ] 把托盘搬到货架\n- [ ] 写搬运报告\n");
  EXPECT_EQ(Get(Base() + "/plan-proposals/" + id)["plan_proposal"]["id"], id);

  // Resubmitted from the same conversation: the same proposal, revised.
  core::Json second = Suggest(client_, session_, "第二版方案");
  ASSERT_EQ(second["ok"], true) << second.dump();
  // The id stays and the revision goes from 1 to 2, so a client that holds the id keeps reaching
  // the current plan.
  EXPECT_EQ(second["data"]["plan_proposal_id"], id);
  EXPECT_EQ(second["data"]["revision"], 2);

  // Another conversation of the project cannot replace it.
  const std::string other_session = CreateSession()["id"];
  // A local of the test body, so it is gone before TearDown stops the server, which would
  // otherwise wait for its connection.
  Client other;
  Open(other, other_session);
  core::Json refused = Suggest(other, other_session, "别处的方案");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "PLAN_SUGGEST_FAILED");
  // Only the beginning is compared, since the text after the colon is the underlying reason. The
  // counts are those of kPlan: two tasks, and no dependencies between them.
  EXPECT_EQ(refused["error"].value("message", "").rfind("保存 Plan Proposal 失败（tasks=2, dependencies=0）: ", 0), 0u)
      << refused.dump();

  // The proposal is at revision 2 by now, so approving what was read at revision 1 must be
  // refused. Neither this attempt nor the next may change the proposal, or the approval with
  // revision 2 below would fail.
  auto stale = Approve(id, R"({"revision":1})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取"));
  auto missing = Approve(id, "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, ErrorAnswer("INVALID_REVISION", "revision 必须大于 0"));

  // A new subscription, so that events of the chat runs above are not taken for those of the
  // approval.
  auto approval_events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  auto approved = Approve(id, R"({"revision":2})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  core::Json view = Body(approved)["workflow_view"];
  const std::string workflow_id = view["workflow"].value("id", "");
  EXPECT_EQ(workflow_id.rfind("wf-", 0), 0u) << workflow_id;
  EXPECT_EQ(view["workflow"]["status"], "running");
  ASSERT_EQ(view["tasks"].size(), 2u);
  for (const auto& task : view["tasks"]) EXPECT_EQ(task["status"], "pending") << task.dump();

  // The order matters: the approved proposal is announced before its workflow, and the chat
  // message that names the workflow comes last.
  auto announced = Next(approval_events, {"plan_proposal.approved", "workflow.approved", "message.done"}, 3);
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0].type, "plan_proposal.approved");
  EXPECT_EQ(announced[0].resource_id, id);
  EXPECT_EQ(announced[1].type, "workflow.approved");
  core::Json workflow_payload = PayloadOf(announced[1]);
  // The payload holds the workflow by itself and again inside the full view; both have to name the
  // new one.
  EXPECT_EQ(workflow_payload["workflow"]["id"], workflow_id);
  EXPECT_EQ(workflow_payload["workflow_view"]["workflow"]["id"], workflow_id);
  EXPECT_EQ(announced[2].type, "message.done");
  // The notice goes to the conversation that suggested the plan, not to the second one opened
  // above.
  EXPECT_EQ(announced[2].session_id, session_);
  core::Json message = PayloadOf(announced[2]);
  EXPECT_EQ(message["metadata"]["message_kind"], "workflow_started");
  // The number is the approved revision, 2, and not a count of workflows.
  EXPECT_EQ(message["text"], "Plan revision 2 已批准，Workflow " + workflow_id + " 已开始");

  // The workflow routes show it; its tasks are still pending.
  EXPECT_EQ(Get(Base() + "/plan-proposals/active"), (core::Json{{"plan_proposal", nullptr}}));
  // An approved proposal is no longer the active one but can still be read by its id.
  EXPECT_EQ(Get(Base() + "/plan-proposals/" + id)["plan_proposal"]["status"], "approved");
  core::Json current = Get(Base() + "/workflows/active")["workflow_view"];
  EXPECT_EQ(current["workflow"]["id"], workflow_id);
  for (const auto& task : current["tasks"]) EXPECT_EQ(task["status"], "pending") << task.dump();
  EXPECT_EQ(Get(Base() + "/workflows/" + workflow_id + "/view")["workflow_view"]["workflow"]["id"], workflow_id);
  core::Json listed = Get(Base() + "/workflows")["workflows"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], workflow_id);

  // The same workflow asked for under another project of the user.
  auto foreign = Http("GET", "/api/v1/projects/" + OtherProject() + "/workflows/" + workflow_id + "/view");
  // The workflow exists and both projects belong to the same user, yet the answer is 404: the
  // lookup is bound to the project in the path.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("WORKFLOW_NOT_FOUND", "Workflow 不存在"));
}

TEST_F(PlanApprovalTest, TheScopeAndTheRawFieldsKeepTheBytesTheLeaderGaveThem) {
  // Has blanks after the colons, which a compact re-encoding would remove.
  const std::string scope = R"({"objects": ["盒子"], "physical_operations": ["pick"]})";
  // Differs from scope in key order and spacing, and adds < > and &, characters that some JSON
  // encoders escape. Sorting, compacting or escaping would each change these bytes.
  const std::string reordered = R"({ "physical_operations" : ["pick"],"objects": [ "盒子", "<托盘&箱>" ] })";
  // The blanks and the 0.50 are deliberate: parsed as a number and written again, it would turn
  // into 0.5.
  const std::string constraints = R"([ "不要碰撞" , {"speed": 0.50} ])";
  // Splices the given texts in as they are; building the plan from JSON values would normalise
  // them before the server saw them.
  auto plan = [&](const std::string& approved_scope) {
    return R"({"goal":"搬运盒子","summary":"先搬再报","approved_scope":)" + approved_scope + R"(,"constraints":)" +
           constraints + R"(,"tasks":[{"required_role":"robot","goal":"把盒子搬到货架"}]})";
  };
  StartWith(Script({{"有空格的方案", plan(scope)}, {"换了顺序的方案", plan(reordered)}}));

  // The second round is sent from the same conversation, so it revises the proposal of the first
  // and must replace its bytes, not merely keep the earlier ones.
  for (const std::string& given : {scope, reordered}) {
    SCOPED_TRACE(given);
    core::Json suggested = Suggest(client_, session_, given == scope ? "有空格的方案" : "换了顺序的方案");
    ASSERT_EQ(suggested["ok"], true) << suggested.dump();
    const std::string id = suggested["data"].value("plan_proposal_id", "");

    // The document shows the scope's bytes inside the fence.
    const std::string fenced = "\n\n## 批准范围\n\n```json\n" + given + "\n```\n\n## 主要流程\n\n";
    core::Json shown = Get(Base() + "/plan-proposals/" + id)["plan_proposal"];
    // The whole document is compared, which also fixes the place of the scope section between the
    // summary and the main flow.
    EXPECT_EQ(shown["document_markdown"],
              "# 搬运盒子\n\n先搬再报" + fenced + "1. 把盒子搬到货架（robot）\n\n## TODO\n\n- [ ] 把盒子搬到货架\n");

    // The stored proposal holds the same bytes, and the plan the constraints'.
    auto stored = store::PlanProposals(app_->Store()).GetPlanProposal(id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(core::RawVerbatim(stored->approved_scope), given);
    EXPECT_NE(stored->document_markdown.find(fenced), std::string::npos) << stored->document_markdown;
    // The constraints are nested in the stored plan, so they have to survive another parse, that
    // of the draft, with their bytes intact.
    auto draft = store::ParseWorkflowDraft(core::RawVerbatim(stored->structured_plan));
    ASSERT_TRUE(draft) << draft.error().Message();
    EXPECT_EQ(core::RawVerbatim(draft->constraints), constraints);
  }
}

TEST_F(PlanApprovalTest, ADiscardedProposalCannotBeApproved) {
  StartWith(Script({{"要丢弃的方案", kPlan}}));
  // With nothing suggested yet, the routes for the active item answer 200-style bodies with an
  // explicit null, and the list route answers an empty array.
  EXPECT_EQ(Get(Base() + "/plan-proposals/active"), (core::Json{{"plan_proposal", nullptr}}));
  EXPECT_EQ(Get(Base() + "/workflows/active"), (core::Json{{"workflow_view", nullptr}}));
  EXPECT_EQ(Get(Base() + "/workflows"), (core::Json{{"workflows", core::Json::array()}}));

  const std::string id = Suggest(client_, session_, "要丢弃的方案")["data"].value("plan_proposal_id", "");
  ASSERT_FALSE(id.empty());
  // Subscribed after the suggestion and before the discard, so the events received start with the
  // discard.
  auto events = app_->EventBus().Subscribe(event::kTopicAgentEvents);
  auto discarded = Http("POST", Base() + "/plan-proposals/" + id + "/discard", R"({"expected_revision":1})");
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  core::Json proposal = Body(discarded)["plan_proposal"];
  EXPECT_EQ(proposal["id"], id);
  EXPECT_EQ(proposal["status"], "discarded");
  auto announced = Next(events, {"plan_proposal.discarded"}, 1);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].resource_id, id);

  // Uses the revision that the discard itself returned, so the conflict comes from the discarded
  // state and not from an outdated number.
  auto again = Approve(id, R"({"revision":)" + std::to_string(proposal["revision"].get<int64_t>()) + "}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取"));
  EXPECT_EQ(Get(Base() + "/plan-proposals/active"), (core::Json{{"plan_proposal", nullptr}}));
  // The refused approval must not have started a workflow either.
  EXPECT_EQ(Get(Base() + "/workflows/active"), (core::Json{{"workflow_view", nullptr}}));
}

TEST_F(PlanApprovalTest, TheMapBindingIsCheckedAtSubmissionAndAgainAtApproval) {
  // The two plans differ only in the entity id, and only "shelf-1" is put on the map below.
  StartWith(Script({{"未知实体方案", PlanWithBinding("shelf-ghost")}, {"已知实体方案", PlanWithBinding("shelf-1")}}));
  store::Store& st = app_->Store();
  ASSERT_TRUE(store::SemanticMaps(st).EnsureSemanticMaps(project_, core::Time::Now()));
  // The bindings name generation 1, so the test depends on a new map starting there.
  ASSERT_EQ(store::SemanticMaps(st).GetSemanticMap(project_, "real_map")->generation, 1);
  ASSERT_TRUE(workflow::PutMapEntity(st, project_, "real_map", "shelf-1"));

  core::Json unknown = Suggest(client_, session_, "未知实体方案");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"]["code"], "PLAN_SUGGEST_FAILED") << unknown.dump();
  // A binding refused at submission leaves no proposal behind.
  EXPECT_EQ(Get(Base() + "/plan-proposals/active"), (core::Json{{"plan_proposal", nullptr}}));

  core::Json known = Suggest(client_, session_, "已知实体方案");
  ASSERT_EQ(known["ok"], true) << known.dump();
  const std::string id = known["data"].value("plan_proposal_id", "");
  // Moves the map on after the proposal was accepted. The binding still says generation 1, so only
  // a second check at approval can notice.
  ASSERT_TRUE(workflow::NextMapGeneration(st, project_, "real_map"));
  auto moved = Approve(id, R"({"revision":1})");
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.body, ErrorAnswer("MAP_GENERATION_CONFLICT", "地图 generation 已变化，请重新选择"));
  // The refusal leaves the proposal as it was, ready at revision 1, and starts no workflow.
  core::Json proposal = Get(Base() + "/plan-proposals/" + id)["plan_proposal"];
  EXPECT_EQ(proposal["status"], "ready");
  EXPECT_EQ(proposal["revision"], 1);
  EXPECT_EQ(Get(Base() + "/workflows/active"), (core::Json{{"workflow_view", nullptr}}));
}

TEST_F(PlanApprovalTest, RouteRefusals) {
  StartWith(Script({{"校验用方案", kPlan}}));
  const std::string id = Suggest(client_, session_, "校验用方案")["data"].value("plan_proposal_id", "");
  ASSERT_FALSE(id.empty());
  // Owned by the same user but not active: it serves both the refusal of an action there and the
  // lookup of a proposal under the wrong project.
  const std::string inactive = OtherProject();
  const std::string proposals = Base() + "/plan-proposals/";
  // All cases run against one proposal at revision 1, so each has to be refused without effect for
  // the next to start from the same state. Some depend on the order of checks: a malformed body
  // sent to the inactive project gets 409, not 400, because the project is looked at first. On
  // revisions, {"revision":1,"expected_revision":2} conflicts because 2 is used although 1 would
  // match, and {"revision":3,"expected_revision":0} falls back to 3, giving 409 and not 422.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;  // empty: only the status is checked
  } cases[] = {
      {"inactive project before the body", "POST",
       "/api/v1/projects/" + inactive + "/plan-proposals/" + id + "/approve", "{not json", 409,
       ErrorAnswer("PROJECT_INACTIVE", "请先激活 Project")},
      {"unknown project", "POST", "/api/v1/projects/proj-none/plan-proposals/" + id + "/approve", "{}", 404,
       ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在")},
      {"empty body", "POST", proposals + id + "/approve", "", 400, ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"malformed body", "POST", proposals + id + "/discard", "{not json", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"revision of the wrong type", "POST", proposals + id + "/approve", R"({"revision":"1"})", 400,
       ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {"no revision", "POST", proposals + id + "/discard", "{}", 422,
       ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {"negative revision", "POST", proposals + id + "/approve", R"({"revision":-1})", 422,
       ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {"both revisions 0", "POST", proposals + id + "/approve", R"({"revision":0,"expected_revision":0})", 422,
       ErrorAnswer("INVALID_REVISION", "revision 必须大于 0")},
      {"expected_revision wins over revision", "POST", proposals + id + "/discard",
       R"({"revision":1,"expected_revision":2})", 409, ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取")},
      {"revision used when expected_revision is 0", "POST", proposals + id + "/discard",
       R"({"revision":3,"expected_revision":0})", 409, ErrorAnswer("REVISION_CONFLICT", "内容已更新，请重新读取")},
      {"unknown proposal", "POST", proposals + "plan-none/approve", R"({"revision":1})", 404,
       ErrorAnswer("RESOURCE_NOT_FOUND", "资源不存在")},
      {"unknown proposal read", "GET", proposals + "plan-none", "", 404,
       ErrorAnswer("RESOURCE_NOT_FOUND", "资源不存在")},
      {"proposal under another project", "GET", "/api/v1/projects/" + inactive + "/plan-proposals/" + id, "", 404,
       ErrorAnswer("RESOURCE_NOT_FOUND", "资源不存在")},
      {"unknown action", "POST", proposals + id + "/merge", R"({"revision":1})", 404, ""},
      {"unknown workflow", "GET", Base() + "/workflows/wf-none/view", "", 404,
       ErrorAnswer("WORKFLOW_NOT_FOUND", "Workflow 不存在")},
  };
  for (const Case& c : cases) {
    auto res = Http(c.method, c.target, c.body);
    // EXPECT with the case name lets the remaining cases run after a mismatch and says which one
    // failed.
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.name;
    }
  }
  // Nothing was changed.
  core::Json proposal = Get(proposals + id)["plan_proposal"];
  EXPECT_EQ(proposal["status"], "ready");
  EXPECT_EQ(proposal["revision"], 1);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
