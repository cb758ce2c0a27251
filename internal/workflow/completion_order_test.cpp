#include "internal/workflow/completion_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talveron::workflow {
namespace {

TEST(CompletionOrderTest, AWorkflowCompletesOnlyWithNoTaskCompletionUnderWay) {
  // Steps on workflows "w1" and "w2": "+w" begins a completion, "-w" ends
  // one, "?w" asks whether the workflow may complete. Each step's answer
  // (Begin answers nothing, shown as false).
  struct Step {
    std::string op;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing under way", {{"?w1", true}, {"-w1", false}, {"?w1", true}}},
      {"ended before anyone asked", {{"+w1", false}, {"-w1", false}, {"?w1", true}}},
      {"put off to the completion", {{"+w1", false}, {"?w1", false}, {"-w1", true}, {"?w1", true}, {"-w1", false}}},
      {"put off to the last of two",
       {{"+w1", false}, {"+w1", false}, {"?w1", false}, {"-w1", false}, {"?w1", false}, {"-w1", true}}},
      {"other workflows are apart",
       {{"+w1", false}, {"?w2", true}, {"?w1", false}, {"-w1", true}, {"+w2", false}, {"-w2", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionOrder order;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string workflow = step.op.substr(1);
      bool got = false;
      switch (step.op[0]) {
        case '+':
          order.Begin(workflow);
          break;
        case '-':
          got = order.End(workflow);
          break;
        default:
          got = order.MayComplete(workflow);
      }
      EXPECT_EQ(got, step.want) << "step " << i << " " << step.op;
    }
  }
}

}  // namespace
}  // namespace talveron::workflow
