// The skill runtime under test: a real skill folder run by the fake skill
// SDK worker, actions carried out by the fake ability framework, memory
// stores, a recording event sink and clocks that move only when told.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pilot/ability/framework_client.h"
#include "internal/pilot/actions/runner.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/pilot/store/memory_stores.h"
#include "internal/pilot/ticker/ticker_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

namespace talveron::pilot::runtime {

// Serves worker requests of an active execution directly.
class SkillRuntimeTestPeer {
 public:
  static core::Result<core::Json> Handle(SkillRuntime& runtime, const std::string& id, const std::string& method,
                                         const core::Json& params,
                                         const core::Context& ctx = core::Context::Background()) {
    auto active = runtime.GetActive(id);
    if (!active) return core::Fail("no active skill " + id);
    return runtime.HandleWorker(ctx, id, active, method, params);
  }
};

struct RecordedEvent {
  std::string type;
  records::SkillExecution execution;
  core::Json fields;
};

// Keeps every event and log line; tests wait for an event instead of
// looking at one instant.
class RecordingSink final : public actions::RuntimeEventSink {
 public:
  void Log(const records::SkillExecution& execution, std::string_view level, std::string_view message,
           const core::Json& fields) override;
  void Report(const records::SkillExecution& execution, std::string_view event_type, const core::Json& fields) override;

  // Waits (at most 30 s) until count events of the type were reported for
  // the execution ("" for any) and gives them.
  std::vector<RecordedEvent> Await(std::string_view type, size_t count = 1, std::string_view execution_id = "");
  std::vector<RecordedEvent> Events(std::string_view type, std::string_view execution_id = "") const;
  std::vector<core::Json> Logs() const;

 private:
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::vector<RecordedEvent> events_;
  std::vector<core::Json> logs_;
};

// A store that can run a hook inside a read, or fail reads; it keeps its
// records in inner unless Back names another store.
class HookedStore final : public store::SkillExecutionStore {
 public:
  core::Result<records::AgentRequest> GetAgentRequest(std::string_view execution_id,
                                                      std::string_view decision_key) override {
    return backing_->GetAgentRequest(execution_id, decision_key);
  }
  core::Result<records::SkillExecution> GetSkillExecution(std::string_view id) override;
  core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() override {
    return backing_->ListRecoverableSkillExecutions();
  }
  core::Status SaveAgentRequest(const records::AgentRequest& request) override {
    return backing_->SaveAgentRequest(request);
  }
  core::Status SaveSkillExecution(const records::SkillExecution& execution) override {
    return backing_->SaveSkillExecution(execution);
  }
  core::Status UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) override {
    return backing_->UpdateSkillStopOutcome(id, outcome);
  }

  // Runs once, inside the nth read of the id from now (counted from 1),
  // before the read is made.
  void OnRead(std::string id, int nth, std::function<void()> hook);
  void FailReads(bool fail);
  // Keeps the records in other (which outlives this store) from now on.
  void Back(store::SkillExecutionStore* other) { backing_ = other; }
  store::SkillExecutionStore& Backing() { return *backing_; }

  store::MemorySkillExecutionStore inner;

 private:
  store::SkillExecutionStore* backing_ = &inner;
  core::Mutex mu_;
  std::string hook_id_;
  int hook_countdown_ = 0;
  std::function<void()> hook_;
  bool fail_reads_ = false;
};

// A memory action journal that can run a hook before each save.
class HookedJournal final : public store::ActionJournal {
 public:
  core::Result<records::ActionExecution> GetAction(std::string_view skill_execution_id, std::string_view key) override {
    return inner.GetAction(skill_execution_id, key);
  }
  core::Result<records::ActionExecution> GetActionByID(std::string_view id) override { return inner.GetActionByID(id); }
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override { return inner.ListActiveActions(); }
  core::Status SaveAction(const records::ActionExecution& action) override;

  // Runs (on the saving thread) before every later save.
  void OnSave(std::function<void(const records::ActionExecution&)> hook);

  store::MemoryActionJournal inner;

 private:
  core::Mutex mu_;
  std::function<void(const records::ActionExecution&)> hook_;
};

// The agent requests a gateway reported, for tests to wait on.
class AgentRequestLog {
 public:
  void Record(const records::AgentRequest& request);
  // Waits (at most 30 s) until count requests were reported and gives them.
  std::vector<records::AgentRequest> Await(size_t count = 1);

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  std::vector<records::AgentRequest> requests_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { runtime_.reset(); }

  // Writes the fake worker's script; workers read it when they start.
  void Script(std::string_view json);
  SkillStartRequest Request(std::string id, std::string robot = "r1") const;
  // The "start" entries of the fake worker log: one per worker process.
  size_t WorkerStarts() const;
  // The skill.run calls the workers received.
  std::vector<core::Json> SkillRuns() const;
  records::SkillExecution Stored(const std::string& id);
  core::Result<core::Json> Handle(const std::string& id, const std::string& method, const core::Json& params) {
    return SkillRuntimeTestPeer::Handle(*runtime_, id, method, params);
  }
  void SetInvocation(const std::string& invocation_id, const std::string& fields);

  // Set by a fixture before RuntimeTest::SetUp: whether the runtime asks
  // decisions through gateway_ (else it has no gateway), and its stop
  // budget.
  bool with_gateway_ = false;
  core::Duration stop_timeout_ = kDefaultStopTimeout;

  skills::TestFolder folder_;
  std::filesystem::path skill_dir_;
  skills::SkillCatalog skills_;
  bindings::Catalog bindings_;
  std::unique_ptr<fake_ability_framework::FakeAbilityFramework> fake_;
  std::unique_ptr<ability::AbilityFrameworkClient> client_;
  robotslots::RobotSlots slots_;
  HookedJournal journal_;
  core::FakeClock clock_;
  ticker::testing::ManualClock wait_clock_;
  // The workers' ready window; never moved, so no start runs out of time.
  ticker::testing::ManualClock ready_clock_;
  std::unique_ptr<actions::Runner> runner_;
  HookedStore store_;
  RecordingSink sink_;
  RemoteAgentGateway gateway_;  // reports into agent_requests_
  AgentRequestLog agent_requests_;
  std::unique_ptr<SkillRuntime> runtime_;
};

}  // namespace talveron::pilot::runtime
