/*
 * Exercises the MCP client end to end against servers from the mcptest helpers. ClientTest is
 * parameterised by transport: SetUp starts an HTTP server or none, Config() picks the matching
 * configuration, and Connect() hands the test a client. Tests steer the server through its tool
 * "t", whose "mode" argument selects a behaviour such as an echo or a malformed message, then
 * check the result, the error text and Broken(). The remaining suites cover HTTP sessions, failing
 * connections, and the environment and lifetime of the stdio child.
 */
#include "pkg/mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/mcp/child_env.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/mcp_testing.h"
#include "pkg/version/version.h"

namespace talveron::mcp {
namespace {

using namespace std::chrono_literals;

// A new transport needs an entry here, a case in KindName and a place in the
// INSTANTIATE_TEST_SUITE_P list. The two HTTP kinds differ only in the flag SetUp passes to the
// server.
enum class Kind { kStdio, kHttpJson, kHttpSse };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kStdio:
      return "Stdio";
    case Kind::kHttpJson:
      return "HttpJson";
    case Kind::kHttpSse:
      return "HttpSse";
  }
  return "Unknown";
}

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Every operation of the client against the test server, over each
// transport.
class ClientTest : public ::testing::TestWithParam<Kind> {
 protected:
  // A failed ASSERT here keeps gtest from running the test body. For kStdio http_ stays null, and
  // Config() relies on that to choose the stdio server.
  void SetUp() override {
    if (GetParam() != Kind::kStdio) {
      auto server = mcptest::HttpServer::Start(GetParam() == Kind::kHttpSse);
      ASSERT_TRUE(server.has_value()) << server.error().Message();
      http_ = std::move(*server);
    }
  }

  ServerConfig Config() const { return http_ ? http_->Config("s") : mcptest::StdioServer("s"); }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and comes back as null. Callers must check the pointer before using it.
  std::shared_ptr<Client> Connect(ServerConfig config) {
    auto client = Client::Connect(core::Context::Background(), config, ConnectOptions{.close_grace = 200ms});
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return client ? *client : nullptr;
  }

  std::unique_ptr<mcptest::HttpServer> http_;
};

TEST_P(ClientTest, ListsEveryPageInOrder) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto tools = client->ListTools(core::Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  // Nine tools, three to a page.
  std::vector<std::string> names;
  for (const ToolInfo& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"t", "alpha", "beta", "gamma", "long", "bare", "delta", "epsilon", "zeta"}));
  // With three tools to a page, indexes 3 to 5 are the second page: "long" sits in its middle and
  // "bare" at its end.
  const ToolInfo& long_tool = (*tools)[4];
  // These are 2048 characters but 6144 bytes, so a limit counted in bytes would fail here.
  EXPECT_EQ(long_tool.description, Repeat("长", 2048));
  const ToolInfo& bare = (*tools)[5];
  EXPECT_EQ(bare.description, "");
  EXPECT_EQ(bare.input_schema_json, "");
  // "type" comes before "properties" in this text, so a schema written back with its keys sorted
  // would not match.
  EXPECT_EQ((*tools)[8].input_schema_json, R"({"type":"object","properties":{"x":{"type":"string"}}})");
  EXPECT_FALSE(client->Broken());
}

TEST_P(ClientTest, CallResults) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::string args;
    std::string text;   // expected text when error is empty
    std::string error;  // expected error text
  };
  // The separator goes between parts even when one is empty, so ["","x"] gives a newline and then
  // x. The last two rows tell apart a tool that ran and reported a failure ("boom") and a request
  // that the server itself answered with error -32602, whose message also names the server.
  const Case cases[] = {
      {"text parts joined, image skipped", R"({"mode":"text","texts":["a","b","c"]})", "a\nb\nc", ""},
      {"empty text parts kept", R"({"mode":"text","texts":["","x"]})", "\nx", ""},
      {"image only", R"({"mode":"image"})", "", ""},
      {"structured only", R"({"mode":"structured","value":{"b":1,"a":[true,null]}})", R"({"b":1,"a":[true,null]})", ""},
      {"error flag", R"({"mode":"error","text":"boom"})", "", "工具 \"t\" 执行失败: boom"},
      {"error answer", R"({"mode":"bogus"})", "",
       "调用 MCP server \"s\" 工具 \"t\" 失败: MCP server 返回错误 -32602: unknown mode"},
  };
  for (const Case& c : cases) {
    auto text = client->CallTool(core::Context::Background(), "t", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().Message();
      EXPECT_EQ(*text, c.text) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().Message(), c.error) << c.name;
    }
  }
  // None of these is a connection fault.
  EXPECT_FALSE(client->Broken());
  // An empty argument string is accepted as a call without arguments, unlike the incomplete JSON
  // in the next test.
  auto without_args = client->CallTool(core::Context::Background(), "alpha", "");
  ASSERT_TRUE(without_args.has_value()) << without_args.error().Message();
  EXPECT_EQ(*without_args, "called alpha");
}

TEST_P(ClientTest, InvalidArgumentsAreNeverSent) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto bad = client->CallTool(core::Context::Background(), "t", "{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "工具 \"t\" 参数不是合法 JSON: \"{\"");
  EXPECT_FALSE(client->Broken());
  // The server has seen exactly one call: the one asking for its calls.
  auto calls = client->CallTool(core::Context::Background(), "t", R"({"mode":"calls"})");
  ASSERT_TRUE(calls.has_value()) << calls.error().Message();
  // Had the bad call gone out, the list would hold "t" twice.
  EXPECT_EQ(*calls, R"(["t"])");
}

TEST_P(ClientTest, IntroducesItselfAsTalveronServer) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  // This mode returns what the client sent when it initialized, so the checks see the server's
  // side of the handshake.
  auto text = client->CallTool(core::Context::Background(), "t", R"({"mode":"client"})");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto sent = core::Parse(*text);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["clientInfo"]["name"], "talveron-server");
  EXPECT_EQ((*sent)["clientInfo"]["version"], version::String());
  EXPECT_EQ((*sent)["protocolVersion"], "2025-06-18");
  EXPECT_TRUE(client->Ping(core::Context::Background()).has_value());
}

TEST_P(ClientTest, ToolsChangedCallsTheLatestCallback) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  std::atomic<int> replaced{0};
  client->OnToolsChanged([&] { ++replaced; });
  std::promise<void> called;
  std::atomic<int> count{0};
  client->OnToolsChanged([&] {
    // A promise throws when its value is set a second time, so only the first notification may
    // reach set_value.
    if (count++ == 0) called.set_value();
  });
  auto text = client->CallTool(core::Context::Background(), "t", R"({"mode":"notify"})");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "notified");
  // The notification may be handled after the call has returned. The 10 s is a ceiling; the wait
  // ends once the callback has run.
  ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(replaced.load(), 0);
}

TEST_P(ClientTest, MalformedMessageFailsTheRequestAndBreaksTheClient) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto text = client->CallTool(core::Context::Background(), "t", R"({"mode":"malformed"})");
  ASSERT_FALSE(text.has_value());
  // Is() finds the sentinel inside the wrapped error. IsConnError counts it as a connection fault,
  // which agrees with Broken() below.
  EXPECT_TRUE(text.error().Is(ErrMalformedMessage)) << text.error().Message();
  EXPECT_EQ(text.error().Message(),
            "调用 MCP server \"s\" 工具 \"t\" 失败: MCP server 发来的消息不合规: 不是 JSON: \"this is not json\"");
  EXPECT_TRUE(client->Broken());
}

TEST_P(ClientTest, KillSwitchBreaksTheClient) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto text = client->CallTool(core::Context::Background(), "t", R"({"mode":"kill"})");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(IsConnError(text.error())) << text.error().Message();
  // Only the front of the message is fixed, as the rest may differ with how each transport notices
  // the loss.
  EXPECT_TRUE(text.error().Message().starts_with("调用 MCP server \"s\" 工具 \"t\" 失败: ")) << text.error().Message();
  EXPECT_TRUE(client->Broken());
  EXPECT_FALSE(client->Ping(core::Context::Background()).has_value());
  auto tools = client->ListTools(core::Context::Background());
  ASSERT_FALSE(tools.has_value());
  EXPECT_TRUE(tools.error().Message().starts_with("列出 MCP server \"s\" 工具失败: ")) << tools.error().Message();
}

TEST_P(ClientTest, PassedDeadlineIsNotAConnectionFault) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto text = client->CallTool(ctx, "t", R"({"mode":"sleep","seconds":5})");
  // The result is already in, so this only releases the context and cannot turn the deadline error
  // into a cancellation.
  cancel();
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(core::ErrDeadlineExceeded)) << text.error().Message();
  EXPECT_EQ(text.error().Message(), "调用 MCP server \"s\" 工具 \"t\" 失败: context deadline exceeded");
  EXPECT_FALSE(client->Broken());
}

TEST_P(ClientTest, ACancelledCallerGetsItsContextError) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto text = client->CallTool(ctx, "t", R"({"mode":"text","texts":["a"]})");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(core::ErrCanceled));
  EXPECT_FALSE(client->Broken());
}

TEST_P(ClientTest, ClosedClientFailsItsCalls) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  client->Close();
  // Closing again must be harmless; HttpTransport::Close, for one, returns early when it has
  // already run.
  client->Close();
  auto text = client->CallTool(core::Context::Background(), "alpha", "");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(ErrConnectionClosed)) << text.error().Message();
  EXPECT_TRUE(client->Broken());
}

TEST_P(ClientTest, LargeMessagesBothWays) {
  auto client = Connect(Config());
  ASSERT_TRUE(client);
  // Larger than a pipe's buffer and than one read.
  std::string text;
  // The running number makes each piece different, so a lost or swapped chunk shows in the
  // comparison. With 3 bytes for the character, then the digits and a space, the loop stops after
  // 34568 pieces at 300002 bytes.
  for (int i = 0; text.size() < 300000; ++i) text += "行" + std::to_string(i) + " ";
  auto echoed =
      client->CallTool(core::Context::Background(), "t", core::Marshal(core::Json{{"mode", "echo"}, {"text", text}}));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(*echoed, text);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(Kind::kStdio, Kind::kHttpJson, Kind::kHttpSse),
                         KindName);

// Takes two clients: the first ends its session, and the second asks the server what it saw.
TEST(HttpClientTest, SessionIdIsKeptAndEnded) {
  auto server = mcptest::HttpServer::Start(false);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  // Ended with a DELETE when closed.
  auto first = Client::Connect(core::Context::Background(), (*server)->Config("s"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  (*first)->Close();
  auto client = Client::Connect(core::Context::Background(), (*server)->Config("s"));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto deleted = (*client)->CallTool(core::Context::Background(), "t", R"({"mode":"deleted"})");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  // The one DELETE came from the first client; the second is still open and has not sent its own.
  EXPECT_EQ(*deleted, "1");

  // The server answers requests without a known session with 404.
  ASSERT_TRUE((*client)->CallTool(core::Context::Background(), "t", R"({"mode":"forget"})").has_value());
  // The answer to "forget" itself arrives normally, so the client learns of the loss only with its
  // next request.
  EXPECT_FALSE((*client)->Broken());
  auto gone = (*client)->CallTool(core::Context::Background(), "alpha", "");
  ASSERT_FALSE(gone.has_value());
  // HttpTransport::Send reads a 404 as a lost session only because the client already held a
  // session id before this request.
  EXPECT_EQ(gone.error().Message(),
            "调用 MCP server \"s\" 工具 \"alpha\" 失败: MCP 连接已关闭: server 上的会话已不存在（HTTP 404）");
  EXPECT_TRUE((*client)->Broken());
}

TEST(ClientConnectTest, InvalidConfigurationStartsNothing) {
  // The transport is compared exactly, so upper-case "HTTP" is unknown even with an endpoint. The
  // message is Validate's own, without the prefix of a failed connection.
  auto client = Client::Connect(core::Context::Background(), {.name = "s", .transport = "HTTP", .endpoint = "x"});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "MCP server \"s\" 传输类型 \"HTTP\" 不支持（仅 http|stdio）");
}

TEST(ClientConnectTest, FailuresNameTheServer) {
  mcptest::TempDir state;
  // Files in the state directory steer the test server: with "fail" present it exits instead of
  // serving. It notes its starts in "starts".
  state.Touch("fail");
  ServerConfig exits = mcptest::StdioServer("s", {"--state-dir", state.Path()});
  ServerConfig missing{.name = "s", .transport = "stdio", .command = "/nonexistent/mcp-server"};
  ServerConfig not_on_path{.name = "s", .transport = "stdio", .command = "no-such-mcp-server-program"};
  ServerConfig unreachable{
      .name = "s",
      .transport = "http",
      .endpoint = "http://user:pw@127.0.0.1:" + std::to_string(mcptest::ClosedPort()) + "/mcp?token=secret"};
  // prefix stops where the text begins to vary, for instance before the port of the unreachable
  // server. conn is what IsConnError must say: a program that cannot be started is no connection
  // fault, while a child that exits or a request that finds no server is one.
  struct Case {
    ServerConfig config;
    std::string prefix;
    bool conn;
  };
  const Case cases[] = {
      {exits, "连接 MCP server \"s\" 失败: MCP 连接已关闭: ", true},
      {missing, "连接 MCP server \"s\" 失败: 启动程序 \"/nonexistent/mcp-server\" 失败: No such file or directory",
       false},
      {not_on_path, "连接 MCP server \"s\" 失败: 在 PATH 中找不到程序 \"no-such-mcp-server-program\"", false},
      {unreachable, "连接 MCP server \"s\" 失败: MCP 请求 POST \"http://127.0.0.1:", true},
  };
  for (const Case& c : cases) {
    auto client = Client::Connect(core::Context::Background(), c.config);
    ASSERT_FALSE(client.has_value()) << c.prefix;
    EXPECT_TRUE(client.error().Message().starts_with(c.prefix)) << client.error().Message();
    EXPECT_EQ(IsConnError(client.error()), c.conn) << client.error().Message();
    // Credentials and query of the endpoint stay out of messages.
    EXPECT_EQ(client.error().Message().find("secret"), std::string::npos);
    EXPECT_EQ(client.error().Message().find("pw@"), std::string::npos);
  }
  // Only the first row uses the state directory, so one start shows that Connect did not try again
  // by itself.
  EXPECT_EQ(state.CountLines("starts"), 1);
}

TEST(ClientConnectTest, AnEndedContextStartsNothing) {
  mcptest::TempDir state;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto client = Client::Connect(ctx, mcptest::StdioServer("s", {"--state-dir", state.Path()}));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "连接 MCP server \"s\" 失败: context canceled");
  EXPECT_TRUE(client.error().Is(core::ErrCanceled));
  EXPECT_EQ(state.CountLines("starts"), 0);
}

TEST(ClientConnectTest, UnansweredInitializeEndsWithTheLimitAndTheChild) {
  mcptest::TempDir state;
  state.Touch("hang");
  ServerConfig config = mcptest::StdioServer("s", {"--state-dir", state.Path()});
  // The caller's context has no deadline here, so this limit is what ends the handshake.
  config.timeout = 300ms;
  auto client = Client::Connect(core::Context::Background(), config);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "连接 MCP server \"s\" 失败: context deadline exceeded");
  // A slow interpreter may not have got as far as noting its start before
  // it was ended.
  auto pids = state.Lines("starts");
  ASSERT_LE(pids.size(), 1u);
  if (!pids.empty()) {
    // The line holds the child's pid; a failed Connect must not leave that process running.
    EXPECT_TRUE(mcptest::WaitGone(std::stoi(pids[0])));
  }
}

TEST(StdioClientTest, ChildSeesOnlyAllowedEnvironment) {
  ASSERT_TRUE(core::env::Set("TALVERON_LLM_API_KEY_X", "secret-key").has_value());
  ASSERT_TRUE(core::env::Set("TALVERON_SERVER_HTTP_ADDR", ":1").has_value());
  ASSERT_TRUE(core::env::Set("AWS_SECRET_ACCESS_KEY", "secret").has_value());
  ServerConfig config = mcptest::StdioServer("s");
  config.env = {"EXTRA=1", "TZ=Europe/Berlin"};
  // The child has to start while the variables are still set, otherwise their absence would prove
  // nothing.
  auto client = Client::Connect(core::Context::Background(), config);
  // The variables set above must not stay for later tests; a failure to
  // unset them cannot change what this test checks.
  (void)core::env::Unset("TALVERON_LLM_API_KEY_X");
  (void)core::env::Unset("TALVERON_SERVER_HTTP_ADDR");
  (void)core::env::Unset("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(client.has_value()) << client.error().Message();

  auto text = (*client)->CallTool(core::Context::Background(), "t", R"({"mode":"env"})");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto env = core::Parse(*text);
  ASSERT_TRUE(env.has_value());
  const auto& allowed = InheritedNames();
  for (const auto& [name, value] : env->items()) {
    // Only EXTRA is exempt, so TZ passes because InheritedNames() lists it.
    bool ok = name == "EXTRA" || std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    EXPECT_TRUE(ok) << name << "=" << value;
  }
  EXPECT_FALSE(env->contains("TALVERON_LLM_API_KEY_X"));
  EXPECT_EQ((*env)["EXTRA"], "1");
  EXPECT_EQ((*env)["TZ"], "Europe/Berlin");
  if (auto path = core::env::Lookup("PATH")) {
    EXPECT_EQ((*env)["PATH"], *path);
  }
}

TEST(StdioClientTest, CloseEndsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The first server leaves once its input ends; the second ignores that, so closing the input is
  // not enough to end it.
  const Case cases[] = {
      {"exits at end of input", {"--grandchild"}},
      {"ignores end of input", {"--grandchild", "--ignore-eof"}},
  };
  for (const Case& c : cases) {
    auto client = Client::Connect(core::Context::Background(), mcptest::StdioServer("s", c.args),
                                  ConnectOptions{.close_grace = 200ms});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto text = (*client)->CallTool(core::Context::Background(), "t", R"({"mode":"pids"})");
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto pids = core::Parse(*text);
    ASSERT_TRUE(pids.has_value());
    pid_t pid = (*pids)["pid"].get<pid_t>();
    pid_t grandchild = (*pids)["grandchild"].get<pid_t>();
    // A value of 0 or less does not name a single process, so waiting for it would prove nothing.
    ASSERT_GT(grandchild, 0);
    (*client)->Close();
    EXPECT_TRUE(mcptest::WaitGone(pid)) << c.name;
    EXPECT_TRUE(mcptest::WaitGone(grandchild)) << c.name;
  }
}

}  // namespace
}  // namespace talveron::mcp
