// The supervisor in this process, against a fake ability framework that the
// test runs (the instance does not manage it) and the fixture bundle's fake
// pilot. The program's own tests (cmd/talveron-robot-instance) run it with
// a managed framework and the stop command.
#include "internal/robotlauncher/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/abilityframework/abilityframework_testing.h"
#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "internal/robotlauncher/files.h"
#include "internal/robotlauncher/instance_lock.h"
#include "internal/robotlauncher/managed_process.h"
#include "internal/robotlauncher/render.h"
#include "internal/robotlauncher/runtime_environment.h"
#include "internal/robotlauncher/unmanaged_framework_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/pilot_stop_report.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robotlauncher::supervisor_test {
namespace {

namespace fs = std::filesystem;
using robotinstance::ReadFile;
using robotinstance::State;
using robotinstance::TempDir;
using robotinstance::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Sets a variable of this process (which the supervisor hands on to its
// children) for one test.
class ScopedEnv {
 public:
  // name_ is declared before old_, so it is set first and the lookup reads the member, not the
  // moved-from parameter. The former value is thus captured before the body replaces it.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(core::env::Lookup(name_)) {
    EXPECT_TRUE(core::env::Set(name_, value));
  }
  // A variable that was not set before is removed again, not left behind with an empty value. A
  // destructor has no way to report a failure, so the result is dropped.
  ~ScopedEnv() { (void)(old_ ? core::env::Set(name_, *old_) : core::env::Unset(name_)); }
  // A copy would restore the same variable a second time, perhaps over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Waits until done() holds, looking every 20 ms; false after 60 s.
bool WaitUntil(const std::function<bool()>& done) {
  // One deadline bounds the whole wait, however long the single calls of done() take between the
  // pauses.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 60s);
  // The first look comes before any pause, so a condition that holds already returns at once. When
  // the context ends, SleepFor gives false and the last answer stands.
  bool held = done();
  while (!held && ctx.SleepFor(20ms)) held = done();
  cancel();
  return held;
}

// The permission bits with set-uid, set-gid and sticky (07777), without the file type. A path that
// stat cannot read gives 0, which fails a comparison with 0640.
unsigned Mode(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A state that cannot be read fails the test but does not stop it: the caller goes on with a
// default State. ASSERT_* is no choice here, as it needs a function that returns void.
State StateOf(const std::string& instance) {
  auto state = robotinstance::ReadState(instance);
  EXPECT_TRUE(state) << state.error().Message();
  return state ? *state : State{};
}

// Run on a thread of its own, stopped by ending its context.
class Supervised {
 public:
  // A null clock means the system clock. The thread keeps the pointer, so a clock passed in must
  // outlive this object: declare it before the Supervised in a test.
  Supervised(const std::string& instance, const core::Clock* clock) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    // The lambda holds its own copies of the context and the path, because the constructor's
    // locals are gone while the thread still runs.
    thread_ = std::thread([this, ctx = ctx, instance, clock] {
      result_ = Run(ctx, instance, RunOptions{}, clock != nullptr ? *clock : core::SystemClock(), core::SystemClock());
    });
  }
  // The cancel must come before the join, or a run that nobody stopped would block the test here.
  // This also covers a test that left early through a failed ASSERT: destroying a std::thread that
  // is still joinable ends the whole process.
  ~Supervised() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  // Only asks for the stop and returns at once; Join waits for the end and gives the outcome.
  void Stop() { cancel_(); }
  core::Status Join() {
    // The join orders the thread's write of result_ before the read below. Call Join once: a
    // second join of the same thread throws.
    thread_.join();
    return result_;
  }

 private:
  core::CancelFunc cancel_;
  core::Status result_;
  std::thread thread_;
};

// Adds the fake pilot to the framework fixture. The pilot writes a JSON record to record_path_,
// which the tests use in both directions: its content shows how the pilot was started, and its
// absence shows that no pilot ran. TearDown finds a leftover pilot through the same file.
class SupervisorTest : public UnmanagedFrameworkTest {
 protected:
  void TearDown() override {
    // A fake pilot that a failed test left running goes now.
    auto record = core::Parse(ReadFile(record_path_));
    // Without a readable record that holds a pid there is nothing to clean up, as in the tests
    // that never start a pilot.
    if (!record || !record->contains("pid")) return;
    const int pid = (*record)["pid"].get<int>();
    // The pid may belong to an unrelated process by now, so the command line must name the fake
    // pilot before anything is killed. The negative pid addresses the whole process group, which
    // takes the pilot's children along.
    if (ports::process::Alive(pid) &&
        ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("fake_pilot.py") != std::string::npos) {
      (void)::kill(-pid, SIGKILL);
    }
  }

  // Keeps the order of Calls(), so the tests can check which ability was stopped first.
  std::vector<std::string> Deletes() {
    std::vector<std::string> deletes;
    for (const auto& call : Calls()) {
      if (call.starts_with("DELETE ")) deletes.push_back(call);
    }
    return deletes;
  }

  // The fake pilot's record once it listens on its stop event.
  core::Json PilotRecord() {
    // Polls until the file parses as JSON. A file that is missing or only half written counts as
    // not there yet and is read again 20 ms later.
    std::optional<core::Json> record;
    EXPECT_TRUE(WaitUntil([&] {
      auto parsed = core::Parse(ReadFile(record_path_));
      if (parsed) record = std::move(*parsed);
      return parsed.has_value();
    })) << "the fake pilot never listened";
    // After a time-out the failure is already recorded, and the caller gets an empty object.
    return record.value_or(core::Json::object());
  }

  bool WaitForStatus(const std::string& instance, std::string_view status) {
    // Reads the state file anew on each look; a read that fails counts as "not yet", not as a
    // failure of the test.
    return WaitUntil([&] {
      auto state = robotinstance::ReadState(instance);
      return state && state->status == status;
    });
  }

  // Must stay above record_env_, whose initializer uses it: members are initialized in the order
  // of their declaration.
  const std::string record_path_ = dir_.At("pilot-record.json");
  // In place before the test body runs, so a supervisor or pilot started there inherits it.
  ScopedEnv record_env_{"TALVERON_FAKE_PILOT_RECORD", record_path_};
};

// Six ways to be refused, each with its own message. In each case the state file must stay byte
// for byte the same and no supervisor PID file may appear; after all of them the fake framework
// must have had no request and no pilot may have run.
TEST_F(SupervisorTest, RefusesAnInstanceItCannotTakeWithoutTouchingIt) {
  const std::string rendered = RenderInstance();
  robotinstance::Config unsupported = robotinstance::InstanceConfig();
  unsupported.body.bundle = robot_bundle::FixtureRoot();
  unsupported.body.robot.backend_profile = "fake-v9";
  ASSERT_TRUE(robotinstance::WriteConfig(dir_.At("unsupported/instance.yaml"), unsupported));
  // The run folder is made by hand because the lock file lives in it. Without it this case would
  // end with the same open error as the first one and never reach the check of the profile.
  fs::create_directories(dir_.Path() / "unsupported" / "run");

  // Supervised states whose supervisor is gone: a new run must not guess.
  std::vector<std::string> supervised;
  for (const char* status : {"starting", "running", "stopping"}) {
    const fs::path copy = dir_.Path() / status;
    // Each copy is a folder with files of its own, so the lock taken below on the rendered
    // instance does not block these three.
    fs::copy(rendered, copy, fs::copy_options::recursive);
    State state = StateOf(rendered);
    state.status = status;
    state.supervisor_pid = 999999;
    robotinstance::WriteStateFile(copy, state);
    supervised.push_back(copy.string());
  }
  // Held to the end of the test. The holder is this very process, so the third case also shows
  // that the lock keeps out a second taker within one process, although the message speaks of
  // another one.
  auto held = InstanceLock::Acquire(rendered);
  ASSERT_TRUE(held) << held.error().Message();

  struct Case {
    std::string instance;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_.At("never-rendered"),
       "open " + dir_.At("never-rendered/run/instance.lock") + ": No such file or directory"},
      {dir_.At("unsupported"), "bundle fixture-arm 不支持 backend/profile fake/fake-v9"},
      {rendered, "实例已由另一个 talveron-robot-instance 进程管理"},
      {supervised[0], "实例当前状态为 starting，拒绝重复启动"},
      {supervised[1], "实例当前状态为 running，拒绝重复启动"},
      {supervised[2], "实例当前状态为 stopping，拒绝重复启动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    // Read right before the run, so that any write shows, even one that changes nothing but the
    // revision.
    const std::string before = ReadFile(robotinstance::StatePath(c.instance));
    auto run = robotlauncher::Run(core::Context::Background(), c.instance, RunOptions{}, core::SystemClock(),
                                  core::SystemClock());
    ASSERT_FALSE(run);
    // Only the start of the message is fixed; details may follow it.
    EXPECT_THAT(run.error().Message(), StartsWith(c.error));
    EXPECT_EQ(ReadFile(robotinstance::StatePath(c.instance)), before);
    EXPECT_FALSE(fs::exists(SupervisorPIDPath(c.instance)));
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(record_path_));
}

// The whole life of a run: "starting", "running" with its processes and
// ids, then a stop request, a safe stop proven by the pilot's report, the
// abilities stopped last first, and "stopped".
TEST_F(SupervisorTest, AStopRequestEndsStoppedWithThePilotsEvidence) {
  const std::string instance = RenderInstance();
  const core::Time start = *core::Time::ParseRFC3339("2026-05-01T10:00:00Z");
  // The supervisor's own clock stands still until the test moves it, so the times in the state can
  // be compared exactly.
  core::FakeClock clock(start);
  // Must be read before the run starts, since its thread writes the state right away. From a
  // rendered revision of 1, the state would be at 5 when running and at 8 when stopped.
  const int64_t rendered_revision = StateOf(instance).revision;
  Supervised run(instance, &clock);

  // The record and the status are awaited separately because different processes write them: the
  // pilot the one, the supervisor the other.
  const core::Json record = PilotRecord();
  ASSERT_TRUE(WaitForStatus(instance, "running"));
  const State running = StateOf(instance);
  // The supervisor is a thread of the test, so its pid is the test's own.
  EXPECT_EQ(running.supervisor_pid, ::getpid());
  EXPECT_EQ(running.supervisor_identity, *ports::stop::Identity(::getpid()));
  // The framework is not managed by this instance, so no pid is kept for it and, below, no PID
  // file is written.
  EXPECT_EQ(running.ability_framework_pid, 0);
  ASSERT_GT(running.pilot_pid, 0);
  EXPECT_EQ(record["pid"], running.pilot_pid);
  // ASSERT, not EXPECT, because the checks after the stop index both entries.
  ASSERT_EQ(running.ability_instance_ids.size(), 2u);
  EXPECT_EQ(running.started_at, start);
  EXPECT_EQ(running.stopped_at, core::Time());
  EXPECT_EQ(running.error, "");
  EXPECT_FALSE(running.stop_evidence);
  // starting, then one write per confirmed ability, then running.
  EXPECT_EQ(running.revision, rendered_revision + 4);
  EXPECT_EQ(ReadFile(SupervisorPIDPath(instance)), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ReadFile(PilotPIDPath(instance)), std::to_string(running.pilot_pid) + "\n");
  // Read and write for the owner, read for the group, nothing for others.
  EXPECT_EQ(Mode(PilotPIDPath(instance)), 0640u);
  EXPECT_FALSE(fs::exists(AbilityFrameworkPIDPath(instance)));

  // The pilot's side of the contract: 18 arguments, the credential only in
  // its environment.
  const std::string bundle = robot_bundle::FixtureRoot();
  const std::string token = robotinstance::InstanceConfig().body.talveron_server.access_token;
  // The search of the command line below needs a token with content: an empty text is found in
  // every text.
  ASSERT_FALSE(token.empty());
  // Nine options with a value each make the 18 arguments. The comparison is exact, so a changed
  // order or an added option fails here as well.
  EXPECT_EQ(record["argv"],
            core::Json(std::vector<std::string>{
                "--profile", instance + "/robot-deployment.yaml", "--server-ws", "ws://127.0.0.1:8081/ws/pilot",
                "--server-http", "http://127.0.0.1:8080", "--pilot-id", "pilot-arm-1", "--data-dir",
                instance + "/pilot", "--skill-storage", instance + "/pilot/skills", "--skill-sdk-source",
                bundle + "/sdk/talveron_robot_skill_sdk-0.1.0-py3-none-any.whl", "--python",
                bundle + "/python/bin/python3", "--pilot-version", "1.0.0"}));
  EXPECT_EQ(record["environ"]["TALVERON_PILOT_ACCESS_TOKEN"], token);
  EXPECT_EQ(record["environ"]["TALVERON_PILOT_STOP_REPORT"], instance + "/pilot/stop-result.json");
  // A TMPDIR inherited from the test's own environment is fine; only the framework's temporary
  // folder must not reach the pilot. The contains() check comes first so that a missing key is
  // never looked up.
  EXPECT_FALSE(record["environ"].contains("TMPDIR") &&
               record["environ"]["TMPDIR"] == instance + "/ability-framework/tmp");
  EXPECT_EQ(record["cwd"], instance);
  // Other users of a machine can usually read a process's command line under /proc, which is why
  // the token must not appear there.
  EXPECT_THAT(ReadFile("/proc/" + std::to_string(running.pilot_pid) + "/cmdline"), ::testing::Not(HasSubstr(token)));

  // A second supervisor of the instance is turned away and writes nothing.
  auto second =
      robotlauncher::Run(core::Context::Background(), instance, RunOptions{}, core::SystemClock(), core::SystemClock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "实例已由另一个 talveron-robot-instance 进程管理");
  EXPECT_EQ(StateOf(instance).revision, running.revision);

  // Marks where the requests of the start end, so that those of the stop can be checked on their
  // own.
  const std::size_t calls_before_stop = Calls().size();
  // Moved before the stop is asked for: a stop time of 10:05 can then be told from the start time
  // of 10:00.
  clock.Set(*core::Time::ParseRFC3339("2026-05-01T10:05:00Z"));
  // For the supervisor, the end of its context is the stop request.
  run.Stop();
  auto result = run.Join();
  ASSERT_TRUE(result) << result.error().Message();

  const State stopped = StateOf(instance);
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.supervisor_pid, 0);
  EXPECT_EQ(stopped.pilot_pid, 0);
  // The identity and the ability ids outlast the run; only the pids are cleared.
  EXPECT_EQ(stopped.supervisor_identity, running.supervisor_identity);
  EXPECT_EQ(stopped.ability_instance_ids, running.ability_instance_ids);
  EXPECT_EQ(stopped.started_at, start);
  EXPECT_EQ(stopped.stopped_at, clock.Now());
  EXPECT_EQ(stopped.error, "");
  ASSERT_TRUE(stopped.stop_evidence);
  const auto& evidence = *stopped.stop_evidence;
  EXPECT_TRUE(evidence.safe);
  EXPECT_TRUE(evidence.hold_confirmed);
  EXPECT_TRUE(evidence.pilot_exited_cleanly);
  EXPECT_EQ(evidence.reason, robotinstance::kPilotStopSafeReason);
  // An empty list that is present: the report said that nothing was active. With no report the
  // field has no value at all, as the next test checks.
  EXPECT_EQ(evidence.active_invocations, std::vector<std::string>{});
  // Only checked for being set, because the pilot is a process of its own that the fake clock does
  // not reach. recorded_at below comes from the supervisor and is exact.
  EXPECT_FALSE(evidence.finished_at.IsZero());
  EXPECT_EQ(evidence.ability_stop_requested, 2);
  EXPECT_EQ(evidence.ability_stop_confirmed, 2);
  EXPECT_EQ(evidence.recorded_at, clock.Now());
  // stopping, stopping with the evidence, stopped.
  EXPECT_EQ(stopped.revision, running.revision + 3);

  std::vector<std::string> after = Calls();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(calls_before_stop));
  // The whole list is compared, so it also shows that both DELETE requests go out before the
  // heartbeats are read and that nothing else is asked after the stop.
  EXPECT_THAT(after, ElementsAre("DELETE /api/instance/" + running.ability_instance_ids[1],
                                 "DELETE /api/instance/" + running.ability_instance_ids[0],
                                 "GET /api/ability-heartbeat", "GET /api/ability-heartbeat"));
  EXPECT_THAT(ReadFile(fs::path(instance) / "pilot/logs/pilot.log"), HasSubstr("fake-pilot listening on "));
  EXPECT_EQ(Mode(fs::path(instance) / "pilot/logs/pilot.log"), 0640u);
}

// The report of an earlier run is gone before the pilot starts: a pilot
// that stops without writing one cannot pass with it.
TEST_F(SupervisorTest, AnEarlierReportNeverPassesForThisPilots) {
  const std::string instance = RenderInstance();
  const std::string report_path = robotinstance::PilotStopReportPath(instance);
  // Filled in like the report of a good stop, so that it could be taken for one if it were still
  // there.
  robotinstance::PilotStopReport old;
  old.safe = old.hold_confirmed = true;
  old.reason = std::string(robotinstance::kPilotStopSafeReason);
  old.finished_at = *core::Time::ParseRFC3339("2026-04-01T00:00:00Z");
  ASSERT_TRUE(robotinstance::WritePilotStopReport(report_path, old));
  // Set before the run, whose thread starts the pilot at once. Being declared first, it is also
  // restored last, after the supervisor's thread has been joined, so the environment does not
  // change under that thread.
  ScopedEnv mode("TALVERON_FAKE_PILOT_MODE", "no-report");
  Supervised run(instance, nullptr);
  (void)PilotRecord();
  ASSERT_TRUE(WaitForStatus(instance, "running"));
  // Checked while the pilot still runs: the old file went at the start, not in the course of the
  // stop.
  EXPECT_FALSE(fs::exists(report_path));
  const State running = StateOf(instance);

  run.Stop();
  auto result = run.Join();
  ASSERT_FALSE(result);
  // The returned error and the state's error hold this full text; the reason in the evidence holds
  // only the part after the prefix.
  const std::string error = "Robot 安全停止证据未确认: open " + report_path + ": No such file or directory";
  EXPECT_EQ(result.error().Message(), error);
  // Callers tell an unconfirmed stop from other failures by this error, not by the text.
  EXPECT_TRUE(result.error().Is(ErrStopUnconfirmed));

  const State interrupted = StateOf(instance);
  EXPECT_EQ(interrupted.status, "interrupted");
  EXPECT_EQ(interrupted.error, error);
  EXPECT_EQ(interrupted.supervisor_pid, 0);
  // Unlike "failed" and "stopped", "interrupted" keeps the pilot's pid and sets no stop time,
  // since nothing proved that the robot came to a safe stop.
  EXPECT_EQ(interrupted.pilot_pid, running.pilot_pid);
  EXPECT_EQ(interrupted.stopped_at, core::Time());
  ASSERT_TRUE(interrupted.stop_evidence);
  EXPECT_EQ(interrupted.stop_evidence->reason, "open " + report_path + ": No such file or directory");
  EXPECT_FALSE(interrupted.stop_evidence->pilot_exited_cleanly);
  EXPECT_FALSE(interrupted.stop_evidence->active_invocations);
  // Counts the run's two abilities although the fake saw no DELETE, as checked below. Here the
  // number is therefore no sign that requests were sent.
  EXPECT_EQ(interrupted.stop_evidence->ability_stop_requested, 2);
  EXPECT_EQ(interrupted.stop_evidence->ability_stop_confirmed, 0);
  // The abilities were left running for whoever settles the instance.
  EXPECT_TRUE(Deletes().empty());
}

// A stop request that comes while the supervisor still waits for the
// framework ends that wait; the run ends "failed", not "stopped".
TEST_F(SupervisorTest, AStopWhileWaitingForReadinessEndsFailed) {
  // With each look at the instances answered by 503, the framework never counts as ready and the
  // supervisor stays in its wait.
  Script(R"({"routes": {"GET /api/instance": {"status": 503, "body_text": "warming up"}}})");
  const std::string instance = RenderInstance();
  Supervised run(instance, nullptr);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 60s);
  // The first request proves that the wait has begun. Without this the stop could come before it
  // and the test would cover another path.
  auto asked = fake_->WaitForRequests(ctx, 1, "/api/instance");
  cancel();
  ASSERT_TRUE(asked) << asked.error().Message();
  run.Stop();
  auto result = run.Join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr("context canceled"));
  // No pilot was started, so there is no safe stop left to prove and the run may end as a plain
  // failure.
  EXPECT_FALSE(result.error().Is(ErrStopUnconfirmed));

  const State failed = StateOf(instance);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, result.error().Message());
  EXPECT_EQ(failed.supervisor_pid, 0);
  // The run uses the system clock here, so the time can only be checked for being set.
  EXPECT_NE(failed.stopped_at, core::Time());
  // Evidence is written even when nothing was activated; both counts are then 0.
  ASSERT_TRUE(failed.stop_evidence);
  EXPECT_EQ(failed.stop_evidence->ability_stop_requested, 0);
  EXPECT_EQ(failed.stop_evidence->ability_stop_confirmed, 0);
  EXPECT_FALSE(fs::exists(record_path_));
  EXPECT_FALSE(fs::exists(PilotPIDPath(instance)));
}

// An ability whose heartbeat never comes fails the run after the readiness
// time-out (2 s in this copy of the bundle), which the client's polls reach
// on a fake clock that each pause moves on; the instance it activated is
// stopped with the one before it.
TEST_F(SupervisorTest, AnAbilityWithoutAHeartbeatEndsFailedAndIsStopped) {
  // A copy of its own, because the manifest is changed below and other tests read the shared
  // fixture.
  const fs::path bundle = dir_.Path() / "bundle";
  robot_bundle::CopyFixture(bundle);
  std::string manifest = ReadFile(bundle / "bundle.yaml");
  const std::size_t at = manifest.find("readinessTimeout: 30s");
  // Stops the test if the fixture's text has changed; replace() at npos would throw.
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, std::string("readinessTimeout: 30s").size(), "readinessTimeout: 2s");
  WriteFile(bundle / "bundle.yaml", manifest);
  Script(R"({"templates": [{"name": "gripper-template", "ability_name": "GripperAbility", "heartbeats": 1}]})");
  const std::string instance = RenderInstance(bundle.string());

  // Only the framework client runs on this clock. The supervisor keeps the system clock, so the
  // two arguments of Run must not be swapped.
  core::FakeClock client_clock;
  abilityframework::testing::ClockPacer pacer(client_clock);
  RunOptions options;
  // The options hold a bare pointer, so the pacer has to live until Run returns.
  options.client.pacer = &pacer;
  // Runs on the test's own thread with a context that nobody cancels: it returns only when the run
  // itself comes to an end.
  auto result = robotlauncher::Run(core::Context::Background(), instance, options, core::SystemClock(), client_clock);
  ASSERT_FALSE(result);
  // The state lists confirmed abilities only, so the id of the gripper has to come from the fake,
  // by the name of its template.
  std::string gripper;
  auto state = fake_->State();
  ASSERT_TRUE(state) << state.error().Message();
  for (const auto& i : (*state)["instances"]) {
    if (i["cr_name"] == "gripper-template") gripper = i["instance_id"];
  }
  ASSERT_FALSE(gripper.empty());
  const std::string error =
      "确认 Ability gripper heartbeat: Ability 实例 " + gripper + " 没有上报期望 heartbeat GripperAbility";
  EXPECT_EQ(result.error().Message(), error);

  const State failed = StateOf(instance);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, error);
  ASSERT_EQ(failed.ability_instance_ids.size(), 1u);  // the one confirmed
  EXPECT_NE(failed.stopped_at, core::Time());
  ASSERT_TRUE(failed.stop_evidence);
  // Two, although the state names one id: the instance that was activated but never confirmed has
  // to be stopped too, and goes first as the later one.
  EXPECT_EQ(failed.stop_evidence->ability_stop_requested, 2);
  EXPECT_EQ(failed.stop_evidence->ability_stop_confirmed, 2);
  EXPECT_THAT(Deletes(),
              ElementsAre("DELETE /api/instance/" + gripper, "DELETE /api/instance/" + failed.ability_instance_ids[0]));
  EXPECT_FALSE(fs::exists(record_path_));
}

// The pilot's stop request, on the fixture's fake pilot started directly.
TEST_F(SupervisorTest, AGracefulStopNeedsACleanExitInTime) {
  // Starts a pilot without a supervisor and returns once it listens. A start that failed gives
  // nullptr, which the callers check before they use it.
  auto start = [&](const std::string& mode, const std::string& status) {
    std::vector<std::string> env = OwnEnvironment();
    env = SetEnvironment(env, "TALVERON_ABILITY_PYTHON", robot_bundle::FixtureRoot() + "/python/bin/python3");
    env = SetEnvironment(env, "TALVERON_FAKE_PILOT_MODE", mode);
    env = SetEnvironment(env, "TALVERON_FAKE_PILOT_STOP_STATUS", status);
    env = SetEnvironment(env, "TALVERON_PILOT_STOP_REPORT", dir_.At("report.json"));
    // The record of the pilot before would satisfy PilotRecord at once, before the new pilot
    // listens.
    fs::remove(record_path_);
    auto started = StartProcess(kPilotName, robot_bundle::FixtureRoot() + "/bin/talveron-pilot", {},
                                dir_.Path().string(), dir_.At("pilot.log"), env);
    EXPECT_TRUE(started) << started.error().Message();
    (void)PilotRecord();
    return started ? std::move(*started) : nullptr;
  };

  // This pilot is set to exit with status 3, which alone makes the stop count as failed.
  auto failing = start("report", "3");
  ASSERT_NE(failing, nullptr);
  auto stopped = RequestGracefulStop(*failing, 60s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "talveron-pilot 安全停止返回非零状态: exit status 3");

  auto deaf = start("ignore", "0");
  ASSERT_NE(deaf, nullptr);
  // The pilot ignores the request, so the limit is short: the test has to sit it out in full.
  auto ignored = RequestGracefulStop(*deaf, 300ms);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().Message(), "talveron-pilot 未在 300ms 内返回安全停止证据");
  // Running out of time does not kill the pilot. That is left to the caller, here with Terminate.
  EXPECT_TRUE(ports::process::Alive(deaf->pid()));
  EXPECT_TRUE(Terminate(deaf.get(), 60s));
}

// The two ways to close a state after a failure. "failed" clears the three pids and sets the stop
// time; "interrupted" clears only the supervisor's pid and leaves the stop time unset. Both return
// the failure they were given, joined with the write's own error if the state cannot be saved.
TEST(FinishTest, WritesTheFinalStateOrJoinsItsWriteFailure) {
  TempDir dir;
  State state;
  state.instance_name = "inst-1";
  state.status = "stopping";
  state.revision = 6;
  state.supervisor_pid = 11;
  state.ability_framework_pid = 12;
  state.pilot_pid = 13;
  state.supervisor_identity = "00000000000000aa";
  const core::FakeClock clock(*core::Time::ParseRFC3339("2026-05-01T11:00:00Z"));
  const core::Error failure = core::Error::New("Ability 停止失败");

  robotinstance::WriteStateFile(dir.Path(), state);
  core::Error failed = FinishFailed(dir.Path().string(), failure, state, clock);
  // The very same error comes back, not a wrapped one, as long as the write succeeds.
  EXPECT_TRUE(failed.SameIdentity(failure));
  State written = StateOf(dir.Path().string());
  EXPECT_EQ(written.status, "failed");
  EXPECT_EQ(written.error, "Ability 停止失败");
  // One write on top of the 6 above.
  EXPECT_EQ(written.revision, 7);
  EXPECT_EQ(written.stopped_at, clock.Now());
  EXPECT_EQ(written.supervisor_pid + written.ability_framework_pid + written.pilot_pid, 0);
  EXPECT_EQ(written.supervisor_identity, "00000000000000aa");

  // Given the same state again, whose pids 12 and 13 are still found below: FinishFailed cleared
  // them in the file, not in the caller's state.
  core::Error interrupted = FinishInterrupted(dir.Path().string(), failure, state, clock);
  EXPECT_TRUE(interrupted.SameIdentity(failure));
  written = StateOf(dir.Path().string());
  EXPECT_EQ(written.status, "interrupted");
  EXPECT_EQ(written.supervisor_pid, 0);
  EXPECT_EQ(written.ability_framework_pid, 12);
  EXPECT_EQ(written.pilot_pid, 13);
  EXPECT_EQ(written.stopped_at, core::Time());

  // A state file that cannot be replaced (a folder stands in its place).
  TempDir blocked;
  // The inner folder keeps state.json from being empty, so a plain remove could not clear the path
  // either.
  fs::create_directories(blocked.Path() / "run" / "state.json" / "x");
  core::Error not_failed = FinishFailed(blocked.Path().string(), failure, state, clock);
  EXPECT_THAT(not_failed.Message(), StartsWith("Ability 停止失败; 写入失败状态: "));
  // Now the error is a joined one, so its identity differs, but the first failure must still be
  // found in it.
  EXPECT_TRUE(not_failed.Is(failure));
  core::Error not_interrupted = FinishInterrupted(blocked.Path().string(), failure, state, clock);
  EXPECT_THAT(not_interrupted.Message(), StartsWith("Ability 停止失败; 写入 interrupted 状态: "));
  EXPECT_TRUE(not_interrupted.Is(failure));
}

}  // namespace
}  // namespace talveron::robotlauncher::supervisor_test
