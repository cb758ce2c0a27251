// In-memory stores with the contracts of the SQLite store: the local skill
// run keeps its executions in them, and the action runner falls back to a
// memory journal when it is given none. They start empty and vanish with
// their owner; every read hands out a copy.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pilot/store/interfaces.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::store {

// Skill executions, agent requests and ability debug runs.
class MemorySkillExecutionStore final : public SkillExecutionStore, public AbilityDebugStore {
 public:
  core::Result<records::AgentRequest> GetAgentRequest(std::string_view execution_id,
                                                      std::string_view decision_key) override EXCLUDES(mu_);
  core::Result<records::SkillExecution> GetSkillExecution(std::string_view id) override EXCLUDES(mu_);
  core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() override EXCLUDES(mu_);
  core::Status SaveAgentRequest(const records::AgentRequest& request) override EXCLUDES(mu_);
  core::Status SaveSkillExecution(const records::SkillExecution& execution) override EXCLUDES(mu_);
  // The stop outcome becomes a copy of outcome.
  core::Status UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) override EXCLUDES(mu_);

  core::Result<records::AbilityDebugExecution> GetAbilityDebug(std::string_view id) override EXCLUDES(mu_);
  core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() override EXCLUDES(mu_);
  core::Status SaveAbilityDebug(const records::AbilityDebugExecution& run) override EXCLUDES(mu_);

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, records::SkillExecution, std::less<>> executions_ GUARDED_BY(mu_);
  // By (execution id, decision key).
  std::map<std::pair<std::string, std::string>, records::AgentRequest, std::less<>> requests_ GUARDED_BY(mu_);
  std::map<std::string, records::AbilityDebugExecution, std::less<>> debug_runs_ GUARDED_BY(mu_);
};

// The action journal.
class MemoryActionJournal final : public ActionJournal {
 public:
  core::Result<records::ActionExecution> GetAction(std::string_view skill_execution_id, std::string_view key) override
      EXCLUDES(mu_);
  core::Result<records::ActionExecution> GetActionByID(std::string_view id) override EXCLUDES(mu_);
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override EXCLUDES(mu_);
  // A (skill execution id, key) pair already bound to another non-empty
  // action id fails with ErrActionKeyConflict and changes nothing.
  core::Status SaveAction(const records::ActionExecution& action) override EXCLUDES(mu_);

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, records::ActionExecution, std::less<>> actions_ GUARDED_BY(mu_);
  // Action ids by (skill execution id, key).
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> ids_by_key_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::store
