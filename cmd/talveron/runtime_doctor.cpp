// talveron runtime doctor and test-start.
#include "cmd/talveron/runtime_doctor.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/runtime_content.h"
#include "cmd/talveron/runtime_dev.h"
#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/runtime_smoke.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

namespace {

// Follows symbolic links, so a link to a folder counts as one. Whatever makes stat fail, a missing
// path or no access, reads as "not a folder".
bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Each check returns at once, so the reported error is the first in this order: the record's own
// fields, then the runner and content folders on disk, then the pack, and last the smoke test,
// which is the costly one.
core::Status DiagnoseRuntimeInstallation(bool smoke, bool release, const simulation::RuntimeInstallation& r) {
  if (!r.enabled) return core::Fail("installation 已停用");
  if (!r.diagnostic.empty()) return core::Fail(r.diagnostic);
  if (release) {
    if (r.development) return core::Fail("development Runtime 不得用于 RC 或正式制品验收");
    // Matches anywhere in the version: "1.2.0-dev.3" is refused under --release, while
    // "1.2.0-rc.1" passes this test.
    if (r.pack_version.find("-dev.") != std::string::npos) {
      return core::Fail("开发版本 Runtime Pack 不得用于 RC 或正式制品验收");
    }
  }

  auto runner = simulation::RuntimeRunnerExecutable(r.environment_path, r.runner);
  if (!runner) return core::Fail(runner.error());
  struct stat st{};
  if (::stat(runner->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return core::Fail("Runtime 入口不存在或不可执行");

  for (const auto& [key, folder] : r.content_refs) {
    if (!IsFolder(folder)) return core::Fail(fmt::format("content_ref {} 损坏", key));
  }

  if (!r.development) {
    auto pack = simulation::LoadRuntimePack(r.pack_path);
    if (!pack) return core::Fail(pack.error());
    {
      // The inner block ends this context before the smoke test makes its own. That releases the
      // interrupt listener for the second context, and the smoke test gets its full 120 seconds
      // however much of the 30 the content check used.
      InstallationContext content_ctx(kDoctorContentLimit);
      if (auto satisfied = ValidateContentRequirements(content_ctx.ctx(), r.content_refs, pack->content_requirements,
                                                       r.accepted_licenses);
          !satisfied) {
        return satisfied;
      }
    }
    if (!smoke) return core::Ok();
    InstallationContext smoke_ctx(kDoctorSmokeLimit);
    return RunInstalledRuntimeSmoke(smoke_ctx.ctx(), r.pack_path, r, *pack);
  }
  // A development installation skips the pack checks, so without smoke its record, runner and
  // content folders are all that was looked at.
  if (!smoke) return core::Ok();
  const DevelopmentSmokeRequest request = DevelopmentSmoke(r.profile.runtime_profile_id);
  InstallationContext smoke_ctx(kDoctorSmokeLimit);
  return RunRuntimeSmoke(smoke_ctx.ctx(), request.scene_key, request.body, r);
}

int RunRuntimeDoctor(Args args, bool smoke) {
  // test-start starts the runtime whatever its flags say.
  const bool forced_smoke = smoke;
  flags::FlagSet set("runtime doctor");
  std::string config_path, id;
  bool all = false, release = false;
  set.String("c", "", "配置文件路径").Bind(&config_path);
  set.String("id", "", "只检查一个 installation").Bind(&id);
  set.Bool("all", false, "检查全部 installation").Bind(&all);
  set.Bool("smoke", false, "离线 Runtime 执行真实启动 smoke").Bind(&smoke);
  set.Bool("release", false, "作为 RC/正式制品检查，拒绝 development 安装").Bind(&release);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;
  // The --smoke flag is bound to the parameter itself, so parsing may overwrite what the caller
  // passed. Joining it with the saved value keeps test-start smoking even under --smoke=false.
  smoke = smoke || forced_smoke;
  // Without --id every installation is checked, with or without --all.

  auto layout = RuntimeInstallPaths(config_path);
  if (!layout) {
    Err(layout.error().Message() + "\n");
    return kExitFailed;
  }
  auto catalog = simulation::LoadRuntimeInstallations(layout->runtimes_dir);
  if (!catalog) {
    Err(catalog.error().Message() + "\n");
    return kExitFailed;
  }
  std::vector<simulation::RuntimeInstallation> selected = (*catalog)->List();
  // Having nothing installed is not a failure: it prints a hint and exits with the OK status.
  if (selected.empty()) {
    Out("没有已安装的 Runtime；请先运行 talveron runtime install\n");
    return kExitOK;
  }
  if (!id.empty()) {
    auto one = (*catalog)->Get(id);
    if (!one) {
      Err(one.error().Message() + "\n");
      return kExitFailed;
    }
    selected = {std::move(*one)};
  }

  int status = kExitOK;
  // A failing installation does not stop the loop. The rest are still checked and printed, and
  // status, once set to failed, is not set back by a later success.
  for (const auto& installation : selected) {
    if (auto checked = DiagnoseRuntimeInstallation(smoke, release, installation); !checked) {
      Out(fmt::format("✗ {}: {}\n", installation.installation_id, checked.error().Message()));
      status = kExitFailed;
    } else {
      Out(fmt::format("✓ {}: 配置、环境、内容与健康检查通过\n", installation.installation_id));
    }
  }
  return status;
}

}  // namespace talveron::cli
