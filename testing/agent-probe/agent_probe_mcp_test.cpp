// agent-probe with the tools of an MCP server, run as a user would: the
// model sees the safe name, the server is called by the tool's own name and
// the result comes back as a tool result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/mcp/mcp_testing.h"
#include "testing/agent-probe/probe_process_testing.h"

namespace talveron::agent_probe::testing {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The model's name for the tool joins server and tool as "fs_read-file", while the --mcp pattern
// spells the same tool "fs.read-*". No message is passed, so the probe sends its default "hello".
TEST(AgentProbeMCP, AServersToolIsOfferedByItsSafeNameAndCalledByItsOwn) {
  mcp::mcptest::TempDir dir;
  // The stream is a temporary, so it is closed and the file complete at the end of this statement,
  // before the probe's server reads it.
  std::ofstream(dir.File("tools.json"))
      << R"([{"name":"read-file","description":"reads a file"},{"name":"list","description":"lists"}])";
  const Json server{{"name", "fs"},
                    {"transport", "stdio"},
                    {"command", mcp::mcptest::Python()},
                    {"args", Json::array({mcp::mcptest::ServerScript(), "--tools-file", dir.File("tools.json")})}};
  const std::string script =
      Json::array(
          {Json{{"tool_calls",
                 Json::array({Json{{"id", "c1"}, {"name", "fs_read-file"}, {"arguments", R"({"path":"/a"})"}}})}},
           Json{{"content", "done"}}})
          .dump();
  ProbeRun run = RunProbe({"--mcp-server", server.dump(), "--mcp", "fs.read-*", "--script", script});
  ASSERT_EQ(run.status, 0) << run.err;
  // Tool call (3), tool result (4), answer text (1), done (5). ASSERT stops the test here, because
  // the checks below index into the events.
  ASSERT_THAT(Kinds(run), ElementsAre(3, 4, 1, 5));
  EXPECT_EQ(run.events[0]["tool_name"], "fs_read-file");
  EXPECT_EQ(run.events[1]["kind"], 4);
  EXPECT_EQ(run.events[1]["text"], R"({"ok":true,"data":"called read-file"})");
  EXPECT_THAT(run.err, HasSubstr("MCP 工具调用完成"));
  EXPECT_THAT(run.err, HasSubstr(R"("tool":"read-file")"));
}

// The scripted model calls "fs_list" although the pattern admits only "fs.read-file". The call
// comes back as an ordinary tool result, so the run still reaches done with status 0.
TEST(AgentProbeMCP, AToolLeftOutByThePatternIsUnknownToTheModel) {
  mcp::mcptest::TempDir dir;
  std::ofstream(dir.File("tools.json")) << R"([{"name":"read-file"},{"name":"list"}])";
  const Json server{{"name", "fs"},
                    {"transport", "stdio"},
                    {"command", mcp::mcptest::Python()},
                    {"args", Json::array({mcp::mcptest::ServerScript(), "--tools-file", dir.File("tools.json")})}};
  const std::string script =
      Json::array({Json{{"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "fs_list"}, {"arguments", "{}"}}})}},
                   Json{{"content", "done"}}})
          .dump();
  ProbeRun run = RunProbe({"--mcp-server", server.dump(), "--mcp", "fs.read-file", "--script", script});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(Kinds(run), ElementsAre(3, 4, 1, 5));
  EXPECT_THAT(run.events[1]["text"].get<std::string>(), HasSubstr("fs_list"));
  // The first test finds this log line after a served call, so its absence here shows that no such
  // call completed.
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("MCP 工具调用完成")));
}

}  // namespace
}  // namespace talveron::agent_probe::testing
