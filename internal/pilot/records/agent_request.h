// A skill's decision request to the server's agent, and the agent's reply.
//
// AgentRequest is kept in the local store as a JSON object whose keys are the
// record's field names ("ExecutionID", ...), in this order; AgentReply is
// the decoded payload of the server's "agent.reply" command (snake case
// keys). Copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"  // records hold JSON values
#include "pkg/core/timeutil.h"

namespace talveron::pilot::records {

struct AgentRequest {
  std::string execution_id;
  std::string skill_name;
  std::string stage;  // the skill's stage, from the request context
  std::string decision_key;
  int64_t decision_revision = 0;
  std::string reason;
  core::Json context;  // object or null: what the skill tells the agent
  std::string response_model;
  core::Json response_schema;  // object or null: JSON Schema of the answer
  core::Time created_at;
  core::Json response;                    // object or null until resolved
  std::optional<core::Time> resolved_at;  // written as null until resolved
};

// The JSON form of ResolvedAt: its time, or null when unset; null reads as
// unset.
core::Json ResolvedAtJson(const std::optional<core::Time>& resolved_at);
core::Status ReadResolvedAt(const core::Json& value, std::optional<core::Time>& out);

inline constexpr auto kAgentRequestFields = core::Fields<AgentRequest>(
    "AgentRequest", core::Field("ExecutionID", &AgentRequest::execution_id),
    core::Field("SkillName", &AgentRequest::skill_name), core::Field("Stage", &AgentRequest::stage),
    core::Field("DecisionKey", &AgentRequest::decision_key),
    core::Field("DecisionRevision", &AgentRequest::decision_revision), core::Field("Reason", &AgentRequest::reason),
    core::Field("Context", &AgentRequest::context).Object(),
    core::Field("ResponseModel", &AgentRequest::response_model),
    core::Field("ResponseSchema", &AgentRequest::response_schema).Object(),
    core::Field("CreatedAt", &AgentRequest::created_at), core::Field("Response", &AgentRequest::response).Object(),
    core::Field("ResolvedAt", &AgentRequest::resolved_at).JsonHooks(&ResolvedAtJson, &ReadResolvedAt));
core::Json ToJson(const AgentRequest& rec);
core::Status FromJson(const core::Json& value, AgentRequest& out);

struct AgentReply {
  std::string execution_id;
  std::string skill_name;
  std::string stage;
  std::string decision_key;
  int64_t decision_revision = 0;
  core::Json payload;  // object
};
inline constexpr auto kAgentReplyFields = core::Fields<AgentReply>(
    "AgentReply", core::Field("execution_id", &AgentReply::execution_id),
    core::Field("skill_name", &AgentReply::skill_name), core::Field("stage", &AgentReply::stage),
    core::Field("decision_key", &AgentReply::decision_key),
    core::Field("decision_revision", &AgentReply::decision_revision),
    core::Field("payload", &AgentReply::payload).Object());
core::Json ToJson(const AgentReply& rec);
core::Status FromJson(const core::Json& value, AgentReply& out);

}  // namespace talveron::pilot::records
