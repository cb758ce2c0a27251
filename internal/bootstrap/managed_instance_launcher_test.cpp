// The managed robot instance launcher against the fake talveron-robot-instance
// program: the instance document and the render, the supervisor and its
// waiter, the readiness wait on a manual clock, the stop with its evidence
// and the reclaim with its process checks.
#include "internal/bootstrap/managed_instance_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "internal/bootstrap/managed_pilot_readiness.h"
#include "internal/bootstrap/managed_process_checks.h"
#include "internal/pilot/ticker/ticker_testing.h"
#include "internal/ports/platform/platform.h"
#include "internal/ports/process/process.h"
#include "internal/robot/enrollments.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/enrollments.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "pkg/robotinstance/state.h"

namespace talveron::bootstrap::managed_instance_launcher_test {
namespace {

namespace fs = std::filesystem;
using robotruntime::LaunchRequest;
using robotruntime::RuntimeInstance;
using ::testing::HasSubstr;

// This context has no deadline and is not cancelled, so a Stop called with it falls back to the
// full 45 s; tests that need a limit derive their own from it.
const core::Context kCtx = core::Context::Background();
// The name is built from the values Request() sends: "robot-", the scene "scene-7-a", "-" and the
// robot "arm_1". SetUp names the data folder after it, and the launcher names the instance
// document after it, so the three have to change together.
constexpr const char* kInstance = "robot-scene-7-a-arm_1";

// A missing file reads as an empty string, not as a failure. On a FIFO the open blocks until a
// writer comes and the read goes on until that writer closes, which is what AwaitSupervisor relies
// on.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before a program started next looks at the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned Mode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission bits: a regular file's 0100600
  // becomes 0600. After a failed stat the zeroed struct yields 0.
  return st.st_mode & 07777;
}

// Whether pid is gone or has ended (waits at most 20 s for it).
bool Ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto stat = ports::platform::ReadProcStat(pid);
    // A process that was killed but not yet reaped still has a stat entry, so its state is looked
    // at as well as whether the entry can be read.
    if (!stat || ports::platform::Ended(stat->state)) return true;
    std::this_thread::yield();
  }
  return false;
}

// Keeps the exits it is told about.
class RecordingExitObserver final : public robotruntime::InstanceExitObserver {
 public:
  // Runs on one of the launcher's waiter tasks while the test thread may be blocked in Await,
  // hence the lock around the list and the notify.
  void InstanceExited(const std::string& instance_id, const core::Error& cause) override {
    std::lock_guard lock(mu_);
    exits_.push_back(instance_id + ": " + cause.Message());
    changed_.notify_all();
  }
  // The exits, once there is one (at most 20 s).
  std::vector<std::string> Await() {
    std::unique_lock lock(mu_);
    // The predicate covers an exit recorded before the wait began. After 20 s without one the
    // empty list is returned, so the caller's size check fails and the test does not hang.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !exits_.empty(); });
    return exits_;
  }
  std::vector<std::string> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> exits_;
};

// Runs a real launcher over a temporary store, a bundle whose programs are links to the fake one,
// and clocks moved by hand. Tests steer the fake with files in control_ (run.exit, render.hang,
// stop_evidence.json), call the launcher, then compare its results with the recorded calls, the
// instance folder, the log and the observer.
class ManagedLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_.path() / "bundle";
    fs::create_directories(bundle_ / "bin");
    fs::create_symlink(FAKE_ROBOT_INSTANCE_BIN, bundle_ / kInstanceLauncherProgram);
    // The pilot and the launcher program are links to one binary, so a single live process can be
    // recorded first as supervisor and then as pilot; ReclaimChecksTheRecordedProcesses depends on
    // that.
    fs::create_symlink(FAKE_ROBOT_INSTANCE_BIN, bundle_ / kPilotProgram);
    control_ = bundle_ / "fake-control";
    fs::create_directories(control_);
    data_ = dir_.path() / "data" / "robots" / "arm_1" / kInstance;
    // The data folder exists but is empty when a test begins. The render refuses a folder with
    // content, so anything added here would make a plain Start fail.
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms(0750));
    cfg_.ServerHTTP = "http://127.0.0.1:8080/";
    cfg_.ServerWS = "ws://127.0.0.1:1/ws/pilot//";
    Make();
  }

  void TearDown() override {
    // The waiters are joined before the kill below, so that the kill is not taken for an
    // unexpected exit. Destroying the launcher leaves the supervisors running, which is why the
    // kill is needed at all.
    launcher_.reset();
    // Whatever a test left running goes with its group.
    auto state = robotinstance::ReadState(data_.string());
    // A negative pid signals the whole process group. The check for a positive pid matters: with 0
    // the call would become kill(0, SIGKILL) and end the test's own group.
    if (state && state->supervisor_pid > 0) ::kill(-state->supervisor_pid, SIGKILL);
  }

  void Make() {
    launcher_.reset();
    ManagedLauncherServices services{&robots_, &enrollments_, &pilots_, &desired_};
    // Only the clocks are set; the readiness limit (300 s), the tick (500 ms) and the stop time
    // (45 s) keep their defaults, and the tests below count on the last two.
    ManagedLauncherOptions options{.ticks = ticks_, .now = clock_};
    auto made = ManagedRobotInstanceLauncher::New(services, db_.logger, cfg_, options);
    ASSERT_TRUE(made) << made.error().Message();
    launcher_ = std::move(*made);
    // The launcher is handed a plain pointer, so observer_ has to outlive it; it does, being
    // declared before launcher_.
    launcher_->SetExitObserver(&observer_);
  }

  RuntimeInstance Instance() const {
    RuntimeInstance inst;
    inst.instance_id = kInstance;
    inst.pilot_instance_id = "pilot-arm_1";
    inst.robot_id = "arm_1";
    inst.backend = "mujoco";
    // Stop accepts this status, while a reclaim refuses it; tests of the reclaim set
    // kStateInterrupted on their copy first.
    inst.status = robotruntime::kStateStarting;
    inst.ability_framework_port = 18123;
    inst.data_directory = data_.string();
    return inst;
  }

  LaunchRequest Request() const {
    LaunchRequest req;
    req.instance = Instance();
    req.bundle.name = "arm";
    req.bundle.path = bundle_.string();
    req.descriptor.robot_id = "arm_1";
    req.descriptor.scene_instance_id = "scene-7-a";
    req.descriptor.model = "arm-7";
    req.descriptor.backend = "mujoco";
    req.descriptor.backend_profile = "default";
    req.descriptor.endpoint = "http://127.0.0.1:9100";
    req.descriptor.urdf_path = "models/arm.urdf";
    // This has to be valid JSON, otherwise building the instance document fails before anything is
    // rendered.
    req.descriptor.configuration = R"({"speed":2})";
    req.descriptor.tools.push_back({"gripper-1", "left", "gripper", "tool0", "j7", 0.08, 20, 40});
    return req;
  }

  // Every recorded call of the fake program.
  std::vector<core::Json> Calls() const {
    // If the fake has not been called there is no file, the loop does not run and the list is
    // empty; tests use that to show that no command was started.
    std::vector<core::Json> calls;
    std::ifstream in(control_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(*core::Parse(line));
    return calls;
  }

  // The pilot as a converged pilot reports itself, connected.
  void ConnectReadyPilot(const std::string& af_status = "ready") {
    store::RobotPilot pilot;
    pilot.pilot_instance_id = "pilot-arm_1";
    pilot.robot_id = "arm_1";
    pilot.status = "online";
    pilot.ability_framework_status = af_status;
    // Readiness needs at least one ability, each with the health "healthy" in exactly this
    // spelling. With no desired skills stored, this one entry and the status "ready" are enough to
    // converge.
    pilot.abilities = core::Json::array({{{"id", "arm"}, {"health", "healthy"}}});
    auto connected = robots_.Connect(pilot);
    ASSERT_TRUE(connected) << connected.error().Message();
    registration_ = *connected;
  }

  // The supervisor's pid once its state names it.
  int AwaitSupervisor() {
    std::string byte = Read(control_ / "run.started");  // opens the FIFO: waits for the writer
    EXPECT_EQ(byte, "1");
    // The state is read only after the byte has arrived through the FIFO, because before that the
    // supervisor's pid may not be in it. The test must make the FIFO before Start. An unreadable
    // state gives 0, which the callers reject.
    auto state = robotinstance::ReadState(data_.string());
    EXPECT_TRUE(state) << state.error().Message();
    return state ? state->supervisor_pid : 0;
  }

  // Makes the folder look rendered without a Start, so the launcher holds no supervisor for it.
  // The bundle record is written too because Stop takes the bundle's root from it and fails when
  // it is blank.
  void WriteState(const std::string& json) {
    Write(data_ / "run" / "state.json", json);
    Write(data_ / "run" / "bundle.json", R"({"bundle_root":")" + bundle_.string() + R"("})");
  }

  std::vector<core::Json> Logs(std::string_view msg) const { return db_.log->Records(msg); }

  // Members are destroyed in reverse order, so those that borrow come after what they borrow:
  // areas_ uses the store, robots_ and enrollments_ use areas_, and launcher_ uses nearly
  // everything and stands last.
  store::TestStore db_ = store::OpenTestStore();
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*db_};
  robot::Service robots_{areas_.Areas(), sink_, core::SystemClock()};
  robot::PilotEnrollments enrollments_{areas_.enrollments, core::SystemClock()};
  store::RobotPilots& pilots_ = areas_.pilots;
  store::Enrollments& desired_ = areas_.enrollments;
  // Readiness pauses end only when a test advances this clock, so no test waits out the real 500
  // ms.
  pilot::ticker::testing::ManualClock ticks_;
  // Ahead of the real time: a context's deadline counted from it lies in
  // the real future, so that the deadline timer leaves it alone.
  core::FakeClock clock_{core::Time::FromUnix(4102444800)};  // 2100-01-01
  RecordingExitObserver observer_;
  store::TempDir dir_;
  config::RobotRuntimeConfig cfg_;
  fs::path bundle_, control_, data_;
  std::optional<robot::PilotRegistration> registration_;
  std::shared_ptr<ManagedRobotInstanceLauncher> launcher_;
};

TEST_F(ManagedLauncherTest, StartWritesTheDocumentRendersAndFailsWhenTheSupervisorExitsFirst) {
  Write(control_ / "run.exit", "0");
  auto started = launcher_->Start(kCtx, Request());
  ASSERT_FALSE(started);
  // An exit with status 0 before readiness is a failure too. It has a text of its own, since there
  // is no error status to name; status 3 gives "exit status 3" in a later test.
  EXPECT_EQ(started.error().Message(), "Robot instance supervisor 提前退出: supervisor 在 Robot ready 前退出");

  // The document: 0600 in a 0750 folder beside the instance, holding the
  // claimed credential.
  const fs::path doc = data_.parent_path() / ".instance-configs" / (std::string(kInstance) + ".yaml");
  EXPECT_EQ(Mode(doc), 0600u);
  EXPECT_EQ(Mode(doc.parent_path()), 0750u);
  const std::string text = Read(doc);
  EXPECT_THAT(text, HasSubstr("kind: RobotInstance"));
  EXPECT_THAT(text, HasSubstr("name: robot-scene-7-a-arm_1"));
  EXPECT_THAT(text, HasSubstr("endpoint: http://127.0.0.1:18123"));
  // The newline is part of the expected text: without it a URL that kept its trailing slashes
  // would still match.
  EXPECT_THAT(text, HasSubstr("websocketURL: ws://127.0.0.1:1/ws/pilot\n"));
  EXPECT_THAT(text, HasSubstr("httpURL: http://127.0.0.1:8080\n"));
  EXPECT_THAT(text, HasSubstr("toolRef: gripper-1"));
  EXPECT_THAT(text, HasSubstr("sceneInstanceId: scene-7-a"));
  EXPECT_THAT(text, HasSubstr("sdkEndpoint: http://127.0.0.1:9100"));
  std::smatch token;
  ASSERT_TRUE(std::regex_search(text, token, std::regex("accessToken: (\\S+)")));
  EXPECT_TRUE(std::regex_match(token[1].str(), std::regex("pilot_[0-9a-f]{64}")));
  // Validating the token from the document yields the pilot's id, which shows that the enrollment
  // was claimed for this pilot and that the file holds the credential now in force.
  EXPECT_EQ(*enrollments_.ValidateCredential(token[1].str()), "pilot-arm_1");
  EXPECT_THAT(text, HasSubstr("pilot:\n    id: pilot-arm_1"));

  // "render" then "run", both with TMPDIR=<data>.tmp (0750) in place of the
  // server's own.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], core::Json({"render", "--config", doc.string(), "--output", data_.string()}));
  EXPECT_EQ(calls[1]["argv"], core::Json({"run", "--instance", data_.string()}));
  EXPECT_EQ(calls[1]["cwd"], data_.string());
  for (const auto& call : calls) {
    // All TMPDIR entries are gathered and compared as a list, so a second entry left over from the
    // server's own environment would fail the test, whatever its position.
    std::vector<std::string> tmpdirs;
    for (const auto& entry : call["env"]) {
      if (entry.get<std::string>().starts_with("TMPDIR=")) tmpdirs.push_back(entry);
    }
    EXPECT_EQ(tmpdirs, std::vector<std::string>{"TMPDIR=" + data_.string() + ".tmp"});
  }
  EXPECT_EQ(Mode(data_.string() + ".tmp"), 0750u);
  EXPECT_EQ(Mode(data_ / "run" / "supervisor.log"), 0640u);
  // A start that fails because the supervisor exited leaves it in the bookkeeping; removing it is
  // a separate step.
  EXPECT_TRUE(launcher_->ManagesProcess(kInstance));

  // A rendered instance is not rendered again: no enrollment, the same
  // document and credential.
  auto again = launcher_->Start(kCtx, Request());
  ASSERT_FALSE(again);
  EXPECT_EQ(Read(doc), text);
  calls = Calls();
  // Three calls mean render, run, run: the second Start found the credential and the port still
  // good and went straight to "run".
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["argv"][0], "run");
  // Both exits came before readiness. They fail the Start that was waiting and are not passed to
  // the observer as well.
  EXPECT_TRUE(observer_.Exits().empty());
}

// A rendered instance whose documents name another port than its lease, or
// whose credential another render of its pilot replaced, is rendered
// afresh; a render that fails puts the old folder back.
TEST_F(ManagedLauncherTest, AStaleRenderedInstanceIsRenderedAgain) {
  Write(control_ / "run.exit", "0");
  const fs::path doc = data_.parent_path() / ".instance-configs" / (std::string(kInstance) + ".yaml");
  // The old folder is parked here during a new render. It must be gone afterwards in both
  // outcomes: removed after a success, moved back after a failure.
  const fs::path aside = data_.parent_path() / ("." + std::string(kInstance) + ".replaced");
  auto req = Request();
  ASSERT_FALSE(launcher_->Start(kCtx, req));
  ASSERT_EQ(Calls().size(), 2u);

  auto renders = [this] {
    int n = 0;
    for (const auto& call : Calls()) n += call["argv"][0] == "render" ? 1 : 0;
    return n;
  };
  auto reasons = [this] {
    std::vector<std::string> out;
    for (const auto& record : Logs("受管 Robot 实例需要重新渲染")) out.push_back(record["reason"]);
    return out;
  };

  // Another port leased this time.
  req.instance.ability_framework_port = 18124;
  // Start still fails here because run.exit ends each supervisor at once; what counts is that the
  // render before it took place, with port 18124 in the new document.
  ASSERT_FALSE(launcher_->Start(kCtx, req));
  EXPECT_EQ(renders(), 2);
  EXPECT_THAT(Read(doc), HasSubstr("endpoint: http://127.0.0.1:18124"));
  EXPECT_EQ(reasons(), std::vector<std::string>{"AbilityFramework 端口已变更"});
  EXPECT_FALSE(fs::exists(aside));

  // The pilot's credential replaced by a render in another scene.
  auto other = enrollments_.Create("system:robot-other-arm_1");
  ASSERT_TRUE(other) << other.error().Message();
  // A second claim for the same pilot id replaces its credential, so the token in this instance's
  // document stops working although nothing in its folder has changed.
  ASSERT_TRUE(enrollments_.Claim(other->code, "pilot-arm_1"));
  ASSERT_FALSE(launcher_->Start(kCtx, req));
  EXPECT_EQ(renders(), 3);
  // The log is not cleared between starts, so the list grows: the port reason from the first new
  // render is still there before the credential reason.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"AbilityFramework 端口已变更", "Pilot credential 已失效"}));
  std::smatch token;
  const std::string text = Read(doc);
  ASSERT_TRUE(std::regex_search(text, token, std::regex("accessToken: (\\S+)")));
  EXPECT_EQ(*enrollments_.ValidateCredential(token[1].str()), "pilot-arm_1");
  // Still good: run as it is.
  ASSERT_FALSE(launcher_->Start(kCtx, req));
  EXPECT_EQ(renders(), 3);

  // A render that fails leaves the old folder where it was.
  Write(data_ / "run" / "marker", "old");
  // The credential has to be replaced once more to make the instance stale; otherwise Start would
  // run it as it is and render.exit would have no effect.
  other = enrollments_.Create("system:robot-other-arm_1");
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(enrollments_.Claim(other->code, "pilot-arm_1"));
  Write(control_ / "render.exit", "1");
  Write(control_ / "render.output", "boom\n");
  auto failed = launcher_->Start(kCtx, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "render Robot Runtime instance: exit status 1: boom");
  // The marker exists only in the old folder, so finding it proves that this very folder came back
  // and not a fresh or half-made one.
  EXPECT_EQ(Read(data_ / "run" / "marker"), "old");
  EXPECT_TRUE(fs::exists(data_ / "run" / "state.json"));
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(ManagedLauncherTest, StartChecksTheProgramAndTheRenderOutputFolder) {
  auto req = Request();
  req.bundle.path = (dir_.path() / "nowhere").string();
  EXPECT_EQ(launcher_->Start(kCtx, req).error().Message(),
            "Robot Runtime launcher 不可执行: " + (dir_.path() / "nowhere" / kInstanceLauncherProgram).string());

  // Anything but a lone "tmp" entry stays, and the render refuses it.
  Write(data_ / "notes.txt", "x");
  // The launcher leaves notes.txt alone and the render itself refuses the folder, so the error
  // carries the render's exit status and its output.
  auto refused = launcher_->Start(kCtx, Request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "render Robot Runtime instance: exit status 1: 实例目录必须为空，拒绝覆盖: " + data_.string());
  fs::remove(data_ / "notes.txt");

  Write(data_ / "tmp" / "left-over", "x");
  Write(control_ / "run.exit", "3");
  auto exited = launcher_->Start(kCtx, Request());
  ASSERT_FALSE(exited);
  // An error from the supervisor proves that the render before it passed, which it could do only
  // because the lone "tmp" folder was removed together with the file inside it.
  EXPECT_EQ(exited.error().Message(), "Robot instance supervisor 提前退出: exit status 3");
  EXPECT_FALSE(fs::exists(data_ / "tmp"));
  EXPECT_TRUE(fs::exists(data_ / "run" / "state.json"));
}

TEST_F(ManagedLauncherTest, RenderIsKilledWithItsGroupWhenTheContextEnds) {
  Write(control_ / "render.hang", "");
  // This limit runs on real time, unlike the readiness ticks: the hanging render is cut off after
  // about 500 ms.
  auto [ctx, cancel] = core::Context::WithTimeout(kCtx, std::chrono::milliseconds(500));
  auto started = launcher_->Start(ctx, Request());
  cancel();
  ASSERT_FALSE(started);
  // The program's output follows the last colon; the hanging render printed nothing, so the
  // message ends there.
  EXPECT_EQ(started.error().Message(), "render Robot Runtime instance: context deadline exceeded: ");
  const std::string child = Read(control_ / "render.child.pid");
  ASSERT_FALSE(child.empty());
  // The pid is that of a child of the render program. Its end shows that the whole group was
  // killed and not just the process the launcher had started.
  EXPECT_TRUE(Ends(std::stoi(child)));
}

TEST_F(ManagedLauncherTest, ReadinessWaitsOnTheTicksAndLogsEachNewReasonOnce) {
  ::mkfifo((control_ / "run.started").c_str(), 0600);
  // Start blocks between readiness checks until the clock is moved, so it needs a thread of its
  // own while this one advances the ticks.
  auto start = std::async(std::launch::async, [this] { return launcher_->Start(kCtx, Request()); });
  // Each advance waits until the launcher is asleep again. Advancing earlier could move the clock
  // before the pause had begun, and the launcher would then sleep on.
  ASSERT_TRUE(ticks_.AwaitSleep(1));
  ticks_.Advance(kManagedReadinessTick);
  ASSERT_TRUE(ticks_.AwaitSleep(2));
  auto waiting = Logs("等待受管 Robot 就绪");
  // Two checks have run by now, one before the first sleep and one after it, both with the same
  // reason; only one record may be logged.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["reason"], "Pilot 尚未上线");
  EXPECT_EQ(waiting[0]["instance_id"], kInstance);
  EXPECT_EQ(waiting[0]["pilot_id"], "pilot-arm_1");

  ConnectReadyPilot("starting");
  ticks_.Advance(kManagedReadinessTick);
  ASSERT_TRUE(ticks_.AwaitSleep(3));
  waiting = Logs("等待受管 Robot 就绪");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[1]["reason"], "AbilityFramework 状态为 starting");

  auto record = pilots_.GetRobotPilot("pilot-arm_1");
  ASSERT_TRUE(record);
  record->ability_framework_status = "ready";
  ASSERT_TRUE(pilots_.SaveRobotPilot(*record));
  ticks_.Advance(kManagedReadinessTick);
  auto started = start.get();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->ability_framework_endpoint, "http://127.0.0.1:18123");
  auto ready = Logs("受管 Robot 已就绪");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["pilot_id"], "pilot-arm_1");

  // A stop that ends the supervisor is no unexpected exit.
  ASSERT_GT(AwaitSupervisor(), 0);
  // One stop requested and one confirmed, with the other flags true, makes the stop confirmed.
  // StopTimeoutsAndEvidence shows the opposite with two requested and one confirmed.
  Write(
      control_ / "stop_evidence.json",
      R"({"safe":true,"hold_confirmed":true,"pilot_exited_cleanly":true,"ability_stop_requested":1,"ability_stop_confirmed":1})");
  auto stopped = launcher_->Stop(kCtx, Instance(), "scene closed");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(stopped->confirmed);
  EXPECT_EQ(stopped->details["reason"], "scene closed");
  EXPECT_FALSE(launcher_->ManagesProcess(kInstance));
  // Without joining the waiter first, the two checks below could pass merely because a wrong
  // report had not arrived yet.
  launcher_.reset();  // joins the waiter
  EXPECT_TRUE(observer_.Exits().empty());
  EXPECT_TRUE(Logs("受管 Robot instance supervisor 已退出").empty());
}

TEST_F(ManagedLauncherTest, ASupervisorThatExitsAfterReadinessIsReported) {
  ::mkfifo((control_ / "run.started").c_str(), 0600);
  ConnectReadyPilot();
  // A converged pilot is ready at the first check, without a tick.
  auto started = launcher_->Start(kCtx, Request());
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(ticks_.Sleeps(), 0);
  const int supervisor = AwaitSupervisor();
  ASSERT_GT(supervisor, 0);
  // Only the supervisor itself is killed, without a Stop, so the launcher must treat the exit as
  // unexpected; the signal shows up in the reported cause.
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  auto exits = observer_.Await();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], std::string(kInstance) + ": Robot instance supervisor 已退出: signal: killed");
  // The log is read as soon as the observer has been told, so the warning has to be written before
  // the report is made.
  auto warned = Logs("受管 Robot instance supervisor 已退出");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["instance_id"], kInstance);
}

TEST_F(ManagedLauncherTest, ReadinessReasonsInOrder) {
  // The check is built directly on the stores, with no launcher start involved. Each step below
  // removes the reason just reported, which brings out the next one: online, robot, abilities,
  // then skills.
  ManagedPilotReadiness readiness(robots_, pilots_, desired_);
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), "Pilot 尚未上线");

  ConnectReadyPilot();
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_2"), "Pilot 注册了不同 Robot");
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), std::nullopt);

  auto base = *pilots_.GetRobotPilot("pilot-arm_1");
  struct Case {
    std::string name;
    core::Json abilities;
    std::string reason;
  };
  // A missing health counts as unhealthy, the comparison is case-sensitive, and one bad ability
  // outweighs a good one.
  for (const Case& c : std::vector<Case>{
           {"none", core::Json::array(), "Pilot 尚未发现 Ability 实例"},
           {"no health", core::Json::array({{{"id", "a"}}}), "存在不健康 Ability"},
           {"other case", core::Json::array({{{"health", "Healthy"}}}), "存在不健康 Ability"},
           {"one of two", core::Json::array({{{"health", "healthy"}}, {{"health", "degraded"}}}), "存在不健康 Ability"},
       }) {
    auto pilot = base;
    pilot.abilities = c.abilities;
    ASSERT_TRUE(pilots_.SaveRobotPilot(pilot));
    EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), c.reason) << c.name;
  }
  // The healthy record has to return first: abilities are checked before skills, so the degraded
  // one from the last case would hide the skill reasons below.
  ASSERT_TRUE(pilots_.SaveRobotPilot(base));

  store::RobotDesiredSkill want{"arm_1", "grasp", "1.2.0", true, core::SystemClock().Now()};
  ASSERT_TRUE(desired_.SaveRobotDesiredSkill(want));
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), "Robot Skill 尚未安装: grasp@1.2.0");
  // This record differs from the desired skill in both status and enabled flag. The status is
  // reported first, and the flag only once the status is "installed".
  store::RobotPilotSkill have{"pilot-arm_1", "grasp", "1.2.0", false, "installing", "", core::SystemClock().Now()};
  ASSERT_TRUE(pilots_.SaveRobotPilotSkill(have));
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), "Robot Skill 状态为 installing: grasp@1.2.0");
  have.status = "installed";
  ASSERT_TRUE(pilots_.SaveRobotPilotSkill(have));
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), "Robot Skill 启用状态尚未收敛: grasp@1.2.0");
  have.enabled = true;
  ASSERT_TRUE(pilots_.SaveRobotPilotSkill(have));
  EXPECT_EQ(readiness.Check("pilot-arm_1", "arm_1"), std::nullopt);
}

TEST_F(ManagedLauncherTest, StopTimeoutsAndEvidence) {
  // Never rendered: confirmed at once, no command.
  auto absent = launcher_->Stop(kCtx, Instance(), "runtime startup failed");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_TRUE(absent->confirmed);
  EXPECT_EQ(absent->details, core::Json({{"managed_instance_absent", true}, {"reason", "runtime startup failed"}}));
  EXPECT_TRUE(Calls().empty());

  WriteState(R"({"status":"rendered"})");
  Write(
      control_ / "stop_evidence.json",
      R"({"safe":true,"hold_confirmed":true,"pilot_exited_cleanly":true,"ability_stop_requested":2,"ability_stop_confirmed":1})");
  // The deadline is counted from the fake clock in 2100, so the real timer does not fire, and the
  // launcher, reading the same clock, sees 10 s left.
  auto [ctx, cancel] = core::Context::WithDeadline(kCtx, clock_.Now().Add(std::chrono::seconds(10)));
  auto partial = launcher_->Stop(ctx, Instance(), "scene closed");
  cancel();
  ASSERT_TRUE(partial) << partial.error().Message();
  // Two ability stops were requested and one was confirmed, so the stop is unconfirmed even though
  // the other flags are true. That is not an error: the evidence is still returned in the details.
  EXPECT_FALSE(partial->confirmed);
  EXPECT_EQ(partial->details["ability_stop_requested"], 2);
  EXPECT_EQ(partial->details["ability_stop_confirmed"], 1);
  EXPECT_EQ(partial->details["safe"], true);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][0], "stop");
  EXPECT_EQ(calls[0]["argv"][2], data_.string());
  EXPECT_EQ(calls[0]["argv"][3], "--timeout");
  auto timeout = core::ParseDuration(calls[0]["argv"][4].get<std::string>());
  ASSERT_TRUE(timeout) << calls[0]["argv"][4];
  EXPECT_LE(*timeout, std::chrono::seconds(10));
  // The bounds show that the time came from the context's 10 s and not from the 45 s default,
  // while leaving room for the launcher to keep some of it back.
  EXPECT_GT(*timeout, std::chrono::seconds(5));

  // Without a deadline: 45s. No evidence: unconfirmed, no error.
  WriteState(R"({"status":"rendered"})");
  // The evidence file would otherwise serve the next stop as well; without it the command succeeds
  // and the result is unconfirmed with empty details.
  fs::remove(control_ / "stop_evidence.json");
  auto none = launcher_->Stop(kCtx, Instance(), "scene closed");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->confirmed);
  EXPECT_TRUE(none->details.empty());
  EXPECT_EQ(Calls().back()["argv"][4], "45s");

  // A failed command, with its output.
  Write(control_ / "stop.exit", "1");
  Write(control_ / "stop.output", "实例 supervisor 不在线，无法确认安全停止；请检查 status 和设备状态\n");
  EXPECT_EQ(
      launcher_->Stop(kCtx, Instance(), "x").error().Message(),
      "停止受管 Robot instance: exit status 1: 实例 supervisor 不在线，无法确认安全停止；请检查 status 和设备状态");
}

TEST_F(ManagedLauncherTest, UnreadableStateAndBundleRecordsNameTheirFile) {
  WriteState("not json");
  Write(control_ / "stop.exit", "0");
  auto stopped = launcher_->Stop(kCtx, Instance(), "x");
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Message(), HasSubstr((data_ / "run" / "state.json").string() + ": 解析实例状态失败"));

  auto interrupted = Instance();
  // With any other status the reclaim would be refused before it reads the state file.
  interrupted.status = robotruntime::kStateInterrupted;
  EXPECT_THAT(launcher_->ReclaimInterruptedSimulation(kCtx, interrupted, "x").error().Message(),
              HasSubstr((data_ / "run" / "state.json").string() + ": 解析实例状态失败"));

  // state.json is still damaged at this point, yet the error names bundle.json, so Stop reads the
  // bundle record before the state.
  Write(data_ / "run" / "bundle.json", "{");
  EXPECT_THAT(launcher_->Stop(kCtx, Instance(), "x").error().Message(),
              HasSubstr((data_ / "run" / "bundle.json").string() + ": 解析 run/bundle.json 失败"));
  // A root made of blanks is treated like a missing one.
  Write(data_ / "run" / "bundle.json", R"({"bundle_root":" "})");
  EXPECT_EQ(launcher_->Stop(kCtx, Instance(), "x").error().Message(),
            "Robot instance bundle metadata 缺少 bundle_root");
}

TEST_F(ManagedLauncherTest, ReclaimChecksTheRecordedProcesses) {
  auto inst = Instance();
  EXPECT_EQ(launcher_->ReclaimInterruptedSimulation(kCtx, inst, "x").error().Message(),
            "仅允许回收 interrupted 的本机 MuJoCo 实例");
  inst.status = robotruntime::kStateInterrupted;
  auto absent = launcher_->ReclaimInterruptedSimulation(kCtx, inst, "scene replaced");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(absent->details, core::Json({{"managed_instance_absent", true},
                                         {"reason", "scene replaced"},
                                         {"managed_simulation", true},
                                         {"managed_reclaim", true}}));

  // No pids are recorded here, so there is nothing to look for, and the reclaim is confirmed
  // without a stop command's evidence.
  WriteState(R"({"status":"interrupted"})");
  auto reclaimed = launcher_->ReclaimInterruptedSimulation(kCtx, inst, "scene replaced");
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
  EXPECT_TRUE(reclaimed->confirmed);
  EXPECT_EQ(reclaimed->details, core::Json({{"managed_simulation", true},
                                            {"managed_reclaim", true},
                                            {"supervisor_offline", true},
                                            {"orphan_processes_stopped", true},
                                            {"reason", "scene replaced"}}));

  // A recorded pid that now runs another program: this test.
  const pid_t self = ::getpid();
  // The pid is alive but its executable is not the bundle's pilot, as happens when the system
  // reuses a pid. The reclaim must fail and name the program it found; killing it would end this
  // test.
  WriteState(R"({"status":"interrupted","pilot_pid":)" + std::to_string(self) + "}");
  EXPECT_EQ(launcher_->ReclaimInterruptedSimulation(kCtx, inst, "x").error().Message(),
            "停止遗留 Pilot: PID " + std::to_string(self) +
                " executable不属于目标实例: " + fs::read_symlink("/proc/self/exe").string());

  // Processes that still run the bundle's programs are never killed.
  Write(control_ / "render.hang", "");
  // The process is started directly and not through the launcher, so the reclaim can learn of it
  // only from the pid in the state file.
  ports::process::Command hang;
  hang.path = (bundle_ / kInstanceLauncherProgram).string();
  hang.args = {"render"};
  auto tree = ports::process::Start(hang);
  ASSERT_TRUE(tree) << tree.error().Message();
  const std::string pid = std::to_string((*tree)->Pid());
  WriteState(R"({"status":"interrupted","supervisor_pid":)" + pid + "}");
  EXPECT_EQ(launcher_->ReclaimInterruptedSimulation(kCtx, inst, "x").error().Message(),
            "instance supervisor 仍在线，应使用正常安全停止");
  // The same process is now recorded as the pilot. It passes the program check because both bundle
  // names lead to one binary, and the reclaim still refuses to end it.
  WriteState(R"({"status":"interrupted","pilot_pid":)" + pid + "}");
  EXPECT_EQ(launcher_->ReclaimInterruptedSimulation(kCtx, inst, "x").error().Message(),
            "停止遗留 Pilot: Windows interrupted PID " + pid +
                " requires reconciliation; automatic orphan retirement is unavailable");
  // Checked after both refusals and before the test's own kill, so a process found dead here could
  // only have been ended by a reclaim.
  auto alive = (*tree)->Alive();
  EXPECT_TRUE(alive && *alive);
  (void)(*tree)->Kill();
  (void)(*tree)->Wait(kCtx);
}

TEST_F(ManagedLauncherTest, ProcessChecks) {
  // Pid 0 is an unset pid: the call succeeds and answers that nothing is running, which lets a
  // state without pids be reclaimed.
  EXPECT_FALSE(*ManagedExecutableRunning(0, "/bin/sh"));
  EXPECT_TRUE(core::Is(ManagedProcessExecutable(-5).error(), ErrManagedProcessMissing));
  auto self = ManagedProcessExecutable(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(*ManagedExecutableRunning(::getpid(), *self));
  // There is no dereference here, unlike in the first check: an expected program that does not
  // exist gives an error and not the answer "not running".
  EXPECT_FALSE(ManagedExecutableRunning(::getpid(), (dir_.path() / "missing").string()));
}

}  // namespace
}  // namespace talveron::bootstrap::managed_instance_launcher_test
