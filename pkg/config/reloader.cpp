#include "pkg/config/reloader.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>

#include "pkg/config/dotenv.h"
#include "pkg/config/internal.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/timeutil.h"

namespace talveron::config {

using core::Error;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDebounce{500};
constexpr std::string_view kDotEnvPath = ".env";

// What counts as a change of a watched file: creating, writing, removing or
// renaming it (attribute changes alone do not).
constexpr uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return detail::CleanPath(path.substr(0, slash));
}

}  // namespace

// An inotify instance over whole folders, plus an eventfd that Close sets to
// end the watch task's wait.
struct Reloader::Watcher {
  int fd = -1;
  int wake = -1;
  // Watch descriptor -> the folder texts it was added under. Two texts for
  // one folder (the configuration folder given absolutely and "." for the
  // working folder) share one descriptor; an event is matched under each.
  std::map<int, std::vector<std::string>> folders;

  ~Watcher() { CloseFds(); }

  void CloseFds() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }

  static core::Result<std::unique_ptr<Watcher>> New() {
    auto w = std::make_unique<Watcher>();
    w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) return Fail(Error::New(core::ErrnoText(errno)));
    w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->wake < 0) {
      int err = errno;
      w->CloseFds();
      return Fail(Error::New(core::ErrnoText(err)));
    }
    return w;
  }

  Status Add(const std::string& folder) {
    int wd = ::inotify_add_watch(fd, folder.c_str(), kChangeMask | IN_ONLYDIR);
    if (wd < 0) return Fail(Error::New(core::ErrnoText(errno)));
    folders[wd].push_back(folder);
    return Ok();
  }

  void Close() {
    if (wake < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  }
};

core::Result<std::unique_ptr<Reloader>> NewReloader(std::string_view path, Config initial,
                                                    const std::vector<std::string>& dotenv_keys, log::Logger logger,
                                                    Hooks hooks) {
  auto watcher = Reloader::Watcher::New();
  if (!watcher) return Fail(Error::Wrap("创建配置文件监听器失败", watcher.error()));

  std::string clean = detail::CleanPath(path);
  std::vector<std::string> folders = {DirOf(clean)};
  if (std::string env_dir = DirOf(std::string(kDotEnvPath)); env_dir != folders[0]) folders.push_back(env_dir);
  for (const auto& folder : folders) {
    if (auto st = (*watcher)->Add(folder); !st) {
      (*watcher)->CloseFds();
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
      dotenv_keys_(std::move(dotenv_keys)),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)),
      watcher_(std::move(watcher)),
      cfg_(std::move(initial)) {}

Reloader::~Reloader() { Stop(); }

void Reloader::Start() {
  std::lock_guard lock(run_mu_);
  if (started_ || !watcher_ || watcher_->fd < 0) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  logger_.Info("配置热重载已启动", {{"config", path_},
                                    {"dotenv", std::string(kDotEnvPath)},
                                    {"debounce", core::FormatDuration(kDebounce)}});
}

void Reloader::Stop() {
  std::lock_guard lock(run_mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    watcher_->Close();
    thread_.join();
  }
  if (watcher_) watcher_->CloseFds();
}

std::shared_ptr<const Config> Reloader::Current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Reloader::Publish(std::shared_ptr<const Config> snapshot) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(snapshot);
}

// The watch task: collects change events of the two target files and runs a
// reload 500 ms after the last of a burst. While a reload runs no events are
// taken; they wait in the kernel's queue.
void Reloader::Run(std::stop_token stop) {
  bool armed = false;  // a reload is due at deadline
  Clock::time_point deadline{};
  alignas(inotify_event) char buf[64 * 1024];
  while (!stop.stop_requested()) {
    int timeout = -1;
    if (armed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{watcher_->fd, POLLIN, 0}, {watcher_->wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.Warn("配置文件监听异常", {{"error", Error::New(core::ErrnoText(errno))}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[1].revents != 0) return;  // the watcher was closed
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      logger_.Warn("配置文件监听异常", {{"error", Error::New("inotify descriptor failed")}});
      return;
    }
    if (fds[0].revents & POLLIN) {
      while (true) {
        ssize_t len = ::read(watcher_->fd, buf, sizeof buf);
        if (len < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) logger_.Warn("配置文件监听异常", {{"error", Error::New(core::ErrnoText(errno))}});
          break;
        }
        if (len == 0) break;
        for (ssize_t off = 0; off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW) {
            logger_.Warn("配置文件监听异常", {{"error", Error::New("inotify event queue overflow")}});
            continue;
          }
          if (!(ev->mask & kChangeMask) || ev->len == 0) continue;
          auto folders = watcher_->folders.find(ev->wd);
          if (folders == watcher_->folders.end()) continue;
          std::string name(ev->name);
          for (const auto& folder : folders->second) {
            std::string full = detail::CleanPath(folder + "/" + name);
            if (full == path_ || full == kDotEnvPath) {
              armed = true;
              deadline = Clock::now() + kDebounce;
              break;
            }
          }
        }
      }
    }
    if (armed && Clock::now() >= deadline) {
      armed = false;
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
  for (auto& e : *entries) values.emplace(std::move(e.Name), std::move(e.Value));  // first occurrence wins

  std::vector<std::string> updated, removed;
  for (auto it = dotenv_keys_.begin(); it != dotenv_keys_.end();) {
    const std::string& name = *it;
    auto found = values.find(name);
    if (found != values.end()) {
      if (core::env::Lookup(name) != found->second && core::env::Set(name, found->second)) updated.push_back(name);
      ++it;
      continue;
    }
    (void)core::env::Unset(name);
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
  std::lock_guard apply_lock(apply_mu_);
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
