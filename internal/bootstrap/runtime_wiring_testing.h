// The chat server fixture of the wiring tests: the wired server of a fresh
// folder on the shipped role templates, a logged-in HTTP client and /ws/chat
// clients, and gated or scripted mock models.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/app.h"
#include "internal/bootstrap/watchers_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::bootstrap::runtime_wiring_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Wire exports it as the admin's password and Login pastes it unescaped into a JSON body, so it
// must hold no quote or backslash.
inline constexpr const char* kPassword = "chat-secret";
// An upper bound, not a delay: Gate::WaitInside and Client::Read return as soon as they have what
// they wait for.
inline constexpr auto kWait = std::chrono::seconds(20);

inline tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Holds every model call until released; counts the calls inside at once.
class Gate {
 public:
  // Counts the call as inside before blocking, so WaitInside and MaxInside see calls that are
  // still held, not just released ones.
  void Enter() {
    core::MutexLock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    // Wakes a test in WaitInside, which shares this condition variable with the held calls.
    cv_.NotifyAll();
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return open_ || releases_ > 0; });
    // A closed gate spends one release per call: with two calls held, one Release lets the first
    // through, releases_ falls back to 0 and the second goes on waiting. An open gate spends none.
    if (!open_) --releases_;
  }
  // Needs no notification: WaitInside waits only for the count to rise, and held calls don't look
  // at it.
  void Leave() {
    core::MutexLock lock(mu_);
    --inside_;
  }
  // True once at least n calls are inside; false if kWait passes first, so the caller has to check
  // the result.
  bool WaitInside(int n) {
    core::MutexLock lock(mu_);
    return cv_.WaitUntil(lock, Clock::now() + kWait, [&]() REQUIRES(mu_) { return inside_ >= n; });
  }
  // Lets one call through. The release is kept when no call is waiting, so one given early passes
  // the next Enter without a stop.
  void Release() {
    core::MutexLock lock(mu_);
    ++releases_;
    // All waiters are woken because held calls and WaitInside share cv_; a single wake-up could go
    // to one whose condition is still false.
    cv_.NotifyAll();
  }
  // Lets through the held calls and all later ones; nothing closes the gate again.
  void Open() {
    core::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  int MaxInside() {
    core::MutexLock lock(mu_);
    return max_inside_;
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  // releases_ is the number of releases not yet spent. max_inside_ never falls, so it can be read
  // after the calls have ended.
  int inside_ = 0, max_inside_ = 0, releases_ = 0;
  bool open_ = false;
};

// The scripted model behind a gate.
class GatedModel final : public agent::kernel::ChatModel {
 public:
  GatedModel(std::shared_ptr<Gate> gate, std::shared_ptr<agent::kernel::ChatModel> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}
  core::Result<agent::kernel::Message> Generate(const core::Context& ctx,
                                                const std::vector<agent::kernel::Message>& messages,
                                                const agent::kernel::CallOptions& options) override {
    // The inner model isn't touched while the call is held.
    gate_->Enter();
    auto out = inner_->Generate(ctx, messages, options);
    gate_->Leave();
    return out;
  }
  core::Result<agent::kernel::StreamReader<agent::kernel::Message>> Stream(
      const core::Context& ctx, const std::vector<agent::kernel::Message>& messages,
      const agent::kernel::CallOptions& options) override {
    gate_->Enter();
    auto out = inner_->Stream(ctx, messages, options);
    // The call leaves once the reader is returned, not when the stream has been read, so the gate
    // doesn't count streams still being consumed.
    gate_->Leave();
    return out;
  }
  std::string GetType() const override { return inner_->GetType(); }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<agent::kernel::ChatModel> inner_;
};

// Each build makes a new mock model, whatever the provider and model name, but all share the one
// gate. Its counts therefore span every model the server builds.
inline agent::runtime::ModelBuilder GatedBuilder(std::shared_ptr<Gate> gate) {
  return [gate](const core::Context&, const llm::Provider&,
                const std::string&) -> core::Result<std::shared_ptr<agent::kernel::ChatModel>> {
    return std::make_shared<GatedModel>(gate, agent::kernel::NewMockChatModel());
  };
}

// A /ws/chat client whose reads give up after kWait.
struct Client {
  // Declared before ws, which is constructed on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // The outcome of the latest read, used in the failure messages of the helpers below.
  beast::error_code last_error;

  // Fails with the read's error, or operation_aborted after kWait.
  std::optional<std::string> Read() {
    // The pending read refers to this buffer and to finished, so Read must not return before the
    // handler has run.
    beast::flat_buffer buffer;
    bool finished = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      last_error = ec;
      finished = true;
    });
    // run_for leaves the context stopped when it runs out of work, and a stopped context would run
    // nothing on the next Read.
    ioc.restart();
    ioc.run_for(kWait);
    // On a timeout the read is still pending: cancelling the socket makes its handler due, and the
    // second run delivers it before the locals go away.
    if (!finished) {
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      ioc.restart();
      ioc.run();
    }
    if (last_error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // The next frame, leaving out "conversation.created": the creation's
  // event may reach a connection opened right after it.
  std::optional<core::Json> ReadJson() {
    // Each skipped frame starts a new Read with its own kWait.
    while (true) {
      auto text = Read();
      if (!text) return std::nullopt;
      auto parsed = core::Parse(*text);
      if (!parsed) return std::nullopt;
      if (parsed->value("type", "") == "conversation.created") continue;
      return *parsed;
    }
  }
  // Blocks until written and throws on a write error, unlike the reads, which report through
  // last_error.
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  void SendBinary(const std::string& bytes) {
    ws.binary(true);
    ws.write(asio::buffer(bytes));
    // The binary flag stays set on the stream, so without this the next Send would go out as a
    // binary frame too.
    ws.binary(false);
  }
  void Close() {
    // The server may already have ended the connection, which is no failure here.
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }
};

// Gives "" for a frame without a type.
inline std::string Type(const core::Json& frame) { return frame.value("type", ""); }

// Frames of c until (and with) the first of the type; a failure (and the
// frames so far) when the connection ends first.
inline std::vector<core::Json> FramesUntil(Client& c, const std::string& type) {
  std::vector<core::Json> frames;
  while (true) {
    auto frame = c.ReadJson();
    if (!frame) {
      ADD_FAILURE() << "no " << type << ": " << c.last_error.message();
      return frames;
    }
    frames.push_back(*frame);
    if (Type(*frame) == type) return frames;
  }
}

// The types of the frames, without the streamed deltas.
inline std::vector<std::string> FrameTypes(const std::vector<core::Json>& frames) {
  // Order and repeats are kept, so a test can compare the whole sequence: message.delta,
  // message.delta, message.done gives just message.done.
  std::vector<std::string> out;
  for (const auto& f : frames) {
    const std::string type = Type(f);
    if (type != "message.delta" && type != "reasoning.delta") out.push_back(type);
  }
  return out;
}

// The agent team named "default" of the shipped configuration.
inline void DefaultTeam(config::Config& cfg) {
  // Fits as the adjust argument of Wire and Start, which runs after Wire has pointed TeamsDir at a
  // folder it doesn't create.
  cfg.Agents.TeamsDir = std::string(TALVERON_AGENT_TEMPLATES_DIR) + "/teams";
}

// Start wires the server, runs it on runner_ and logs in; the HTTP and websocket helpers then use
// app_ and token_, so they need a successful Start. Wire alone gives a server that isn't running.
class ChatServerTest : public ::testing::Test {
 protected:
  // The order matters: the run thread uses app_, and the app's database lies in dir_, so the
  // thread ends first, then the app, then the folder.
  void TearDown() override {
    StopServer();
    app_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    (void)core::env::Unset(agent::kernel::kMockScriptEnv);  // not set in every test
  }

  // The wired server of a fresh folder; not started.
  core::Result<std::unique_ptr<App>> Wire(const std::function<void(config::Config&)>& adjust = nullptr,
                                          RuntimeOptions runtime = {}) {
    // A second Wire in the same test reuses the folder, and with it the database of the first.
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "talveron-chat-test-XXXXXX").string();
      // mkdtemp writes the chosen name over the X's in place, hence the mutable string.
      if (::mkdtemp(pattern.data()) == nullptr) return core::Fail("mkdtemp failed");
      dir_ = pattern;
    }
    ::setenv("TALVERON_ADMIN_PASSWORD", kPassword, 1);
    config::Config cfg = config::Default();
    cfg.Store.SQLitePath = (dir_ / "talveron.db").string();
    // Port 0 lets the system pick a free port; the helpers ask app_ for the real address.
    cfg.Server.HTTPAddr = "127.0.0.1:0";
    cfg.Server.WSAddr = "127.0.0.1:0";
    cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
    cfg.Agents.TeamsDir = (dir_ / "no-teams").string();
    // Runs last, so a test can override any setting made above.
    if (adjust) adjust(cfg);
    WireOptions options;
    options.io = {.io_threads = 2, .worker_threads = 4};
    options.runtime = std::move(runtime);
    options.new_watcher = watchers_.Factory();
    return WireWithOptions(cfg, logger_, std::move(options));
  }

  // Its assertions return only from Start, so a test has to check for a fatal failure itself. To
  // start again, call StopServer first: assigning to a runner_ that is still joinable ends the
  // process.
  void Start(const std::function<void(config::Config&)>& adjust = nullptr, RuntimeOptions runtime = {}) {
    auto wired = Wire(adjust, std::move(runtime));
    ASSERT_TRUE(wired) << wired.error().Message();
    app_ = std::move(*wired);
    if (before_run_) before_run_(*app_);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    std::promise<void> started;
    // The callback refers to the local promise, which stays alive because Start waits here until
    // it is set.
    auto ready = started.get_future();
    runner_ = std::thread([this, ctx, &started] { run_result_ = app_->Run(ctx, [&started] { started.set_value(); }); });
    ready.wait();
    token_ = Login();
    ASSERT_FALSE(token_.empty());
  }

  // Does nothing when no server runs, so a test may call it before TearDown does. After the join,
  // run_result_ can be read without a race.
  void StopServer() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

  // Returns "" when the reply isn't JSON or has no token; Start turns that into a failure.
  std::string Login() {
    server::http::TestClient client(app_->HTTPAddr());
    auto login =
        client.Post("/api/v1/auth/login", std::string(R"({"username":"admin","password":")") + kPassword + R"("})");
    auto body = core::Parse(login.body);
    return body && body->contains("token") ? (*body)["token"].get<std::string>() : "";
  }

  // Sends the token of Start with each request over a new client. A failed exchange marks the test
  // failed but still returns a response, so callers go on.
  server::http::ClientResponse Http(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
    server::http::TestClient client(app_->HTTPAddr());
    server::http::ClientResponse out;
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    EXPECT_TRUE(client.Do(method, target, headers, body, &out));
    return out;
  }

  // A new conversation: its view.
  core::Json CreateSession(const std::string& body = R"({"title":""})") {
    auto res = Http("POST", "/api/v1/chat/sessions", body);
    EXPECT_EQ(res.status, 201) << res.body;
    auto parsed = core::Parse(res.body);
    // A null value when the body doesn't parse, next to the failures already recorded.
    return parsed ? (*parsed)["session"] : core::Json();
  }

  core::Json Get(const std::string& target) {
    auto res = Http("GET", target);
    EXPECT_EQ(res.status, 200) << res.body;
    auto parsed = core::Parse(res.body);
    return parsed ? *parsed : core::Json();
  }

  // Connects c to one conversation. The id and token go into the query unescaped.
  void Open(Client& c, const std::string& session_id) {
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    c.ws.handshake(app_->WSAddr(), "/ws/chat?session_id=" + session_id + "&token=" + token_);
    // The reader loop answers once the connection is in the hub: from now
    // on it misses no event.
    c.Send(R"({"type":"sync"})");
    // The first frame other than conversation.created must be the sync reply; any other type fails
    // the test.
    auto done = c.ReadJson();
    ASSERT_TRUE(done) << c.last_error.message();
    ASSERT_EQ(Type(*done), "sync.done");
  }

  // Builds the text for Client::Send; marshalling escapes quotes and line breaks in text.
  static std::string Message(const std::string& session_id, const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session_id}, {"text", text}};
    return core::Marshal(frame);
  }

  // Frames until (and with) the n-th "message.done".
  std::vector<core::Json> UntilDone(Client& c, int n = 1) {
    std::vector<core::Json> frames;
    // With n = 2 the result also holds the frames between the first and second message.done; when
    // the connection ends early, those read so far.
    int done = 0;
    while (done < n) {
      auto frame = c.ReadJson();
      if (!frame) {
        ADD_FAILURE() << "no message.done: " << c.last_error.message();
        break;
      }
      frames.push_back(*frame);
      if (Type(*frame) == "message.done") ++done;
    }
    return frames;
  }

  // The next frame, which must be an error reply.
  core::Json ReadError(Client& c) {
    auto frame = c.ReadJson();
    if (!frame) {
      ADD_FAILURE() << c.last_error.message();
      return core::Json();
    }
    EXPECT_EQ(Type(*frame), "error") << core::Marshal(*frame);
    return *frame;
  }

  // Reads the store of the running app directly, not through the HTTP API.
  std::vector<store::RunSession> Runs(const std::string& session_id) {
    store::RunFilter filter;
    filter.conversation_id = session_id;
    auto page = store::Runs(app_->Store()).ListRunSessions(filter, 0, 0);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->runs : std::vector<store::RunSession>{};
  }

  // Empty until the first Wire; TearDown removes the folder only when it is set.
  fs::path dir_;
  // Every folder watcher of the server (the skill store's, the
  // configuration reloader's) is a fake of these.
  FakeWatchers watchers_;
  // Runs on the wired server before Start runs it.
  std::function<void(App&)> before_run_;
  // Declared before logger_, which is constructed from it.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  core::Status run_result_;
  std::string token_;
};

}  // namespace talveron::bootstrap::runtime_wiring_test
