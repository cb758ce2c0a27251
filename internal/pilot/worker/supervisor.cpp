#include "internal/pilot/worker/supervisor.h"

#include <atomic>
#include <thread>
#include <utility>

#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"

namespace talveron::pilot::worker {

namespace {

// The folder of path, after cleaning ("." for a bare name).
std::string ParentOf(const std::string& path) {
  const std::string clean = core::CleanPath(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

core::Json InitializeParams(const skills::SkillDefinition& definition) {
  const skills::SkillRuntimeSpec& declared = definition.runtime;
  core::Json runtime = core::Json::object();
  runtime["api_version"] = declared.api_version;
  runtime["entrypoint"] = declared.entrypoint;
  runtime["stop_entrypoint"] = declared.stop_entrypoint;
  runtime["input_model"] = declared.input_model;
  runtime["state_model"] = declared.state_model;
  runtime["result_model"] = declared.result_model;
  if (declared.controllers.empty()) {
    runtime["controllers"] = nullptr;
  } else {
    core::Json controllers = core::Json::object();
    for (const auto& [name, reference] : declared.controllers) controllers[name] = reference;
    runtime["controllers"] = std::move(controllers);
  }
  core::Json params = core::Json::object();
  params["name"] = definition.name;
  params["version"] = definition.version;
  params["runtime"] = std::move(runtime);
  return params;
}

// The window a new worker has for "ready" and "worker.initialize", measured
// on the supervisor's clock: Window() ends when the clock reaches the end
// of the window (then Expired()) or when the caller's context ends.
class ReadyWindow {
 public:
  ReadyWindow(const core::Context& ctx, ticker::WaitClock& clock, core::Duration length) {
    auto [window, close] = core::Context::WithCancel(ctx);
    window_ = window;
    close_ = close;
    const core::Time end = clock.Now().Add(length);
    timer_ = std::thread([this, &clock, end] {
      if (!clock.SleepUntil(window_, end)) return;
      expired_ = true;
      close_();
    });
  }
  ~ReadyWindow() {
    close_();
    timer_.join();
  }
  ReadyWindow(const ReadyWindow&) = delete;
  ReadyWindow& operator=(const ReadyWindow&) = delete;

  const core::Context& Window() const { return window_; }
  // Ends the window early (the worker is ready and initialized).
  void Close() { close_(); }
  bool Expired() const { return expired_; }

 private:
  core::Context window_;
  core::CancelFunc close_;
  std::atomic<bool> expired_{false};
  std::thread timer_;
};

}  // namespace

std::vector<std::string> WorkerEnvironment(const std::map<std::string, std::string>& pilot_environment,
                                           const std::vector<std::string>& python_paths) {
  std::vector<std::string> env;
  env.reserve(pilot_environment.size() + 1);
  for (const auto& [name, value] : pilot_environment) {
    if (name == "PYTHONPATH" || name == kPilotAccessTokenVariable) continue;
    env.push_back(name + "=" + value);
  }
  std::string joined;
  for (std::size_t i = 0; i < python_paths.size(); ++i) {
    if (i > 0) joined.push_back(':');
    joined += python_paths[i];
  }
  env.push_back("PYTHONPATH=" + joined);
  return env;
}

core::Result<std::shared_ptr<WorkerProcess>> WorkerSupervisor::Start(const core::Context& ctx,
                                                                     const skills::SkillDefinition& definition) const {
  std::vector<std::string> paths = python_paths;
  std::string python = python_executable;
  if (installer) {
    auto prepared = installer->Prepare(ctx, definition);
    if (!prepared) return core::Fail(prepared.error());
    python = prepared->python_executable;
    paths.insert(paths.end(), prepared->python_paths.begin(), prepared->python_paths.end());
  }
  if (python.empty()) python = "python";
  paths.push_back(ParentOf(ParentOf(definition.directory)));

  ports::process::Command command;
  command.path = python;
  command.args = {"-m", kWorkerModule, "--skill-dir", definition.directory};
  command.env = WorkerEnvironment(core::env::Snapshot(), paths);
  auto launched = WorkerProcess::Launch(ctx, command, on_stderr_line);
  if (!launched) return core::Fail(launched.error());
  std::shared_ptr<WorkerProcess> process = std::move(*launched);

  // "ready" and "worker.initialize" share one bounded window, so that a
  // hung worker cannot hold up its caller for ever.
  ReadyWindow window(ctx, *clock, ready_timeout);
  auto ready = process->AwaitReady(window.Window());
  if (!ready) {
    window.Close();
    if (ctx.Done()) {
      // The caller's end is what it needs to hear, also when the worker's
      // exit, which that end caused, was seen first.
      (void)process->Kill();
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
    if (window.Expired()) {
      (void)process->Kill();  // the time-out is the failure to report
      return core::Fail(core::Error::Wrap("initialize worker", core::ErrDeadlineExceeded));
    }
    return core::Fail(ready.error());
  }
  auto initialized = process->Call(window.Window(), "worker.initialize", InitializeParams(definition));
  window.Close();
  if (!initialized) {
    (void)process->Kill();  // the initialize failure is the one to report
    if (!ctx.Done() && window.Expired()) {
      return core::Fail(core::Error::Wrap("initialize worker", core::ErrDeadlineExceeded));
    }
    return core::Fail(core::Error::Wrap("initialize worker", initialized.error()));
  }
  return process;
}

}  // namespace talveron::pilot::worker
