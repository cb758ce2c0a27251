#include "cmd/talveron/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/init_steps.h"
#include "cmd/talveron/output.h"
#include "internal/ports/filelock/filelock.h"
#include "pkg/config/config.h"
#include "pkg/config/file_tree.h"
#include "pkg/core/files.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

namespace fs = std::filesystem;

namespace init {
namespace {

constexpr std::string_view kConfigHeader =
    "# 本文件由 talveron init 从内置模板生成；前端设置与热重载只修改本安装副本。\n";

core::Error SysError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// The folders of one installation.
struct Layout {
  std::string config_dir;
  std::string root;
  std::string data;
  std::string backups;
  std::string runtimes;
  std::string content;
  std::string scene_catalogs;
};

Layout LayoutOf(const std::string& config_path) {
  Layout l;
  l.config_dir = fs::path(config_path).parent_path().string();
  l.root = RuntimeRoot(config_path);
  const fs::path root = l.root;
  l.data = (root / "data").string();
  l.backups = (root / "backups").string();
  l.runtimes = (root / "runtimes.d").string();
  l.content = (root / "content").string();
  l.scene_catalogs = (root / "content" / "scene-catalogs").string();
  return l;
}

// "20260102T030405.000000007Z"
std::string BackupStamp(core::Time now) {
  const std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}Z", buf, now.Nanosecond());
}

// The instance lock of the database at db_path, taken when no server holds
// it (the descriptor is returned, -1 when there is no lock file), refused
// while one does.
core::Result<int> HoldInstanceLock(const std::string& db_path) {
  const std::string lock_path = db_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return core::Fail(
        core::Error::Wrap(fmt::format("检查数据库实例锁 {} 失败", lock_path), SysError("open", lock_path, errno)));
  }
  if (auto taken = ports::filelock::TryLock(fd, lock_path); !taken) {
    ::close(fd);
    if (core::Is(taken.error(), ports::filelock::ErrBusy)) {
      return core::Fail(fmt::format("数据库 {} 正被 talveron-server 使用，请先停止服务", db_path));
    }
    return core::Fail(core::Error::Wrap(fmt::format("检查数据库实例锁 {} 失败", lock_path), taken.error()));
  }
  return fd;
}

// The databases a server may be running on inside the data folder: the one
// the installation's configuration names (when it loads and names one in
// there), and talveron.db, the one init writes into it.
std::vector<std::string> DatabasesIn(const std::string& config_path, const std::string& data) {
  std::vector<std::string> out = {(fs::path(data) / "talveron.db").string()};
  if (auto cfg = config::Load(config_path); cfg && fs::path(cfg->Store.SQLitePath).is_absolute()) {
    const std::string db = fs::path(cfg->Store.SQLitePath).lexically_normal().string();
    const std::string prefix = data + "/";
    if (db.starts_with(prefix) && db != out.front()) out.push_back(db);
  }
  return out;
}

// Writes a template file where nothing is yet: into a private temporary
// file beside it, then linked into place, so that neither an existing file
// nor one that appears meanwhile is replaced, and a failed write leaves no
// partial file that a later run would keep. False when path was taken.
core::Result<bool> WriteNewFile(const fs::path& path, std::string_view data) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".init-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(SysError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return core::Fail(SysError(op, op == "link" ? path.string() : tmp, err));
  };
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("write", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail("link", err);
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(tmp.c_str());
  return true;
}

// Copies the template folder (agents or skills) below dest, in name order.
// Files already at their place are counted and left alone; missing ones are
// written with the template's bytes.
core::Status CopyTemplateFolder(const config::FileTree& templates, const std::string& folder, const fs::path& dest,
                                int& kept) {
  if (auto made = core::MkdirAll(dest, 0700); !made) return core::Fail(made.error());
  auto entries = templates.List(folder);
  if (!entries) return core::Fail(entries.error());
  for (const config::FileTree::Entry& entry : *entries) {
    const std::string from = folder + "/" + entry.name;
    const fs::path to = dest / entry.name;
    if (entry.is_dir) {
      if (auto copied = CopyTemplateFolder(templates, from, to, kept); !copied) return copied;
      continue;
    }
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
      ++kept;
      continue;
    }
    if (errno != ENOENT) return core::Fail(SysError("stat", to.string(), errno));
    auto data = templates.Read(from);
    if (!data) return core::Fail(data.error());
    auto written = WriteNewFile(to, *data);
    if (!written) return core::Fail(written.error());
    if (!*written) ++kept;
  }
  return core::Ok();
}

// The template folder "agents" or "skills" into dest; the number of files
// kept.
core::Result<int> CopyTemplateTree(const std::string& folder, const std::string& dest) {
  int kept = 0;
  if (auto copied = CopyTemplateFolder(config::Templates(), folder, dest, kept); !copied) {
    return core::Fail(copied.error());
  }
  return kept;
}

// The configuration of a new installation: the template with its paths set
// to this installation's folders, behind the header line.
core::Result<std::string> InstallConfig(const Layout& layout) {
  auto text = config::Templates().Read("talveron-server.yaml");
  if (!text) return core::Fail(core::Error::Wrap("读取内置配置模板失败", text.error()));
  auto cfg = config::ParseYAML(*text);
  if (!cfg) return core::Fail(core::Error::Wrap("内置配置模板无效", cfg.error()));
  const fs::path config_dir = layout.config_dir;
  cfg->Store.SQLitePath = (fs::path(layout.data) / "talveron.db").string();
  cfg->Agents.ProfilesDir = (config_dir / "agents").string();
  cfg->Agents.TeamsDir = (config_dir / "agents" / "teams").string();
  cfg->Skills.Dir = (config_dir / "skills").string();
  cfg->Simulation.RuntimesDir = layout.runtimes;
  cfg->Simulation.CatalogDir = layout.scene_catalogs;
  auto yaml = config::MarshalYAML(*cfg);
  if (!yaml) return core::Fail(core::Error::Wrap("生成安装配置失败", yaml.error()));
  return std::string(kConfigHeader) + *yaml;
}

}  // namespace
}  // namespace init

std::string RuntimeRoot(const std::string& config_path) {
  const fs::path dir = fs::path(config_path).parent_path();
  if (dir.filename() == "configs") return dir.parent_path().string();
  return dir.string();
}

core::Result<std::string> ResetRuntimeData(const std::string& config_path, core::Time now) {
  const init::Layout layout = init::LayoutOf(config_path);
  struct stat st{};
  if (::stat(layout.data.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT)
      return core::Fail(core::Error::Wrap("检查数据目录失败", init::SysError("stat", layout.data, err)));
    if (auto made = core::MkdirAll(layout.data, 0700); !made) {
      return core::Fail(core::Error::Wrap("创建数据目录失败", made.error()));
    }
    return std::string();
  }

  // A running server keeps writing into its database: moving the folder
  // from under it would lose those writes into the backup. The locks taken
  // here are held until the folder has moved, so no server starts on it
  // meanwhile.
  std::vector<int> held;
  struct Release {
    std::vector<int>& fds;
    ~Release() {
      for (int fd : fds) ::close(fd);
    }
  } release{held};
  for (const std::string& db : init::DatabasesIn(config_path, layout.data)) {
    auto fd = init::HoldInstanceLock(db);
    if (!fd) return core::Fail(fd.error());
    if (*fd >= 0) held.push_back(*fd);
  }

  if (auto made = core::MkdirAll(layout.backups, 0700); !made) {
    return core::Fail(core::Error::Wrap("创建备份目录失败", made.error()));
  }
  const std::string backup = (fs::path(layout.backups) / ("data-" + init::BackupStamp(now))).string();
  if (::rename(layout.data.c_str(), backup.c_str()) != 0) {
    return core::Fail(core::Error::Wrap(
        "备份数据目录失败",
        core::Error::New(fmt::format("rename {} {}: {}", layout.data, backup, core::ErrnoText(errno)))));
  }
  if (auto made = core::MkdirAll(layout.data, 0700); !made) {
    return core::Fail(core::Error::Wrap(fmt::format("重建数据目录失败（旧数据位于 {}）", backup), made.error()));
  }
  return backup;
}

core::Result<InstallOutcome> InstallRuntime(const std::string& config_path, bool force) {
  const init::Layout layout = init::LayoutOf(config_path);
  if (auto made = core::MkdirAll(layout.config_dir, 0700); !made) {
    return core::Fail(core::Error::Wrap("创建配置目录失败", made.error()));
  }
  if (auto made = core::MkdirAll(layout.data, 0700); !made) {
    return core::Fail(core::Error::Wrap("创建数据目录失败", made.error()));
  }

  InstallOutcome outcome;
  const fs::path config_dir = layout.config_dir;
  for (const char* folder : {"agents", "skills"}) {
    auto kept = init::CopyTemplateTree(folder, (config_dir / folder).string());
    if (!kept) return core::Fail(kept.error());
    outcome.kept_files += *kept;
  }

  const std::pair<const char*, const std::string*> folders[] = {
      {"runtimes.d", &layout.runtimes}, {"content", &layout.content}, {"scene catalog", &layout.scene_catalogs}};
  for (const auto& [label, path] : folders) {
    if (auto made = core::MkdirAll(*path, 0700); !made) {
      return core::Fail(core::Error::Wrap(fmt::format("创建 {} 失败", label), made.error()));
    }
  }

  if (auto migrated = init::MigrateLegacyAgentResources(layout.config_dir); !migrated) {
    return core::Fail(migrated.error());
  }

  struct stat st{};
  bool exists = true;
  if (::stat(config_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return core::Fail(core::Error::Wrap("检查配置文件失败", init::SysError("stat", config_path, errno)));
    }
    exists = false;
  }
  if (!exists || force) {
    auto text = init::InstallConfig(layout);
    if (!text) return core::Fail(text.error());
    if (auto written = init::WriteInitFile(config_path, *text); !written) return core::Fail(written.error());
    outcome.config_changed = true;
    return outcome;
  }
  auto changed = init::MigrateInstalledSimulationPaths(config_path, layout.runtimes, layout.scene_catalogs);
  if (!changed) return core::Fail(changed.error());
  outcome.config_changed = *changed;
  return outcome;
}

int RunInit(Args args) {
  flags::FlagSet set("init");
  std::string path;
  bool force = false;
  bool reset_data = false;
  set.String("c", "", "安装配置文件路径（默认 ~/.talveron/configs/talveron-server.yaml）").Bind(&path);
  set.Bool("force", false, "覆盖已有配置文件（Agent/Skill 文件仍不覆盖）").Bind(&force);
  set.Bool("reset-data", false, "备份并重建数据库、Artifact 与工作区数据").Bind(&reset_data);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;

  auto config_path = config::ResolvePath(path);
  if (!config_path) {
    Err("解析安装路径失败: " + config_path.error().Message() + "\n");
    return kExitFailed;
  }
  if (reset_data) {
    auto backup = ResetRuntimeData(*config_path, core::Time::Now());
    if (!backup) {
      Err("重置数据失败: " + backup.error().Message() + "\n");
      return kExitFailed;
    }
    if (!backup->empty()) Out("旧数据已备份：" + *backup + "\n");
  }
  auto outcome = InstallRuntime(*config_path, force);
  if (!outcome) {
    Err("初始化失败: " + outcome.error().Message() + "\n");
    return kExitFailed;
  }
  if (outcome->config_changed) {
    Out("初始化完成：" + *config_path + "\n");
  } else {
    Out("主配置已存在，保持不变：" + *config_path + "\n");
  }
  if (outcome->kept_files > 0) Out(fmt::format("保留了 {} 个已有 Agent/Skill 文件\n", outcome->kept_files));
  return kExitOK;
}

}  // namespace talveron::cli
