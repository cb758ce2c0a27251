#include "internal/workflow/plan_document.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

// Backquotes enough to fence text: one more than its longest run, three
// at least.
std::string FenceFor(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// The scope's bytes as they were given, not reformatted; empty when none
// was given.
std::string ScopeText(const core::Json& approved_scope) {
  if (store::IsEmptyRaw(approved_scope)) return "";
  return core::RawVerbatim(approved_scope);
}

}  // namespace

std::string RenderPlanDocument(const std::string& summary, const core::Json& approved_scope,
                               const store::WorkflowDraft& draft) {
  std::string doc = "# " + core::Trimmed(draft.goal);
  std::string trimmed_summary = core::Trimmed(summary);
  if (!trimmed_summary.empty()) doc += "\n\n" + trimmed_summary;
  std::string scope = ScopeText(approved_scope);
  if (!scope.empty() && scope != "{}") {
    std::string fence = FenceFor(scope);
    doc += "\n\n## 批准范围\n\n" + fence + "json\n" + scope + "\n" + fence;
  }
  doc += "\n\n## 主要流程\n\n";
  int number = 1;
  for (const auto& task : draft.tasks) {
    doc +=
        std::to_string(number++) + ". " + core::Trimmed(task.goal) + "（" + core::Trimmed(task.required_role) + "）\n";
  }
  doc += "\n## TODO\n\n";
  for (const auto& task : draft.tasks) doc += "- [ ] " + core::Trimmed(task.goal) + "\n";
  return doc;
}

}  // namespace talveron::workflow
