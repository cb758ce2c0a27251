// Runs the built talveron-web as an operator would, in front of the real
// talveron-server: its routes, the relay of API calls and WebSocket
// handshakes, its log, its command-line errors and how it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/ports/process/process.h"
#include "internal/ports/stop/stop.h"
#include "internal/server/http/http_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace talveron;
using namespace std::chrono_literals;

// talveron-web started by a test: its own folder (web root, output files)
// and a reserved port.
class WebProcess {
 public:
  // Starts the program with args after "--root <folder>/web"; when listen is
  // set, "--listen 127.0.0.1:<reserved port>" comes first.
  static std::unique_ptr<WebProcess> Start(const serverproc::Sandbox& sandbox, std::vector<std::string> args,
                                           bool listen = true) {
    // The constructor is private, which puts it out of reach of make_unique, so this static member
    // calls new itself.
    auto p = std::unique_ptr<WebProcess>(new WebProcess());
    // The counter runs on for the whole test binary, so two hosts started in one sandbox write to
    // different files, for example web-stderr-1.txt and web-stderr-2.txt, and a wait on the second
    // log cannot match text from the first.
    p->err_path_ = sandbox.dir() / ("web-stderr-" + std::to_string(++count_) + ".txt");
    std::vector<std::string> all;
    if (listen) {
      auto port = serverproc::FreePort();
      if (!port) throw std::runtime_error(port.error().Message());
      p->port_ = std::move(*port);
      // addr() reads port_, so the reservation has to be moved in before this line.
      all = {"--listen", p->addr()};
    }
    all.push_back("--root");
    all.push_back((sandbox.work() / "web").string());
    all.insert(all.end(), args.begin(), args.end());
    // Close-on-exec keeps this descriptor out of the child except as the stderr named in the
    // command. The parent closes its own copy once Start returns.
    const int err = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ports::process::Command cmd{
        .path = TALVERON_WEB_BIN,
        .args = all,
        .dir = sandbox.work().string(),
        .env = std::vector<std::string>{"HOME=" + sandbox.home().string(), "PATH=/usr/bin:/bin"},
        .stderr_fd = err};
    auto tree = ports::process::Start(cmd);
    ::close(err);
    // Throws because gtest's ASSERT macros need a function returning void. GoogleTest reports the
    // exception as a failure of the running test.
    if (!tree) throw std::runtime_error(tree.error().Message());
    p->tree_ = std::move(*tree);
    return p;
  }

  // A host that has already ended goes straight to Close. One still running is killed first and
  // given up to 10 s to end, so that it does not outlive its test.
  ~WebProcess() {
    if (!tree_->Exited()) {
      (void)tree_->Kill();  // a test that failed half-way
      (void)Wait(10s);
    }
    (void)tree_->Close();
  }

  // Meaningful only when Start was called with listen set, since otherwise no port was reserved.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_.port()); }
  pid_t pid() const { return tree_->Pid(); }
  std::string Log() const { return serverproc::ReadFile(err_path_); }

  // Waits until the host says it listens; false when it ends first.
  bool WaitListening() const {
    // The program logs this line only after Host::Start has succeeded, so a caller may connect
    // once this returns true. The callback ends the wait early if the process exits, instead of
    // using up the 30 s.
    return serverproc::WaitForText(err_path_, "Talveron Web listening on", 30s,
                                   [this] { return tree_->Exited().has_value(); });
  }
  bool WaitLog(std::string_view text) const {
    return serverproc::WaitForText(err_path_, text, 30s, [this] { return tree_->Exited().has_value(); });
  }
  // The exit status (128 + N after signal N), -1 when it still runs.
  int Wait(std::chrono::milliseconds limit) const {
    // The limit becomes a context deadline, and a wait that fails yields -1, a value no exit
    // status can take. A host killed by SIGKILL gives 128 + 9 = 137, whereas one that handles
    // SIGTERM and shuts down gives its own 0.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
    auto state = tree_->Wait(ctx);
    cancel();
    if (!state) return -1;
    return state->signal != 0 ? 128 + state->signal : state->code;
  }

 private:
  WebProcess() = default;
  static inline int count_ = 0;
  // Members are destroyed in reverse order, so the process handle goes before the port
  // reservation.
  serverproc::PortReservation port_;
  std::shared_ptr<ports::process::Tree> tree_;
  fs::path err_path_;
};

// The answer of a WebSocket handshake: the status and, when refused, the
// body.
struct Handshake {
  int status = 0;
  std::string body;
};

// Makes one synchronous handshake with the given Origin and reports the answer. A refusal comes
// back through the error code rather than an exception, so the caller can still inspect its status
// and body.
Handshake WebSocketHandshake(const std::string& addr, const std::string& target, const std::string& origin) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  const size_t colon = addr.rfind(':');
  asio::connect(ws.next_layer(), resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  // The decorator edits the upgrade request before it is sent, so it must be installed before
  // handshake().
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, addr, target, ec);
  Handshake out{static_cast<int>(res.result_int()), res.body()};
  // Only an accepted handshake has a WebSocket to close. The result is already in out, so an error
  // while closing does not change it.
  if (!ec) ws.close(websocket::close_code::normal, ec);
  return out;
}

class WebHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sandbox = serverproc::Sandbox::Create();
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    ASSERT_TRUE(sandbox_->Write("web/index.html", "<!doctype html><p>Talveron"));
    ASSERT_TRUE(sandbox_->Write("web/assets/a.js", "console.log(1)"));
    // This file really exists, so a 404 for /.env shows that the host withholds it, not that it is
    // missing.
    ASSERT_TRUE(sandbox_->Write("web/.env", "SECRET=1"));
  }

  std::unique_ptr<serverproc::Sandbox> sandbox_;
};

TEST_F(WebHostProgram, ServesTheFrontEndAndRelaysToTheServer) {
  auto server = serverproc::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto web = WebProcess::Start(*sandbox_, {"--api", (*server)->base_url(), "--ws", "http://" + (*server)->ws_addr()});
  ASSERT_TRUE(web->WaitListening()) << web->Log();
  // The trailing newline makes the match cover the whole port: without it, 3000 would also match
  // 30001.
  EXPECT_THAT(web->Log(), HasSubstr("Talveron Web listening on " + web->addr() + "\n"));

  server::http::TestClient client(web->addr());
  // No such file exists under the root. The host answers with index.html so that the front-end can
  // route the path itself.
  auto app = client.Get("/projects/42");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "<!doctype html><p>Talveron");
  EXPECT_EQ(app.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(app.headers.Get("X-Content-Type-Options"), "nosniff");
  // Under /assets a missing file must stay a 404, or a browser would receive the HTML page in
  // place of a script.
  auto missing = client.Get("/assets/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(client.Get("/.env").status, 404);
  auto api = client.Get("/api");
  EXPECT_EQ(api.status, 301);
  EXPECT_EQ(api.headers.Get("Location"), "/api/");
  auto post = client.Post("/x", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  // As curl --path-as-is sends it.
  const std::string moved = server::http::TestClient(web->addr())
                                .Raw("GET /a/../assets/a.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The raw request keeps its dot segments. "/a/.." cancels out, which leaves /assets/a.js as the
  // redirect target.
  EXPECT_THAT(moved, HasSubstr("HTTP/1.1 301 Moved Permanently\r\n"));
  EXPECT_THAT(moved, HasSubstr("\r\nLocation: /assets/a.js\r\n"));

  // The API and the WebSocket listener behind the host.
  auto token = serverproc::Login(web->addr(), serverproc::kAdminUser, (*server)->admin_password());
  ASSERT_TRUE(token) << token.error().Message();
  const std::string target = "/ws/devices?token=" + *token;
  EXPECT_EQ(WebSocketHandshake(web->addr(), target, "http://" + web->addr()).status, 101);
  // Token and path are the same as in the accepted handshake, so the Origin alone accounts for the
  // refusal.
  Handshake foreign = WebSocketHandshake(web->addr(), target, "http://evil.example:1");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_THAT(foreign.body, HasSubstr("WS_ORIGIN_FORBIDDEN"));

  // The server gone: the API fails alone and the log keeps the token out.
  EXPECT_EQ((*server)->Stop(), 0);
  server::http::TestClient after(web->addr());
  auto gone = after.Get("/api/v1/system/healthz?token=" + *token);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "");
  // The log line may arrive after the response, so wait for it first. Otherwise the check for the
  // token's absence could pass on a log not yet written.
  ASSERT_TRUE(web->WaitLog("http: proxy error: ")) << web->Log();
  EXPECT_THAT(web->Log(), Not(HasSubstr(*token)));
  EXPECT_EQ(after.Get("/").status, 200);

  ASSERT_EQ(::kill(web->pid(), SIGTERM), 0);
  EXPECT_EQ(web->Wait(30s), 0) << web->Log();
}

TEST_F(WebHostProgram, StopsOnInterruptAndOnItsStopEvent) {
  auto web = WebProcess::Start(*sandbox_, {});
  ASSERT_TRUE(web->WaitListening()) << web->Log();
  ASSERT_EQ(::kill(web->pid(), SIGINT), 0);
  // Expects 0, not 128 + 2 = 130: the program must catch SIGINT and shut down, not die from it.
  EXPECT_EQ(web->Wait(30s), 0) << web->Log();

  auto second = WebProcess::Start(*sandbox_, {});
  ASSERT_TRUE(second->WaitListening()) << second->Log();
  // A stop request needs the target's identity as well as its pid, so it is read while the process
  // runs.
  auto identity = ports::stop::Identity(second->pid());
  ASSERT_TRUE(identity) << identity.error().Message();
  ASSERT_TRUE(ports::stop::Request(second->pid(), *identity));
  EXPECT_EQ(second->Wait(30s), 0) << second->Log();
}

TEST_F(WebHostProgram, CommandLineErrorsEndBeforeListening) {
  // The first two cases have a wrong and a missing scheme, the third a scheme without a host. Help
  // ends with 0 because Run maps ErrHelp to success.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--api", "ftp://127.0.0.1:8034"}, 2, "--api"},
      {{"--ws", "127.0.0.1:8035"}, 2, "--ws"},
      {{"--api=http://"}, 2, "上游地址"},
      {{"--bogus"}, 2, "--bogus"},
      {{"extra"}, 2, "多余的参数: extra"},
      {{"--help"}, 0, "Web listen address"},
  };
  for (const auto& c : cases) {
    auto web = WebProcess::Start(*sandbox_, c.args);
    // Wait comes before Log so that the process has ended and its output is complete.
    EXPECT_EQ(web->Wait(30s), c.status) << c.args[0];
    const std::string log = web->Log();
    EXPECT_THAT(log, HasSubstr(c.says)) << c.args[0];
    // This is the help text of --root, so finding it shows that the usage was printed, for errors
    // as well as for --help.
    EXPECT_THAT(log, HasSubstr("Production static directory")) << c.args[0];
    EXPECT_THAT(log, Not(HasSubstr("listening"))) << c.args[0];
  }
}

TEST_F(WebHostProgram, ATakenAddressEndsWithStatusOne) {
  // A listener of its own on a free port, without SO_REUSEADDR.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Passing false leaves out the reserved address, so the taken one is the only --listen.
  auto web = WebProcess::Start(*sandbox_, {"--listen", addr}, false);
  EXPECT_EQ(web->Wait(30s), 1);
  EXPECT_THAT(web->Log(), HasSubstr("监听 " + addr + " 失败"));
  ::close(held);
}

// An optional smoke test with a real browser: it runs only where a headless
// Chromium is installed (the tests do not install one).
TEST_F(WebHostProgram, BrowserSmoke) {
  std::string browser;
  for (const char* name : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/lib/chromium"}) {
      const std::string path = std::string(dir) + "/" + name;
      // The first match wins and names form the outer loop, so a headless shell in any folder is
      // preferred to a plain chromium.
      if (::access(path.c_str(), X_OK) == 0 && browser.empty()) browser = path;
    }
  }
  if (browser.empty()) GTEST_SKIP() << "no headless Chromium on this machine";
  auto web = WebProcess::Start(*sandbox_, {});
  ASSERT_TRUE(web->WaitListening()) << web->Log();
  const fs::path dom = sandbox_->dir() / "dom.html";
  const int out = ::open(dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // --dump-dom writes the loaded page's DOM to standard output, which is why stdout goes to a file
  // that is checked after the browser exits.
  ports::process::Command cmd{
      .path = browser,
      .args = {"--headless", "--no-sandbox", "--disable-gpu", "--dump-dom", "http://" + web->addr() + "/projects/42"},
      .dir = sandbox_->work().string(),
      .env = std::vector<std::string>{"HOME=" + sandbox_->home().string(), "PATH=/usr/bin:/bin"},
      .stdout_fd = out};
  auto tree = ports::process::Start(cmd);
  ::close(out);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 60s);
  auto ended = (*tree)->Wait(ctx);
  cancel();
  // Kill before the assertion, which returns from the test and would leave a hung browser running.
  if (!ended) (void)(*tree)->Kill();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_THAT(serverproc::ReadFile(dom), HasSubstr("Talveron"));
}

}  // namespace
