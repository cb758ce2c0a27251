// How far a conversation's agents may run code: the server-wide host
// execution switch (configuration "execution.allow_host", hot-reloaded) and
// each conversation's execution policy (a mode and a host execution flag the
// user sets). The toolchain offers "execute_host" only when the switch and
// the conversation's flag are both on; the approval gate reads the mode.
// The operations are methods of Service (execution_policy.cpp).
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::runtime {

extern const core::Error ErrExecutionModeUnsupported;  // "执行模式仅支持 ask/auto/full"
extern const core::Error ErrHostExecutionDisabled;     // "Server 未启用宿主执行"

// A conversation's execution policy as the API shows it.
struct SessionExecutionPolicyView {
  std::string mode;                     // "ask", "auto" or "full"
  bool host_execution_enabled = false;  // the conversation's flag as stored
  bool host_execution_allowed = false;  // the server switch at the time of the call
  bool busy = false;                    // a run of the conversation is active
};

inline constexpr auto kSessionExecutionPolicyViewFields = core::Fields<SessionExecutionPolicyView>(
    "SessionExecutionPolicyView", core::Field("mode", &SessionExecutionPolicyView::mode),
    core::Field("host_execution_enabled", &SessionExecutionPolicyView::host_execution_enabled),
    core::Field("host_execution_allowed", &SessionExecutionPolicyView::host_execution_allowed),
    core::Field("busy", &SessionExecutionPolicyView::busy));

// The JSON form (kSessionExecutionPolicyViewFields).
core::Json ToJson(const SessionExecutionPolicyView& view);

}  // namespace talveron::agent::runtime
