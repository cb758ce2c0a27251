/*
 * Builds a complete runtime around a fake ability framework and a fake Python skill, and supplies
 * doubles that let tests watch and steer it. The sink and the request log collect what the runtime
 * reports and wake tests that wait for it. The hooked store and journal run a test's callback at a
 * chosen read or at a save, which makes races repeatable. SetUp wires the parts in order of
 * dependence, ending with the runtime.
 */
#include "internal/pilot/runtime/runtime_testing.h"

#include <chrono>
#include <utility>

#include "internal/pilot/skills/definition.h"
#include "pkg/core/env.h"
#include "pkg/core/mutex.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

namespace talveron::pilot::runtime {

namespace {

// The task names and numbers must agree with the catalog given to the client in SetUp: Pick 1,
// Halt 2, GetExecution 90, StopExecution 91.
constexpr const char* kFrameworkScript = R"({
  "manifests": {"arm/1.0.0": {"tasks": [
    {"taskType": 1, "taskName": "Pick"},
    {"taskType": 2, "taskName": "Halt"},
    {"taskType": 90, "taskName": "GetExecution"},
    {"taskType": 91, "taskName": "StopExecution"}]}},
  "instances": [{"instance_id": "inst-1", "ability_name": "arm", "version": "1.0.0", "state": "running"}]
})";

}  // namespace

void RecordingSink::Log(const records::SkillExecution& execution, std::string_view level, std::string_view message,
                        const core::Json& fields) {
  core::MutexLock lock(mu_);
  // No waiter is woken here, as Await looks at events only; logs are read as a snapshot.
  logs_.push_back(core::Json{{"id", execution.id}, {"level", level}, {"message", message}, {"fields", fields}});
}

void RecordingSink::Report(const records::SkillExecution& execution, std::string_view event_type,
                           const core::Json& fields) {
  {
    // The inner block frees mu_ before the notification, so a woken waiter can take it at once.
    core::MutexLock lock(mu_);
    events_.push_back({std::string(event_type), execution, fields});
  }
  cv_.NotifyAll();
}

// Waits up to 30 seconds for at least count events and may return more. An empty execution_id
// matches all executions. On a timeout the test is marked failed, but the events found so far are
// still returned.
std::vector<RecordedEvent> RecordingSink::Await(std::string_view type, size_t count, std::string_view execution_id) {
  core::MutexLock lock(mu_);
  std::vector<RecordedEvent> found;
  cv_.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu_) {
    // The predicate runs again after each wake-up, so the matches must be rebuilt or earlier ones
    // would be counted twice.
    found.clear();
    for (const auto& e : events_) {
      if (e.type == type && (execution_id.empty() || e.execution.id == execution_id)) found.push_back(e);
    }
    return found.size() >= count;
  });
  EXPECT_GE(found.size(), count) << "waiting for " << type;
  return found;
}

std::vector<RecordedEvent> RecordingSink::Events(std::string_view type, std::string_view execution_id) const {
  core::MutexLock lock(mu_);
  std::vector<RecordedEvent> found;
  for (const auto& e : events_) {
    if (e.type == type && (execution_id.empty() || e.execution.id == execution_id)) found.push_back(e);
  }
  return found;
}

std::vector<core::Json> RecordingSink::Logs() const {
  core::MutexLock lock(mu_);
  return logs_;
}

core::Result<records::SkillExecution> HookedStore::GetSkillExecution(std::string_view id) {
  std::function<void()> hook;
  {
    core::MutexLock lock(mu_);
    // Failing reads return before the countdown, so they do not bring a pending hook closer.
    if (fail_reads_) return core::Fail("disk I/O error");
    // Only reads of the hooked id count. With nth 2 the first read lowers the countdown to 1 and
    // the second to 0, which takes the hook out so that it fires once.
    if (hook_ && hook_id_ == id && --hook_countdown_ == 0) hook = std::exchange(hook_, nullptr);
  }
  // Runs without mu_, so the hook may use this store itself, and before the backing read, so that
  // read sees what the hook changed.
  if (hook) hook();
  return backing_->GetSkillExecution(id);
}

// Replaces a hook still pending. nth counts from 1, which means the next read of the id.
void HookedStore::OnRead(std::string id, int nth, std::function<void()> hook) {
  core::MutexLock lock(mu_);
  hook_id_ = std::move(id);
  hook_countdown_ = nth;
  hook_ = std::move(hook);
}

void HookedStore::FailReads(bool fail) {
  core::MutexLock lock(mu_);
  fail_reads_ = fail;
}

core::Status HookedJournal::SaveAction(const records::ActionExecution& action) {
  std::function<void(const records::ActionExecution&)> hook;
  {
    core::MutexLock lock(mu_);
    // Copied rather than taken out: unlike the read hook, it runs on every save until replaced.
    // The copy lets it run without mu_.
    hook = hook_;
  }
  // Comes before the inner save, so during the hook the journal still holds the action's previous
  // state.
  if (hook) hook(action);
  return inner.SaveAction(action);
}

void HookedJournal::OnSave(std::function<void(const records::ActionExecution&)> hook) {
  core::MutexLock lock(mu_);
  hook_ = std::move(hook);
}

void AgentRequestLog::Record(const records::AgentRequest& request) {
  {
    core::MutexLock lock(mu_);
    requests_.push_back(request);
  }
  cv_.NotifyAll();
}

// Returns every request since the fixture started, not just new ones, so callers pass a running
// total and look at the last entry.
std::vector<records::AgentRequest> AgentRequestLog::Await(size_t count) {
  core::MutexLock lock(mu_);
  cv_.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return requests_.size() >= count; });
  EXPECT_GE(requests_.size(), count) << "waiting for agent requests";
  return requests_;
}

// Reads with_gateway_ and stop_timeout_ while building the runtime, so a derived fixture has to
// set them before calling this.
void RuntimeTest::SetUp() {
  (void)core::env::Set("PYTHONDONTWRITEBYTECODE", "1");  // only keeps the tree clean
  skill_dir_ = folder_.path() / "packages" / "pick" / "1.0.0";
  skills::WriteSkillFiles(skill_dir_, skills::ValidSkillFiles("pick", "1.0.0"));
  auto loaded = skills::LoadSkillDefinition(skill_dir_.string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  skills_.Install(*loaded);

  // Both robots are bound to the same instance, inst-1, so tests with two robots need only one
  // fake ability.
  for (const char* robot : {"r1", "r2"}) {
    bindings::RobotProfile profile{robot, {}};
    // The key joins action type and schema version, and must agree with the pair inside the
    // binding.
    profile.bindings["move_arm@1"] = {{"move_arm", 1}, "arm", "Pick", "inst-1", true};
    profile.bindings["stop_arm@2"] = {{"stop_arm", 2}, "arm", "Halt", "inst-1", false};
    bindings_.Upsert(profile);
  }
  auto fake = fake_ability_framework::FakeAbilityFramework::Start(kFrameworkScript);
  ASSERT_TRUE(fake) << fake.error().Message();
  fake_ = std::move(*fake);
  client_ = std::make_unique<ability::AbilityFrameworkClient>(
      fake_->endpoint(), std::vector<ability::AbilityTaskCatalog>{
                             {"inst-1", {{"Pick", 1}, {"Halt", 2}, {"GetExecution", 90}, {"StopExecution", 91}}}});
  runner_ = std::make_unique<actions::Runner>(bindings_, *client_, slots_, &journal_, clock_);

  // Logs each request and reports success without answering it; the reply is left to the test.
  gateway_.SetReporter([this](const records::AgentRequest& request) {
    agent_requests_.Record(request);
    return core::Ok();
  });

  worker::WorkerSupervisor supervisor(ready_clock_);
  // Workers run the fake SDK from its source folder, which lets the script in the skill directory
  // decide their answers.
  supervisor.python_executable = fake_skill_sdk::Python();
  supervisor.python_paths = {fake_skill_sdk::SourceDirectory()};
  runtime_ = std::make_unique<SkillRuntime>(SkillRuntimeDeps{
      .skills = skills_,
      .abilities = bindings_,
      .runner = *runner_,
      .journal = journal_,
      .store = store_,
      .supervisor = supervisor,
      .agent = with_gateway_ ? &gateway_ : nullptr,
      .observations = nullptr,
      .clock = clock_,
      .wait_clock = wait_clock_,
      .stop_timeout = stop_timeout_,
  });
  // Set before any execution starts, so no event is missed.
  runtime_->SetEventSink(&sink_);
}

// Writes into the skill directory, where the fake worker also keeps the log that WorkerStarts and
// SkillRuns read.
void RuntimeTest::Script(std::string_view json) { ASSERT_TRUE(fake_skill_sdk::WriteScript(skill_dir_, json)); }

SkillStartRequest RuntimeTest::Request(std::string id, std::string robot) const {
  SkillStartRequest request;
  request.execution_id = std::move(id);
  request.project_id = "p1";
  request.task_id = "t1";
  request.subtask_id = "st1";
  request.robot_id = std::move(robot);
  request.skill_name = "pick";
  request.version = "1.0.0";
  request.input = core::Json{{"target", "cup"}};
  return request;
}

size_t RuntimeTest::WorkerStarts() const { return fake_skill_sdk::LogEvents(skill_dir_, "start").size(); }

std::vector<core::Json> RuntimeTest::SkillRuns() const {
  std::vector<core::Json> runs;
  for (const auto& m : fake_skill_sdk::Received(skill_dir_)) {
    // Messages without a method get the default "" and are skipped instead of raising an error.
    if (m.value("method", "") == "skill.run") runs.push_back(m);
  }
  return runs;
}

records::SkillExecution RuntimeTest::Stored(const std::string& id) {
  // Goes past the hooks to the backing store, so checking a record neither uses up a countdown nor
  // fails under FailReads.
  auto record = store_.Backing().GetSkillExecution(id);
  EXPECT_TRUE(record) << id;
  // A missing record has already failed the test above; the empty one lets the remaining checks
  // run.
  return record ? *record : records::SkillExecution{};
}

// fields is JSON text that sets what the fake framework holds for the invocation, such as its
// status, result and observations.
void RuntimeTest::SetInvocation(const std::string& invocation_id, const std::string& fields) {
  ASSERT_TRUE(fake_->SetInvocation(invocation_id, fields)) << fields;
}

}  // namespace talveron::pilot::runtime
