// What a runtime needs besides its code: the outside content folders the
// user names on the command line, and the loopback endpoint it serves on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {
struct RuntimeContentRequirement;
}  // namespace talveron::simulation

namespace talveron::cli {

struct RuntimeInstallOptions;

// Content key to folder: absolute, symbolic links resolved.
using RuntimeContentMap = std::map<std::string, std::string>;

// The content folders of the runner's content options, in this order:
//   native-mujoco          mujoco_assets (--asset-root), r1pro_model (--model-root)
//   robosuite-1.5          franka_model (--model-root)
//   libero-robosuite-1.4   franka_model (--model-root), libero_source
//                          (--libero-root), libero_pro_source (--libero-pro-root)
// A blank option leaves its key out; other options of the command are not
// looked at. Fails "未知 Runtime runner: <runner>", "Runtime 内容 <key> 不可访问: …"
// when the path cannot be resolved, "Runtime 内容 <key> 必须是目录".
core::Result<RuntimeContentMap> ResolveRuntimeContent(std::string_view runner, const RuntimeInstallOptions& options);

// Checks the content folders against a pack's content requirements: a
// requirement that is not required and has no folder is skipped; otherwise
// the folder must be given ("Runtime Pack 需要内容 <key>，请在安装时提供路径"),
// its licence_confirmation must be among accepted, compared exactly ("内容
// <key> 需要 --accept-license <name>"), and with a revision, `git -C <folder>
// rev-parse HEAD` (run under ctx) must print it ("内容 <key> Git revision
// 不符合 Pack 要求 <revision>", also when git fails). Folders without a
// requirement are not looked at. Requirements are checked in key order.
core::Status ValidateContentRequirements(
    const core::Context& ctx, const RuntimeContentMap& content,
    const std::map<std::string, simulation::RuntimeContentRequirement>& requirements,
    const std::vector<std::string>& accepted_licenses);

// The endpoint of an installation: a non-blank --endpoint, else a non-blank
// pack endpoint (trimmed, trailing slashes removed), else the profile's
// default (robosuite-1.5 http://127.0.0.1:8091, libero-robosuite-1.4
// http://127.0.0.1:8092, any other http://127.0.0.1:8090). Not tested here.
std::string SelectRuntimeEndpoint(std::string_view flag, std::string_view pack_endpoint, std::string_view profile_id);

}  // namespace talveron::cli
