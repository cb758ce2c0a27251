// Interoperability with the reference "everything" MCP server, installed by
// scripts/install-mcp-everything.sh into the build folder. Skipped with a
// message when Node.js or the server is absent.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/mcp/child_env.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::mcp {
namespace {

// The parameter is the transport, "stdio" or "http". It selects the branch in the test body and
// also serves as the test's name.
class EverythingTest : public ::testing::TestWithParam<std::string> {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the body can rely on both paths
  // being set.
  void SetUp() override {
    node_ = mcptest::NodePath();
    entry_ = mcptest::EverythingEntry();
    if (node_.empty()) GTEST_SKIP() << "Node.js is not installed, so the reference MCP server cannot run";
    if (entry_.empty()) {
      GTEST_SKIP() << "the reference \"everything\" MCP server is not installed; "
                      "scripts/install-mcp-everything.sh puts it into the build folder";
    }
  }

  std::string node_;
  std::string entry_;
};

TEST_P(EverythingTest, ListsAndCallsATool) {
  ServerConfig config{.name = "everything"};
  // Declared before the client, so it is destroyed after it and the server outlives the
  // connection. It stays null for stdio, where Client::Connect starts the program itself.
  std::unique_ptr<mcptest::TestProcess> http_server;
  if (GetParam() == "stdio") {
    config.transport = "stdio";
    config.command = node_;
    config.args = {entry_, "stdio"};
  } else {
    // The port is chosen first and then used twice, in the server's PORT variable and in the
    // endpoint, so that both sides agree on it.
    int port = mcptest::ClosedPort();
    ChildSpec child_def{.program = node_,
                        .args = {entry_, "streamableHttp"},
                        .env = ChildEnvironment({"PORT=" + std::to_string(port)}),
                        .pipe_stderr = true};
    auto started = mcptest::TestProcess::Start(child_def, "listening on port");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    http_server = std::move(*started);
    config.transport = "http";
    config.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  }

  auto client = Client::Connect(core::Context::Background(), config);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto tools = (*client)->ListTools(core::Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  // Looks the tool up by name, because the order and number of the server's tools are not part of
  // this test.
  auto echo = std::find_if(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_FALSE(echo->input_schema_json.empty());

  // The Chinese text also checks that UTF-8 survives the way to the server and back.
  auto text = (*client)->CallTool(core::Context::Background(), "echo", R"({"message":"你好, robot"})");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "Echo: 你好, robot");
  EXPECT_TRUE((*client)->Ping(core::Context::Background()).has_value());
  EXPECT_FALSE((*client)->Broken());
  (*client)->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, EverythingTest, ::testing::Values("stdio", "http"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace talveron::mcp
