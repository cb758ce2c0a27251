// talveron-server: the central server.
//
// Start-up runs as a list of steps; each step either succeeds or ends the
// process with a message on standard error and exit status 1.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/talveron-server/instance_lock.h"
#include "internal/bootstrap/app.h"
#include "pkg/config/config.h"
#include "pkg/config/dotenv.h"
#include "pkg/core/clock.h"
#include "pkg/httpstream/global_init.h"
#include "pkg/log/async_writer.h"
#include "pkg/log/log.h"
#include "pkg/log/runtime_file.h"
#include "pkg/version/version.h"

namespace {

namespace bootstrap = talveron::bootstrap;
namespace config = talveron::config;
namespace core = talveron::core;
namespace tlog = talveron::log;

struct Flags {
  std::string config_path;  // -c
};

// What the configuration step hands to the later start-up steps.
struct LoadedConfig {
  std::string path;  // resolved, absolute
  std::vector<config::DotEnvFile> dotenv;
  config::Config cfg;
};

int Fatal(const std::string& message) {
  std::cerr << message << std::endl;
  return 1;
}

// Resolves the configuration path, loads the .env files and then the
// configuration. Prints the failure and returns its exit status.
int LoadConfiguration(const Flags& flags, LoadedConfig* out) {
  auto path = config::ResolvePath(flags.config_path);
  if (!path) return Fatal("解析配置路径失败: " + path.error().Message());
  out->path = *path;

  auto dotenv = config::LoadDotEnv();
  if (!dotenv) return Fatal("加载 .env 失败: " + dotenv.error().Message());
  out->dotenv = std::move(*dotenv);

  auto cfg = config::Load(out->path);
  if (!cfg) {
    return Fatal("加载配置失败: " + cfg.error().Message() + "\n请先运行 talveron init，或用 -c 指定已有配置。");
  }
  out->cfg = std::move(*cfg);
  return 0;
}

// One server per database: a second one would run beside the first on the
// same rows, and two first starts would race on the migrations. The lock is
// taken before anything opens, migrates or settles the database and is held
// until the process ends. It guards a SQLite file; any other driver is
// refused by the store.
int LockDatabase(const config::Config& cfg, std::optional<talveron::server::InstanceLock>* out) {
  if (cfg.Store.Driver != "sqlite") return 0;
  auto lock = talveron::server::InstanceLock::Acquire(cfg.Store.SQLitePath);
  if (!lock) return Fatal(lock.error().Message());
  out->emplace(std::move(*lock));
  return 0;
}

// The logger writes every record to standard output and to the runtime log
// file beside the database, from a thread of its own (one request log line
// per API request would otherwise cost each request two writes).
int OpenLogging(const config::Config& cfg, tlog::RuntimeFile* runtime, std::shared_ptr<tlog::AsyncWriter>* out,
                tlog::Logger* logger) {
  auto file = tlog::OpenRuntimeFile(cfg.Store.SQLitePath, core::SystemClock());
  if (!file) return Fatal("初始化运行日志失败: " + file.error().Message());
  *runtime = *file;
  // The file first: a line seen on standard output is in the file already.
  *out = std::make_shared<tlog::AsyncWriter>(tlog::MultiWriter({runtime->LogWriter(), tlog::StdoutWriter()}));
  *logger = tlog::Logger::New(tlog::ParseLevel(cfg.Log.Level), *out);
  return 0;
}

void LogStartup(const LoadedConfig& loaded, const tlog::RuntimeFile& runtime, const tlog::Logger& logger) {
  const config::Config& cfg = loaded.cfg;
  logger.Info("配置加载完成", {{"path", loaded.path},
                               {"log_path", runtime.Path()},
                               {"http_addr", cfg.Server.HTTPAddr},
                               {"ws_addr", cfg.Server.WSAddr},
                               {"log_level", cfg.Log.Level},
                               {"store_driver", cfg.Store.Driver}});
  for (const auto& file : loaded.dotenv) {
    logger.Info(".env 已加载", {{"path", file.Path}, {"keys", static_cast<int64_t>(file.Keys.size())}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app{"Talveron 中心服务 " + talveron::version::String(), "talveron-server"};
  app.add_option("-c", flags.config_path, "配置文件路径（默认读取 talveron init 的安装配置）");
  // Arguments after the flags are ignored.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  // Before any thread starts (libcurl's global start is not thread-safe).
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) return Fatal(curl.error().Message());

  LoadedConfig loaded;
  if (int rc = LoadConfiguration(flags, &loaded); rc != 0) return rc;
  const config::Config& cfg = loaded.cfg;

  std::optional<talveron::server::InstanceLock> instance_lock;
  if (int rc = LockDatabase(cfg, &instance_lock); rc != 0) return rc;

  tlog::RuntimeFile runtime_log;
  std::shared_ptr<tlog::AsyncWriter> log_writer;
  tlog::Logger logger;
  if (int rc = OpenLogging(cfg, &runtime_log, &log_writer, &logger); rc != 0) return rc;
  LogStartup(loaded, runtime_log, logger);

  auto wired = bootstrap::Wire(cfg, logger);
  if (!wired) logger.Fatal("应用装配失败", {{"error", wired.error()}});
  std::unique_ptr<bootstrap::App> server = std::move(*wired);

  std::vector<std::string> dotenv_keys;
  for (const auto& file : loaded.dotenv) {
    if (file.Path == ".env") dotenv_keys = file.Keys;
  }
  if (auto reload = server->EnableConfigReload(loaded.path, dotenv_keys); !reload) {
    logger.Warn("配置热重载不可用，配置变更需重启生效", {{"error", reload.error()}});
  }
  if (auto announced = server->EnableMDNSDiscovery(); !announced) {
    logger.Warn("Talveron Server mDNS 广播启动失败，Pilot 仍可通过显式地址加入", {{"error", announced.error()}});
  }

  auto started = [&] {
    logger.Info("talveron-server 已启动",
                {{"version", talveron::version::String()}, {"config", loaded.path}, {"pid", ::getpid()}});
  };
  if (auto run = server->Run(core::Context::Background(), started); !run) {
    logger.Fatal("服务异常退出", {{"error", run.error()}});
  }
  server.reset();
  log_writer->Flush();
  (void)runtime_log.Close();  // nowhere left to report it
  return 0;
}
