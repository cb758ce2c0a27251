// GET /api/v1/interactions over HTTP on 127.0.0.1, behind the real router
// and authentication gate, against a migrated store; and the interaction
// view.
#include "internal/server/interactionapi/interactions_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/store/interactions.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::interactionapi {
namespace {

// Builds the exact bytes of an error answer, with the newline WriteJSON adds. The arguments are
// inserted unescaped, so they must not hold quotes or backslashes.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// Compares whole texts rather than single keys, so a changed key order or an extra key fails as
// well as a wrong value.
TEST(InteractionView, KeysInOrderWithTheirOmitRules) {
  app::Interaction bare;
  bare.id = "int-1";
  bare.project_id = "proj-1";
  bare.session_id = "cs-1";
  bare.revision = 1;
  bare.agent = "leader";
  bare.type = "confirm";
  bare.status = "pending";
  // Text that does not parse as JSON, to show that the view falls back to {}.
  bare.payload = "not json";
  bare.run_id = "run-1";
  // The checkpoint, the cancellation instant and the handling error are set here so that their
  // absence from the expected text proves the view drops them.
  bare.checkpoint_id = "cp-1";
  // 1797422400 is 2026-12-16T12:00:00Z; the second argument is in nanoseconds, so 500000000 prints
  // as ".5".
  bare.created_at = store::At(1797422400, 500000000);
  bare.cancelled_at = bare.created_at;
  bare.handling_error = "hidden";
  EXPECT_EQ(core::Marshal(InteractionView(bare)),
            R"({"id":"int-1","project_id":"proj-1","session_id":"cs-1","revision":1,"response_schema":{},)"
            R"("agent":"leader","type":"confirm","status":"pending","payload":{},"reply":null,"run_id":"run-1",)"
            R"("created_at":"2026-12-16T12:00:00.5Z","answered_at":null,"expired_at":null})");

  // Starts as a copy of bare, so the hidden fields stay set and must be missing from this text
  // too.
  app::Interaction full = bare;
  full.revision = 3;
  full.workflow_id = "wf-1";
  full.task_id = "task-1";
  full.ui_kind = "single_select";
  full.source_revision = 7;
  full.target_agent_id = "robot:r1";
  full.response_schema = R"({"type":"object"})";
  full.map_id = "real_map";
  full.map_generation = 2;
  full.status = "answered";
  full.payload = R"({"q":"<go>"})";
  full.reply = R"({"ok":true})";
  // The three instants differ by one second, so a mix-up between their keys would show in the
  // text.
  full.answered_at = store::At(1797422401);
  full.expired_at = store::At(1797422402);
  full.expires_at = store::At(1797422403);
  EXPECT_EQ(
      core::Marshal(InteractionView(full)),
      R"({"id":"int-1","project_id":"proj-1","session_id":"cs-1","revision":3,"workflow_id":"wf-1",)"
      R"("task_id":"task-1","ui_kind":"single_select","source_revision":7,"target_agent_id":"robot:r1",)"
      R"("response_schema":{"type":"object"},"map_id":"real_map","map_generation":2,"agent":"leader",)"
      R"("type":"confirm","status":"answered","payload":{"q":"\u003cgo\u003e"},"reply":{"ok":true},"run_id":"run-1",)"
      R"("created_at":"2026-12-16T12:00:00.5Z","answered_at":"2026-12-16T12:00:01Z",)"
      R"("expired_at":"2026-12-16T12:00:02Z","expires_at":"2026-12-16T12:00:03Z"})");
}

// The admin's project with conversation "cs-a" (interactions "int-old",
// pending, and "int-new", answered), an archived project of the admin
// with "int-archived" in "cs-arch", and user B's project with "int-b" in
// "cs-b".
class InteractionRoutesTest : public ::testing::Test {
 protected:
  // The steps depend on each other: conversations need the seeded project ids, interactions need
  // their conversation, and the archived project gets its row after it has been archived.
  void SetUp() override {
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {InteractionRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    auto seeded = api::SeedCallerProjects(ts_);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    const std::string& admin_id = seeded->admin_id;
    own_ = seeded->own;
    archived_ = seeded->old;
    foreign_ = seeded->foreign;
    Conversation("cs-a", admin_id, own_);
    Conversation("cs-arch", admin_id, archived_);
    Conversation("cs-b", "user-b", foreign_);
    Create("int-old", "cs-a", store::At(1797422400));
    Create("int-new", "cs-a", store::At(1797422500));
    // Answered 110 seconds after 12:00:00, which the list test reads back as 12:01:50.
    ASSERT_TRUE(store::Interactions(*ts_).AnswerInteraction("int-new", R"({"choice":"yes"})", store::At(1797422510)));
    // Questions are asked in the active project only: these are older. A
    // project with a pending question is not archived.
    store::Projects projects(*ts_);
    // Passes the revision the project has at this moment, read just before the call.
    auto archived = projects.ArchiveProject(admin_id, archived_, projects.GetProject(archived_)->revision);
    ASSERT_TRUE(archived) << archived.error().Message();
    // At 450 this row falls between "int-old" (400) and "int-new" (500), so a newest-first list
    // must mix the two projects. "int-b" at 460 would also land in the middle if another user's
    // rows leaked in.
    Insert("int-archived", "cs-arch", archived_, store::At(1797422450));
    Insert("int-b", "cs-b", foreign_, store::At(1797422460));
  }

  void Conversation(const std::string& id, const std::string& user, const std::string& project) {
    store::sqltest::ExecSQL(
        ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        {id, user, project, store::kT0, store::kT0});
  }
  // Goes through the store and sets no project_id; the list test expects own_ in the answer, so
  // the project comes from the conversation.
  void Create(const std::string& id, const std::string& session, core::Time created) {
    store::Interaction it;
    it.id = id;
    it.session_id = session;
    it.agent = "leader";
    it.type = "confirm";
    it.status = "pending";
    it.payload = R"({"q":"ok?"})";
    it.created_at = created;
    auto st = store::Interactions(*ts_).CreateInteraction(it);
    // A fatal failure returns from this helper, not from SetUp, but GoogleTest then skips the test
    // body.
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Writes the row by SQL, past the store's checks, so the project and the revision must be given
  // here. Columns not named, such as payload and reply, take their defaults.
  void Insert(const std::string& id, const std::string& session, const std::string& project, core::Time created) {
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO interactions (id, project_id, session_id, revision, agent, type, status, "
                            "created_at) VALUES (?, ?, ?, 1, 'leader', 'confirm', 'pending', ?)",
                            {id, project, session, created});
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. A body that does not
  // parse is reported and comes back as a null value.
  core::Json List(const std::string& query, int want_status = 200) {
    auto r = server_->Do("GET", "/api/v1/interactions" + query);
    EXPECT_EQ(r.status, want_status) << query << ": " << r.body;
    auto body = core::Parse(r.body);
    EXPECT_TRUE(body) << r.body;
    return body ? *body : core::Json();
  }
  // Keeps the order of the answer, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> Ids(const core::Json& body) {
    std::vector<std::string> ids;
    for (const auto& i : body["interactions"]) ids.push_back(i["id"]);
    return ids;
  }

  // Declaration order matters: later members are built from earlier ones, and destruction runs
  // backwards, so the server goes before the handler its routes refer to.
  store::TestStore ts_ = store::OpenTestStore();
  store::Interactions interaction_rows_{*ts_};
  store::ProjectAccess access_{*ts_};
  app::Interactions interactions_{interaction_rows_, access_};
  InteractionsHandler handler_{interactions_, ts_.logger};
  std::unique_ptr<api::TestAPIServer> server_;
  std::string own_, archived_, foreign_;
};

TEST_F(InteractionRoutesTest, ListsTheUsersInteractionsNewestFirst) {
  core::Json all = List("");
  // Without a project filter the archived project's row is listed too, although naming that
  // project is refused in the Refusals test.
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"int-new", "int-archived", "int-old"}));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 50);
  // Index 2 is "int-old", the oldest row and one that was never answered, hence the null reply.
  const core::Json& pending = all["interactions"][2];
  EXPECT_EQ(pending["reply"], nullptr);
  EXPECT_EQ(pending["response_schema"], core::Json::object());
  EXPECT_EQ(pending["project_id"], own_);
  EXPECT_EQ(all["interactions"][0]["reply"], core::Json::parse(R"({"choice":"yes"})"));
  EXPECT_EQ(all["interactions"][0]["answered_at"], "2026-12-16T12:01:50Z");

  EXPECT_EQ(Ids(List("?status=")), Ids(all));
  EXPECT_EQ(Ids(List("?status=answered")), (std::vector<std::string>{"int-new"}));
  EXPECT_EQ(Ids(List("?status=pending&project_id=" + own_)), (std::vector<std::string>{"int-old"}));
  EXPECT_EQ(Ids(List("?session_id=cs-a")), (std::vector<std::string>{"int-new", "int-old"}));
  // A conversation of another user gives an empty list with 200, unlike a foreign project, which
  // gives 404.
  core::Json foreign_session = List("?session_id=cs-b");
  EXPECT_TRUE(foreign_session["interactions"].empty());
  EXPECT_EQ(foreign_session["total"], 0);

  // Page 2 of size 2 skips "int-new" and "int-archived" and leaves one row, while the total still
  // counts three.
  core::Json paged = List("?page=2&page_size=2");
  EXPECT_EQ(Ids(paged), (std::vector<std::string>{"int-old"}));
  EXPECT_EQ(paged["total"], 3);
  EXPECT_EQ(List("?page_size=150")["page_size"], 100);
  // With 50 rows a page the plain offset would be near 5e18, which still fits in int64; a page far
  // past the end must answer 200, not an error.
  auto beyond = server_->Do("GET", "/api/v1/interactions?page=99999999999999999");
  EXPECT_EQ(beyond.status, 200) << beyond.body;
}

TEST_F(InteractionRoutesTest, Refusals) {
  const std::string bad_status =
      ErrorAnswer("BAD_REQUEST", "status 参数非法（取值：pending/answered/expired/cancelled）");
  const std::string no_project = ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The first two cases show that letter case counts and that unknown words are refused. The three
  // project cases expect identical bytes, so the answer gives away nothing about whether the
  // project exists.
  for (const Case& c : std::vector<Case>{
           {"?status=Pending", 400, bad_status},
           {"?status=open", 400, bad_status},
           {"?status=pending&status=open", 200, ""},  // the first value counts
           {"?project_id=" + foreign_, 404, no_project},
           {"?project_id=" + archived_, 404, no_project},
           {"?project_id=proj-none", 404, no_project},
       }) {
    auto r = server_->Do("GET", "/api/v1/interactions" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    // An empty body in a case means that the status alone is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
}

}  // namespace
}  // namespace talveron::server::interactionapi
