// What an approval interrupt carries: the call the user is asked about.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::security {

struct ApprovalInfo {
  std::string agent;           // the agent that makes the call
  std::string tool;            // the dotted tool name
  std::string namespace_name;  // JSON "namespace": the tool's namespace
  std::string risk;            // the tool's risk annotation
  std::string question;        // "是否批准执行 <tool>（风险等级：<risk>）？"
  std::string args_json;       // the call's argument text, unchanged

  bool operator==(const ApprovalInfo&) const = default;
};

inline constexpr auto kApprovalInfoFields = core::Fields<ApprovalInfo>(
    "ApprovalInfo", core::Field("agent", &ApprovalInfo::agent), core::Field("tool", &ApprovalInfo::tool),
    core::Field("namespace", &ApprovalInfo::namespace_name), core::Field("risk", &ApprovalInfo::risk),
    core::Field("question", &ApprovalInfo::question), core::Field("args_json", &ApprovalInfo::args_json));

core::Json ToJson(const ApprovalInfo& info);
core::Status FromJson(const core::Json& value, ApprovalInfo& out);

// The name ApprovalInfo is kept under in the agent framework's checkpoints.
inline constexpr std::string_view kApprovalInfoType = "security.approval_info";

// Registers ApprovalInfo with the checkpoint format, so that a saved
// interrupted run can hold it and a new process can resume it. Called at
// start-up; NewMiddleware calls it too. Repeated calls change nothing.
void RegisterApprovalInfo();

}  // namespace talveron::security
