// The sandboxed "execute" tool on the wired server: a scripted leader calls
// it over /ws/chat, and the conversation's execution mode decides whether
// the call waits for the user's approval. The container engine is the fake
// docker program, found first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/store/session_settings.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::execute_wiring {
namespace {

constexpr const char* kExecArgs = R"({"command":"echo hi; exit 3"})";

class ExecuteChatTest : public ChatServerTest {
 protected:
  void SetUp() override {
    saved_path_ = core::env::Get("PATH");
    const std::string fake_dir = fs::path(FAKE_DOCKER_BIN).parent_path().string();
    ASSERT_TRUE(core::env::Set("PATH", fake_dir + ":" + saved_path_));
    ASSERT_TRUE(core::env::Set("FAKE_DOCKER_DIR", state_.path().string()));
    core::Json replies = core::Json::array();
    replies.push_back(
        {{"content", ""},
         {"tool_calls", core::Json::array({{{"id", "c-exec"}, {"name", "execute"}, {"arguments", kExecArgs}}})}});
    replies.push_back({{"content", "执行完了"}});
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(replies)));
  }
  void TearDown() override {
    ChatServerTest::TearDown();
    (void)core::env::Set("PATH", saved_path_);  // restored as it was; failure leaves only this test's PATH
    (void)core::env::Unset("FAKE_DOCKER_DIR");  // set by SetUp
  }

  void SetMode(const std::string& session_id, const std::string& mode) {
    store::SessionExecutionPolicy policy;
    policy.session_id = session_id;
    policy.mode = mode;
    auto saved = store::SessionSettings(app_->Store()).SetSessionExecutionPolicy(policy);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // The calls made of the fake docker program, each its arguments.
  std::vector<std::vector<std::string>> DockerCalls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(state_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto parsed = core::Parse(line);
      if (parsed) out.push_back(parsed->get<std::vector<std::string>>());
    }
    return out;
  }

  static core::Json ExecResult(const std::vector<core::Json>& frames) {
    for (const auto& f : frames) {
      if (Type(f) == "tool.result" && f["payload"].value("call_id", "") == "c-exec") {
        auto parsed = core::Parse(f["payload"].value("result", ""));
        return parsed ? *parsed : core::Json();
      }
    }
    return core::Json();
  }

  // The run's frames until "message.done", approving each request (and
  // counting them).
  std::vector<core::Json> RunApproving(Client& c, int& requests) {
    std::vector<core::Json> frames;
    while (true) {
      auto frame = c.ReadJson();
      if (!frame) {
        ADD_FAILURE() << "no message.done: " << c.last_error.message();
        return frames;
      }
      frames.push_back(*frame);
      if (Type(*frame) == "interaction.request") {
        ++requests;
        EXPECT_EQ((*frame)["payload"]["question"], "是否批准执行 execute（风险等级：high）？");
        c.Send(core::Marshal(core::Json{{"type", "interaction.reply"},
                                        {"interaction_id", (*frame)["payload"]["interaction_id"]},
                                        {"approved", true}}));
      }
      if (Type(*frame) == "message.done") return frames;
    }
  }

  void ExpectRanAndRemoved(const std::vector<core::Json>& frames) {
    EXPECT_EQ(core::Marshal(ExecResult(frames)),
              R"({"ok":true,"data":{"stdout":"hi\n","stderr":"","exit_code":3,"workdir":""}})");
    auto calls = DockerCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3][0], "exec");
    EXPECT_EQ(calls[4], (std::vector<std::string>{"rm", "-f", calls[2][1]}));
    EXPECT_EQ(frames.back()["payload"]["text"], "执行完了");
  }

  std::string saved_path_;
  store::TempDir state_;
};

TEST_F(ExecuteChatTest, InModeAutoTheSandboxRunsWithoutApproval) {
  Start();
  const std::string session = CreateSession()["id"];
  SetMode(session, "auto");
  Client client;
  Open(client, session);
  client.Send(Message(session, "跑一下"));
  int requests = 0;
  auto frames = RunApproving(client, requests);
  EXPECT_EQ(requests, 0);
  ExpectRanAndRemoved(frames);
}

TEST_F(ExecuteChatTest, InModeAskTheCallWaitsForApproval) {
  Start();
  const std::string session = CreateSession()["id"];
  SetMode(session, "ask");
  Client client;
  Open(client, session);
  client.Send(Message(session, "跑一下"));
  int requests = 0;
  auto frames = RunApproving(client, requests);
  EXPECT_EQ(requests, 1);
  ExpectRanAndRemoved(frames);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::execute_wiring
