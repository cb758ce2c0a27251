/*
 * Turns the folders given at installation into a map from content key to real path, checks that
 * map against what a pack requires, and picks the endpoint address. ResolveRuntimeContent comes
 * first and leaves out what was not given; ValidateContentRequirements then decides whether a gap
 * matters and checks licence and Git revision. SelectRuntimeEndpoint stands apart from both. The
 * fixed tables at the top drive the choice per runner and per profile, and no state is kept
 * between calls.
 */
#include "cmd/talveron/runtime_content.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cmd/talveron/runtime_install.h"
#include "internal/ports/process/output.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace runtime_content_detail {
namespace {

// Which option fills which content key, per runner, in order.
struct ContentRow {
  std::string_view runner;
  std::string_view key;
  std::string RuntimeInstallOptions::* option;
};
// One option can fill different keys: model_root is r1pro_model for native-mujoco and franka_model
// for the other two. A runner without a row is refused as unknown.
const ContentRow kContentRows[] = {
    {"native-mujoco", "mujoco_assets", &RuntimeInstallOptions::asset_root},
    {"native-mujoco", "r1pro_model", &RuntimeInstallOptions::model_root},
    {"robosuite-1.5", "franka_model", &RuntimeInstallOptions::model_root},
    {"libero-robosuite-1.4", "franka_model", &RuntimeInstallOptions::model_root},
    {"libero-robosuite-1.4", "libero_source", &RuntimeInstallOptions::libero_root},
    {"libero-robosuite-1.4", "libero_pro_source", &RuntimeInstallOptions::libero_pro_root},
};

struct DefaultEndpoint {
  std::string_view profile_id;
  std::string_view endpoint;
};
constexpr DefaultEndpoint kDefaultEndpoints[] = {
    {"robosuite-1.5", "http://127.0.0.1:8091"},
    {"libero-robosuite-1.4", "http://127.0.0.1:8092"},
};
constexpr std::string_view kFallbackEndpoint = "http://127.0.0.1:8090";

// Returns the path with its links resolved, so a later change of a link does not redirect the
// stored folder.
core::Result<std::string> ResolveFolder(std::string_view key, const std::string& value) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
  if (ec) return core::Fail(fmt::format("解析 {} 失败: {}", value, ec.message()));
  // With a null buffer realpath allocates the result with malloc, so it must be released with free
  // and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr), &std::free);
  if (!resolved) {
    const core::Error cause = core::Error::New(fmt::format("{}: {}", absolute.string(), core::ErrnoText(errno)));
    return core::Fail(core::Error::Wrap(fmt::format("Runtime 内容 {} 不可访问", key), cause));
  }
  struct stat st{};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail(fmt::format("Runtime 内容 {} 必须是目录", key));
  }
  return std::string(resolved.get());
}

std::string WithoutTrailingSlashes(std::string_view text) {
  std::string_view s = core::TrimUnicodeSpace(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace
}  // namespace runtime_content_detail

core::Result<RuntimeContentMap> ResolveRuntimeContent(std::string_view runner, const RuntimeInstallOptions& options) {
  using namespace runtime_content_detail;
  RuntimeContentMap content;
  bool known = false;
  for (const auto& row : kContentRows) {
    if (row.runner != runner) continue;
    known = true;
    const std::string& value = options.*row.option;
    // A blank option leaves its key out without an error, since the requirements are not known
    // here.
    if (core::TrimUnicodeSpace(value).empty()) continue;
    auto folder = ResolveFolder(row.key, value);
    if (!folder) return core::Fail(folder.error());
    content[std::string(row.key)] = std::move(*folder);
  }
  // Reached when no row matched; a known runner with no folders given returns an empty map
  // instead.
  if (!known) return core::Fail(fmt::format("未知 Runtime runner: {}", runner));
  return content;
}

core::Status ValidateContentRequirements(
    const core::Context& ctx, const RuntimeContentMap& content,
    const std::map<std::string, simulation::RuntimeContentRequirement>& requirements,
    const std::vector<std::string>& accepted_licenses) {
  const std::set<std::string> accepted(accepted_licenses.begin(), accepted_licenses.end());
  // The map is sorted by key, so with several unmet requirements the first key in that order is
  // reported.
  for (const auto& [key, requirement] : requirements) {
    const auto folder = content.find(key);
    if (folder == content.end()) {
      // An optional folder that was not given skips the licence and revision checks too.
      if (!requirement.required) continue;
      return core::Fail(fmt::format("Runtime Pack 需要内容 {}，请在安装时提供路径", key));
    }
    if (!requirement.license_confirmation.empty() && !accepted.contains(requirement.license_confirmation)) {
      return core::Fail(fmt::format("内容 {} 需要 --accept-license {}", key, requirement.license_confirmation));
    }
    if (requirement.revision.empty()) continue;
    ports::process::Command git;
    git.path = "git";
    git.args = {"-C", folder->second, "rev-parse", "HEAD"};
    std::string head;
    auto ran = ports::process::RunOutput(ctx, git, &head);
    // Cancelling also makes git fail, so this comes first; otherwise a stopped installation would
    // be reported as a wrong revision.
    if (!ran && ctx.Done()) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    // rev-parse prints the full id, so a shortened id or a tag name in the pack does not match.
    if (!ran || core::TrimSpace(head) != requirement.revision) {
      return core::Fail(fmt::format("内容 {} Git revision 不符合 Pack 要求 {}", key, requirement.revision));
    }
  }
  return core::Ok();
}

std::string SelectRuntimeEndpoint(std::string_view flag, std::string_view pack_endpoint, std::string_view profile_id) {
  using namespace runtime_content_detail;
  // The flag beats the pack's endpoint, which beats the defaults; a blank value counts as not
  // given.
  if (!core::TrimUnicodeSpace(flag).empty()) return WithoutTrailingSlashes(flag);
  if (!core::TrimUnicodeSpace(pack_endpoint).empty()) return WithoutTrailingSlashes(pack_endpoint);
  for (const auto& d : kDefaultEndpoints) {
    if (d.profile_id == profile_id) return std::string(d.endpoint);
  }
  return std::string(kFallbackEndpoint);
}

}  // namespace talveron::cli
