// talveron runtime list, check and register: the sub-commands that work on
// the manifests of runtimes.d alone, without a server.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/runtime.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

namespace {

// Owner has full access, the group may list and enter, others get nothing; the value is passed to
// MkdirAll when register prepares the folder.
constexpr unsigned kManifestFolderMode = 0750;

// Joins label and message with one space and ends the line. It only prints, so each caller must
// still return its own failure.
void Fail(std::string_view label, const core::Error& err) { Err(std::string(label) + " " + err.Message() + "\n"); }

// The catalog of the configuration's manifests folder; nothing (with the
// error printed) when the folder or one of its manifests cannot be loaded.
std::unique_ptr<simulation::RuntimeInstallationCatalog> LoadCatalog(const std::string& config_flag) {
  auto dir = RuntimeDirectory(config_flag);
  if (!dir) {
    Fail("读取 Runtime 配置失败:", dir.error());
    return nullptr;
  }
  auto catalog = simulation::LoadRuntimeInstallations(*dir);
  if (!catalog) {
    Fail("加载 Runtime 清单失败:", catalog.error());
    return nullptr;
  }
  // The move takes the unique_ptr out of the result, so the caller owns the catalog.
  return std::move(*catalog);
}

}  // namespace

// An empty catalog is no error: the loop adds nothing and the command still returns kExitOK.
int RunRuntimeList(Args args) {
  flags::FlagSet set("runtime list");
  std::string config_path;
  set.String("c", "", "配置文件路径").Bind(&config_path);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;

  auto catalog = LoadCatalog(config_path);
  if (!catalog) return kExitFailed;
  std::string text;
  for (const auto& r : catalog->List()) {
    text += fmt::format("{}\t{}\t{}/{}\t{}\n", r.installation_id, r.profile.runtime_profile_id, r.profile.engine,
                        r.profile.loader, r.status);
  }
  Out(text);
  return kExitOK;
}

// Checks one file, one installation of the catalog, or the whole catalog, in that order of choice.
int RunRuntimeCheck(Args args) {
  flags::FlagSet set("runtime check");
  std::string config_path, id, file;
  set.String("c", "", "配置文件路径").Bind(&config_path);
  set.String("id", "", "只检查一个 installation_id").Bind(&id);
  set.String("file", "", "只检查一个外部 manifest").Bind(&file);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;
  // Trimming comes before the tests for empty, so a blank value such as --id " " counts as not
  // given and the whole catalog is checked.
  id = core::Trimmed(id);
  file = core::Trimmed(file);
  if (!id.empty() && !file.empty()) {
    Err("--id 与 --file 不能同时使用\n");
    return kExitUsage;
  }

  // This branch returns before LoadCatalog, so an external manifest can be checked without a
  // readable configuration, and -c has no effect on it.
  if (!file.empty()) {
    auto installation = simulation::LoadRuntimeInstallationFile(file);
    if (!installation) {
      Fail("✗", installation.error());
      return kExitFailed;
    }
    return PrintRuntimeCheck(*installation);
  }

  auto catalog = LoadCatalog(config_path);
  if (!catalog) return kExitFailed;
  // The whole catalog is loaded before the lookup, so a broken manifest of another installation
  // also makes --id fail.
  if (!id.empty()) {
    auto installation = catalog->Get(id);
    if (!installation) {
      Fail("✗", installation.error());
      return kExitFailed;
    }
    return PrintRuntimeCheck(*installation);
  }
  // A failed check does not end the loop: the others are still printed, and one failure is enough
  // for kExitFailed.
  int status = kExitOK;
  for (const auto& r : catalog->List()) {
    if (PrintRuntimeCheck(r) != 0) status = kExitFailed;
  }
  return status;
}

// Validates the source, prepares the folder, inspects the target, then reads again and writes.
// Each failure returns before WriteRuntimeManifest, so an already registered manifest stays as it
// was.
int RunRuntimeRegister(Args args) {
  flags::FlagSet set("runtime register");
  std::string config_path, file;
  bool replace = false;
  set.String("c", "", "配置文件路径").Bind(&config_path);
  set.String("file", "", "待注册的 Runtime manifest").Bind(&file);
  set.Bool("replace", false, "修复同一 installation_id 时替换已有 manifest").Bind(&replace);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;
  file = core::Trimmed(file);
  if (file.empty()) {
    Err("--file 必填\n");
    return kExitUsage;
  }

  auto installation = simulation::LoadRuntimeInstallationFile(file);
  if (!installation) {
    Fail("Runtime manifest 校验失败:", installation.error());
    return kExitFailed;
  }
  auto dir = RuntimeDirectory(config_path);
  if (!dir) {
    Fail("读取 Runtime 配置失败:", dir.error());
    return kExitFailed;
  }
  if (auto made = core::MkdirAll(*dir, kManifestFolderMode); !made) {
    Fail("创建 runtimes.d 失败:", made.error());
    return kExitFailed;
  }

  // The name comes from the ID inside the manifest, not from the source file: x.yaml with
  // installation_id lab becomes lab.yaml.
  const std::string target = *dir + "/" + installation->installation_id + ".yaml";
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at the target fails the regular-file test and
  // is refused even with --replace.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      Err("目标 manifest 不是普通文件，拒绝覆盖: " + target + "\n");
      return kExitFailed;
    }
    if (!replace) {
      Err("Runtime 已注册；修复同一 ID 时显式使用 --replace: " + installation->installation_id + "\n");
      return kExitFailed;
    }
  } else if (errno != ENOENT) {
    // errno is saved first because the formatting calls may overwrite it. ENOENT never gets here:
    // it means the name is free.
    int err = errno;
    Fail("检查目标 manifest 失败:", core::Error::New(fmt::format("lstat {}: {}", target, core::ErrnoText(err))));
    return kExitFailed;
  }

  // The bytes are copied unchanged. They are read a second time, so they
  // must still say what was validated: a manifest changed in between would
  // otherwise be registered unchecked and stop the server's next start.
  auto data = core::ReadFile(file);
  if (!data) {
    Fail("读取 manifest 失败:", data.error());
    return kExitFailed;
  }
  // Passing the source_file of the first load keeps a differing source name from making the two
  // results unequal.
  auto again = simulation::ParseRuntimeInstallation(*data, installation->source_file);
  if (!again || !(*again == *installation)) {
    Err("读取 manifest 失败: " + file + " 在校验后被修改，请重新执行\n");
    return kExitFailed;
  }
  if (auto written = WriteRuntimeManifest(target, *data); !written) {
    Fail("写入 manifest 失败:", written.error());
    return kExitFailed;
  }

  Out(fmt::format("✓ Runtime {} 已注册到 {}（状态 {}）\n", installation->installation_id, target,
                  installation->status));
  // An environment that is not ready is only reported: the manifest is written by now and the exit
  // status stays kExitOK.
  if (!installation->diagnostic.empty()) Out(fmt::format("! 环境尚未就绪: {}\n", installation->diagnostic));
  return kExitOK;
}

}  // namespace talveron::cli
