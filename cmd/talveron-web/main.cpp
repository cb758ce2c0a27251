// talveron-web: serves the web front-end's files from a folder and relays
// its API requests and WebSocket connections to talveron-server, so that a
// browser reaches the whole system through one address. Runs until SIGINT,
// SIGTERM or its stop event, then shuts down gracefully (at most 10 s).
//
// Exit status: 0 after a clean stop; 1 when the stop listener, the
// listener or the shutdown fails; 2 on a command-line error.
#include <chrono>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "internal/ports/stop/stop.h"
#include "internal/webhost/host.h"
#include "internal/webhost/line_log.h"
#include "internal/webhost/upstream.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/flags/flags.h"

namespace {

using namespace talveron;

constexpr auto kShutdownLimit = std::chrono::seconds(10);

core::Result<std::string> CheckUpstream(std::string value) {
  auto upstream = webhost::ParseUpstream(value);
  if (!upstream) return core::Fail(upstream.error());
  return value;
}

int Run(int argc, char** argv) {
  const webhost::LineLog log = webhost::LineLog::Stderr(core::SystemClock());

  flags::FlagSet set("talveron-web");
  std::string listen, root, api, ws;
  set.String("listen", "127.0.0.1:3000", "Web listen address").Bind(&listen);
  set.String("root", "web", "Production static directory").Bind(&root);
  set.String("api", "http://127.0.0.1:8034", "Server HTTP URL").Bind(&api).Check(CheckUpstream);
  set.String("ws", "http://127.0.0.1:8035", "Server WebSocket URL").Bind(&ws).Check(CheckUpstream);
  auto parsed = set.ParseArgv(std::span<char* const>(argv + 1, argv + argc));
  if (!parsed) return core::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;
  if (!parsed->Args().empty()) {
    std::cerr << "多余的参数: " << parsed->Args().front() << "\n" << set.Usage() << std::flush;
    return 2;
  }
  auto api_upstream = webhost::ParseUpstream(api);
  auto ws_upstream = webhost::ParseUpstream(ws);
  if (!api_upstream || !ws_upstream) return 2;  // checked by the flags already

  auto notify = ports::stop::NotifyContext(core::Context::Background());
  if (!notify) {
    log.Print(notify.error().Message());
    return 1;
  }

  core::Mutex mu;
  core::CondVar cv;
  std::optional<core::Error> listener_failure;
  bool stop_asked = false;

  webhost::Host host(webhost::HostOptions{.listen = listen, .root = root, .api = *api_upstream, .ws = *ws_upstream},
                     log);
  auto started = host.Start([&](core::Error err) {
    core::MutexLock lock(mu);
    listener_failure = std::move(err);
    cv.NotifyAll();
  });
  if (!started) {
    log.Print(started.error().Message());
    notify->stop();
    return 1;
  }
  log.Print("Talveron Web listening on " + listen);

  auto watch = notify->ctx.OnDone([&] {
    core::MutexLock lock(mu);
    stop_asked = true;
    cv.NotifyAll();
  });
  std::optional<core::Error> failure;
  {
    core::MutexLock lock(mu);
    cv.Wait(lock, [&]() REQUIRES(mu) { return stop_asked || listener_failure.has_value(); });
    failure = listener_failure;
  }
  if (!failure) {
    auto shut = host.Shutdown(std::chrono::steady_clock::now() + kShutdownLimit);
    if (!shut) failure = core::Error::Wrap("关闭 HTTP 服务失败", shut.error());
  }
  host.Stop();
  watch.reset();
  notify->stop();
  if (failure) {
    log.Print(failure->Message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
