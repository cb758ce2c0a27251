// MCP tools as agent tools, through a built agent on the scripted model.
#include "internal/agent/runner/mcp_tool_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/mcp_caller.h"
#include "internal/agent/runner/tool_adapter.h"

namespace talveron::agent::runner {
namespace mcp_adapter_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Records every call and answers with the names it was called by.
class RecordingCaller final : public MCPCaller {
 public:
  core::Result<std::string> CallTool(const core::Context&, std::string_view server, std::string_view tool,
                                     std::string_view args_json) override {
    // Locked because an MCPCaller has to bear concurrent calls. The three parts are joined with
    // "|", so one string shows the server, the tool and the arguments.
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(server) + "|" + std::string(tool) + "|" + std::string(args_json));
    return "from " + std::string(server) + "/" + std::string(tool);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so that the const Calls() can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Tool("fs", "read-file") gets the dotted name "fs.read-file", the description "reads read-file"
// and, by default, a schema without properties.
MCPTool Tool(std::string server, std::string name, std::string schema = R"({"type":"object"})") {
  MCPTool tool;
  tool.definition.name = server + "." + name;
  tool.definition.namespace_name = server;
  tool.definition.description = "reads " + name;
  tool.definition.parameters_json = std::move(schema);
  tool.definition.annotations.risk = "medium";
  // server and name are moved only after the definition has been built from them; moved earlier,
  // they could no longer be relied on for the dotted name and the description.
  tool.server = std::move(server);
  tool.tool = std::move(name);
  return tool;
}

TEST(AdaptMCPTools, OffersTheSafeNameAndCallsTheToolByItsOwnName) {
  auto caller = std::make_shared<RecordingCaller>();
  auto tools = AdaptMCPTools({Tool("fs", "read-file")}, caller);
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(FullNameOf(*(*tools)[0]), "fs.read-file");

  auto model = std::make_shared<kernel::MockChatModel>();
  // Needed for CallTools() further down to have something to return.
  model->RecordCalls();
  model->SetScript({kernel::MockReply{"", {kernel::FunctionToolCall("c1", "fs_read-file", R"({"path":"a"})")}},
                    kernel::MockReply{"done", {}}});
  AgentConfig config;
  config.model = model;
  config.tools = *tools;
  auto runner = BuildAgent(core::Context::Background(), config);
  ASSERT_TRUE(runner.has_value()) << runner.error().Message();
  auto stream = (*runner)->Run(core::Context::Background(), {}, "go");
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> results;
  while (auto event = stream->Next()) {
    if (event->kind == EventKind::kToolResult) results.push_back(event->text);
  }

  const auto offered = model->CallTools();
  ASSERT_FALSE(offered.empty());
  ASSERT_EQ(offered[0].size(), 1u);
  EXPECT_EQ(offered[0][0].name, "fs_read-file");
  EXPECT_EQ(offered[0][0].description, "[fs.read-file] reads read-file");
  // The schema arrives as the same text that the server's definition holds.
  EXPECT_EQ(offered[0][0].parameters, R"({"type":"object"})");
  // The model called "fs_read-file", yet the caller sees server and tool apart and the name with
  // its hyphen, along with the arguments unchanged.
  EXPECT_THAT(caller->Calls(), ElementsAre(R"(fs|read-file|{"path":"a"})"));
  EXPECT_THAT(results, ElementsAre("from fs/read-file"));
}

TEST(AdaptMCPTools, FailuresAdaptNothing) {
  struct Case {
    std::string label;
    std::vector<MCPTool> tools;
    std::string want;
  };
  // "fs.a.b" and "fs.a_b" differ only in a dot that becomes "_", so both end as "fs_a_b". In the
  // second case the tool "ok" is valid, but the bad schema after it still fails the whole list.
  const std::vector<Case> cases = {
      {"sanitised collision",
       {Tool("fs", "a.b"), Tool("fs", "a_b")},
       "工具名净化后冲突: \"fs.a.b\" 与 \"fs.a_b\" 都映射为 \"fs_a_b\""},
      {"schema not JSON", {Tool("fs", "ok"), Tool("fs", "x", "{")}, "工具 \"fs.x\" 的参数 schema 非法: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapted = AdaptMCPTools(c.tools, std::make_shared<RecordingCaller>());
    ASSERT_FALSE(adapted.has_value());
    // Only the start is compared, as the schema error goes on with the details of the parser.
    EXPECT_THAT(adapted.error().Message(), StartsWith(c.want));
  }
}

}  // namespace
}  // namespace mcp_adapter_test
}  // namespace talveron::agent::runner
