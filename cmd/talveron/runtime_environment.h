// The Python environment of an installed runtime pack: made by uv from the
// pack's own files alone (its locked requirements, its wheelhouse and its
// wheels). uv runs offline and may not download an interpreter, so an
// installation never reaches the network.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {
struct RuntimePackManifest;
}  // namespace talveron::simulation

namespace talveron::cli {

// The environment of the uv runs: base without the server's secrets and the
// registry token, with UV_OFFLINE=1 and UV_PYTHON_DOWNLOADS=never
// ("NAME=value", sorted).
std::vector<std::string> UvEnvironment(const std::map<std::string, std::string>& base);

// Builds the environment env_dir for the pack in pack_dir:
//   uv venv --python <python_version> <env_dir>
//   uv pip sync --python <env_dir>/bin/python --no-index --find-links
//       <pack_dir>/wheelhouse <pack_dir>/<requirements_lock>
//   uv pip install --python <env_dir>/bin/python --no-index --find-links
//       <pack_dir>/wheelhouse --no-deps <pack_dir>/<wheel>...
// each under ctx (a run still going when ctx ends is killed), and then
// requires the runner's executable. An existing folder is reused unchanged
// when it holds the runner's executable and refused otherwise ("已有 Runtime
// 环境不完整；请先运行 doctor 后修复"; anything but a folder there: "Runtime
// 环境路径 <env_dir> 不是目录"). Fails "未找到 uv；Runtime Pack 安装器只使用固定
// uv 环境" without uv on PATH, "创建 Runtime Python 环境失败: <cause>: <output>",
// "安装锁定 Runtime 依赖失败: …", "安装 Runtime Wheel 失败: …", "Runtime Pack
// 安装后缺少可执行入口 <path>". A failed build leaves no env_dir behind.
core::Status BuildRuntimeEnvironment(const core::Context& ctx, const std::string& pack_dir, const std::string& env_dir,
                                     const simulation::RuntimePackManifest& manifest);

}  // namespace talveron::cli
