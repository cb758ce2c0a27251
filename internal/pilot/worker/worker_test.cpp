/*
 * Tests the JSON-RPC message coding, the environment a worker gets, and the life of a worker
 * process from start to end. Most tests write a JSON script into a skill folder, start a real
 * Python process through WorkerSupervisor, and compare returned results and exact error texts with
 * the log the fake SDK keeps of its starts and received messages. The script has to be written
 * before the worker it is meant for is started. The ready window runs on a manual clock, while the
 * other waits use real time. Call ids are predictable because "worker.initialize" takes pilot-1,
 * so a test's own first call is pilot-2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pilot/skills/definition.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/pilot/skills/venv_installer.h"
#include "internal/pilot/ticker/ticker_testing.h"
#include "internal/pilot/worker/rpc_message.h"
#include "internal/pilot/worker/supervisor.h"
#include "internal/pilot/worker/worker_process.h"
#include "internal/ports/process/process.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

namespace talveron::pilot::worker {
namespace {

namespace fs = std::filesystem;
using core::Json;

// For tests that must pass Run a handler but do not look at the requests: a null result makes the
// pilot answer a request without "result", and a notification gets nothing.
WorkerHandler NullHandler() {
  return [](const core::Context&, const std::string&, const Json&) -> core::Result<Json> { return Json(); };
}

// Waits (at most 10 s) until the process pid has ended; no sleeping: its
// process descriptor becomes readable at its end.
bool WaitGone(pid_t pid) {
  // LastPid gives 0 when no start was logged. That counts as a failure here, so a worker that
  // never ran cannot pass for one that ended.
  if (pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Opening the descriptor fails for a process that has already ended and been reaped. Alive then
  // decides at once, without the 10 s wait.
  if (fd < 0) return !ports::process::Alive(pid);
  pollfd polled{fd, POLLIN, 0};
  const int n = ::poll(&polled, 1, 10000);
  ::close(fd);
  // poll gives 1 once the process has ended, 0 after 10,000 ms and -1 on an error, so only a seen
  // end counts as gone.
  return n > 0;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value must be read before Set overwrites it. Lookup can use name_ because members are
  // initialized in the order of their declaration, so name_ has to stay declared above old_.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(core::env::Lookup(name_)) {
    (void)core::env::Set(name_, value);  // the test checks what the worker sees
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again instead of being left empty, since a child
    // process can tell the two apart.
    if (old_) {
      (void)core::env::Set(name_, *old_);  // restoring is best effort
    } else {
      (void)core::env::Unset(name_);  // restoring is best effort
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Prepares every skill with the fake SDK's interpreter and one folder.
class FixedInstaller : public skills::SkillInstaller {
 public:
  // The two folders need not exist: the test only looks for them, in this order, in the worker's
  // PYTHONPATH.
  core::Result<skills::PreparedSkillEnvironment> Prepare(const core::Context&,
                                                         const skills::SkillDefinition&) const override {
    return skills::PreparedSkillEnvironment{fake_skill_sdk::Python(), {"/prepared/one", "/prepared/two"}};
  }
};

// Gives each test its own skill "pick" 1.0.0 in a fresh test folder, with helpers to script, start
// and inspect its workers. All workers of one test share the skill folder and therefore one log.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake SDK runs from the source tree: no byte code written there.
    (void)core::env::Set("PYTHONDONTWRITEBYTECODE", "1");  // only keeps the tree clean
    // The folder two levels above the version folder, "packages", matters as well: the tests
    // expect it as the last entry of the worker's PYTHONPATH.
    skill_dir_ = folder_.path() / "packages" / "pick" / "1.0.0";
    skills::WriteSkillFiles(skill_dir_, skills::ValidSkillFiles("pick", "1.0.0"));
    auto loaded = skills::LoadSkillDefinition(skill_dir_.string());
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty
    // definition_.
    ASSERT_TRUE(loaded) << loaded.error().Message();
    definition_ = *loaded;
  }

  // The assertion is fatal for this helper only: it marks the test as failed, but the test body
  // goes on after the call.
  void Script(std::string_view json) { ASSERT_TRUE(fake_skill_sdk::WriteScript(skill_dir_, json)); }

  // Every supervisor made here uses the fixture's one clock, so a test that starts several workers
  // has to count their ready windows together.
  WorkerSupervisor Supervisor() {
    WorkerSupervisor supervisor(ready_clock_);
    supervisor.python_executable = fake_skill_sdk::Python();
    supervisor.python_paths = {fake_skill_sdk::SourceDirectory()};
    return supervisor;
  }

  // The context also bounds the worker's life after a successful start, so the default is one that
  // never ends.
  core::Result<std::shared_ptr<WorkerProcess>> Start(const core::Context& ctx = core::Context::Background()) {
    return Supervisor().Start(ctx, definition_);
  }

  // ASSERT macros work only in functions returning void. This one therefore records the failure
  // with EXPECT and returns null, and callers must check the pointer before they use it.
  std::shared_ptr<WorkerProcess> MustStart() {
    auto started = Start();
    EXPECT_TRUE(started) << started.error().Message();
    return started ? *started : nullptr;
  }

  // The process id of the worker started last.
  pid_t LastPid() const {
    // The log gains one "start" event per process, so the last one belongs to the newest worker,
    // even one whose start failed. This lets the tests check the process when Start returned only
    // an error.
    auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
    if (starts.empty()) return 0;
    return starts.back()["pid"].get<pid_t>();
  }

  // Returns what the pilot wrote to the workers of this skill folder, in order: calls as well as
  // answers to worker requests. With two started workers it holds the messages of both.
  std::vector<Json> Received() const { return fake_skill_sdk::Received(skill_dir_); }

  // The ready window's clock: it stands still unless a test moves it.
  ticker::testing::ManualClock ready_clock_;
  skills::TestFolder folder_;
  fs::path skill_dir_;
  skills::SkillDefinition definition_;
};

// Pins where decoding is lenient and where it is strict. Unknown keys, null params and an error
// without a code pass, while array params, a numeric method, a string as error, a version other
// than the text "2.0" and text behind the object are refused.
TEST(RpcMessageTest, DecodingAcceptsOnlyJsonRpc20Objects) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"jsonrpc":"2.0","method":"ready"})", true},
      {R"({"jsonrpc":"2.0","id":"pilot-1","result":null})", true},
      {R"({"jsonrpc":"2.0","method":"log","params":null,"extra":1})", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", true},
      {"", false},
      {"hello", false},
      {"[]", false},
      {"null", false},
      {R"({"jsonrpc":2,"method":"ready"})", false},
      {R"({"jsonrpc":"2.00","method":"ready"})", false},
      {R"({"method":"ready"})", false},
      {R"({"jsonrpc":"2.0","method":"log","params":[1]})", false},
      {R"({"jsonrpc":"2.0","method":7})", false},
      {R"({"jsonrpc":"2.0","id":"a","error":"bad"})", false},
      {R"({"jsonrpc":"2.0","method":"ready"} x)", false},
  };
  for (const auto& [line, ok] : cases) {
    auto decoded = DecodeRpcMessage(line);
    EXPECT_EQ(decoded.has_value(), ok) << line;
    if (!decoded) {
      // Every refusal must carry the same error, whether the line was no JSON at all or JSON of
      // the wrong shape.
      EXPECT_TRUE(core::Is(decoded.error(), ErrNotJsonRpc)) << line;
    }
  }
}

TEST(RpcMessageTest, EncodingLeavesOutAbsentKeysAndIdKeysReadLikeText) {
  RpcMessage answer;
  answer.id = "w-1";
  EXPECT_EQ(EncodeRpcMessage(answer), R"({"jsonrpc":"2.0","id":"w-1"})");
  RpcMessage call;
  call.id = "pilot-3";
  call.method = "worker.shutdown";
  call.params = Json::object();
  EXPECT_EQ(EncodeRpcMessage(call), R"({"jsonrpc":"2.0","id":"pilot-3","method":"worker.shutdown"})");
  call.params = Json{{"a", "<b>"}};
  EXPECT_EQ(EncodeRpcMessage(call),
            R"({"jsonrpc":"2.0","id":"pilot-3","method":"worker.shutdown","params":{"a":"\u003cb\u003e"}})");

  EXPECT_EQ(RpcIdKey(Json("pilot-1")), "pilot-1");
  EXPECT_EQ(RpcIdKey(Json(1)), "1");
  EXPECT_EQ(RpcIdKey(Json(1.0)), "1");
  EXPECT_EQ(RpcIdKey(Json(1.5)), "1.5");
  EXPECT_EQ(RpcIdKey(Json()), "<nil>");
}

TEST(WorkerEnvironmentTest, DropsTheCredentialAndThePilotsPythonPath) {
  const std::map<std::string, std::string> pilot = {
      {"A", "1"}, {"PYTHONPATH", "/pilot/own"}, {"TALVERON_PILOT_ACCESS_TOKEN", "secret"}, {"pythonpath", "kept"}};
  // The names are compared with their case, so "pythonpath" survives while PYTHONPATH is dropped.
  // The kept entries come first, in the map's order, and the new PYTHONPATH is added last with its
  // folders joined by a colon.
  EXPECT_EQ(WorkerEnvironment(pilot, {"/a", "/b"}),
            (std::vector<std::string>{"A=1", "pythonpath=kept", "PYTHONPATH=/a:/b"}));
}

TEST_F(WorkerTest, StartsTheSdkWorkerAndInitializesIt) {
  // Both variables are set in the test's own process, so the checks below show what is filtered on
  // the way to the child.
  ScopedEnv own_path("PYTHONPATH", "/pilot/own/path");
  ScopedEnv token("TALVERON_PILOT_ACCESS_TOKEN", "pilot-secret");
  Script("{}");
  auto first = MustStart();
  ASSERT_TRUE(first);
  auto second = MustStart();
  ASSERT_TRUE(second);

  auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
  ASSERT_EQ(starts.size(), 2u);
  const Json& argv = starts[0]["argv"];
  // Only the last four arguments are compared. The fifth leaves room for the interpreter in front
  // of them, and further interpreter options would not break the test.
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(Json(std::vector<Json>(argv.end() - 4, argv.end())),
            (Json{"-m", "talveron_robot_skill_sdk.worker", "--skill-dir", skill_dir_.string()}));
  const std::string packages = (folder_.path() / "packages").string();
  for (const Json& start : starts) {
    EXPECT_EQ(start["env"]["PYTHONPATH"], fake_skill_sdk::SourceDirectory() + ":" + packages);
    EXPECT_FALSE(start["env"].contains("TALVERON_PILOT_ACCESS_TOKEN"));
    EXPECT_EQ(start["cwd"], fs::current_path().string());
  }

  auto received = Received();
  ASSERT_EQ(received.size(), 2u);
  const Json expected = Json::parse(R"({"jsonrpc":"2.0","id":"pilot-1","method":"worker.initialize","params":{
      "name":"pick","version":"1.0.0","runtime":{"api_version":1,"entrypoint":"flow.pick:run",
      "stop_entrypoint":"flow.pick:stop","input_model":"models:Input","state_model":"models:State",
      "result_model":"models:Result","controllers":null}}})");
  EXPECT_EQ(received[0], expected);
  EXPECT_EQ(received[1], expected);  // the second worker counts from pilot-1 too
}

TEST_F(WorkerTest, PreparedEnvironmentGivesTheInterpreterAndPathsAndItsFailureStartsNothing) {
  Script("{}");
  WorkerSupervisor supervisor = Supervisor();
  // This path cannot be started, so a successful start proves that the interpreter came from the
  // installer and not from this field.
  supervisor.python_executable = "/no/such/python";
  supervisor.installer = std::make_shared<FixedInstaller>();
  auto started = supervisor.Start(core::Context::Background(), definition_);
  ASSERT_TRUE(started) << started.error().Message();
  auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
  ASSERT_EQ(starts.size(), 1u);
  // The order decides which module wins on import: the supervisor's own paths first, then the
  // prepared folders, then the skill's packages folder.
  EXPECT_EQ(starts[0]["env"]["PYTHONPATH"], fake_skill_sdk::SourceDirectory() + ":/prepared/one:/prepared/two:" +
                                                (folder_.path() / "packages").string());

  auto failing = std::make_shared<skills::RecordingInstaller>();
  const core::Error refusal = core::Error::New("no environment");
  failing->FailWith(refusal);
  supervisor.installer = failing;
  auto refused = supervisor.Start(core::Context::Background(), definition_);
  ASSERT_FALSE(refused);
  // The installer's error must come back as the same error, without a prefix. The count below
  // stays at 1 because the refusal comes before any process is started.
  EXPECT_TRUE(refused.error().SameIdentity(refusal));
  EXPECT_EQ(fake_skill_sdk::LogEvents(skill_dir_, "start").size(), 1u);
}

TEST_F(WorkerTest, StartFailuresBeforeTheWorkerIsReady) {
  struct Case {
    const char* script;
    const char* error;
  };
  // The prefix tells how far the start got: "worker exited before ready" while waiting for the
  // first message, "initialize worker" once that was "ready". An exit with status 0 has no status
  // to report and gives the general text, while status 3 is named.
  const std::vector<Case> cases = {
      {R"({"stdout_before_ready":["hello"]})", "worker exited before ready: worker stdout contains non JSON-RPC data"},
      {R"({"stdout_before_ready":[""]})", "worker exited before ready: worker stdout contains non JSON-RPC data"},
      {R"({"exit_before_ready":0})", "worker exited before ready: worker process exited"},
      {R"({"exit_before_ready":3})", "worker exited before ready: exit status 3"},
      {R"({"ready":{"jsonrpc":"2.00","method":"ready"}})",
       "worker exited before ready: worker stdout contains non JSON-RPC data"},
      {R"({"ready":{"jsonrpc":"2.0","method":"hello"}})", "worker first message is \"hello\", expected ready"},
      {R"({"calls":{"worker.initialize":{"error":{"code":1,"message":"no skill"}}}})",
       "initialize worker: worker worker.initialize failed: no skill"},
      {R"({"calls":{"worker.initialize":{"exit":4}}})",
       "initialize worker: worker worker.initialize failed: worker stdout closed before JSON-RPC response"},
  };
  for (const Case& c : cases) {
    Script(c.script);
    auto started = Start();
    ASSERT_FALSE(started) << c.script;
    EXPECT_EQ(started.error().Message(), c.error) << c.script;
    // No waiting is needed here: Start must have ended the process before it returns its error.
    EXPECT_FALSE(ports::process::Alive(LastPid())) << c.script;
  }
}

TEST_F(WorkerTest, ReadyWithAnIdIsAcceptedAndNeverAnswered) {
  Script(R"({"ready":{"jsonrpc":"2.0","id":"r-1","method":"ready"}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  // Shutdown is a call with an answer, so once it returns the worker has read everything the pilot
  // sent earlier. A reply to "r-1" would then be in the log.
  ASSERT_TRUE(worker->Shutdown(core::Context::Background()));
  for (const Json& message : Received()) EXPECT_NE(message.value("id", Json()), "r-1") << message;
}

TEST_F(WorkerTest, AWorkerThatHangsBeforeInitializeEndsFailsAfterTheWindow) {
  // Neither "ready" nor an answer to "worker.initialize": both share the
  // window, whose end the test reaches by moving the clock once the worker
  // says on its standard error that it hangs. Requests sent before the
  // answer to "worker.initialize" hold it back, since nobody serves them
  // yet; more of them than the queue takes must not keep the worker from
  // ending.
  int64_t windows = 0;
  // The third script sends 40 notifications where the queue takes 32, so reading pauses with the
  // queue full and the answer still behind it. The deadline has to end the worker from that state
  // too.
  for (const char* script :
       {R"({"stderr":["hung"],"ready":false})",
        R"({"calls":{"worker.initialize":{"steps":[{"stderr":"hung"}],"no_answer":true}}})",
        R"({"calls":{"worker.initialize":{"steps":[{"notify":{"method":"log"},"repeat":40},{"stderr":"hung"}]}}})"}) {
    Script(script);
    std::promise<void> hung;
    WorkerSupervisor supervisor = Supervisor();
    supervisor.on_stderr_line = [&hung](const std::string& line) {
      // A promise can be fulfilled only once, so each script may print "hung" a single time. The
      // promise is declared before the supervisor and the running start, and so outlives both.
      if (line == "hung") hung.set_value();
    };
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // A structured binding cannot be captured by reference in C++17, hence the copy of ctx under
    // the same name.
    auto starting = std::async(std::launch::async, [&, ctx = ctx] { return supervisor.Start(ctx, definition_); });
    // A failed assertion ends the start instead of waiting for it for ever.
    struct EndStart {
      core::CancelFunc cancel;
      // Locals are destroyed in reverse order, so this cancel runs before the destructor of
      // "starting", which blocks until the asynchronous Start returns. Declared above "starting",
      // it would come too late.
      ~EndStart() { cancel(); }
    } end_start{cancel};
    ASSERT_EQ(hung.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << script;
    // The clock may move only after Start has begun to sleep on it, or the step would be lost to
    // this window. The count runs on over the loop, 1, 2, 3, because all three supervisors share
    // the clock.
    ASSERT_TRUE(ready_clock_.AwaitSleep(++windows)) << script;
    // One millisecond short of the window the start must still be pending, and the last
    // millisecond then ends it. Together the two steps pin the exact length.
    ready_clock_.Advance(kDefaultReadyTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << script;
    ready_clock_.Advance(std::chrono::milliseconds(1));
    auto started = starting.get();
    ASSERT_FALSE(started) << script;
    EXPECT_EQ(started.error().Message(), "initialize worker: context deadline exceeded") << script;
    EXPECT_TRUE(core::Is(started.error(), core::ErrDeadlineExceeded));
    // Gone: Start kills it before it returns.
    const pid_t pid = LastPid();
    ASSERT_GT(pid, 0) << script;
    EXPECT_FALSE(ports::process::Alive(pid)) << script;
  }
}

TEST_F(WorkerTest, TheCallersContextEndingBeforeReadyIsItsOwnError) {
  Script(R"({"ready":false})");
  // This timeout runs in real time while the ready clock stands still, so only the caller's
  // context can end the wait. Its error therefore comes without the "initialize worker" prefix.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto started = Start(ctx);
  cancel();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "context deadline exceeded");
}

TEST_F(WorkerTest, TheEndOfTheStartContextTerminatesTheWorker) {
  Script(R"({"calls":{"hang":{"no_answer":true}}})");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto started = Start(ctx);
  ASSERT_TRUE(started) << started.error().Message();
  auto worker = *started;
  // The call has no deadline of its own, so only the end of the worker can make it return. Its
  // text is not checked, because cancel may come before or after the call is sent, and the two
  // cases read differently.
  auto call = std::async(std::launch::async, [&] { return worker->Call(core::Context::Background(), "hang", {}); });
  cancel();
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(WaitGone(LastPid()));
}

TEST_F(WorkerTest, ProtocolFailuresKillTheWorkerAndFailTheWaitingCall) {
  struct Case {
    const char* run_spec;  // the scripted answer of skill.run
    const char* reason;
  };
  // The scripted answers use pilot-2 because "worker.initialize" had pilot-1, so those lines are
  // refused for their form and not for their id. The 1,048,576 bytes of the long line plus its
  // line feed are one more than the limit of 1,048,576.
  const std::vector<Case> cases = {
      {R"({"answer_id":1})", "worker returned unknown response id 1"},
      {R"({"raw":""})", "worker stdout contains non JSON-RPC data"},
      {R"({"raw":"not json"})", "worker stdout contains non JSON-RPC data"},
      {R"({"answer":{"jsonrpc":2,"id":"pilot-2","result":{}}})", "worker stdout contains non JSON-RPC data"},
      {R"({"answer":{"id":"pilot-2","result":{}}})", "worker stdout contains non JSON-RPC data"},
      {R"({"steps":[{"send":{"jsonrpc":"2.0","id":"w-1","method":"log","params":[1]}}],"no_answer":true})",
       "worker stdout contains non JSON-RPC data"},
      {R"({"steps":[{"line_bytes":1048576}],"no_answer":true})", "worker stdout line exceeds 1 MiB"},
      {R"({"exit":3})", "worker stdout closed before JSON-RPC response"},
  };
  for (const Case& c : cases) {
    Script(std::string(R"({"calls":{"skill.run":)") + c.run_spec + "}}");
    auto worker = MustStart();
    ASSERT_TRUE(worker) << c.run_spec;
    const pid_t pid = LastPid();
    auto run = worker->Run(core::Context::Background(), Json::object(), NullHandler());
    ASSERT_FALSE(run) << c.run_spec;
    EXPECT_EQ(run.error().Message(), std::string("worker skill.run failed: ") + c.reason) << c.run_spec;
    // The worker was killed for it, and that reason is recorded as its end.
    EXPECT_TRUE(WaitGone(pid)) << c.run_spec;
    // Kill on a worker that has already ended succeeds and returns only when that end is complete.
    // The next call therefore finds the recorded reason, and it gets the bare text without "worker
    // ... failed", since it was never waiting for an answer.
    EXPECT_TRUE(worker->Kill());
    auto later = worker->Call(core::Context::Background(), "skill.validate_input", Json::object());
    ASSERT_FALSE(later) << c.run_spec;
    EXPECT_EQ(later.error().Message(), c.reason) << c.run_spec;
  }
}

TEST_F(WorkerTest, ALineOfExactlyOneMebibyteIsAccepted) {
  // 1,048,575 bytes and the line feed: the longest line allowed. A carriage
  // return before the line feed is dropped.
  Script(R"({"calls":{"skill.run":{"steps":[{"line_bytes":1048575},
             {"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"crlf\":true}}\r"}],
             "result":{"status":"completed"}}}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  std::vector<Json> seen;
  auto run = worker->Run(
      core::Context::Background(), Json::object(),
      [&](const core::Context&, const std::string&, const Json& params) -> core::Result<Json> {
        // The long text is recorded by its size, to keep a failure message readable. Of the line's
        // 1,048,575 bytes, 52 are the JSON around the text, which leaves 1,048,523.
        seen.push_back(params.contains("pad") ? Json(params["pad"].get_ref<const std::string&>().size()) : params);
        return Json();
      });
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(*run, (Json{{"status", "completed"}}));
  // The handler fills "seen" on the serving thread. Run returns only after the requests sent
  // before its result were handled, so both entries are there.
  EXPECT_EQ(seen, (std::vector<Json>{Json(1048575 - 49 - 3), Json{{"crlf", true}}}));
}

TEST_F(WorkerTest, AResponseAfterItsCallGaveUpKillsTheWorker) {
  Script(R"({"calls":{"slow":{"steps":[{"wait_for":"release"}],"result":{}},"release":{"no_answer":true}}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  // "slow" goes out as pilot-2 and cannot be answered before "release" arrives, so its 200 ms
  // always run out. The late answer then matches no waiting call, and the worker's end fails the
  // "release" call, which was pilot-3, with that reason.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto slow = worker->Call(ctx, "slow", Json::object());
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
  auto release = worker->Call(core::Context::Background(), "release", Json::object());
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "worker release failed: worker returned unknown response id pilot-2");
}

TEST_F(WorkerTest, WorkerRequestsAreAnsweredByTheHandler) {
  // Five messages reach the handler but only three want an answer: a request with a null id is
  // treated like a notification. "explode" sends no params, and the handler sees an empty object
  // for it.
  Script(R"({"calls":{"skill.run":{"steps":[
      {"request":{"method":"log","params":{"level":"info","message":"hi"}}},
      {"request":{"method":"explode"}},
      {"request":{"method":"value","params":{"x":1}}},
      {"request":{"method":"note","params":{"n":1}},"id":null},
      {"notify":{"method":"note","params":{"n":2}}}],
      "result":{"status":"completed","result":{"ok":true}}}}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  std::vector<std::pair<std::string, Json>> calls;
  auto run =
      worker->Run(core::Context::Background(), Json{{"execution_id", "exe-1"}},
                  [&](const core::Context&, const std::string& method, const Json& params) -> core::Result<Json> {
                    calls.emplace_back(method, params);
                    if (method == "explode") return core::Fail("没有这个动作");
                    if (method == "value") return Json{{"x", params["x"].get<int>() + 1}};
                    return Json();
                  });
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(*run, Json::parse(R"({"status":"completed","result":{"ok":true}})"));

  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"explode", Json::object()}));
  EXPECT_EQ(calls[4], (std::pair<std::string, Json>{"note", Json{{"n", 2}}}));

  std::vector<Json> answers;
  for (const Json& message : Received()) {
    // Calls of the pilot carry a method and answers do not, which separates the two in the log.
    if (!message.contains("method")) answers.push_back(message);
  }
  ASSERT_TRUE(worker->Shutdown(core::Context::Background()));
  ASSERT_EQ(answers.size(), 3u);  // the notifications get none
  // The answers are compared as text, because a missing "result" and a null one must not be taken
  // for the same.
  EXPECT_EQ(core::Marshal(answers[0]), R"({"jsonrpc":"2.0","id":"w-1"})");
  EXPECT_EQ(core::Marshal(answers[1]),
            R"({"jsonrpc":"2.0","id":"w-2","error":{"code":-32020,"message":"没有这个动作"}})");
  EXPECT_EQ(core::Marshal(answers[2]), R"({"jsonrpc":"2.0","id":"w-3","result":{"x":2}})");
  auto received = Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[1], Json::parse(R"({"jsonrpc":"2.0","id":"pilot-2","method":"skill.run",
                                         "params":{"execution_id":"exe-1"}})"));
}

TEST_F(WorkerTest, RunReturnsOnlyAfterTheRequestsSentBeforeItsResultWereHandled) {
  // The request is sent without waiting for its answer, and the result of
  // skill.run right after it.
  Script(R"({"calls":{"skill.run":{"steps":[
      {"send":{"jsonrpc":"2.0","id":"w-slow","method":"slow"}}],"result":{"status":"completed"}}}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  std::mutex mu;
  std::vector<std::string> order;
  // The result arrives with one request sent before it, so Run has to hold it back until that
  // request is counted as handled. Without this wait "returned" would be pushed during the
  // handler's 150 ms.
  auto run = worker->Run(core::Context::Background(), Json::object(),
                         [&](const core::Context&, const std::string&, const Json&) -> core::Result<Json> {
                           // Holds the handler while the result is read.
                           std::this_thread::sleep_for(std::chrono::milliseconds(150));
                           std::lock_guard lock(mu);
                           order.push_back("handled");
                           return Json();
                         });
  {
    std::lock_guard lock(mu);
    order.push_back("returned");
  }
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(order, (std::vector<std::string>{"handled", "returned"}));
}

TEST_F(WorkerTest, StopRunsBesideRunAndResultsMustBeObjects) {
  // A list gives the answers to successive calls of one method. The first "skill.run" is held
  // until "skill.stop" arrives, so the test would hang if Stop had to wait for Run to finish.
  Script(R"({"calls":{
      "skill.run":[{"steps":[{"wait_for":"skill.stop"}],"result":{"status":"stopping"}},{"result":5}],
      "skill.stop":[{"result":{"safe":true,"note":"held"}},{"result":[]}],
      "broken":{"error":{"code":7}}, "failing":{"error":{"message":"坏了"}}}})");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  auto run = std::async(std::launch::async,
                        [&] { return worker->Run(core::Context::Background(), Json::object(), NullHandler()); });
  auto stopped = worker->Stop(core::Context::Background(), Json{{"id", "stop-1"}, {"source", "user"}});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, (Json{{"safe", true}, {"note", "held"}}));
  auto ran = run.get();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(*ran, (Json{{"status", "stopping"}}));

  // Run only checks that the result is an object and leaves its content to the caller. The handler
  // passed here is not used, since the requests stay with the first Run's handler.
  auto second_run = worker->Run(core::Context::Background(), Json::object(), NullHandler());
  ASSERT_FALSE(second_run);
  EXPECT_EQ(second_run.error().Message(), "worker returned non-object result");
  auto second_stop = worker->Stop(core::Context::Background(), Json::object());
  ASSERT_FALSE(second_stop);
  EXPECT_EQ(second_stop.error().Message(), "worker stop returned non-object result");
  auto broken = worker->Call(core::Context::Background(), "broken", Json::object());
  ASSERT_FALSE(broken);
  // An error object without a message still fails the call, with "<nil>" in the place of the text.
  EXPECT_EQ(broken.error().Message(), "worker broken failed: <nil>");
  auto failing = worker->Call(core::Context::Background(), "failing", Json::object());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "worker failing failed: 坏了");

  bool stop_params_seen = false;
  for (const Json& message : Received()) {
    // Only the first stop is compared, because the second one was sent with an empty request.
    if (message.value("method", "") == "skill.stop" && !stop_params_seen) {
      EXPECT_EQ(message["params"], (Json{{"request", {{"id", "stop-1"}, {"source", "user"}}}}));
      stop_params_seen = true;
    }
  }
  EXPECT_TRUE(stop_params_seen);
}

TEST_F(WorkerTest, ShutdownAndKillEndTheWorker) {
  Script("{}");
  auto worker = MustStart();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->Shutdown(core::Context::Background()));
  auto received = Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(core::Marshal(received.back()), R"({"jsonrpc":"2.0","id":"pilot-2","method":"worker.shutdown"})");
  // The worker exits by itself once it has answered.
  EXPECT_TRUE(WaitGone(LastPid()));
  // Kill waits until the worker's end is recorded, which the end of the process alone does not
  // show. Only after it is the text for a normal exit, "worker process exited", certain.
  EXPECT_TRUE(worker->Kill());
  auto after = worker->Call(core::Context::Background(), "skill.validate_input", Json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "worker process exited");

  auto killed = MustStart();
  ASSERT_TRUE(killed);
  const pid_t pid = LastPid();
  EXPECT_TRUE(killed->Kill());
  // Checked without waiting, because Kill returns only after the process has ended. A second Kill
  // must succeed as well.
  EXPECT_FALSE(ports::process::Alive(pid));
  EXPECT_TRUE(killed->Kill());
  auto gone = killed->Call(core::Context::Background(), "skill.validate_input", Json::object());
  ASSERT_FALSE(gone);
}

TEST_F(WorkerTest, StandardErrorLinesReachTheCallback) {
  // 70 KiB are 71,680 bytes, of which the callback gets the first 65,536. The line "after" shows
  // that the dropped 6,144 bytes do not run into the next line.
  const std::string long_line(70 * 1024, 'e');
  Script(R"({"stderr":["one","two\r",")" + long_line + R"(","after"]})");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  WorkerSupervisor supervisor = Supervisor();
  supervisor.on_stderr_line = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
  };
  auto started = supervisor.Start(core::Context::Background(), definition_);
  ASSERT_TRUE(started) << started.error().Message();
  // The lock is declared after "started" and so is released before the worker is destroyed. The
  // destructor ends the task that runs the callback, and a callback still waiting for this mutex
  // would hold it up.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 4; }));
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], std::string(kMaxStderrLine, 'e'));
  EXPECT_EQ(lines[3], "after");
}

// A pure-Python wheel holding one module.
std::string Wheel(const std::string& name, const std::string& version, const std::string& module_text) {
  const std::string info = name + "-" + version + ".dist-info/";
  return skillarchive::MakeTestZip({
      skillarchive::ZipFile(name + ".py", module_text),
      skillarchive::ZipFile(info + "METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n"),
      skillarchive::ZipFile(info + "WHEEL",
                            "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
      skillarchive::ZipFile(info + "RECORD",
                            name + ".py,,\n" + info + "METADATA,,\n" + info + "WHEEL,,\n" + info + "RECORD,,\n"),
  });
}

TEST_F(WorkerTest, RunsFromTheSdkWheelInAPreparedEnvironment) {
  ports::process::Command probe;
  probe.path = fake_skill_sdk::Python();
  // Some Python installations come without these modules, and then no environment can be made.
  // Importing them in a child process tests just that, and the test is skipped instead of failing.
  probe.args = {"-c", "import venv, ensurepip"};
  auto probed = ports::process::Start(probe);
  ASSERT_TRUE(probed);
  auto probe_exit = (*probed)->Wait(core::Context::Background());
  if (!probe_exit || !probe_exit->Success()) GTEST_SKIP() << "python3 lacks venv or ensurepip";

  // Offline: the SDK wheel and the skill's one requirement in a wheelhouse.
  ScopedEnv index("PIP_INDEX_URL", "http://127.0.0.1:9/simple");
  ScopedEnv no_cache("PIP_NO_CACHE_DIR", "1");
  const fs::path wheels = folder_.path() / "wheels";
  fs::create_directories(wheels);
  // The wheel keeps its file name, because pip reads the package name, version and tags from it.
  const fs::path sdk = wheels / fs::path(fake_skill_sdk::WheelPath()).filename();
  fs::copy_file(fake_skill_sdk::WheelPath(), sdk);
  skillarchive::WriteTestFile(wheels / "tinydep-1.0-py3-none-any.whl", Wheel("tinydep", "1.0", "VALUE = 7\n"));
  skills::WriteSkillFiles(skill_dir_, {{"requirements.lock", "tinydep==1.0\n"}});
  Script(R"({"calls":{"skill.run":{"steps":[{"request":{"method":"log","params":{"message":"from the venv"}}}]}}})");

  auto installer = std::make_shared<skills::VenvSkillInstaller>();
  installer->base_directory = (folder_.path() / "envs").string();
  installer->python_executable = fake_skill_sdk::Python();
  installer->sdk_source = sdk.string();
  installer->wheelhouse = wheels.string();
  // Built without the fixture's helper on purpose: with no python_paths set, the worker can find
  // the SDK only where the installer has put it.
  WorkerSupervisor supervisor(ready_clock_);
  supervisor.installer = installer;
  auto started = supervisor.Start(core::Context::Background(), definition_);
  ASSERT_TRUE(started) << started.error().Message();
  std::vector<std::string> methods;
  auto run = (*started)->Run(core::Context::Background(), Json::object(),
                             [&](const core::Context&, const std::string& method, const Json&) -> core::Result<Json> {
                               methods.push_back(method);
                               return Json();
                             });
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(*run, Json::parse(R"({"status":"completed","result":{}})"));
  EXPECT_EQ(methods, std::vector<std::string>{"log"});
  auto starts = fake_skill_sdk::LogEvents(skill_dir_, "start");
  ASSERT_EQ(starts.size(), 1u);
  // The worker must run on the interpreter inside the prepared environment, which lies under the
  // base directory by skill name and version, and not on the one used to create it.
  EXPECT_EQ(starts[0]["argv"][0], (folder_.path() / "envs" / "pick" / "1.0.0" / "bin" / "python").string());
  EXPECT_TRUE((*started)->Shutdown(core::Context::Background()));
}

}  // namespace
}  // namespace talveron::pilot::worker
