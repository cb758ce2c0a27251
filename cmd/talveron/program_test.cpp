// The built talveron program run as a user runs it: against the real
// talveron-server started by the test (temporary HOME, SQLite, mock model,
// a free port pair P and P+1), against the scripted chat WebSocket server
// of testing/chatws, and under a pseudo-terminal.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/talveron/program_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"
#include "pkg/httpstream/request_testing.h"
#include "testing/chatws/chat_ws_server.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"
#include "testing/serverproc/test_server_testing.h"

#if !defined(TALVERON_CLI_BIN) || !defined(TALVERON_AGENT_TEMPLATES_DIR)
#error "TALVERON_CLI_BIN must name the built talveron program, TALVERON_AGENT_TEMPLATES_DIR the agent roles"
#endif

namespace talveron::cli {
namespace {

namespace fs = std::filesystem;
using chatws::ChatServer;
using chatws::Envelope;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Program;
using testing::ProgramOptions;
using testing::RunResult;
using ::testing::StartsWith;

// The usage text, byte for byte.
const std::string kUsage =
    "talveron — Talveron Framework 管理 CLI\n"
    "\n"
    "用法:\n"
    "  talveron init [-c 配置文件路径] [--force] [--reset-data]        安装配置；可备份并重建开发数据\n"
    "  talveron login --username <名> --password <密> [--server 地址]   "
    "登录并保存凭据（~/.talveron/credentials.json）\n"
    "  talveron chat [--session 会话ID] [--server 地址] [--ws 地址]     进入对话 REPL（缺省新建会话，/quit 退出）\n"
    "  talveron sessions [--server 地址]                                列出我的会话\n"
    "  talveron doctor [-c 配置文件路径]                                 启动前环境自检\n"
    "  talveron runtime <install|doctor|upgrade|uninstall|test-start>     安装和管理 Runtime Pack\n"
    "  talveron runtime <list|check|register> [参数]                     查看或登记已有 Runtime\n";

// The program's local time zone in these tests: UTC+8 (a POSIX rule, no
// zone database needed).
std::string LocalTime(core::Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix()) + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
  }

  ProgramOptions Options(std::vector<std::string> args, std::vector<std::string> env = {}, bool terminal = false) {
    ProgramOptions o;
    o.binary = TALVERON_CLI_BIN;
    o.args = std::move(args);
    o.dir = box_->work().string();
    o.terminal = terminal;
    o.env = {"HOME=" + box_->home().string(), "PATH=/usr/bin:/bin", "TZ=CST-8"};
    if (terminal) o.env.push_back("TERM=xterm");
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  RunResult Run(std::vector<std::string> args, std::string_view input = "", std::vector<std::string> env = {}) {
    return testing::Run(Options(std::move(args), std::move(env)), input);
  }
  std::unique_ptr<Program> Start(std::vector<std::string> args, std::vector<std::string> env = {},
                                 bool terminal = false) {
    auto p = Program::Start(Options(std::move(args), std::move(env), terminal));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  void StartServer(serverproc::TestServerOptions options = {}) {
    auto s = serverproc::TestServer::Start(std::move(options));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  fs::path CredentialsFile() const { return box_->home() / ".talveron" / "credentials.json"; }
  void WriteCredentials(const std::string& server, const std::string& token,
                        const std::string& expires_at = "0001-01-01T00:00:00Z") {
    fs::create_directories(CredentialsFile().parent_path());
    core::Json doc = {{"server", server}, {"token", token}, {"expires_at", expires_at}};
    std::ofstream(CredentialsFile(), std::ios::binary) << core::MarshalIndent(doc);
  }
  std::string ReadCredentials() const { return serverproc::ReadFile(CredentialsFile()); }

  std::unique_ptr<serverproc::Sandbox> box_;  // the program's HOME and working folder
  std::unique_ptr<serverproc::TestServer> server_;
};

// --- entry and dispatch ----------------------------------------------------------

TEST_F(ProgramTest, UsageGoesToStandardErrorWithStatus2) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST_F(ProgramTest, CommandNamesAreExact) {
  RunResult r = Run({"Chat"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "未知子命令 \"Chat\"\n\n" + kUsage);
}

TEST_F(ProgramTest, FlagErrorsAndHelpPrintTheCommandsFlags) {
  RunResult bad = Run({"login", "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("未定义的参数: -x\nlogin 的参数:\n"));
  for (const char* help : {"服务地址", "用户名（必填）", "密码（必填）", "\"http://127.0.0.1:8080\""}) {
    EXPECT_THAT(bad.err, HasSubstr(help));
  }
  RunResult help = Run({"chat", "-help"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, StartsWith("chat 的参数:\n"));
  EXPECT_THAT(help.err, HasSubstr("WS 地址（默认由 server 推导：同主机端口 +1）"));
  EXPECT_EQ(Run({"sessions", "--server"}).status, 2);  // a missing value
}

TEST_F(ProgramTest, ABrokenDotEnvWarnsOnceAndTheCommandRuns) {
  ASSERT_TRUE(box_->Write(".env", "TALVERON_X=1\nbroken line\n"));
  RunResult r = Run({"sessions"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "警告: .env 加载失败: 解析 .env 文件 .env 第 2 行失败：非法行 \"broken line\"（缺少 KEY=）\n"
            "未找到登录凭据，请先执行 talveron login\n");
}

// --- login ------------------------------------------------------------------------

TEST_F(ProgramTest, LoginSavesPrivateCredentialsAndIgnoresStrayWords) {
  StartServer();
  const std::string base = server_->base_url();
  RunResult r =
      Run({"login", "--username", "admin", "--password", server_->admin_password(), "--server", base, "stray"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string text = ReadCredentials();
  auto doc = core::Parse(text);
  ASSERT_TRUE(doc) << text;
  ASSERT_EQ(doc->size(), 3u);
  auto key = doc->begin();
  EXPECT_EQ((key++).key(), "server");
  EXPECT_EQ((key++).key(), "token");
  EXPECT_EQ((key++).key(), "expires_at");
  EXPECT_EQ((*doc)["server"], base);
  EXPECT_THAT(text, StartsWith("{\n  \"server\": "));
  auto expires = core::Time::ParseRFC3339((*doc)["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_EQ(r.out,
            "登录成功，凭据已保存到 " + CredentialsFile().string() + "（有效期至 " + LocalTime(*expires) + "）\n");
  EXPECT_EQ(Mode(CredentialsFile()), 0600u);
  EXPECT_EQ(Mode(CredentialsFile().parent_path()), 0700u);

  // The token works.
  auto listed = server_->Request("GET", "/api/v1/chat/sessions", "", (*doc)["token"].get<std::string>());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);

  // A wrong password leaves the file as it was.
  RunResult wrong = Run({"login", "--username", "admin", "--password", "wrong", "--server", base});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_THAT(wrong.err, StartsWith("登录失败: POST /api/v1/auth/login 返回 401: ["));
  EXPECT_THAT(wrong.err, ::testing::MatchesRegex("登录失败: POST /api/v1/auth/login 返回 401: \\[[A-Z_]+\\] .+\n"));
  EXPECT_EQ(ReadCredentials(), text);
}

TEST_F(ProgramTest, LoginReplacesAWorldReadableFileWithAPrivateOne) {
  StartServer();
  WriteCredentials("http://old", "old-token");
  fs::permissions(CredentialsFile(), fs::perms(0644));
  RunResult r =
      Run({"login", "--username=admin", "--password=" + server_->admin_password(), "--server=" + server_->base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(CredentialsFile()), 0600u);
  EXPECT_THAT(ReadCredentials(), Not(HasSubstr("old-token")));
}

TEST_F(ProgramTest, LoginTakesThePasswordFromTheEnvironment) {
  StartServer();
  // From the working folder's .env, while a broken per-user .env only warns.
  ASSERT_TRUE(box_->Write(".env", "TALVERON_PASSWORD=" + server_->admin_password() + "\n"));
  fs::create_directories(box_->home() / ".talveron");
  std::ofstream(box_->home() / ".talveron" / ".env") << "not a line\n";
  RunResult r = Run({"login", "--username", "admin", "--server", server_->base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("警告: .env 加载失败: 解析 .env 文件 "));
  EXPECT_THAT(r.out, StartsWith("登录成功，凭据已保存到 "));

  fs::remove(box_->work() / ".env");
  fs::remove(box_->home() / ".talveron" / ".env");
  RunResult from_env = Run({"login", "--username", "admin", "--server", server_->base_url()}, "",
                           {"TALVERON_PASSWORD=" + server_->admin_password()});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
}

TEST_F(ProgramTest, LoginWithoutUserOrPasswordIsAUsageError) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"login", "--username", "admin"}, {"login", "--password", "x"}, {"login"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "login 需要 --username 与 --password\n");
  }
  EXPECT_FALSE(fs::exists(CredentialsFile()));
}

TEST_F(ProgramTest, LoginBlanksThePasswordInItsCommandLine) {
  auto http = httpstream::httptest::TestServer::Start();
  ASSERT_TRUE(http);
  httpstream::httptest::Reply silent;
  silent.silent = true;  // the login waits, so its command line can be read
  (*http)->Enqueue(silent);
  auto p = Start({"login", "--username", "admin", "--password", "s3cret-pw", "--server", (*http)->BaseURL()});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*http)->WaitRequests(1));
  std::string cmdline = serverproc::ReadFile("/proc/" + std::to_string(p->pid()) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr("--password"));
  EXPECT_THAT(cmdline, Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT((*http)->Requests()[0].body, HasSubstr("s3cret-pw"));  // it was read before it was blanked
}

TEST_F(ProgramTest, LoginAnswerThatIsNoJSONWritesNoFile) {
  auto http = httpstream::httptest::TestServer::Start();
  ASSERT_TRUE(http);
  httpstream::httptest::Reply html;
  html.chunks = {"<html></html>"};
  (*http)->Enqueue(html);
  RunResult r = Run({"login", "--username", "admin", "--password", "pw", "--server", (*http)->BaseURL()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("登录失败: 解析响应失败: "));
  EXPECT_FALSE(fs::exists(CredentialsFile()));

  RunResult no_scheme = Run({"login", "--username", "admin", "--password", "pw", "--server", "127.0.0.1:8080"});
  EXPECT_EQ(no_scheme.status, 1);
  EXPECT_EQ(no_scheme.err, "服务地址 \"127.0.0.1:8080\" 非法: 不是合法的 URL\n");
}

// --- sessions ----------------------------------------------------------------------

TEST_F(ProgramTest, SessionsNeedValidCredentials) {
  RunResult none = Run({"sessions"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "未找到登录凭据，请先执行 talveron login\n");

  WriteCredentials("http://127.0.0.1:1", "");
  EXPECT_EQ(Run({"sessions"}).err, "未找到登录凭据，请先执行 talveron login\n");

  WriteCredentials("http://127.0.0.1:1", "t", "2020-01-02T03:04:05Z");
  RunResult expired = Run({"sessions"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.err, "token 已过期（2020-01-02 11:04:05），请重新 talveron login\n");

  std::ofstream(CredentialsFile()) << "{";
  RunResult broken = Run({"chat"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("凭据文件损坏（" + CredentialsFile().string() + "）: "));
}

// --- chat with the real server ---------------------------------------------------------

TEST_F(ProgramTest, ChatWithTheServerThenListTheSession) {
  serverproc::TestServerOptions options;
  options.mock_script = R"([{"content":"你好，我是测试助手。"}])";
  options.config_extra = "agents:\n  profiles_dir: \"" TALVERON_AGENT_TEMPLATES_DIR
                         "\"\n  teams_dir: \"" TALVERON_AGENT_TEMPLATES_DIR "/teams\"\n";
  StartServer(options);
  RunResult login =
      Run({"login", "--username", "admin", "--password", server_->admin_password(), "--server", server_->base_url()});
  ASSERT_EQ(login.status, 0) << login.err;

  RunResult empty = Run({"sessions"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "（暂无会话）\n");

  auto chat = Start({"chat"});  // the server address comes from the credentials
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->WaitOutput("you> ")) << chat->Output() << chat->Error() << server_->Log();
  ASSERT_TRUE(chat->Write("hello\n"));
  ASSERT_TRUE(chat->WaitOutput("\n[done] turns=")) << chat->Output() << chat->Error();
  ASSERT_TRUE(chat->Write("/quit\n"));
  EXPECT_EQ(chat->Wait(), 0);
  const std::string out = chat->Output();
  EXPECT_EQ(chat->Error(), "");
  EXPECT_THAT(out, ::testing::MatchesRegex("已创建会话 cs-[0-9a-f-]{36}\n"
                                           "已连接会话 cs-[0-9a-f-]{36}（输入消息发送，/quit 退出）\n"
                                           "you> (.|\n)*你好，我是测试助手。(.|\n)*\n\\[done\\] turns=[0-9]+.*\n"
                                           "(.|\n)*"));
  const std::string id = out.substr(out.find("cs-"), 39);
  EXPECT_THAT(out, HasSubstr("已连接会话 " + id + "（输入消息发送，/quit 退出）\nyou> "));

  auto token = core::Parse(ReadCredentials());
  ASSERT_TRUE(token);
  auto listed = server_->Request("GET", "/api/v1/chat/sessions", "", (*token)["token"].get<std::string>());
  ASSERT_TRUE(listed);
  auto sessions = core::Parse(listed->body);
  ASSERT_TRUE(sessions);
  auto updated = core::Time::ParseRFC3339((*sessions)["sessions"][0]["updated_at"].get<std::string>());
  ASSERT_TRUE(updated);
  RunResult list = Run({"sessions"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, id + "\t新会话\t" + LocalTime(*updated) + "\n");
}

TEST_F(ProgramTest, ChatWithARefusedTokenNamesTheAddressNotTheToken) {
  StartServer();
  WriteCredentials(server_->base_url(), "not-a-valid-token");
  RunResult r = Run({"chat", "--session", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "连接 ws://" + server_->ws_addr() +
                       "/ws/chat 失败: 服务器拒绝升级: HTTP 401 [AUTH_TOKEN_INVALID] 访问令牌无效\n");
}

TEST_F(ProgramTest, ChatToAClosedHTTPSAddressDerivesTheWSSAddress) {
  auto ports = serverproc::FreePortPair();  // held, never listening: connections are refused
  ASSERT_TRUE(ports);
  const std::string token = "tok-7f3a9c-secret";
  WriteCredentials("http://127.0.0.1:1", token);
  RunResult r =
      Run({"chat", "--session", "s1", "--server", "https://127.0.0.1:" + std::to_string(ports->port(0)) + "/base"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("连接 wss://127.0.0.1:" + std::to_string(ports->port(1)) + "/base/ws/chat 失败: "));
  EXPECT_THAT(r.err + r.out, Not(HasSubstr(token)));
}

// --- chat with the scripted server --------------------------------------------------------

class ScriptedChatTest : public ProgramTest {
 protected:
  void StartChat(std::vector<std::string> extra_env = {}, bool terminal = false, chatws::ServerOptions options = {}) {
    auto ws = ChatServer::Start(std::move(options));
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_ = std::move(*ws);
    WriteCredentials("http://127.0.0.1:1", token_);
    chat_ = Start({"chat", "--session", "s1", "--ws", ws_->url()}, std::move(extra_env), terminal);
    ASSERT_TRUE(chat_);
    auto target = ws_->WaitConnected();
    ASSERT_TRUE(target) << target.error().Message() << chat_->Output() << chat_->Error();
    EXPECT_EQ(*target, "/ws/chat?token=" + token_ + "&session_id=s1");
  }
  // Waits until the output is exactly what was expected so far.
  void Expect(const std::string& more) {
    expected_ += more;
    ASSERT_TRUE(chat_->WaitOutput(expected_)) << "want:\n" << expected_ << "\ngot:\n" << chat_->Output();
  }
  std::string Received() {
    auto r = ws_->Next();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->text : "";
  }

  const std::string token_ = "tok-5e1b2d-secret";
  std::unique_ptr<ChatServer> ws_;
  std::unique_ptr<Program> chat_;
  std::string expected_;
};

TEST_F(ScriptedChatTest, ApprovalsCompletionsAndAnOversizedMessage) {
  StartChat();
  Expect("已连接会话 s1（输入消息发送，/quit 退出）\nyou> ");

  ASSERT_TRUE(
      ws_->Send(Envelope("interaction", "interaction.request",
                         R"({"interaction_id":"i1","type":"approval","question":"部署到机器人？","risk":"high",)"
                         R"("timeout_ts":1767225600000})")));
  Expect("\n[审批] 部署到机器人？（risk=high，超时未答按拒绝处理）\n");
  ASSERT_TRUE(chat_->Write("yep\n"));
  Expect("输入无效：只接受 y 或 n（/quit 退出）\n[审批] 请输入 y 批准 / n 拒绝: ");
  ASSERT_TRUE(chat_->Write("Yes\n"));
  Expect("[审批] 已批准，等待执行…\nyou> ");
  // Nothing was sent for "yep".
  EXPECT_EQ(Received(), R"({"type":"interaction.reply","interaction_id":"i1","approved":true})");

  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.done", R"({"run_id":"r1","text":"全文","turns":3})")));
  Expect("\n[done] turns=3\n");
  ASSERT_TRUE(ws_->Send(
      Envelope("dialogue", "message.done", R"({"run_id":"r2","turns":1,"usage":{"total_tokens":9},"error":"boom"})")));
  Expect("\n[run 失败] boom\n");
  ASSERT_TRUE(ws_->Send(R"({"type":"error","code":"CHAT_MESSAGE_FAILED","message":"会话繁忙"})"));
  Expect("\n[error] CHAT_MESSAGE_FAILED: 会话繁忙\n");
  ASSERT_TRUE(ws_->Send("not json"));
  Expect("\n[协议错误] 下行消息不是合法 JSON: ");

  // Invalid UTF-8 typed goes out as U+FFFD.
  ASSERT_TRUE(chat_->Write("  hi \xff  \n"));
  EXPECT_EQ(Received(), R"({"type":"chat.message","session_id":"s1","text":"hi \ufffd"})");

  // Far above 32768 bytes, within 1 MiB: a whole long answer.
  const std::string long_text(200000, 'x');
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.delta", R"({"run_id":"r3","text":")" + long_text + "\"}")));
  ASSERT_TRUE(chat_->WaitOutput(long_text));
  // Larger than 1 MiB ends the connection; the next line then fails to send.
  (void)ws_->Send(Envelope("dialogue", "message.delta", "\"" + std::string(2 * 1024 * 1024, 'y') + "\""));
  ASSERT_TRUE(chat_->WaitOutput("\n[连接已断开]\n")) << chat_->Output().substr(0, 2000);
  ASSERT_TRUE(chat_->Write("next\n"));
  ASSERT_TRUE(chat_->WaitOutput("[连接已断开]\n[发送失败] ")) << chat_->Output().substr(0, 2000);
  EXPECT_EQ(chat_->Wait(), 1);
  const std::string out = chat_->Output();
  EXPECT_THAT(out.substr(out.find("[连接已断开]")),
              ::testing::MatchesRegex("\\[连接已断开\\]\n\\[发送失败\\] [^\n]+\n"));
  EXPECT_EQ(chat_->Error(), "");
  EXPECT_THAT(out, Not(HasSubstr(token_)));
}

TEST_F(ScriptedChatTest, EndOfInputClosesNormally) {
  StartChat();
  Expect("已连接会话 s1（输入消息发送，/quit 退出）\nyou> ");
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.delta", R"({"text":"Hel"})")));
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.delta", R"({"text":"lo"})")));
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.reasoning.delta", R"({"text":"secret thoughts"})")));
  Expect("Hello\n[event] dialogue/message.reasoning.delta\n");
  chat_->CloseInput();
  Expect("\n\n[连接已断开]\n");
  EXPECT_EQ(chat_->Wait(), 0);
  auto end = ws_->Next();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ended);
  EXPECT_EQ(end->close_code, 1000);
  EXPECT_EQ(chat_->Output(), expected_);
}

TEST_F(ScriptedChatTest, SecureChatChecksTheServerAgainstSSLCertFile) {
  auto certs = httpstream::httptest::MakeCertificates();
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_TRUE(box_->Write("ca.pem", certs->ca_pem));
  chatws::ServerOptions tls;
  tls.cert_pem = certs->server.cert_pem;
  tls.key_pem = certs->server.key_pem;
  StartChat({"SSL_CERT_FILE=" + (box_->work() / "ca.pem").string()}, false, tls);
  Expect("已连接会话 s1（输入消息发送，/quit 退出）\nyou> ");
  ASSERT_TRUE(chat_->Write("/quit\n"));
  EXPECT_EQ(chat_->Wait(), 0);

  // Without the authority the system's store does not know the server.
  RunResult untrusted = Run({"chat", "--session", "s1", "--ws", ws_->url()});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.err, StartsWith("连接 " + ws_->url() + "/ws/chat 失败: "));
  EXPECT_THAT(untrusted.err, Not(HasSubstr(token_)));
}

// --- chat on a terminal ---------------------------------------------------------------------

TEST_F(ScriptedChatTest, TerminalEditsLinesKeepsHistoryAndRedrawsUnderOutput) {
  StartChat({}, true);
  ASSERT_TRUE(chat_->WaitOutput("已连接会话 s1（输入消息发送，/quit 退出）")) << chat_->Output();
  ASSERT_TRUE(chat_->WaitOutput("you> ")) << chat_->Output();

  // Typed with a mistake, mended with the arrow keys.
  ASSERT_TRUE(chat_->Write("hllo\x1b[D\x1b[D\x1b[De\r"));
  EXPECT_EQ(Received(), R"({"type":"chat.message","session_id":"s1","text":"hello"})");
  // The line again from the history.
  ASSERT_TRUE(chat_->Write("\x1b[A\r"));
  EXPECT_EQ(Received(), R"({"type":"chat.message","session_id":"s1","text":"hello"})");

  // Output while a line is being typed goes above it; the line survives.
  ASSERT_TRUE(chat_->Write("ab"));
  ASSERT_TRUE(chat_->WaitOutput("you> ab"));
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.delta", R"({"text":"流式回答"})")));
  ASSERT_TRUE(ws_->Send(Envelope("dialogue", "message.done", R"({"turns":1})")));
  ASSERT_TRUE(chat_->WaitOutput("[done] turns=1")) << chat_->Output();
  ASSERT_TRUE(chat_->Write("c\r"));
  EXPECT_EQ(Received(), R"({"type":"chat.message","session_id":"s1","text":"abc"})");
  const std::string out = chat_->Output();
  EXPECT_GT(out.rfind("you> ab"), out.find("流式回答"));

  // An approval request changes the prompt of the line being typed.
  ASSERT_TRUE(ws_->Send(
      Envelope("interaction", "interaction.request", R"({"interaction_id":"i9","question":"继续？","risk":"low"})")));
  ASSERT_TRUE(chat_->WaitOutput("[审批] 请输入 y 批准 / n 拒绝: ")) << chat_->Output();
  ASSERT_TRUE(chat_->Write("n\r"));
  EXPECT_EQ(Received(), R"({"type":"interaction.reply","interaction_id":"i9","approved":false})");

  // Ctrl-C ends the chat like /quit, with status 130.
  ASSERT_TRUE(chat_->Write("\x03"));
  EXPECT_EQ(chat_->Wait(), 130);
  auto end = ws_->Next();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ended);
  EXPECT_EQ(end->close_code, 1000);
  EXPECT_THAT(chat_->Output(), HasSubstr("[连接已断开]"));
}

TEST_F(ScriptedChatTest, TerminalEndOfInputEndsTheChat) {
  StartChat({}, true);
  ASSERT_TRUE(chat_->WaitOutput("you> ")) << chat_->Output();
  ASSERT_TRUE(chat_->Write("\x04"));
  EXPECT_EQ(chat_->Wait(), 0);
}

}  // namespace
}  // namespace talveron::cli
