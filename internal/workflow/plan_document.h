// The Markdown plan document a user reads before approving a proposal.
#pragma once

#include <string>

#include "internal/store/workflows.h"
#include "pkg/core/json_fwd.h"

namespace talveron::workflow {

// "# <goal>", the summary paragraph when there is one, the approved scope's
// bytes as given in a json code fence unless they are empty or "{}", then "## 主要流程" with one
// numbered line per task ("1. <goal>（<role>）") and "## TODO" with one
// check line per task. The fence is a run of backquotes longer than any run
// inside the scope (three at least), so the scope cannot close it.
std::string RenderPlanDocument(const std::string& summary, const core::Json& approved_scope,
                               const store::WorkflowDraft& draft);

}  // namespace talveron::workflow
