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
#include "internal/ports/stop/stop.h"
#include "internal/store/store.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/config/dotenv.h"
#include "pkg/config/reloader.h"
#include "pkg/core/clock.h"
#include "pkg/fswatch/inotify_watcher.h"
#include "pkg/llm/llm.h"
#include "pkg/log/log.h"
#include "pkg/log/runtime_file.h"
#include "pkg/version/version.h"

namespace {

namespace config = talveron::config;
namespace core = talveron::core;
namespace fswatch = talveron::fswatch;
namespace tlog = talveron::log;
namespace stopev = talveron::ports::stop;
namespace store = talveron::store;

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
  if (!path) return Fatal(path.error().Message());
  out->path = *path;

  auto dotenv = config::LoadDotEnv();
  if (!dotenv) return Fatal(dotenv.error().Message());
  out->dotenv = std::move(*dotenv);

  auto cfg = config::Load(out->path);
  if (!cfg) {
    return Fatal("加载配置失败: " + cfg.error().Message() +
                 "\n请先运行 `talveron init` 初始化安装，或使用 -c 指定一个已存在的配置文件。");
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
// file beside the database.
int OpenLogging(const config::Config& cfg, tlog::RuntimeFile* runtime, tlog::Logger* logger) {
  auto file = tlog::OpenRuntimeFile(cfg.Store.SQLitePath);
  if (!file) return Fatal("打开运行日志失败: " + file.error().Message());
  *runtime = *file;
  *logger = tlog::Logger::New(tlog::ParseLevel(cfg.Log.Level),
                              tlog::MultiWriter({tlog::StdoutWriter(), runtime->LogWriter()}));
  return 0;
}

// Everything the server owns while it runs, released in reverse order of
// start-up by Shutdown.
struct Server {
  tlog::Logger logger;
  tlog::RuntimeFile runtime_log;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<talveron::llm::Registry> models;
  std::unique_ptr<config::Reloader> reloader;
};

int OpenStore(const config::Config& cfg, Server* server) {
  auto opened = store::Store::Open(cfg.Store.Driver, cfg.Store.SQLitePath, server->logger, core::SystemClock());
  if (!opened) return Fatal("初始化存储失败: " + opened.error().Message());
  server->db = std::move(*opened);
  if (auto migrated = server->db->Migrate(); !migrated) {
    (void)server->db->Close();
    server->db.reset();
    return Fatal("数据库迁移失败: " + migrated.error().Message());
  }
  return 0;
}

// The model endpoint registry, with managed keys read from the store.
int OpenModelRegistry(const config::Config& cfg, Server* server) {
  auto registry = talveron::llm::Registry::Load(cfg.LLM);
  if (!registry) return Fatal("初始化模型注册表失败: " + registry.error().Message());
  server->models = *registry;
  store::Store* db = server->db.get();
  server->models->SetKeyStore(
      talveron::llm::KeyStoreFunc([db](const std::string& name) { return store::Users(*db).GetKey(name); }));
  return 0;
}

// Configuration hot reload: changes to the configuration file and to the
// working folder's .env apply while the server runs. Failing to set it up
// only warns; changes then need a restart.
void EnableHotReload(const LoadedConfig& loaded, Server* server) {
  std::vector<std::string> dotenv_keys;
  for (const auto& file : loaded.dotenv) {
    if (file.Path == ".env") dotenv_keys = file.Keys;
  }
  config::Hooks hooks;
  auto models = server->models;
  hooks.OnLLMChanged = [models](const config::LLMConfig& llm) { return models->Reload(llm); };
  tlog::Logger logger = server->logger;
  hooks.OnLogLevelChanged = [logger](const std::string& level) { logger.SetLevel(tlog::ParseLevel(level)); };
  auto reloader = config::NewReloader(loaded.path, loaded.cfg, dotenv_keys, server->logger, std::move(hooks),
                                      fswatch::NewInotifyWatcher);
  if (!reloader) {
    server->logger.Warn("配置热重载不可用，配置变更需重启生效", {{"error", reloader.error()}});
    return;
  }
  server->reloader = std::move(*reloader);
}

void Shutdown(Server* server) {
  if (server->reloader) {
    server->reloader->Stop();
    server->reloader.reset();
  }
  // The store closes last.
  if (server->db) {
    if (auto closed = server->db->Close(); !closed) {
      server->logger.Error("关闭存储失败", {{"error", closed.error()}});
    }
    server->db.reset();
  }
  server->logger.Info("服务已停止");
  (void)server->runtime_log.Close();  // nowhere left to report it
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app{"Talveron 中心服务 " + talveron::version::String(), "talveron-server"};
  app.add_option("-c", flags.config_path, "配置文件路径（默认 ~/.talveron/configs/talveron-server.yaml）");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  LoadedConfig loaded;
  if (int rc = LoadConfiguration(flags, &loaded); rc != 0) return rc;
  const config::Config& cfg = loaded.cfg;

  std::optional<talveron::server::InstanceLock> instance_lock;
  if (int rc = LockDatabase(cfg, &instance_lock); rc != 0) return rc;

  Server server;
  if (int rc = OpenLogging(cfg, &server.runtime_log, &server.logger); rc != 0) return rc;

  if (int rc = OpenStore(cfg, &server); rc != 0) {
    (void)server.runtime_log.Close();  // the failure that ends the program is already logged
    return rc;
  }

  if (int rc = OpenModelRegistry(cfg, &server); rc != 0) {
    Shutdown(&server);
    return rc;
  }

  EnableHotReload(loaded, &server);

  // A stop request (the process's stop event, SIGINT or SIGTERM) ends the run.
  auto listener = stopev::NotifyContext(core::Context::Background());
  if (!listener) {
    server.logger.Error("创建停止事件失败", {{"error", listener.error()}});
    Shutdown(&server);
    return 1;
  }
  auto [ctx, stop_listening] = *listener;
  if (server.reloader) server.reloader->Start();

  server.logger.Info("talveron-server 已启动",
                     {{"version", talveron::version::String()}, {"config", loaded.path}, {"pid", ::getpid()}});
  ctx.Wait();
  server.logger.Info("收到停止请求，开始关闭");
  stop_listening();
  Shutdown(&server);
  return 0;
}
