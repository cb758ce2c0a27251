// The sandboxed "execute" tool on the wired server: a scripted leader calls
// it over /ws/chat, and the conversation's execution mode decides whether
// the call waits for the user's approval; a cancelled run leaves no
// container. The container engine is the fake docker program, found first
// on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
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

  // Waits, on the watch of the state folder, until the fake docker has
  // recorded n calls; false when they do not come within kWait.
  bool AwaitDockerCalls(int watch, size_t n) const {
    const auto deadline = Clock::now() + kWait;
    while (DockerCalls().size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) < 0) return false;
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    return true;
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

TEST_F(ExecuteChatTest, CancellingTheRunDuringTheCommandRemovesTheContainer) {
  core::Json replies = core::Json::array();
  replies.push_back(
      {{"content", ""},
       {"tool_calls",
        core::Json::array({{{"id", "c-exec"}, {"name", "execute"}, {"arguments", R"({"command":"sleep 60"})"}}})}});
  replies.push_back({{"content", "不该到这里"}});
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(replies)));
  // The fake docker writes a byte here once the command runs.
  const fs::path fifo = state_.path() / "exec.started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto started = std::async(std::launch::async, [fifo] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (fd < 0) return false;
    bool got = ::read(fd, &byte, 1) == 1;
    ::close(fd);
    return got;
  });

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, state_.path().c_str(), IN_CLOSE_WRITE), 0);
  struct CloseWatch {
    int fd;
    ~CloseWatch() { ::close(fd); }
  } close_watch{watch};

  Start();
  const std::string session = CreateSession()["id"];
  SetMode(session, "auto");
  Client client;
  Open(client, session);
  client.Send(Message(session, "跑一下"));
  if (started.wait_for(kWait) != std::future_status::ready) {
    // Unblocks the reader before failing.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    FAIL() << "the command never started";
  }
  ASSERT_TRUE(started.get());

  client.Send(core::Marshal(core::Json{{"type", "chat.cancel"}, {"session_id", session}}));
  int requests = 0;
  auto frames = RunApproving(client, requests);
  EXPECT_EQ(requests, 0);
  bool run_cancelled = false;
  for (const auto& f : frames) run_cancelled = run_cancelled || Type(f) == "run.cancelled";
  EXPECT_TRUE(run_cancelled) << core::Marshal(frames);
  EXPECT_EQ(frames.back()["payload"]["cancelled"], true);

  // The run does not wait for a tool that outlives its call: the
  // container goes once the killed command has returned.
  ASSERT_TRUE(AwaitDockerCalls(watch, 5));
  auto calls = DockerCalls();
  std::vector<std::string> commands;
  for (const auto& call : calls) commands.push_back(call.empty() ? "" : call[0]);
  ASSERT_EQ(commands, (std::vector<std::string>{"version", "create", "start", "exec", "rm"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"rm", "-f", calls[2][1]}));
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::execute_wiring
