/*
 * Runs a whole wired server inside the test process. Start makes a temporary folder, builds a
 * configuration around it, wires the App and gives it to a thread that calls Run, then blocks on a
 * StartSignal until the listeners are up or Run has returned. Login talks to that server over
 * HTTP, while Stop cancels the context and joins the thread. A failure partway through Start
 * leaves the cleanup to the destructor.
 */
#include "internal/bootstrap/app_testing.h"

#include <stdlib.h>

#include <utility>

#include "internal/server/http/http_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::bootstrap {

namespace fs = std::filesystem;

namespace {

// Whether Run has started its listeners or returned, whichever comes first.
struct StartSignal {
  core::Mutex mu;
  core::CondVar cv;
  bool started GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;

  void Set(bool StartSignal::* flag) {
    core::MutexLock lock(mu);
    this->*flag = true;
    cv.NotifyAll();
  }
  // True when the listeners started.
  bool Wait() {
    core::MutexLock lock(mu);
    cv.Wait(lock, [this]() REQUIRES(mu) { return started || ended; });
    // A server that came up and ended at once sets both flags and still counts as started.
    return started;
  }
};

}  // namespace

core::Result<std::unique_ptr<RunningApp>> RunningApp::Start(RunningAppOptions options) {
  std::unique_ptr<RunningApp> running(new RunningApp());
  std::string pattern = (fs::temp_directory_path() / "talveron-app-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards; on failure dir_
  // stays empty.
  if (::mkdtemp(pattern.data()) == nullptr) return core::Fail("无法创建临时目录 " + pattern);
  running->dir_ = pattern;
  running->admin_password_ = options.admin_password;
  ::setenv("TALVERON_ADMIN_PASSWORD", options.admin_password.c_str(), 1);

  config::Config cfg = config::Default();
  cfg.Store.SQLitePath = (running->dir_ / "talveron.db").string();
  cfg.Server.HTTPAddr = "127.0.0.1:0";
  cfg.Server.WSAddr = "127.0.0.1:0";
  // The role templates of the tree, as an installation holds them.
  cfg.Agents.ProfilesDir = TALVERON_AGENT_TEMPLATES_DIR;
  if (options.adjust) options.adjust(cfg, running->dir_);
  running->cfg_ = cfg;
  auto wired = WireWithOptions(cfg, options.logger, std::move(options.wire), std::move(options.robot_launcher));
  if (!wired) return core::Fail(wired.error());
  running->app_ = std::move(*wired);
  if (options.before_run) {
    if (auto prepared = options.before_run(*running->app_); !prepared) return core::Fail(prepared.error());
  }

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  running->cancel_ = cancel;
  auto signal = std::make_shared<StartSignal>();
  RunningApp* self = running.get();
  // The thread holds its own share of the signal because it sets ended long after Start has
  // returned. The raw self pointer stays valid since the destructor joins the thread before any
  // member goes.
  running->runner_ = std::thread([self, ctx = ctx, signal] {
    self->run_result_ = self->app_->Run(ctx, [signal] { signal->Set(&StartSignal::started); });
    signal->Set(&StartSignal::ended);
  });
  if (!signal->Wait()) {
    // Stop joins the thread, so the result is final; even an ok result becomes an error here.
    core::Status ended = running->Stop();
    return core::Fail(ended ? core::Error::New("服务在监听前已结束") : ended.error());
  }
  return running;
}

RunningApp::~RunningApp() {
  (void)Stop();
  app_.reset();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec, which is ignored, instead of
  // throwing from the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

core::Result<std::string> RunningApp::Login() const {
  server::http::TestClient client(app_->HTTPAddr());
  core::Json body = {{"username", "admin"}, {"password", admin_password_}};
  auto login = client.Post("/api/v1/auth/login", body.dump());
  auto parsed = core::Parse(login.body);
  if (login.status != 200 || !parsed || !parsed->contains("token")) {
    return core::Fail("登录失败: " + std::to_string(login.status) + " " + login.body);
  }
  return (*parsed)["token"].get<std::string>();
}

core::Status RunningApp::Stop() {
  if (runner_.joinable()) {
    cancel_();
    runner_.join();
  }
  return run_result_;
}

}  // namespace talveron::bootstrap
