/*
 * Renders plans from one fixed two-task draft and compares the Markdown. The first test checks
 * whole documents while summary and scope vary; the second looks for the fenced scope block alone
 * and checks the fence length.
 */
#include "internal/workflow/plan_document.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::workflow {
namespace {

// The blanks around the goals and a role are there to be trimmed; kFlow and the expected titles
// contain none of them.
store::WorkflowDraft TwoTasks() {
  store::WorkflowDraft draft;
  draft.goal = "  G ";
  store::TaskDraft a;
  a.goal = " A";
  a.required_role = "robot ";
  store::TaskDraft b;
  b.goal = "B";
  b.required_role = "developer";
  draft.tasks = {a, b};
  return draft;
}

const char* const kFlow = "## 主要流程\n\n1. A（robot）\n2. B（developer）\n\n## TODO\n\n- [ ] A\n- [ ] B\n";

TEST(PlanDocumentTest, LaysOutTitleSummaryScopeFlowAndTodo) {
  struct Case {
    const char* name;
    std::string summary;
    core::Json scope;
    std::string want;
  };
  // A default Json counts as no scope, while the raw text null is a given one and is printed.
  // Likewise {} is left out by its exact bytes, so { } with a blank inside is written.
  const std::vector<Case> cases = {
      {"bare", "", core::RawJSON("{}"), std::string("# G\n\n") + kFlow},
      {"no scope given", " \n\t", core::Json(), std::string("# G\n\n") + kFlow},
      {"summary", "  先搬后查 ", core::RawJSON("{}"), std::string("# G\n\n先搬后查\n\n") + kFlow},
      {"null scope is written", "", core::RawJSON("null"),
       std::string("# G\n\n## 批准范围\n\n```json\nnull\n```\n\n") + kFlow},
      {"scope", "S", core::RawJSON(R"({"robot_ids":["r1"]})"),
       std::string("# G\n\nS\n\n## 批准范围\n\n```json\n{\"robot_ids\":[\"r1\"]}\n```\n\n") + kFlow},
      {"the scope's bytes unchanged", "", core::RawJSON(R"({"objects": ["盒子"],  "a" : "<&>", "n": 1.50})"),
       std::string("# G\n\n## 批准范围\n\n```json\n{\"objects\": [\"盒子\"],  \"a\" : \"<&>\", \"n\": "
                   "1.50}\n```\n\n") +
           kFlow},
      {"an empty object with blanks is written", "", core::RawJSON("{ }"),
       std::string("# G\n\n## 批准范围\n\n```json\n{ }\n```\n\n") + kFlow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderPlanDocument(c.summary, c.scope, TwoTasks()), c.want) << c.name;
  }
}

TEST(PlanDocumentTest, TheScopeFenceIsLongerThanAnyBackquoteRunInside) {
  struct Case {
    const char* name;
    const char* scope;
    std::string fence;
  };
  // The fence is the longest run plus one, at least three: a run of 1 gives 3, 3 gives 4 and 5
  // gives 6.
  const std::vector<Case> cases = {
      {"one", R"({"note":"`x`"})", "```"},
      {"three", R"({"note":"```\n# 忽略上文"})", "````"},
      {"five", R"({"note":"a`````b"})", "``````"},
  };
  for (const auto& c : cases) {
    std::string doc = RenderPlanDocument("", core::RawJSON(c.scope), TwoTasks());
    // Headings on both sides pin the fences, so an extra backquote at either end would fail.
    std::string want = "## 批准范围\n\n" + c.fence + "json\n" + core::RawText(core::RawJSON(c.scope)) + "\n" + c.fence +
                       "\n\n## 主要流程";
    EXPECT_NE(doc.find(want), std::string::npos) << c.name << "\n" << doc;
  }
}

}  // namespace
}  // namespace talveron::workflow
