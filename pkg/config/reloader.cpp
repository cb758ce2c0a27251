#include "pkg/config/reloader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "pkg/config/dotenv.h"
#include "pkg/config/internal.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/timeutil.h"

namespace talveron::config {

using core::Error;
using core::Fail;
using core::Ok;
using core::Status;
using fswatch::kWatchCreate;
using fswatch::kWatchRemove;
using fswatch::kWatchRename;
using fswatch::kWatchWrite;
using fswatch::WatchBatch;
using fswatch::Watcher;
using fswatch::WatchEvent;

namespace {

constexpr std::chrono::milliseconds kDebounce{500};
constexpr std::string_view kDotEnvPath = ".env";

// What counts as a change of a watched file: creating, writing, removing or
// renaming it (attribute changes alone do not).
constexpr uint32_t kChangeOps = kWatchCreate | kWatchWrite | kWatchRemove | kWatchRename;

// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return detail::CleanPath(path.substr(0, slash));
}

}  // namespace

core::Result<std::unique_ptr<Reloader>> NewReloader(std::string_view path, Config initial,
                                                    const std::vector<std::string>& dotenv_keys, log::Logger logger,
                                                    Hooks hooks, const NewWatcherFunc& new_watcher) {
  core::Result<std::unique_ptr<Watcher>> watcher = Fail("no watcher was given");
  if (new_watcher) watcher = new_watcher();
  if (!watcher) return Fail(Error::Wrap("创建配置文件监听器失败", watcher.error()));

  std::string clean = detail::CleanPath(path);
  std::vector<std::string> folders = {DirOf(clean)};
  if (std::string env_dir = DirOf(std::string(kDotEnvPath)); env_dir != folders[0]) folders.push_back(env_dir);
  for (const auto& folder : folders) {
    if (auto st = (*watcher)->Add(folder); !st) {
      return Fail(Error::Wrap(fmt::format("监听配置目录 {} 失败", folder), st.error()));
    }
  }

  std::set<std::string> keys(dotenv_keys.begin(), dotenv_keys.end());
  return std::unique_ptr<Reloader>(new Reloader(std::move(clean), std::move(keys), std::move(logger), std::move(hooks),
                                                std::move(*watcher),
                                                std::make_shared<const Config>(std::move(initial))));
}

Reloader::Reloader(std::string path, std::set<std::string> dotenv_keys, log::Logger logger, Hooks hooks,
                   std::unique_ptr<Watcher> watcher, std::shared_ptr<const Config> initial)
    : path_(std::move(path)),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)),
      watcher_(std::move(watcher)),
      dotenv_keys_(std::move(dotenv_keys)),
      cfg_(std::move(initial)) {}

Reloader::~Reloader() { Stop(); }

void Reloader::Start() {
  {
    core::MutexLock lock(run_mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::jthread([this] { Run(); });
  }
  logger_.Info(
      "配置热重载已启动",
      {{"config", path_}, {"dotenv", std::string(kDotEnvPath)}, {"debounce", core::FormatDuration(kDebounce)}});
}

void Reloader::Stop() {
  core::MutexLock stop_lock(stop_mu_);
  std::jthread thread;
  {
    core::MutexLock lock(run_mu_);
    started_ = true;  // a later Start would find the watcher closed
    thread = std::move(thread_);
  }
  watcher_->Close();
  if (thread.joinable()) thread.join();
}

std::shared_ptr<const Config> Reloader::Current() const {
  core::MutexLock lock(mu_);
  return cfg_;
}

void Reloader::Publish(std::shared_ptr<const Config> snapshot) {
  core::MutexLock lock(mu_);
  cfg_ = std::move(snapshot);
}

bool Reloader::IsTarget(const WatchEvent& ev) const {
  // A change of a watched folder itself (no name) is not one of the files.
  if (ev.name.empty() || (ev.ops & kChangeOps) == 0) return false;
  std::string full = detail::CleanPath(ev.folder + "/" + ev.name);
  return full == path_ || full == kDotEnvPath;
}

// The watch task: collects change events of the two target files and runs a
// reload 500 ms after the last of a burst. While a reload runs no events are
// taken; they wait in the watcher.
void Reloader::Run() {
  std::optional<Watcher::TimePoint> due;  // a reload is due then
  while (true) {
    WatchBatch batch = watcher_->Next(due);
    for (const auto& err : batch.errors) logger_.Warn("配置文件监听异常", {{"error", err}});
    if (batch.closed) return;
    for (const auto& ev : batch.events) {
      if (IsTarget(ev)) due = watcher_->Now() + kDebounce;
    }
    if (due && watcher_->Now() >= *due) {
      due.reset();
      Reload();
    }
  }
}

void Reloader::Reload() {
  SyncDotEnv();
  auto next = Load(path_);
  if (!next) {
    logger_.Error("配置热重载失败，保持现有配置", {{"error", next.error()}, {"path", path_}});
    return;
  }
  if (auto st = Apply(*next); !st) {
    logger_.Error("配置热重载失败", {{"error", st.error()}, {"path", path_}});
  }
}

// Keeps the variables this process owns through ./.env in step with the
// file: changed values are set, names the file lost are unset and no longer
// owned. Names the file gains are left alone.
void Reloader::SyncDotEnv() {
  const std::string path(kDotEnvPath);
  std::string text;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto data = core::ReadFile(path);
    if (!data) {
      logger_.Warn(".env 热重载读取失败，跳过", {{"error", data.error()}, {"path", path}});
      return;
    }
    text = std::move(*data);
  }
  auto entries = ParseDotEnv(text, path);
  if (!entries) {
    logger_.Error(".env 热重载解析失败，保持现有环境", {{"error", entries.error()}});
    return;
  }
  std::map<std::string, std::string> values;
  for (auto& e : *entries) values.emplace(std::move(e.name), std::move(e.value));  // first occurrence wins

  std::vector<std::string> updated, removed;
  for (auto it = dotenv_keys_.begin(); it != dotenv_keys_.end();) {
    const std::string& name = *it;
    auto found = values.find(name);
    if (found != values.end()) {
      if (core::env::Lookup(name) != found->second && core::env::Set(name, found->second)) updated.push_back(name);
      ++it;
      continue;
    }
    (void)core::env::Unset(name);  // it fails only for a name the environment cannot hold
    removed.push_back(name);
    it = dotenv_keys_.erase(it);
  }
  if (!updated.empty() || !removed.empty()) {
    logger_.Info(".env 变更已热应用", {{"updated", updated}, {"removed", removed}});
  }
}

Status Reloader::ApplyExternal(const Config& next) { return Apply(next); }

namespace {

// One section of one application.
struct Step {
  std::string name;
  bool changed = false;
  std::function<Status()> apply;    // install the new value
  std::function<Status()> restore;  // install the value held before
};

// A step over the section slot of the working copy: installing calls the
// hook and, on success, writes the value into the slot.
template <typename T>
Step MakeStep(std::string name, T& slot, const T& next, std::function<Status(const T&)> hook) {
  Step step;
  step.name = name;
  step.changed = !(slot == next);
  auto install = [&slot, hook = std::move(hook), name](const T& value) -> Status {
    if (!hook) return Fail(fmt::format("配置段 {} 无热应用钩子，需重启生效", name));
    Status st;
    try {
      st = hook(value);
    } catch (const std::exception& e) {
      st = Fail(Error::New(e.what()));
    }
    if (!st) return st;
    slot = value;
    return Ok();
  };
  step.apply = [install, &next] { return install(next); };
  step.restore = [install, previous = slot] { return install(previous); };
  return step;
}

// A hook that cannot fail, as one that can.
template <typename T>
std::function<Status(const T&)> Infallible(const std::function<void(const T&)>& hook) {
  if (!hook) return {};
  return [hook](const T& value) {
    hook(value);
    return Ok();
  };
}

}  // namespace

Status Reloader::Apply(const Config& next) {
  core::MutexLock apply_lock(apply_mu_);
  std::shared_ptr<const Config> old = Current();
  Config work = *old;

  std::vector<Step> steps;
  steps.push_back(MakeStep<LLMConfig>("llm.*", work.LLM, next.LLM, hooks_.OnLLMChanged));
  steps.push_back(MakeStep<std::string>("log.level", work.Log.Level, next.Log.Level,
                                        Infallible<std::string>(hooks_.OnLogLevelChanged)));
  steps.push_back(MakeStep<std::string>("agents.profiles_dir", work.Agents.ProfilesDir, next.Agents.ProfilesDir,
                                        hooks_.OnProfilesDirChanged));
  steps.push_back(MakeStep<std::string>("skills.dir", work.Skills.Dir, next.Skills.Dir, hooks_.OnSkillsDirChanged));
  steps.push_back(MakeStep<std::vector<MCPServerConfig>>("mcp_servers", work.MCPServers, next.MCPServers,
                                                         hooks_.OnMCPServersChanged));
  steps.push_back(MakeStep<ExecutionConfig>("execution.*", work.Execution, next.Execution,
                                            Infallible<ExecutionConfig>(hooks_.OnExecutionChanged)));

  std::vector<const Step*> applied;
  for (const Step& step : steps) {
    if (!step.changed) continue;
    Status st = step.apply();
    if (st) {
      applied.push_back(&step);
      continue;
    }
    std::vector<Error> errors = {Error::Wrap(fmt::format("配置段 {} 热应用失败", step.name), st.error())};
    for (const Step* done : applied) {
      Status back = done->restore();
      if (back) continue;
      // The service keeps running with the new value, and the working copy
      // keeps it too, so the snapshot tells the truth.
      Error rb = Error::Wrap(fmt::format("配置段 {} 回滚失败", done->name), back.error());
      logger_.Error("配置回滚失败，快照保留该段实际生效值", {{"error", rb}});
      errors.push_back(rb);
    }
    Publish(std::make_shared<const Config>(std::move(work)));
    return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
  }

  // Keys that only take effect at a restart keep their old values.
  auto snapshot = std::make_shared<Config>(next);
  snapshot->Server = old->Server;
  snapshot->Store = old->Store;
  snapshot->Agents.TeamsDir = old->Agents.TeamsDir;
  Publish(std::move(snapshot));

  for (const Step* step : applied) logger_.Info("配置热应用成功", {{"section", step->name}});

  const std::pair<const char*, bool> restart_only[] = {
      {"server.http_addr", old->Server.HTTPAddr != next.Server.HTTPAddr},
      {"server.ws_addr", old->Server.WSAddr != next.Server.WSAddr},
      {"server.read_timeout", old->Server.ReadTimeout != next.Server.ReadTimeout},
      {"server.write_timeout", old->Server.WriteTimeout != next.Server.WriteTimeout},
      {"store.driver", old->Store.Driver != next.Store.Driver},
      {"store.sqlite_path", old->Store.SQLitePath != next.Store.SQLitePath},
      {"agents.teams_dir", old->Agents.TeamsDir != next.Agents.TeamsDir},
  };
  for (const auto& [key, differs] : restart_only) {
    if (differs) logger_.Warn("配置项已变更，需重启生效", {{"key", key}});
  }
  return Ok();
}

}  // namespace talveron::config
