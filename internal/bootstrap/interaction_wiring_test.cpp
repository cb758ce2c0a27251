// Tool approvals and the artifact tools on the wired server: a scripted
// leader calls high-risk tools over /ws/chat, the run waits for the user's
// reply on the same connection, and goes on with the decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/bootstrap/runtime_wiring.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/server/auth/service.h"
#include "internal/store/artifacts.h"
#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/users.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::interaction_wiring {
namespace {

// The arguments are JSON text held in a string, and CallingReply passes them on as a string value,
// not as a nested object.
struct Call {
  std::string id, name, arguments;
};
// Keeps the calls in the order given, under an empty content. The scripts here put such a reply
// first and a plain content reply after it as the leader's closing turn.
core::Json CallingReply(const std::vector<Call>& calls) {
  core::Json tool_calls = core::Json::array();
  for (const auto& c : calls) tool_calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  return {{"content", ""}, {"tool_calls", tool_calls}};
}

// The JSON decodes to three spaces between a and b and a newline before c, so one text shows both
// that the summary collapses whitespace runs and that artifact_get returns the content untouched.
constexpr const char* kPutArgs = R"({"content":"a   b\nc"})";

// Tests call Script, StartServer, CreateSession, Open and Send in that order, then read frames up
// to the type they wait for. The server gets timers_ in place of real timers, so an approval runs
// out only when a test fires it.
class ApprovalChatTest : public ChatServerTest {
 protected:
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test runs on.
  void Script(const std::vector<core::Json>& replies) {
    core::Json list = core::Json::array();
    for (const auto& r : replies) list.push_back(r);
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(list)));
  }

  void StartServer() {
    RuntimeOptions options;
    options.interaction_timers = &timers_;
    Start(nullptr, std::move(options));
  }

  static std::vector<core::Json> Until(Client& c, const std::string& type) { return FramesUntil(c, type); }
  static std::vector<std::string> Types(const std::vector<core::Json>& frames) { return FrameTypes(frames); }

  // The frame names the interaction but no user, so whose reply it is depends on the connection
  // that sends it.
  static std::string Reply(const std::string& interaction_id, bool approved) {
    return core::Marshal(
        core::Json{{"type", "interaction.reply"}, {"interaction_id", interaction_id}, {"approved", approved}});
  }

  // The parsed result envelope of a "tool.result" frame.
  static core::Json ResultOf(const core::Json& frame) {
    // The result is JSON text inside the frame's JSON and needs a parse of its own. Text that does
    // not parse becomes a null value, so the caller's checks on it fail.
    auto parsed = core::Parse(frame["payload"].value("result", ""));
    return parsed ? *parsed : core::Json();
  }

  // Keyed by call_id, so tests need not rely on the order of the results. If an id came twice, the
  // later result would win.
  static std::map<std::string, core::Json> Results(const std::vector<core::Json>& frames) {
    std::map<std::string, core::Json> out;
    for (const auto& f : frames) {
      if (Type(f) == "tool.result") out[f["payload"].value("call_id", "")] = ResultOf(f);
    }
    return out;
  }

  // Answers every approval request of the run with approved until its
  // "message.done"; the frames of the whole run.
  std::vector<core::Json> ApproveAll(Client& c, bool approved) {
    std::vector<core::Json> frames;
    while (true) {
      auto frame = c.ReadJson();
      if (!frame) {
        // ADD_FAILURE and an early return stand in for ASSERT, which cannot be used in a function
        // that returns a value. The frames read so far still go back to the caller.
        ADD_FAILURE() << "no message.done: " << c.last_error.message();
        return frames;
      }
      frames.push_back(*frame);
      // The reply has to go out before the next read: the run waits for it, so no "message.done"
      // would follow without it.
      if (Type(*frame) == "interaction.request") c.Send(Reply((*frame)["payload"]["interaction_id"], approved));
      if (Type(*frame) == "message.done") return frames;
    }
  }

  // Reads the stored row, not the frames, so tests can compare what was recorded with what was
  // sent. On failure the test is marked failed and gets an empty Interaction to go on with.
  store::Interaction StoredInteraction(const std::string& id) {
    auto got = store::Interactions(app_->Store()).GetInteraction(id);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : store::Interaction{};
  }

  interaction::ManualTimers timers_;
};

// One approval goes through three replies: another user's is turned away, the owner's refusal
// counts, and a late approval by the owner comes after the end. The second scripted reply is the
// leader's turn after it has seen the refusal.
TEST_F(ApprovalChatTest, ARefusedPutIsNotRunAndTheRunGoesOnWithTheRefusal) {
  Script({CallingReply({{"c-put", "artifact_put", kPutArgs}}), {{"content", "未保存"}}});
  StartServer();
  const core::Json view = CreateSession();
  const std::string session = view["id"];
  // Another user with a conversation and a token of its own.
  ASSERT_TRUE(store::Users(app_->Store()).CreateUser({"user-b", "bob", "not-a-hash", core::SystemClock().Now()}));
  auto other_token = app_->Auth().IssueToken("user-b");
  ASSERT_TRUE(other_token);
  store::ChatSession foreign;
  foreign.id = "cs-foreign";
  foreign.user_id = "user-b";
  foreign.title = "别人的";
  foreign.created_at = core::SystemClock().Now();
  foreign.updated_at = foreign.created_at;
  ASSERT_TRUE(store::Conversations(app_->Store()).CreateChatSession(foreign));
  // Making the other user's project took the active role: give it back.
  auto own = store::Projects(app_->Store()).GetProject(view["project_id"]);
  ASSERT_TRUE(own);
  ASSERT_TRUE(store::Projects(app_->Store()).ActivateProject(own->owner_id, own->id));

  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));

  auto asked = Until(client, "interaction.request");
  auto types = Types(asked);
  // Makes the index size() - 2 below valid and shows that at least one frame came before the wait
  // was announced.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 2], "run.waiting_input");
  const core::Json& request = asked.back();
  EXPECT_EQ(request["channel"], "interaction");
  EXPECT_EQ(request["importance"], "critical");
  EXPECT_EQ(request["resource_type"], "interaction");
  const std::string id = request["payload"]["interaction_id"];
  // rfind with position 0 is a prefix test: "int-7" gives 0, while "x-int-7" gives npos.
  ASSERT_EQ(id.rfind("int-", 0), 0u) << id;
  EXPECT_EQ(request["resource_id"], id);
  store::Interaction pending = StoredInteraction(id);
  // Comparing the whole text also pins the key order and rules out extra keys. The timeout is the
  // stored creation time plus 300 seconds, so a row created at 1000 gives 1300. The leader calls
  // artifact_put, but the question names it artifact.put.
  EXPECT_EQ(
      core::Marshal(request["payload"]),
      R"({"interaction_id":")" + id +
          R"(","type":"confirm","question":"是否批准执行 artifact.put（风险等级：high）？","risk":"high","timeout_ts":)" +
          std::to_string(pending.created_at.Unix() + 300) + "}");
  // The running timer has the same 300 seconds as timeout_ts, and comparing whole vectors shows
  // that it is the only one.
  EXPECT_EQ(timers_.Running(), std::vector<core::Duration>{std::chrono::seconds(300)});
  ASSERT_EQ(Runs(session).size(), 1u);
  EXPECT_EQ(Runs(session)[0].status, "waiting_input");

  // Another user's /ws/chat cannot answer it.
  const std::string own_token = token_;
  // Open takes no token argument, so token_ is swapped around it to connect as the other user, and
  // put back before anything else uses it.
  token_ = *other_token;
  Client other;
  Open(other, "cs-foreign");
  token_ = own_token;
  other.Send(Reply(id, true));
  core::Json refused = ReadError(other);
  EXPECT_EQ(refused["code"], "INTERACTION_REPLY_FAILED");
  // The other user is told that the interaction does not exist, though it is still pending for its
  // owner.
  EXPECT_EQ(refused["message"], "交互不存在");

  // The same id can still be answered here, so the other user's attempt did not use up the
  // interaction.
  client.Send(Reply(id, false));
  auto rest = UntilDone(client);
  // The exact list fixes the order: the answer is resolved first, then the run leaves its wait,
  // and only then does the call get a result.
  EXPECT_EQ(Types(rest), (std::vector<std::string>{"interaction.resolved", "run.running", "tool.result",
                                                   "run.completed", "message.done"}));
  EXPECT_EQ(core::Marshal(rest[0]["payload"]),
            R"({"interaction_id":")" + id + R"(","status":"answered","reply":{"approved":false},"revision":2})");
  EXPECT_EQ(rest[0]["revision"], 2);
  // A refusal reaches the leader as an ordinary error result marked not retryable. It does not
  // fail the run, which completes with the second scripted reply.
  EXPECT_EQ(
      Results(rest)["c-put"]["error"],
      core::Json::parse(
          R"({"code":"APPROVAL_REJECTED","message":"操作未获批准（拒绝或超时），artifact.put 未执行","retryable":false})"));
  EXPECT_EQ(rest.back()["payload"]["text"], "未保存");

  // This reply says the opposite of the first one, so if it were accepted the verdict would change
  // after the run had already used it.
  client.Send(Reply(id, true));
  core::Json again = ReadError(client);
  EXPECT_EQ(again["code"], "INTERACTION_REPLY_FAILED");
  EXPECT_EQ(again["message"], "交互已终结，无法应答");

  store::Interaction answered = StoredInteraction(id);
  // The status is "answered" for a refusal as well; the verdict itself is in the reply.
  EXPECT_EQ(answered.status, "answered");
  EXPECT_TRUE(answered.handled_at.has_value());
  auto artifacts = store::Artifacts(app_->Store()).ListArtifacts(0, 0);
  ASSERT_TRUE(artifacts);
  EXPECT_TRUE(artifacts->empty());
}

// Saves through one conversation and reads through another, with enough other artifacts in the
// store to test the limit, the order and the owner filter of the list.
TEST_F(ApprovalChatTest, AnApprovedPutSavesTheArtifactThatGetAndListRead) {
  Script({CallingReply({{"c-put", "artifact_put", kPutArgs}}), {{"content", "已保存"}}});
  StartServer();
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));
  auto frames = ApproveAll(client, true);
  // Looking up a missing id in the map yields a null value, so a call without a result fails the
  // next check, which prints what was there.
  core::Json saved = Results(frames)["c-put"];
  ASSERT_EQ(saved["ok"], true) << core::Marshal(saved);
  const std::string artifact_id = saved["data"]["artifact_id"];
  ASSERT_EQ(artifact_id.rfind("art-", 0), 0u);
  EXPECT_EQ(saved["data"]["summary"], "a b c");

  // 24 more of the caller's artifacts, then 100 newer ones of another user.
  store::Artifacts artifacts(app_->Store());
  const std::string owner = artifacts.GetArtifactMeta(artifact_id)->owner_id;
  ASSERT_FALSE(owner.empty());
  // With the one saved through the tool the caller owns 25, more than the limit of 20 used below.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(artifacts.PutUserArtifact(owner, "text/plain", "mine", "{}", "m"));
  std::string foreign;
  // These are newer than all of the caller's. A list that took the newest 20 rows first and
  // filtered by owner afterwards would come back empty. The variable ends up with the id of the
  // last one.
  for (int i = 0; i < 100; ++i) foreign = artifacts.PutUserArtifact("user-x", "text/plain", "theirs", "{}", "t")->id;
  // The expected ids and their order come from the store itself, to be compared with the tool's
  // answer.
  auto newest = artifacts.ListArtifactsByOwner(owner, 20, 0);
  ASSERT_TRUE(newest);

  // Replaces the script while the server runs, because the calls need ids that did not exist when
  // it started.
  Script({CallingReply({{"c-get", "artifact_get", R"({"artifact_id":")" + artifact_id + R"("})"},
                        {"c-foreign", "artifact_get", R"({"artifact_id":")" + foreign + R"("})"},
                        {"c-list", "artifact_list", R"({"limit":20})"}}),
          {{"content", "读完了"}}});
  // The reads come from a new session, so they show that an artifact can be reached outside the
  // conversation that saved it.
  const std::string reader = CreateSession()["id"];
  Client second;
  Open(second, reader);
  second.Send(Message(reader, "读一下"));
  auto read = UntilDone(second);
  auto results = Results(read);
  EXPECT_EQ(results["c-get"]["data"]["content"], "a   b\nc");
  EXPECT_EQ(results["c-get"]["data"]["media_type"], "text/plain");
  // The artifact exists but belongs to user-x, and the answer is that it was not found.
  EXPECT_EQ(results["c-foreign"]["error"]["code"], "ARTIFACT_NOT_FOUND");
  EXPECT_EQ(results["c-foreign"]["error"]["message"], "产物 \"" + foreign + "\" 不存在");
  const core::Json& listed = results["c-list"]["data"];
  // The total counts the items returned, not the 25 artifacts the caller owns.
  EXPECT_EQ(listed["total"], 20);
  ASSERT_EQ(listed["items"].size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(listed["items"][i]["artifact_id"], (*newest)[i].id) << i;
  // Nothing there needed an approval.
  for (const auto& f : read) EXPECT_NE(Type(f), "interaction.request");
}

// Four calls in one reply, of which three are refused for different reasons although the user
// approves every one.
TEST_F(ApprovalChatTest, RegisterCopiesAnApprovedWorkspaceFileAndRefusesTheRest) {
  Script({CallingReply({{"r-dot", "artifact_register", R"({"path":"."})"},
                        {"r-dir", "artifact_register", R"({"path":"dir"})"},
                        {"r-big", "artifact_register", R"({"path":"big.bin"})"},
                        {"r-json", "artifact_register", R"({"path":"x.json"})"}}),
          {{"content", "登记完了"}}});
  StartServer();
  const core::Json view = CreateSession();
  const std::string session = view["id"];
  auto project = store::Projects(app_->Store()).GetProject(view["project_id"]);
  ASSERT_TRUE(project);
  const std::filesystem::path root = project->workspace_root;
  std::filesystem::create_directories(root / "dir");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(root / "x.json") << R"({"k":1})";
  // truncate does not create files, so an empty one has to be there first.
  std::ofstream(root / "big.bin").close();
  // One byte over the limit: 100 * 1024 * 1024 = 104857600, plus 1. Extending the file this way
  // avoids writing the data.
  ASSERT_EQ(::truncate((root / "big.bin").c_str(), 104857601), 0);

  Client client;
  Open(client, session);
  client.Send(Message(session, "登记文件"));
  auto frames = ApproveAll(client, true);
  auto types = Types(frames);
  // Calls that are bound to fail are asked about too, so the path and file checks show up only
  // after approval. The run resumes once, after the fourth answer.
  EXPECT_EQ(std::count(types.begin(), types.end(), "interaction.request"), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "run.running"), 1);
  auto results = Results(frames);
  // "." is refused as a path, while "dir" is an acceptable path that turns out not to be a regular
  // file.
  EXPECT_EQ(results["r-dot"]["error"]["code"], "WORKSPACE_PATH_INVALID");
  EXPECT_EQ(results["r-dir"]["error"]["code"], "ARTIFACT_FILE_INVALID");
  EXPECT_EQ(results["r-dir"]["error"]["message"], "只能登记 Project workspace 内的普通文件");
  EXPECT_EQ(results["r-big"]["error"]["code"], "ARTIFACT_TOO_LARGE");
  EXPECT_EQ(results["r-big"]["error"]["message"], "Artifact 文件不能超过 100MB");
  const core::Json& registered = results["r-json"]["data"];
  EXPECT_EQ(registered["media_type"], "application/json");
  EXPECT_EQ(registered["workspace_path"], "x.json");
  auto meta = store::Artifacts(app_->Store()).GetArtifactMeta(registered.value("artifact_id", ""));
  ASSERT_TRUE(meta);
  // The recorded path is the one relative to the workspace, not the absolute location on disk.
  EXPECT_EQ(meta->metadata,
            R"({"project_id":")" + project->id + R"(","source":"project_workspace","workspace_path":"x.json"})");
}

TEST_F(ApprovalChatTest, TwoCallsOfOneReplyAreAskedInTurnAndResumedTogether) {
  Script(
      {CallingReply({{"c-1", "artifact_put", R"({"content":"一"})"}, {"c-2", "artifact_put", R"({"content":"二"})"}}),
       {{"content", "好"}}});
  StartServer();
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存两份"));

  auto first = Until(client, "interaction.request");
  // Waits for the timer to be set, so that the count below is not taken too early.
  ASSERT_TRUE(timers_.AwaitRunning(1));
  EXPECT_EQ(timers_.Running().size(), 1u);  // the second is not asked yet
  client.Send(Reply(first.back()["payload"]["interaction_id"], true));
  auto second = Until(client, "interaction.request");
  // There is no "run.running" between the two frames: the run keeps waiting until the last call of
  // the reply is decided.
  EXPECT_EQ(Types(second), (std::vector<std::string>{"interaction.resolved", "interaction.request"}));
  client.Send(Reply(second.back()["payload"]["interaction_id"], false));
  auto rest = UntilDone(client);
  // Both results come after the single resume, so even the call approved first has no result until
  // the second is answered.
  EXPECT_EQ(Types(rest), (std::vector<std::string>{"interaction.resolved", "run.running", "tool.result", "tool.result",
                                                   "run.completed", "message.done"}));
  auto results = Results(rest);
  // Each call keeps its own verdict, and the refused one does not hold back the approved one.
  EXPECT_EQ(results["c-1"]["ok"], true);
  EXPECT_EQ(results["c-2"]["error"]["code"], "APPROVAL_REJECTED");
}

TEST_F(ApprovalChatTest, AnUnansweredApprovalExpiresAndTheRunGoesOnWithTheRefusal) {
  Script({CallingReply({{"c-put", "artifact_put", kPutArgs}}), {{"content", "超时了"}}});
  StartServer();
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));
  auto asked = Until(client, "interaction.request");
  const std::string id = asked.back()["payload"]["interaction_id"];
  // Fired before the timer is set, FireAll would have nothing to expire and the read below would
  // wait in vain.
  ASSERT_TRUE(timers_.AwaitRunning(1));
  timers_.FireAll();
  auto rest = UntilDone(client);
  // Unlike an answer, an expiry sends no "interaction.resolved"; the run simply goes on.
  EXPECT_EQ(Types(rest), (std::vector<std::string>{"run.running", "tool.result", "run.completed", "message.done"}));
  EXPECT_EQ(Results(rest)["c-put"]["error"]["code"], "APPROVAL_REJECTED");
  store::Interaction expired = StoredInteraction(id);
  EXPECT_EQ(expired.status, "expired");
  // handled_at stays empty for an expired interaction, although its run has gone on.
  EXPECT_FALSE(expired.handled_at.has_value());
}

TEST_F(ApprovalChatTest, StartUpHandsOnAnsweredInteractionsAndOnlyWarnsWhenThatFails) {
  // Answered questions that cannot be continued stay queued with their
  // handling error, and start-up only warns: the workflow service routes
  // them, and only a question of a conversation run resumes a conversation.
  auto wired = Wire();
  ASSERT_TRUE(wired) << wired.error().Message();
  // Wires the parts without StartServer, as this test needs no client and calls the recovery by
  // hand.
  app_ = std::move(*wired);
  const std::string user = "u-start";
  ASSERT_TRUE(store::Users(app_->Store()).CreateUser({user, "starter", "not-a-hash", core::SystemClock().Now()}));
  store::ChatSession conversation;
  conversation.id = "cs-start";
  conversation.user_id = user;
  conversation.title = "t";
  conversation.created_at = core::SystemClock().Now();
  conversation.updated_at = conversation.created_at;
  ASSERT_TRUE(store::Conversations(app_->Store()).CreateChatSession(conversation));
  store::Interaction plain;
  plain.id = "int-plain";
  plain.session_id = "cs-start";
  plain.type = "input";
  plain.status = "pending";
  plain.payload = "{}";
  plain.created_at = core::SystemClock().Now();
  store::Interactions interactions(app_->Store());
  ASSERT_TRUE(interactions.CreateInteraction(plain));
  // Leaves the row answered but not handled, which is the state the recovery picks up.
  ASSERT_TRUE(interactions.AnswerInteraction("int-plain", "{}", core::SystemClock().Now()));

  app_->RuntimeParts().RecoverInteractions();
  EXPECT_FALSE(StoredInteraction("int-plain").handled_at.has_value());
  EXPECT_EQ(StoredInteraction("int-plain").handling_error, "状态或状态迁移非法");
  auto first = capture_->Records("部分 Interaction 等待用户显式恢复");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["error"], "状态或状态迁移非法");

  // A workflow's answered question without a task has nothing to continue.
  const std::string project = StoredInteraction("int-plain").project_id;
  const core::Time now = core::SystemClock().Now();
  {
    // The block gives the connection back before the recovery below uses the store.
    auto conn = app_->Store().db().Acquire();
    ASSERT_TRUE(
        conn.Exec("INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, "
                  "updated_at) VALUES ('wf-1', ?, 'cs-start', 'goal', 'running', ?, ?)",
                  {project, now, now}));
    // The row is inserted as already answered, with a workflow but no task and no handled_at.
    ASSERT_TRUE(
        conn.Exec("INSERT INTO interactions (id, project_id, session_id, workflow_id, type, status, "
                  "created_at, answered_at, reply) VALUES ('int-wf', ?, 'cs-start', 'wf-1', 'input', "
                  "'answered', ?, ?, '{}')",
                  {project, now, now}));
  }
  app_->RuntimeParts().RecoverInteractions();
  auto warnings = capture_->Records("部分 Interaction 等待用户显式恢复");
  // The records add up over both passes. The second pass finds two interactions it cannot
  // continue, int-plain again and int-wf, yet adds one warning: 1 + 1 = 2.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1]["error"], "状态或状态迁移非法");
  EXPECT_FALSE(StoredInteraction("int-wf").handled_at.has_value());
  EXPECT_EQ(StoredInteraction("int-wf").handling_error, "状态或状态迁移非法");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::interaction_wiring
