/*
 * Converts approval requests to and from JSON through one shared field table, and gives the
 * checkpoint format the same two conversions, once per process.
 */
#include "internal/security/approval_info.h"

#include <mutex>

#include "internal/agent/framework/checkpoint.h"
#include "pkg/core/json.h"

namespace talveron::security {

core::Json ToJson(const ApprovalInfo& info) { return kApprovalInfoFields.ToJson(info); }

core::Status FromJson(const core::Json& value, ApprovalInfo& out) { return kApprovalInfoFields.FromJson(value, out); }

void RegisterApprovalInfo() {
  static std::once_flag once;
  // Concurrent first calls wait for the one registration, so none of them returns before the type
  // is known.
  std::call_once(once, [] {
    agent::framework::RegisterInfoType<ApprovalInfo>(
        std::string(kApprovalInfoType),
        [](const ApprovalInfo& info) -> core::Result<core::Json> { return ToJson(info); },
        [](const core::Json& value) -> core::Result<ApprovalInfo> {
          ApprovalInfo info;
          if (auto s = FromJson(value, info); !s) return core::Fail(s.error());
          return info;
        });
  });
}

}  // namespace talveron::security
