// "interaction.ask": refusals in their order, the run scope and what
// reaches the question creator.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/builtin/interaction_ask_tool.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin {
namespace {

// Stands in for the real creator: it keeps the last request and answers with a fixed pending
// interaction, or with an error when refusal is set.
class FakeCreator final : public AgentQuestionCreator {
 public:
  core::Result<store::Interaction> CreateAgentQuestion(const core::Context&,
                                                       const interaction::AgentQuestionRequest& request) override {
    // Stored before the refusal is looked at, so a refused request can be inspected as well.
    last = request;
    if (refusal) return core::Fail(*refusal);
    store::Interaction created;
    created.id = "int-1";
    created.status = "pending";
    return created;
  }
  std::optional<interaction::AgentQuestionRequest> last;
  std::optional<std::string> refusal;
};

// Everything but the run kind is filled in with valid values, so a scope refusal in these tests
// can be put down to the kind alone.
core::Context Scope(std::string run_kind = "conversation") {
  tool::ExecutionScope scope;
  scope.run_kind = std::move(run_kind);
  scope.interaction_mode = "collaboration";
  scope.run_id = "run-1";
  scope.agent_id = "leader";
  scope.session_id = "cs-1";
  scope.project_id = "prj-1";
  scope.owner_id = "u1";
  scope.workspace_root = "/tmp/ws";
  return tool::WithExecutionScope(core::Context::Background(), std::move(scope));
}

// A success becomes an empty text, which matches none of the prefixes in the refusal table.
std::string CodeAndMessage(const core::Result<std::string>& result) {
  if (result) return "";
  const tool::Error* err = tool::AsError(result.error());
  return err ? err->code + " " + err->message : result.error().Message();
}

// The blanks around the prompt are deliberate: they show that the request carries the trimmed
// text.
constexpr const char* kQuestion =
    R"({"prompt":" 选哪个？ ","presentation":"single_select","fields":[{"name":"choice","label":"选择",)"
    R"("value_type":"string","options":[{"value":"a","label":"甲"},{"value":"b","label":"乙"}]}],"allow_other":false})";

TEST(InteractionAskToolTest, RefusesInOrder) {
  FakeCreator creator;
  // This creator turns down every question, so a case that expects another code also proves that
  // the creator was not reached.
  creator.refusal = "confirm 不接受 fields: 状态或状态迁移非法";
  InteractionAskTool tool(&creator);
  struct Case {
    std::string name;
    InteractionAskTool* tool;
    core::Context ctx;
    std::string args, expected;
  };
  InteractionAskTool without(nullptr);
  // Each case passes the checks that come before the one it is about. "creator refuses" uses a
  // planning run, which shows that this kind gets through the scope check.
  const std::vector<Case> cases = {
      {"no creator", &without, Scope(), kQuestion, "INTERACTION_UNAVAILABLE Interaction 服务未装配"},
      {"not JSON", &tool, Scope(), "{", "BAD_ARGUMENTS 参数不是合法 JSON: "},
      {"blank prompt", &tool, Scope(), R"({"prompt":" ","presentation":"confirm"})",
       "BAD_ARGUMENTS prompt 和 presentation 不能为空"},
      {"blank presentation", &tool, Scope(), R"({"prompt":"x","presentation":""})",
       "BAD_ARGUMENTS prompt 和 presentation 不能为空"},
      {"no scope", &tool, core::Context::Background(), kQuestion,
       "INTERACTION_SCOPE_INVALID interaction.ask 只能由 Conversation、Task Planning 或 Task Execution Run 调用"},
      {"robot run", &tool, Scope("robot"), kQuestion,
       "INTERACTION_SCOPE_INVALID interaction.ask 只能由 Conversation、Task Planning 或 Task Execution Run 调用"},
      {"creator refuses", &tool, Scope("task_planning"), kQuestion,
       "INTERACTION_CREATE_FAILED confirm 不接受 fields: 状态或状态迁移非法"},
  };
  for (const Case& k : cases) {
    auto result = k.tool->Run(k.ctx, k.args);
    // Only the start is compared, because the parser's own wording follows the colon in the "not
    // JSON" case.
    EXPECT_TRUE(CodeAndMessage(result).starts_with(k.expected)) << k.name << ": " << CodeAndMessage(result);
    if (!result) {
      const tool::Error* err = tool::AsError(result.error());
      // Asserted, not just expected, as the next line reads through the pointer.
      ASSERT_NE(err, nullptr) << k.name;
      EXPECT_FALSE(err->retryable) << k.name;
    }
  }
}

TEST(InteractionAskToolTest, HandsTheQuestionOnAndAsksTheModelToWait) {
  FakeCreator creator;
  InteractionAskTool tool(&creator);
  EXPECT_EQ(tool.Def().name, "interaction.ask");
  EXPECT_EQ(tool.Def().namespace_name, "interaction");
  auto result = tool.Run(Scope(), kQuestion);
  ASSERT_TRUE(result) << result.error().Message();
  // The full text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(*result,
            R"({"ok":true,"data":{"interaction_id":"int-1","status":"pending","action":"wait_for_user_answer"}})");
  // The optional is empty unless the creator was called, so this has to hold before it is read.
  ASSERT_TRUE(creator.last);
  const auto& request = *creator.last;
  EXPECT_EQ(request.user_id, "u1");
  EXPECT_EQ(request.interaction_mode, "collaboration");
  EXPECT_EQ(request.project_id, "prj-1");
  EXPECT_EQ(request.session_id, "cs-1");
  EXPECT_EQ(request.run_id, "run-1");
  EXPECT_EQ(request.source_agent_id, "leader");
  EXPECT_EQ(request.ui_kind, "single_select");
  EXPECT_EQ(request.prompt, "选哪个？");
  ASSERT_EQ(request.fields.size(), 1u);
  EXPECT_EQ(request.fields[0].options.size(), 2u);
  // An empty optional does not equal false, so this also proves that the flag arrived.
  EXPECT_EQ(request.allow_other, false);
}

}  // namespace
}  // namespace talveron::agent::builtin
