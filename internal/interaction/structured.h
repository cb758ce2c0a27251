// Structured interactions: questions whose answer is a JSON document
// checked against a JSON Schema (draft 2020-12), and the agent questions
// that become such interactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::interaction {

inline constexpr std::string_view kTypeInput = "input";
inline constexpr std::string_view kUIForm = "form";
inline constexpr std::string_view kUIParameter = "parameter";
inline constexpr std::string_view kUIMapSelect = "map_select";
inline constexpr std::string_view kUIFileSelect = "file_select";
inline constexpr std::string_view kUIImageSelect = "image_select";
inline constexpr std::string_view kUIMultiSelect = "multi_select";
inline constexpr std::string_view kUISingleSelect = "single_select";

// The schema of a confirmation created without one.
inline constexpr std::string_view kDefaultConfirmSchema =
    R"({"type":"object","required":["approved"],"properties":{"approved":{"type":"boolean"}},"additionalProperties":false})";

// A question to create; JSON members are JSON text, empty when none.
struct StructuredRequest {
  std::string interaction_mode;
  std::string project_id;
  std::string session_id;
  std::string workflow_id;
  std::string task_id;
  std::string run_id;
  std::string source_agent_id;
  std::string target_agent_id;
  int64_t source_revision = 0;
  std::string type;     // "confirm" or "input"
  std::string ui_kind;  // the presentation of an "input"
  std::string prompt;
  std::string payload;
  std::string candidates;
  std::string response_schema;
  std::string map_id;
  int64_t map_generation = 0;
  std::optional<core::Time> expires_at;
  std::optional<bool> allow_other;
};

struct AgentQuestionOption {
  std::string value;
  std::string label;
  std::string description;
};

struct AgentQuestionField {
  std::string name;
  std::string label;
  std::string description;
  std::string value_type;
  bool required = false;
  std::vector<AgentQuestionOption> options;
};

// A question an agent asks with "interaction.ask".
struct AgentQuestionRequest {
  std::string user_id;  // the project's owner
  std::string interaction_mode;
  std::string project_id;
  std::string session_id;
  std::string workflow_id;
  std::string task_id;
  std::string run_id;
  std::string source_agent_id;
  std::string ui_kind;  // the presentation
  std::string prompt;
  std::vector<AgentQuestionField> fields;
  std::optional<bool> allow_other;
};

// The structured interaction an agent question becomes.
struct AgentQuestion {
  std::string type;
  std::string response_schema;
  std::string candidates;  // JSON text or empty
  std::string payload;     // JSON text or empty
};

// The interaction an agent question becomes; fails with ErrInvalidState of
// the store (also wrapped: "confirm 不接受 fields: …", "<presentation> 只能定义
// 一个回答字段: …", "选择类 Interaction 必须提供 options: …"), "Interaction 字段重复:
// <name>" or "不支持的回答字段类型: <type>".
core::Result<AgentQuestion> BuildAgentQuestion(const AgentQuestionRequest& request);

// Compiles a response schema: "response_schema 不是合法 JSON: …" or
// "response_schema 编译失败: …".
core::Status CheckResponseSchema(std::string_view schema_text);
// CheckResponseSchema, then "response 不是合法 JSON: …" or "response 不满足
// schema: …".
core::Status ValidateResponse(std::string_view schema_text, std::string_view answer);

// The answer member of a selection: the schema's only property, otherwise
// "value" ("single_select") or "values".
std::string SelectionResponseField(std::string_view schema_text, std::string_view ui_kind);
// The schema without "enum" and "const" on the selection member (on its
// items for "multi_select"); unchanged when it cannot be read.
std::string SelectionSchemaAllowOther(std::string_view schema_text, std::string_view ui_kind);
// The non-empty string members named key of the payload's candidates (or
// its data's "candidates", else "options"); for "artifact_id" also "id".
std::vector<std::string> StructuredCandidateIDs(std::string_view payload_text, std::string_view key);

}  // namespace talveron::interaction
