/*
 * Lists installations, switches them on and off, loads them at start-up and shapes the HTTP
 * answers. The service holds its catalog and stopper as raw pointers and does not own them, so
 * both must outlive it. A switch goes through lookup, no-change check, built-in check, stop and
 * write in that order, and an error at one step keeps the later ones from running.
 */
#include "internal/simulation/installation_service.h"

#include <system_error>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_tree.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
constexpr std::string_view kDefaultRuntimesDir = "configs/runtimes.d";
}  // namespace

core::Status FromJson(const core::Json& value, SetEnabledRequest& out) {
  core::JsonFields::Options options;
  // A misspelt key must be an error: if ignored, it could leave enabled at false and switch the
  // installation off.
  options.refuse_unknown_keys = true;
  options.match_keys_ignoring_case = true;
  core::JsonFields f(value, "SetEnabledRequest", options);
  f.Bool("enabled", out.enabled);
  return f.Done();
}

std::optional<std::vector<RuntimeInstallationView>> RuntimeInstallationService::RuntimeInstallations() const {
  if (!catalog_) return std::nullopt;
  return catalog_->Views();
}

core::Result<SetEnabledResult> RuntimeInstallationService::SetRuntimeInstallationEnabled(
    const core::Context& ctx, const std::string& installation_id, bool enabled) {
  if (!catalog_) return core::Fail("RuntimeInstallation 尚未配置");
  auto record = catalog_->Get(installation_id);
  if (!record) return core::Fail(record.error());
  // Comes before the built-in check, so asking a built-in manifest for the value it already has
  // succeeds.
  if (record->enabled == enabled) return SetEnabledResult{PublicView(*record), false};
  if (core::TrimUnicodeSpace(record->source_file).empty()) {
    return core::Fail("内置 Runtime 清单是只读模板；请先运行 talveron init 后修改安装目录中的清单");
  }
  // Stopping precedes the write: when it fails, the installation is not marked disabled. The test
  // looks for an error, not at the bool inside, so having had nothing to stop is fine.
  if (!enabled && stopper_) {
    auto stopped = stopper_->StopRuntimeInstallation(ctx, installation_id);
    if (!stopped) return core::Fail(stopped.error());
  }
  auto view = catalog_->SetEnabled(installation_id, enabled);
  if (!view) return core::Fail(view.error());
  return SetEnabledResult{std::move(*view), true};
}

core::Result<std::unique_ptr<RuntimeInstallationCatalog>> ConfiguredRuntimeInstallations(
    const std::string& runtimes_dir) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link counts as existing and is not
  // replaced by the built-in set.
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(runtimes_dir, ec));
  if (!exists && CleanPath(runtimes_dir) == kDefaultRuntimesDir) {
    return LoadRuntimeInstallationsFS(BuiltinTemplates(), "runtimes.d");
  }
  return LoadRuntimeInstallations(runtimes_dir);
}

core::Json RuntimeInstallationsAnswer(const std::optional<std::vector<RuntimeInstallationView>>& views) {
  core::Json out = core::Json::object();
  // null means no catalog; a catalog without installations gives an empty array.
  if (!views) {
    out["runtime_installations"] = nullptr;
    return out;
  }
  core::Json list = core::Json::array();
  for (const auto& v : *views) list.push_back(ToJson(v));
  out["runtime_installations"] = std::move(list);
  return out;
}

core::Json SetEnabledAnswer(const SetEnabledResult& result) {
  core::Json out = core::Json::object();
  out["runtime_installation"] = ToJson(result.view);
  out["server_restart_required"] = result.server_restart_required;
  return out;
}

HTTPError HTTPErrorFor(const core::Error& err) {
  // Answers with the sentinel's own text, where the next three pass on the error's.
  if (core::Is(err, ErrNotFound)) return {404, "SIMULATION_NOT_FOUND", ErrNotFound.Message()};
  if (core::Is(err, ErrConflict)) return {409, "SIMULATION_CONFLICT", err.Message()};
  if (core::Is(err, ErrRuntimeUnavailable)) return {503, "SIMULATION_OFFLINE", err.Message()};
  if (core::Is(err, ErrInvalidArgument)) return {400, "BAD_REQUEST", err.Message()};
  return {500, "INTERNAL_ERROR", "服务内部错误"};
}

}  // namespace talveron::simulation
