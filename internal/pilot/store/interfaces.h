// The three interfaces through which the pilot reaches its local store. A
// store may implement several; every implementation is safe to call from
// many threads at once and hands out copies of its records.
#pragma once

#include <string_view>
#include <vector>

#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/records/action.h"
#include "internal/pilot/records/agent_request.h"
#include "internal/pilot/records/skill_execution.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::pilot::store {

// The journal of robot action runs (the action runner, the pilot's
// shutdown).
class ActionJournal {
 public:
  virtual ~ActionJournal() = default;

  // The action stored under the pair; ErrJournalRecordNotFound when none.
  virtual core::Result<records::ActionExecution> GetAction(std::string_view skill_execution_id,
                                                           std::string_view key) = 0;
  // The action with that id; ErrJournalRecordNotFound when none.
  virtual core::Result<records::ActionExecution> GetActionByID(std::string_view id) = 0;
  // Every action whose status is not terminal, in no defined order.
  virtual core::Result<std::vector<records::ActionExecution>> ListActiveActions() = 0;
  // Inserts the action or replaces the stored one with the same id. A
  // stored terminal status is never replaced by another status: the call
  // then changes nothing and still succeeds.
  virtual core::Status SaveAction(const records::ActionExecution& action) = 0;
};

// Skill executions and their agent requests (the skill runtime, the server
// link, the pilot's shutdown).
class SkillExecutionStore {
 public:
  virtual ~SkillExecutionStore() = default;

  // The stored request; ErrExecutionNotFound when none.
  virtual core::Result<records::AgentRequest> GetAgentRequest(std::string_view execution_id,
                                                              std::string_view decision_key) = 0;
  // The stored execution; ErrExecutionNotFound when none.
  virtual core::Result<records::SkillExecution> GetSkillExecution(std::string_view id) = 0;
  // Every execution whose status is not terminal, in no defined order.
  virtual core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() = 0;
  // Inserts the request or replaces the one stored under the same
  // (execution id, decision key).
  virtual core::Status SaveAgentRequest(const records::AgentRequest& request) = 0;
  // Inserts or replaces the execution, except that a stored terminal status
  // is only ever rewritten with the same status: another status then changes
  // nothing and the call still succeeds.
  virtual core::Status SaveSkillExecution(const records::SkillExecution& execution) = 0;
  // Replaces only the stop outcome of the stored execution (whatever its
  // status); ErrExecutionNotFound when no execution has the id.
  virtual core::Status UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) = 0;
};

// Ability debug runs (the ability debug service, the pilot's shutdown).
class AbilityDebugStore {
 public:
  virtual ~AbilityDebugStore() = default;

  // The stored run; ErrExecutionNotFound when none.
  virtual core::Result<records::AbilityDebugExecution> GetAbilityDebug(std::string_view id) = 0;
  // Every run whose status is not succeeded, failed or stopped ("interrupted"
  // included), in no defined order.
  virtual core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() = 0;
  // Inserts the run or replaces the stored one with the same id, whatever
  // the statuses.
  virtual core::Status SaveAbilityDebug(const records::AbilityDebugExecution& run) = 0;
};

}  // namespace talveron::pilot::store
