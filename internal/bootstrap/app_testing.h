// A wired server over a fresh temporary folder, running on a thread of its
// own: how tests and benchmarks reach the whole server over loopback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/bootstrap/app.h"
#include "pkg/config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::bootstrap {

struct RunningAppOptions {
  // The administrator's password, given to the server as on a first start
  // (through TALVERON_ADMIN_PASSWORD).
  std::string admin_password = "running-app-secret";
  // Changes to the configuration: the database in the folder, loopback
  // listeners on free ports and the role templates of the tree as the
  // profiles folder are already set.
  std::function<void(config::Config&, const std::filesystem::path& dir)> adjust;
  WireOptions wire = {.route_modules = {}, .io = {.io_threads = 2, .worker_threads = 2}};
  std::shared_ptr<robotruntime::InstanceLauncher> robot_launcher;
  log::Logger logger;
  // Runs after the wiring and before Run, as the entry point turns on
  // reload and the announcement there; a failure fails Start.
  std::function<core::Status(App&)> before_run;
};

class RunningApp {
 public:
  // Makes the folder, wires the server and runs it until both listeners
  // have started. Fails when wiring fails or Run ends before that.
  static core::Result<std::unique_ptr<RunningApp>> Start(RunningAppOptions options = {});
  // Stops the server, then removes the folder.
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  App& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_; }
  const config::Config& config() const { return cfg_; }

  // A fresh login token of the administrator.
  core::Result<std::string> Login() const;
  // Asks the server to stop and waits for Run to return; Run's result. A
  // second call returns the same result.
  core::Status Stop();

 private:
  RunningApp() = default;

  std::filesystem::path dir_;
  config::Config cfg_;
  std::string admin_password_;
  std::unique_ptr<App> app_;
  core::CancelFunc cancel_;
  std::thread runner_;
  core::Status run_result_;  // written by runner_, read after it is joined
};

}  // namespace talveron::bootstrap
