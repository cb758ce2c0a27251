// An agent role: the validated settings of one role folder under the
// profiles directory (loader.h reads it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talveron::agent::profile {

// The three modes of a role.
inline constexpr std::string_view kModeCoordinator = "coordinator";  // leads an agent team, talks to the user
inline constexpr std::string_view kModeWorker = "worker";            // task agents
inline constexpr std::string_view kModeService = "service";          // request-response roles; the only sub-agents

inline constexpr std::string_view kRoleFile = "role.yaml";
inline constexpr std::string_view kDefaultInstructionFile = "AGENT.md";
inline constexpr std::string_view kSafetyFile = "SAFETY.md";
inline constexpr std::string_view kReasoningAuto = "auto";
inline constexpr int kDefaultRoleMaxTurns = 10;
inline constexpr int kDefaultContextTokens = 120000;

struct ToolSettings {
  std::vector<std::string> namespaces;  // tool name patterns the agent may use, as written
  std::vector<std::string> pinned;      // always offered, also with tool search, as written
  bool tool_search = false;             // offer the other tools through tool search
};

struct Limits {
  int max_turns = kDefaultRoleMaxTurns;        // the agent's iteration limit
  int context_tokens = kDefaultContextTokens;  // the context budget in tokens
};

struct InterruptSettings {
  std::vector<std::string> approval_required;  // approval patterns, as written
};

struct MemorySettings {
  bool long_term = false;  // carried into the agent views only
};

struct SkillSettings {
  std::vector<std::string> allowlist;  // trimmed, no empty entries, no repeats (first kept)
};

struct SubAgentSettings {
  bool enabled = false;  // the role can be delegated to
  std::string tool_name;
  std::string tool_description;
  int max_turns = 0;  // 0 or negative: the role's limits.max_turns
};

// A loaded role. Shared by all callers of a Loader; never changed.
struct Profile {
  std::string name;
  std::string mode;
  std::string description;
  std::string instruction_file;      // relative to dir
  std::string model;                 // empty: the system's default endpoint
  std::string reasoning_effort;      // "auto", "low", "medium" or "high"
  std::string reasoning_visibility;  // "auto", "show" or "hide"
  ToolSettings tools;
  Limits limits;
  InterruptSettings interrupt;
  MemorySettings memory;
  SkillSettings skills;
  SubAgentSettings sub_agent;
  std::string instruction;    // the instruction document, byte for byte
  std::string safety_doc;     // SAFETY.md, byte for byte; empty when there is none
  std::filesystem::path dir;  // the role folder

  std::filesystem::path InstructionPath() const { return dir / instruction_file; }
  // The history size at which an agent of the role summarises:
  // context_tokens * 6 / 10.
  int64_t SummarizeThreshold() const { return static_cast<int64_t>(limits.context_tokens) * 6 / 10; }
};

}  // namespace talveron::agent::profile
