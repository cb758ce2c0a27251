/*
 * Creates the Python environment of a runtime pack by running uv three times: make the
 * environment, sync the locked requirements, then add the pack's own wheels. Each run goes through
 * one helper, which filters the process environment, shows a progress line and folds uv's output
 * into the error. The order matters, because each run works on what the one before it left. The
 * new folder belongs to a temporary tree until the runner's entry point has been found, so an
 * early return takes the half-built environment away.
 */
#include "cmd/talveron/runtime_environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/talveron/progress_line.h"
#include "cmd/talveron/runtime_files.h"
#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/binding.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace runtime_environment_detail {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr std::string_view kRegistryToken = "TALVERON_RUNTIME_REGISTRY_TOKEN";

// Runs uv with args; a failure reads "<what>: <cause>: <output>".
core::Status RunUv(const core::Context& ctx, const std::string& uv, std::vector<std::string> args,
                   std::string_view step, std::string_view what) {
  ports::process::Command cmd;
  cmd.path = uv;
  cmd.args = std::move(args);
  cmd.env = UvEnvironment(core::env::Snapshot());
  std::string output;
  core::Status ran;
  {
    // The block limits the progress line to the run itself, so it has ended before an error is
    // built and returned.
    ProgressLine progress{std::string(step)};
    ran = ports::process::RunCombinedOutput(ctx, cmd, &output);
  }
  if (!ran) {
    const core::Error& cause = ran.error();
    return core::Fail(
        core::Error::WrapText(fmt::format("{}: {}: {}", what, cause.Message(), core::TrimSpace(output)), cause));
  }
  return core::Ok();
}

}  // namespace
}  // namespace runtime_environment_detail

std::vector<std::string> UvEnvironment(const std::map<std::string, std::string>& base) {
  using namespace runtime_environment_detail;
  // Being a map, it holds one value per name and keeps the result sorted. A base with UV_OFFLINE=0
  // therefore yields just UV_OFFLINE=1, because the settings below are assigned after the copy.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : base) {
    if (simulation::IsServerSecret(name) || name == kRegistryToken) continue;
    env[name] = value;
  }
  env["UV_OFFLINE"] = "1";
  env["UV_PYTHON_DOWNLOADS"] = "never";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

core::Status BuildRuntimeEnvironment(const core::Context& ctx, const std::string& pack_dir, const std::string& env_dir,
                                     const simulation::RuntimePackManifest& manifest) {
  using namespace runtime_environment_detail;
  // Works out where the entry point belongs, before the environment need exist. An error here is
  // held back until the path is needed: for an existing folder below, or after the build.
  auto executable = simulation::RuntimeRunnerExecutable(env_dir, manifest.runner);
  struct stat st{};
  if (::stat(env_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("Runtime 环境路径 {} 不是目录", env_dir));
    if (!executable) return core::Fail(executable.error());
    if (::stat(executable->c_str(), &st) == 0) return core::Ok();
    return core::Fail("已有 Runtime 环境不完整；请先运行 doctor 后修复");
  }
  // Still the errno of the stat of env_dir, since nothing runs between the two. Just a missing
  // path leads on to a build.
  if (errno != ENOENT) return core::Fail(fmt::format("stat {}: {}", env_dir, core::ErrnoText(errno)));

  auto uv = ports::process::LookPath("uv");
  if (!uv) return core::Fail("未找到 uv；Runtime Pack 安装器只使用固定 uv 环境");
  const std::filesystem::path parent = std::filesystem::path(env_dir).parent_path();
  if (auto made = core::MkdirAll(parent, kFolderMode); !made) return made;
  // Must come after the check for an existing environment, which would otherwise be deleted on a
  // failure, and before uv venv, which may leave a partial folder.
  TemporaryTree unfinished(env_dir);  // goes unless the build succeeds

  if (auto made = RunUv(ctx, *uv, {"venv", "--python", manifest.python_version, env_dir},
                        "创建 Runtime Python 环境（uv venv）", "创建 Runtime Python 环境失败");
      !made) {
    return made;
  }
  const std::string python = env_dir + "/bin/python";
  const std::string wheelhouse = pack_dir + "/wheelhouse";
  // Sync makes the environment match the lock file exactly and drops packages not listed there, so
  // it has to run before the pack's wheels are installed.
  if (auto synced = RunUv(ctx, *uv,
                          {"pip", "sync", "--python", python, "--no-index", "--find-links", wheelhouse,
                           pack_dir + "/" + manifest.requirements_lock.path},
                          "安装锁定 Runtime 依赖（uv pip sync）", "安装锁定 Runtime 依赖失败");
      !synced) {
    return synced;
  }
  // With --no-deps the wheels cannot add to or change the locked dependencies installed by the
  // sync.
  std::vector<std::string> install = {"pip",        "install",      "--python", python,
                                      "--no-index", "--find-links", wheelhouse, "--no-deps"};
  for (const auto& wheel : manifest.wheels) install.push_back(pack_dir + "/" + wheel.path);
  if (auto installed =
          RunUv(ctx, *uv, std::move(install), "安装 Runtime Wheel（uv pip install）", "安装 Runtime Wheel 失败");
      !installed) {
    return installed;
  }

  if (!executable) return core::Fail(executable.error());
  if (::stat(executable->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return core::Fail(fmt::format("Runtime Pack 安装后缺少可执行入口 {}", *executable));
  }
  // Last step on purpose: every return above this line still removes env_dir.
  unfinished.Keep();
  return core::Ok();
}

}  // namespace talveron::cli
