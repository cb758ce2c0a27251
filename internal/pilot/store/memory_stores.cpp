/*
 * Keeps the pilot's records in maps in memory, so they last only as long as the store object.
 * Lookups and lists take the lock as readers and return copies; saves take it exclusively, so each
 * check and the write that follows form one step. Skill executions and actions refuse to leave a
 * terminal status, while agent requests and debug runs are simply overwritten. The action journal
 * keeps a second map from key pair to action id, which SaveAction updates together with the
 * actions.
 */
#include "internal/pilot/store/memory_stores.h"

#include "internal/pilot/records/status.h"
#include "internal/pilot/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::store {

namespace {

// Keeping the parts separate avoids clashes that joined text would have: ("a", "bc") and ("ab",
// "c") stay different keys.
std::pair<std::string, std::string> PairKey(std::string_view a, std::string_view b) {
  return {std::string(a), std::string(b)};
}

}  // namespace

// ---- MemorySkillExecutionStore ----

core::Result<records::AgentRequest> MemorySkillExecutionStore::GetAgentRequest(std::string_view execution_id,
                                                                               std::string_view decision_key) {
  core::ReaderLock lock(mu_);
  auto it = requests_.find(PairKey(execution_id, decision_key));
  if (it == requests_.end()) return core::Fail(ErrExecutionNotFound);
  return it->second;
}

core::Result<records::SkillExecution> MemorySkillExecutionStore::GetSkillExecution(std::string_view id) {
  core::ReaderLock lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) return core::Fail(ErrExecutionNotFound);
  return it->second;
}

core::Result<std::vector<records::SkillExecution>> MemorySkillExecutionStore::ListRecoverableSkillExecutions() {
  core::ReaderLock lock(mu_);
  std::vector<records::SkillExecution> out;
  for (const auto& [id, execution] : executions_) {
    if (!records::IsTerminalSkillStatus(execution.status)) out.push_back(execution);
  }
  return out;
}

core::Status MemorySkillExecutionStore::SaveAgentRequest(const records::AgentRequest& request) {
  core::MutexLock lock(mu_);
  requests_[PairKey(request.execution_id, request.decision_key)] = request;
  return core::Ok();
}

core::Status MemorySkillExecutionStore::SaveSkillExecution(const records::SkillExecution& execution) {
  core::MutexLock lock(mu_);
  auto it = executions_.find(execution.id);
  // Only a change of status is blocked. Saving a finished execution again with the same status
  // still replaces its other fields. Callers get Ok in both cases, so success does not prove that
  // the record was stored.
  if (it != executions_.end() && records::IsTerminalSkillStatus(it->second.status) &&
      it->second.status != execution.status) {
    return core::Ok();  // a finished execution keeps its outcome
  }
  executions_.insert_or_assign(execution.id, execution);
  return core::Ok();
}

core::Status MemorySkillExecutionStore::UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) {
  core::MutexLock lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) return core::Fail(ErrExecutionNotFound);
  // Has no terminal check, so a stop outcome can still be added after the execution has finished;
  // the other fields stay as they are.
  it->second.stop_outcome = outcome;
  return core::Ok();
}

core::Result<records::AbilityDebugExecution> MemorySkillExecutionStore::GetAbilityDebug(std::string_view id) {
  core::ReaderLock lock(mu_);
  auto it = debug_runs_.find(id);
  if (it == debug_runs_.end()) return core::Fail(ErrExecutionNotFound);
  return it->second;
}

core::Result<std::vector<records::AbilityDebugExecution>> MemorySkillExecutionStore::ListActiveAbilityDebug() {
  core::ReaderLock lock(mu_);
  std::vector<records::AbilityDebugExecution> out;
  for (const auto& [id, run] : debug_runs_) {
    if (!records::IsFinishedDebugStatus(run.status)) out.push_back(run);
  }
  return out;
}

core::Status MemorySkillExecutionStore::SaveAbilityDebug(const records::AbilityDebugExecution& run) {
  core::MutexLock lock(mu_);
  // Unlike SaveSkillExecution this has no status guard, so a late save can turn a finished run
  // active again; callers must keep their saves in order.
  debug_runs_.insert_or_assign(run.id, run);
  return core::Ok();
}

// ---- MemoryActionJournal ----

core::Result<records::ActionExecution> MemoryActionJournal::GetAction(std::string_view skill_execution_id,
                                                                      std::string_view key) {
  core::ReaderLock lock(mu_);
  // Looks up in two steps, from the pair to the id and from the id to the action. A miss in either
  // gives the same error, so callers need not tell them apart.
  auto bound = ids_by_key_.find(PairKey(skill_execution_id, key));
  if (bound == ids_by_key_.end()) return core::Fail(ErrJournalRecordNotFound);
  auto it = actions_.find(bound->second);
  if (it == actions_.end()) return core::Fail(ErrJournalRecordNotFound);
  return it->second;
}

core::Result<records::ActionExecution> MemoryActionJournal::GetActionByID(std::string_view id) {
  core::ReaderLock lock(mu_);
  auto it = actions_.find(id);
  if (it == actions_.end()) return core::Fail(ErrJournalRecordNotFound);
  return it->second;
}

core::Result<std::vector<records::ActionExecution>> MemoryActionJournal::ListActiveActions() {
  core::ReaderLock lock(mu_);
  std::vector<records::ActionExecution> out;
  for (const auto& [id, action] : actions_) {
    if (!records::IsTerminalActionStatus(action.status)) out.push_back(action);
  }
  return out;
}

core::Status MemoryActionJournal::SaveAction(const records::ActionExecution& action) {
  core::MutexLock lock(mu_);
  auto pair = PairKey(action.skill_execution_id, action.key);
  auto bound = ids_by_key_.find(pair);
  // Runs before any write, so a refused save leaves both maps as they were. With a1 stored under
  // (s1, k1), saving a2 under that pair fails, while saving a1 again passes.
  if (bound != ids_by_key_.end() && !bound->second.empty() && bound->second != action.id) {
    return core::Fail(ErrActionKeyConflict);
  }
  auto it = actions_.find(action.id);
  // This comes after the key check, so a clashing id gets the conflict error and not the silent
  // Ok.
  if (it != actions_.end() && records::IsTerminalActionStatus(it->second.status) &&
      it->second.status != action.status) {
    return core::Ok();  // a finished action keeps its outcome
  }
  actions_.insert_or_assign(action.id, action);
  // Both maps change under the same exclusive lock, so no reader sees an action without its key.
  // The pair is moved from here, as its last use.
  ids_by_key_.insert_or_assign(std::move(pair), action.id);
  return core::Ok();
}

}  // namespace talveron::pilot::store
