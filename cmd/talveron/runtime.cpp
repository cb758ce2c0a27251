// talveron runtime: the sub-command dispatch, the runtime usage text and
// the helpers that the runtime sub-commands share.
#include "cmd/talveron/runtime.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/runtime_doctor.h"
#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/runtime_uninstall.h"
#include "cmd/talveron/runtime_upgrade.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest_edit.h"
#include "pkg/config/config.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace {

// Owner may read and write, the group may read, others get nothing.
constexpr unsigned kManifestMode = 0640;

std::string BuildRuntimeUsage() {
  static constexpr const char* kLines[] = {
      "用法:",
      "  talveron runtime install <pack@version> [--asset-root 路径]",
      "  talveron runtime install --pack 制品.runtime.tar.zst [内容路径]",
      "  talveron runtime install --dev-source plugin-mujoco --profile <profile> [内容路径]",
      "  talveron runtime doctor [-c 配置文件] [--all | --id installation_id] [--smoke] [--release]",
      "  talveron runtime upgrade --id installation_id <pack@version|--pack 文件>",
      "  talveron runtime uninstall --id installation_id",
      "  talveron runtime test-start --id installation_id",
      "  talveron runtime list [-c 配置文件]",
      "  talveron runtime check [-c 配置文件] [--id installation_id | --file manifest.yaml]",
      "  talveron runtime register [-c 配置文件] --file manifest.yaml [--replace]",
      "  talveron runtime remove [-c 配置文件] --id installation_id  # uninstall 的兼容别名",
      "",
      "install/upgrade 只执行 Framework 内建的 uv 与 Runtime 入口，不执行 Pack 中的 Shell。",
      "外部资产与 benchmark 数据始终只读引用，uninstall 不删除这些内容。",
  };
  std::string text;
  for (const char* line : kLines) text += std::string(line) + "\n";
  return text;
}

int RuntimeUsage() {
  Err(RuntimeUsageText());
  return kExitUsage;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::string& RuntimeUsageText() {
  static const std::string text = BuildRuntimeUsage();
  return text;
}

int RunRuntime(Args args) {
  // This check must stay ahead of args[0] and subspan(1), which need at least one argument.
  if (args.empty()) return RuntimeUsage();
  const std::string_view sub = args[0];
  const Args rest = args.subspan(1);
  if (sub == "list") return RunRuntimeList(rest);
  if (sub == "check") return RunRuntimeCheck(rest);
  if (sub == "register") return RunRuntimeRegister(rest);
  if (sub == "install") return RunRuntimeInstall(rest);
  if (sub == "doctor") return RunRuntimeDoctor(rest);
  // test-start is the doctor command with its smoke option switched on, so both share one
  // implementation.
  if (sub == "test-start") return RunRuntimeDoctor(rest, /*smoke=*/true);
  if (sub == "upgrade") return RunRuntimeUpgrade(rest);
  if (sub == "uninstall" || sub == "remove") return RunRuntimeUninstall(rest);
  Err("未知 runtime 子命令 " + core::Quote(sub) + "\n");
  return RuntimeUsage();
}

core::Result<std::string> RuntimeDirectory(std::string_view config_flag) {
  auto path = config::ResolvePath(config_flag);
  if (!path) return core::Fail(core::Error::Wrap("解析配置路径失败", path.error()));
  auto cfg = config::Load(*path);
  if (!cfg) return core::Fail(cfg.error());
  // dir is a view into cfg's string and must not outlive cfg.
  const std::string_view dir = core::TrimUnicodeSpace(cfg->Simulation.RuntimesDir);
  if (dir.empty()) return core::Fail("simulation.runtimes_dir 未配置");
  std::error_code ec;
  // A relative value is resolved against the current working folder of the process, not the folder
  // of the configuration file: "runtimes.d" seen from /srv becomes /srv/runtimes.d.
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) {
    return core::Fail(
        core::Error::Wrap(fmt::format("解析 simulation.runtimes_dir {} 失败", dir), core::Error::New(ec.message())));
  }
  return core::CleanPath(absolute.string());
}

int PrintRuntimeCheck(const simulation::RuntimeInstallation& r) {
  // Being disabled is tested first, so a disabled installation counts as no failure even when it
  // carries a diagnostic.
  if (!r.enabled) {
    Out(fmt::format("! {} 已停用\n", r.installation_id));
    return 0;
  }
  // Either sign is enough: a diagnostic without the failed status, or the failed status with an
  // empty diagnostic.
  if (!r.diagnostic.empty() || r.status == simulation::kStatusFailed) {
    Out(fmt::format("✗ {} ({}/{}): {}\n", r.installation_id, r.profile.engine, r.profile.loader, r.diagnostic));
    return 1;
  }
  Out(fmt::format("✓ {} ({}/{}) manifest 有效，等待 Server probe\n", r.installation_id, r.profile.engine,
                  r.profile.loader));
  return 0;
}

core::Status WriteRuntimeManifest(const std::filesystem::path& target, std::string_view data) {
  // The mode and the temporary name's prefix are fixed here, so the sub-commands that write
  // manifests through this helper agree on both.
  return simulation::WriteRuntimeManifestAtomic(target, data, simulation::kCommandManifestTempPrefix, kManifestMode);
}

bool PathInside(std::string_view root_arg, std::string_view target_arg) {
  const std::string root = core::CleanPath(root_arg);
  const std::string target = core::CleanPath(target_arg);
  // Without a common starting point the two paths cannot be compared as text, so a mix of absolute
  // and relative is refused.
  if (root.starts_with('/') != target.starts_with('/')) return false;
  if (root == target) return false;
  // For the root "." no prefix can be compared, as a cleaned relative path does not begin with
  // "./". What counts is that the target does not climb out: "a/b" and "..data" are inside, "../a"
  // is not.
  if (root == ".") return target != ".." && !target.starts_with("../");
  // "/" needs its own case, because root + "/" would be "//", which no cleaned path begins with.
  // The root itself was ruled out above.
  if (root == "/") return true;
  // The added slash makes the match end at a folder name: "/opt/a" contains "/opt/a/x" but not
  // "/opt/ab".
  return target.starts_with(root + "/");
}

std::vector<std::string> NormalizedStrings(const std::vector<std::string>& texts) {
  // The set does both the sorting and the removal of repeats: {" b", "a", "b", " "} gives {"a",
  // "b"}. Trimming comes first, so texts that differ just in outer spaces fall together.
  std::set<std::string> kept;
  for (const auto& text : texts) {
    std::string_view trimmed = core::TrimUnicodeSpace(text);
    if (!trimmed.empty()) kept.emplace(trimmed);
  }
  return {kept.begin(), kept.end()};
}

}  // namespace talveron::cli
