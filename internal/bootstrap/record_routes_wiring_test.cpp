// The artifact, interaction and metering routes of the wired server: images
// uploaded over HTTP and named by chat messages over /ws/chat, workspace
// files registered and downloaded, deletes refused while messages refer to
// an artifact, and the usage of the runs those messages started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/bootstrap/runtime_wiring.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/projects.h"
#include "internal/store/users.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::bootstrap::record_routes_wiring_test {
namespace {

namespace fs = std::filesystem;
using runtime_wiring_test::Client;
using runtime_wiring_test::FramesUntil;
using runtime_wiring_test::Type;

// Token of the second user, created in SetUp. Requests sent with it show what one user can learn
// about the records of another.
constexpr const char* kOtherToken = "record-routes-user-b";
// The length is given because the text holds zero bytes: a plain C string would end at the first
// one. It is 8 signature bytes, 4 length bytes and the 4 letters IHDR, 16 in all.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Gives the whole error body with its closing newline, so a test compares the complete answer.
// Neither argument is escaped, so a quote or backslash in one would break the JSON.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// Starts a server with a scripted model and two users: the admin, whose token_ the helpers use,
// and a second one for the access checks. A derived fixture changes the server by overriding
// Script and Runtime, which SetUp reads before it starts anything.
class RecordRoutesTest : public runtime_wiring_test::ChatServerTest {
 protected:
  // The replies of the scripted model, as its JSON list.
  virtual std::string Script() const { return R"([{"content":"看到了"}])"; }
  virtual RuntimeOptions Runtime() { return {}; }

  void SetUp() override {
    // The script goes into the environment before Start, so it is already there when the server is
    // built.
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, Script()));
    Start(nullptr, Runtime());
    store::Users users(app_->Store());
    auto admin = users.GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_ = admin->id;
    // The second user and its token are written straight to the store. No login happens, which is
    // why the password hash can be a dummy; the token is dated one hour ahead to stay valid for
    // the test.
    ASSERT_TRUE(users.CreateUser({"user-b", "bob", "not-a-hash", core::Time::Now()}));
    ASSERT_TRUE(
        users.CreateToken({kOtherToken, "user-b", core::Time::Now().Add(std::chrono::hours(1)), core::Time::Now()}));
  }

  // Sends one request over a new client and returns the answer whatever its status, so refusals
  // are left to the caller to check. When the exchange itself fails, the test is marked failed and
  // the answer comes back as far as it was filled.
  server::http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& token, const std::string& content_type = "") {
    server::http::TestClient client(app_->HTTPAddr());
    server::http::ClientResponse out;
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    EXPECT_TRUE(client.Do(method, target, headers, body, &out));
    return out;
  }
  server::http::ClientResponse Upload(const std::string& filename, const std::string& declared,
                                      const std::string& content) {
    // A form with a single part. Each delimiter is the boundary from the Content-Type header with
    // two dashes in front, and the last one has two more behind it. The declared type is separate
    // from the content so that a test can make them disagree.
    const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: " + declared + "\r\n\r\n" + content + "\r\n--b0undary--\r\n";
    return Send("POST", "/api/v1/chat/attachments", form, token_, "multipart/form-data; boundary=b0undary");
  }
  // A body that is not JSON fails the test but returns an empty value, so the caller goes on
  // without reading a missing result.
  static core::Json Parsed(const server::http::ClientResponse& r) {
    auto body = core::Parse(r.body);
    EXPECT_TRUE(body) << r.body;
    return body ? *body : core::Json();
  }
  // The admin's project conversations fall into, and its workspace.
  store::Project Project() {
    // Asks the running server's own store, so the id returned is the one its routes know.
    auto project = store::Projects(app_->Store()).EnsureDefaultProject(admin_);
    EXPECT_TRUE(project) << project.error().Message();
    return project ? *project : store::Project();
  }

  std::string admin_;
};

// Follows one image from upload through three messages to its forced deletion, then checks what
// the conversation and the usage records still say about it.
TEST_F(RecordRoutesTest, AnImageNamedByThreeMessagesIsDeletedOnlyWhenForced) {
  // The file name carries a folder and the declared type contradicts the PNG bytes. The answer has
  // the name a.jpg and the type image/png: the folder is dropped and the declaration is not
  // believed.
  auto uploaded = Upload("dir\\a.jpg", "image/jpeg", kPNG);
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const core::Json attachment = Parsed(uploaded)["attachment"];
  const std::string id = attachment["id"];
  EXPECT_EQ(attachment["name"], "a.jpg");
  EXPECT_EQ(attachment["media_type"], "image/png");
  EXPECT_EQ(attachment["content_url"], "/api/v1/chat/attachments/" + id);

  // Both paths serve the same bytes to the owner. The other user gets 404 with a "does not exist"
  // message rather than 403, so the answer does not confirm that the image is there.
  for (const std::string path : {"/api/v1/chat/attachments/", "/api/v1/chat/artifacts/"}) {
    auto own = Send("GET", path + id, "", token_);
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.body, kPNG);
    EXPECT_EQ(own.headers.Get("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(own.headers.Get("X-Content-Type-Options"), "nosniff");
    auto other = Send("GET", path + id, "", kOtherToken);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "图片不存在"));
  }

  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  std::vector<std::string> traces;
  // Three messages name the same image, which gives the count of 3 in the refusal below. Waiting
  // for message.done each time lets one run finish before the next message is sent.
  for (int i = 0; i < 3; ++i) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session}, {"text", "看图"}, {"attachments", {id}}};
    client.Send(core::Marshal(frame));
    auto frames = UntilDone(client);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(Type(frames.back()), "message.done");
  }
  client.Close();

  const std::string referenced =
      ErrorAnswer("ARTIFACT_REFERENCED", "Artifact 仍被 3 条消息引用；确认强制删除后历史将显示缺失");
  // A force value of "yes" is refused just like a missing one; the deletion below goes through
  // with "true".
  for (const std::string query : {"", "?force=yes"}) {
    auto refused = Send("DELETE", "/api/v1/chat/artifacts/" + id + query, "", token_);
    EXPECT_EQ(refused.status, 409) << query;
    EXPECT_EQ(refused.body, referenced) << query;
  }
  // The content is a file named by the artifact id, in the artifacts folder beside the database.
  // Seeing it exist first gives its absence after the deletion a meaning.
  const fs::path content = fs::path(app_->Store().DatabasePath()).parent_path() / "artifacts" / id;
  ASSERT_TRUE(fs::exists(content));
  auto forced = Send("DELETE", "/api/v1/chat/artifacts/" + id + "?force=true", "", token_);
  EXPECT_EQ(forced.status, 204) << forced.body;
  EXPECT_FALSE(fs::exists(content));
  EXPECT_EQ(Send("GET", "/api/v1/chat/attachments/" + id, "", token_).status, 404);

  // The messages keep their references; the usage of their runs is
  // reported by trace, oldest first.
  core::Json messages = Get("/api/v1/chat/sessions/" + session + "/messages");
  // Counts the messages whose reference list is exactly this one id, and keeps the first trace id
  // met, which belongs to the earliest listed message that has one.
  int referencing = 0;
  std::string trace;
  for (const auto& m : messages["messages"]) {
    if (m.contains("artifact_refs") && m["artifact_refs"] == core::Json::array({id})) ++referencing;
    if (m.contains("trace_id") && trace.empty()) trace = m["trace_id"];
  }
  EXPECT_EQ(referencing, 3);
  ASSERT_FALSE(trace.empty()) << core::Marshal(messages);
  core::Json usage = Get("/api/v1/metering/traces/" + trace);
  // The total is checked before the first record is read, since an empty list would have no
  // element 0.
  ASSERT_GE(usage["total"].get<int64_t>(), 1) << core::Marshal(usage);
  EXPECT_EQ(usage["records"][0]["trace_id"], trace);
  EXPECT_EQ(usage["records"][0]["total_tokens"], 30);
  // Usage carries no owner: every user sees the same figures.
  auto seen_by_other = Send("GET", "/api/v1/metering/traces/" + trace, "", kOtherToken);
  ASSERT_EQ(seen_by_other.status, 200) << seen_by_other.body;
  EXPECT_EQ(Parsed(seen_by_other), usage);
}

// Covers the three ways a path is refused, a project of another user, and two files that are
// registered and then served and listed.
TEST_F(RecordRoutesTest, WorkspaceFilesAreRegisteredInsideTheWorkspaceOnly) {
  const store::Project project = Project();
  const fs::path workspace = project.workspace_root;
  fs::create_directories(workspace / "docs");
  std::ofstream(workspace / "docs" / "r.md") << "# r\n";
  std::ofstream(workspace / "page.html") << "<html><script>alert(1)</script></html>";
  // The link has a harmless relative name but leads out of the workspace, so it can be refused
  // only by looking at where it points.
  ASSERT_EQ(::symlink("/etc/passwd", (workspace / "passwd").c_str()), 0);

  auto body = [&](const std::string& path) {
    return core::Marshal(core::Json{{"project_id", project.id}, {"path", path}});
  };
  struct Case {
    std::string path;
    std::string message;
  };
  // Each path fails for a different reason: "../x" climbs out by its spelling, "passwd" leaves
  // through the link, and "docs" is inside but is a folder. The separate messages show which check
  // answered.
  for (const Case& c : std::vector<Case>{{"../x", "路径必须是 Project workspace 内的相对路径"},
                                         {"passwd", "路径不能通过符号链接越出 Project workspace"},
                                         {"docs", "只能登记 Project workspace 内的普通文件"}}) {
    auto r = Send("POST", "/api/v1/chat/artifacts/register", body(c.path), token_);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, ErrorAnswer("BAD_REQUEST", c.message)) << c.path;
  }
  // The same file is registered by its owner just below, so this refusal comes from the project
  // belonging to someone else, not from the path.
  auto foreign = Send("POST", "/api/v1/chat/artifacts/register", body("docs/r.md"), kOtherToken);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Project 不存在"));

  auto report = Send("POST", "/api/v1/chat/artifacts/register", body("docs/r.md"), token_);
  ASSERT_EQ(report.status, 201) << report.body;
  // The summary is the bare file name, while the metadata keeps the path relative to the
  // workspace: "r.md" against "docs/r.md".
  const core::Json artifact = Parsed(report)["artifact"];
  EXPECT_EQ(artifact["summary"], "r.md");
  EXPECT_EQ(artifact["metadata"]["workspace_path"], "docs/r.md");
  EXPECT_EQ(artifact["metadata"]["project_id"], project.id);
  EXPECT_EQ(artifact["metadata"]["source"], "project_workspace");

  auto page = Send("POST", "/api/v1/chat/artifacts/register", body("page.html"), token_);
  ASSERT_EQ(page.status, 201) << page.body;
  // The page contains a script. Serving it as an attachment makes a browser save it instead of
  // running it on the server's origin, and nosniff stops the browser from guessing another type.
  auto served = Send("GET", Parsed(page)["artifact"]["content_url"].get<std::string>(), "", token_);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");

  core::Json listed = Get("/api/v1/chat/artifacts");
  EXPECT_FALSE(listed.contains("total"));
  // Two entries are the two accepted files, so the refused requests left no record behind. Both
  // fit on the first page, which leaves page 2 empty.
  ASSERT_EQ(listed["artifacts"].size(), 2u);
  EXPECT_TRUE(Get("/api/v1/chat/artifacts?page=2")["artifacts"].empty());
}

TEST_F(RecordRoutesTest, InteractionsAndMeteringAnswerTheirQueries) {
  // Status values are matched with their case: "Pending" is refused although "pending" is among
  // the values the message lists.
  auto bad_status = Send("GET", "/api/v1/interactions?status=Pending", "", token_);
  EXPECT_EQ(bad_status.status, 400);
  EXPECT_EQ(bad_status.body, ErrorAnswer("BAD_REQUEST", "status 参数非法（取值：pending/answered/expired/cancelled）"));
  // The requested page size of 150 comes back as 100, so too large a size is lowered and not
  // refused.
  core::Json none = Get("/api/v1/interactions?page_size=150");
  EXPECT_EQ(core::Marshal(none), R"({"interactions":[],"page":1,"page_size":100,"total":0})");

  // For the owner a project without interactions is an empty list; for the other user the same id
  // is a 404.
  const std::string own = Project().id;
  EXPECT_EQ(Get("/api/v1/interactions?project_id=" + own)["total"], 0);
  auto foreign = Send("GET", "/api/v1/interactions?project_id=" + own, "", kOtherToken);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("PROJECT_NOT_FOUND", "Project 不存在"));

  // The server takes its own time somewhere between these two readings, so the start it reports
  // must lie between before and after, each less 90 minutes. With readings of 12:00:00 and
  // 12:00:02 that is 10:30:00 to 10:30:02.
  const core::Time before = core::Time::Now();
  core::Json summary = Get("/api/v1/metering/summary?window=90m");
  const core::Time after = core::Time::Now();
  EXPECT_EQ(summary["window"], "1h30m0s");
  EXPECT_EQ(summary["rows"], core::Json::array());
  auto since = core::Time::ParseRFC3339(summary["since"].get<std::string>());
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before.Add(-std::chrono::minutes(90)));
  EXPECT_LE(*since, after.Add(-std::chrono::minutes(90)));
  EXPECT_EQ(Get("/api/v1/metering/summary")["window"], "24h0m0s");
  // A day unit, zero and a negative length are each refused; none of them falls back to the 24
  // hours used when the window is left out.
  for (const std::string window : {"1d", "0", "-1h"}) {
    EXPECT_EQ(Send("GET", "/api/v1/metering/summary?window=" + window, "", token_).status, 400) << window;
  }
  // An unknown trace is an empty page and not an error. Without a page_size in the query the
  // answer shows 50.
  auto unknown = Send("GET", "/api/v1/metering/traces/trace-none", "", token_);
  EXPECT_EQ(unknown.body, R"({"page":1,"page_size":50,"records":[],"total":0})"
                          "\n");
}

// A leader whose first step is a high-risk tool: the run waits on the
// user's approval, which the interaction list shows while it is open and
// after it was answered over /ws/chat.
class ApprovalListTest : public RecordRoutesTest {
 protected:
  // Two model replies in order: a call of artifact_put, then the closing text. The call's
  // arguments are a string that itself holds JSON, hence the escaped quotes inside the raw
  // literal.
  std::string Script() const override {
    return R"([{"content":"","tool_calls":[{"id":"c-put","name":"artifact_put","arguments":"{\"content\":\"x\"}"}]},)"
           R"({"content":"未保存"}])";
  }
  RuntimeOptions Runtime() override {
    RuntimeOptions options;
    // The options carry the address of the fixture's own timers, not a copy.
    options.interaction_timers = &timers_;
    return options;
  }

  interaction::ManualTimers timers_;
};

// Takes one approval from open to answered and compares the list at both points, for its owner and
// for another user.
TEST_F(ApprovalListTest, AnOpenApprovalIsListedThenShownAnswered) {
  const core::Json view = CreateSession();
  const std::string session = view["id"];
  const std::string project = view["project_id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));
  // The list is read only after this frame has arrived, because by then the interaction exists.
  // Its id, taken from the frame, is what ties the list entry to this request.
  auto asked = FramesUntil(client, "interaction.request");
  ASSERT_FALSE(asked.empty());
  ASSERT_EQ(Type(asked.back()), "interaction.request");
  const std::string id = asked.back()["payload"]["interaction_id"];

  core::Json open = Get("/api/v1/interactions?status=pending&session_id=" + session);
  ASSERT_EQ(open["total"], 1) << core::Marshal(open);
  // A reference into open, so open has to stay unchanged while the fields are checked.
  const core::Json& pending = open["interactions"][0];
  EXPECT_EQ(pending["id"], id);
  EXPECT_EQ(pending["project_id"], project);
  EXPECT_EQ(pending["session_id"], session);
  EXPECT_EQ(pending["type"], "confirm");
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["reply"], nullptr);
  EXPECT_EQ(pending["response_schema"], core::Json::object());
  EXPECT_EQ(pending["answered_at"], nullptr);
  EXPECT_FALSE(pending["run_id"].get<std::string>().empty());
  EXPECT_EQ(pending["payload"]["interaction_id"], id);
  EXPECT_EQ(Get("/api/v1/interactions?project_id=" + project)["total"], 1);

  // Another user sees nothing of it, through the conversation filter too,
  // and may not name the project.
  auto other = Parsed(Send("GET", "/api/v1/interactions?session_id=" + session, "", kOtherToken));
  EXPECT_EQ(core::Marshal(other), R"({"interactions":[],"page":1,"page_size":50,"total":0})");
  // The two filters answer differently: a foreign conversation gives an empty list, a foreign
  // project gives 404.
  EXPECT_EQ(Send("GET", "/api/v1/interactions?project_id=" + project, "", kOtherToken).status, 404);

  // The approval is declined. The run then goes on to the script's second reply, whose text ends
  // the conversation turn.
  client.Send(core::Marshal(core::Json{{"type", "interaction.reply"}, {"interaction_id", id}, {"approved", false}}));
  auto rest = UntilDone(client);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["payload"]["text"], "未保存");
  client.Close();

  // The entry has moved from one status to the other under the same id, with the reply and its
  // time now filled in where both were null before.
  EXPECT_EQ(Get("/api/v1/interactions?status=pending")["total"], 0);
  core::Json answered = Get("/api/v1/interactions?status=answered");
  ASSERT_EQ(answered["total"], 1) << core::Marshal(answered);
  EXPECT_EQ(answered["interactions"][0]["id"], id);
  EXPECT_EQ(answered["interactions"][0]["reply"], core::Json::parse(R"({"approved":false})"));
  EXPECT_TRUE(answered["interactions"][0]["answered_at"].is_string());
  EXPECT_EQ(answered["interactions"][0]["revision"], 2);
}

}  // namespace
}  // namespace talveron::bootstrap::record_routes_wiring_test
