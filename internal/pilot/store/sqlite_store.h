// The local store on pilot.db: four tables, each keeping the whole record as
// one JSON body (bound as TEXT) beside the columns that find its row.
//
//   pilot_action_journal    id, skill_execution_id, action_key, body
//                           (UNIQUE skill_execution_id, action_key)
//   pilot_skill_executions  id, status, body
//   pilot_agent_requests    execution_id, decision_key, body
//                           (PRIMARY KEY execution_id, decision_key)
//   pilot_ability_debug     id, status, body
//
// Every operation is one statement on the shared connection; the store
// takes no lock of its own. The only conditional writes are the terminal
// guards of SaveSkillExecution and SaveAction, part of their upsert
// statements, so they hold between concurrent writers. Rows are never
// deleted. A body that does not decode fails the read that meets it, and
// every list that reaches its row, with the table and the row's id in the
// text ("pilot_skill_executions skill-1: ...").
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/pilot/store/database.h"
#include "internal/pilot/store/interfaces.h"

namespace talveron::pilot::store {

class SQLiteStore final : public ActionJournal, public SkillExecutionStore, public AbilityDebugStore {
 public:
  // Creates the four tables on db when they are missing (existing tables and
  // rows stay as they are). db must outlive the store, which never closes it.
  // A failure is "initialize pilot store: <cause>"; tables created before it
  // stay.
  static core::Result<std::unique_ptr<SQLiteStore>> New(Database& db);

  core::Result<records::ActionExecution> GetAction(std::string_view skill_execution_id, std::string_view key) override;
  core::Result<records::ActionExecution> GetActionByID(std::string_view id) override;
  core::Result<std::vector<records::ActionExecution>> ListActiveActions() override;
  // A new id whose (skill execution id, key) pair another action holds fails
  // with the database's constraint error (IsConstraintError); a known id
  // keeps its first pair and only its body changes.
  core::Status SaveAction(const records::ActionExecution& action) override;

  core::Result<records::AgentRequest> GetAgentRequest(std::string_view execution_id,
                                                      std::string_view decision_key) override;
  core::Result<records::SkillExecution> GetSkillExecution(std::string_view id) override;
  core::Result<std::vector<records::SkillExecution>> ListRecoverableSkillExecutions() override;
  core::Status SaveAgentRequest(const records::AgentRequest& request) override;
  core::Status SaveSkillExecution(const records::SkillExecution& execution) override;
  // Sets "StopOutcome" inside the stored body through SQLite's json_set; the
  // status column and the rest of the body stay as they are.
  core::Status UpdateSkillStopOutcome(std::string_view id, const core::Json& outcome) override;

  core::Result<records::AbilityDebugExecution> GetAbilityDebug(std::string_view id) override;
  core::Result<std::vector<records::AbilityDebugExecution>> ListActiveAbilityDebug() override;
  core::Status SaveAbilityDebug(const records::AbilityDebugExecution& run) override;

 private:
  explicit SQLiteStore(Database& db) : db_(db) {}

  Database& db_;
};

}  // namespace talveron::pilot::store
