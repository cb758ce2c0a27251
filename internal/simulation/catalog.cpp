/*
 * Keeps the loaded installations in memory, overlays them with the statuses the server observes,
 * and switches an installation on or off by rewriting its manifest. Reads take a shared lock and
 * return copies, so callers hold nothing that a later change could alter. The set of ids and their
 * order are fixed at construction; afterwards only a record's contents and its observation change.
 * A toggle goes through the file first and replaces the record in memory only after the file has
 * been loaded again.
 */
#include "internal/simulation/catalog.h"

#include <fmt/format.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/manifest.h"
#include "internal/simulation/manifest_edit.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

core::Error InstallationNotFound(const std::string& installation_id) {
  return WrapSentinel(ErrNotFound, fmt::format("Runtime installation 不存在: {}", installation_id));
}

RuntimeInstallationCatalog::RuntimeInstallationCatalog(std::vector<RuntimeInstallation> records) {
  for (auto& r : records) {
    // Copied first because the record, including its own id, is moved into the map on the next
    // line.
    std::string id = r.installation_id;
    // With duplicate ids the last record wins, and since order_ is built from the map afterwards,
    // the id is listed once.
    items_.insert_or_assign(id, std::move(r));
  }
  for (const auto& [id, record] : items_) order_.push_back(id);  // std::map keeps byte order
}

std::vector<RuntimeInstallation> RuntimeInstallationCatalog::List() const {
  core::ReaderLock lock(mu_);
  std::vector<RuntimeInstallation> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(items_.at(id));
  return out;
}

RuntimeInstallationView RuntimeInstallationCatalog::ViewLocked(const RuntimeInstallation& record) const {
  RuntimeInstallationView view = PublicView(record);
  // An observation may still be stored for a disabled installation, but the view then shows the
  // status derived from the record.
  if (!record.enabled) return view;
  if (auto it = observed_.find(record.installation_id); it != observed_.end()) {
    view.status = it->second.status;
    view.diagnostic = it->second.diagnostic;
  }
  return view;
}

std::vector<RuntimeInstallationView> RuntimeInstallationCatalog::Views() const {
  core::ReaderLock lock(mu_);
  std::vector<RuntimeInstallationView> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(ViewLocked(items_.at(id)));
  return out;
}

core::Result<RuntimeInstallationView> RuntimeInstallationCatalog::View(const std::string& installation_id) const {
  core::ReaderLock lock(mu_);
  auto it = items_.find(installation_id);
  if (it == items_.end()) return core::Fail(InstallationNotFound(installation_id));
  return ViewLocked(it->second);
}

core::Result<RuntimeInstallation> RuntimeInstallationCatalog::Get(const std::string& installation_id) const {
  core::ReaderLock lock(mu_);
  auto it = items_.find(installation_id);
  if (it == items_.end()) return core::Fail(InstallationNotFound(installation_id));
  return it->second;
}

core::Result<RuntimeInstallation> RuntimeInstallationCatalog::ByProfile(const std::string& runtime_profile_id) const {
  core::ReaderLock lock(mu_);
  // The scan follows ascending ids, so the lowest matching id is returned, enabled or not.
  for (const auto& [id, record] : items_) {
    if (record.profile.runtime_profile_id == runtime_profile_id) return record;
  }
  return core::Fail(WrapSentinel(ErrNotFound, fmt::format("Runtime profile 不存在: {}", runtime_profile_id)));
}

void RuntimeInstallationCatalog::ObserveStatus(const std::string& installation_id, std::string status,
                                               std::string diagnostic) {
  core::MutexLock lock(mu_);
  if (!items_.contains(installation_id)) return;
  // Replaces the previous observation whole; status and diagnostic are kept as a pair.
  observed_[installation_id] = Observation{std::move(status), std::move(diagnostic)};
}

core::Result<RuntimeInstallationView> RuntimeInstallationCatalog::SetEnabled(const std::string& installation_id,
                                                                             bool enabled) {
  // The write lock is held across the file work: readers wait for a toggle
  // to finish and two toggles never interleave. Nothing here calls out of
  // the catalog.
  core::MutexLock lock(mu_);
  auto it = items_.find(installation_id);
  if (it == items_.end()) return core::Fail(InstallationNotFound(installation_id));
  const RuntimeInstallation& current = it->second;
  // Comes before the read-only check, so asking a built-in manifest for the value it already has
  // succeeds without touching a file.
  if (current.enabled == enabled) return PublicView(current);
  if (core::TrimUnicodeSpace(current.source_file).empty()) {
    return core::Fail("内置 Runtime 清单是只读模板；请先运行 talveron init 后修改安装目录中的清单");
  }
  // A copy, because the record that current refers to is overwritten at the end.
  const std::string path = current.source_file;
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(core::Error::Wrap("读取 Runtime 安装清单失败", data.error()));
  auto rewritten = SetRuntimeManifestEnabled(*data, enabled);
  if (!rewritten) {
    // The tree-level refusals carry their own text; a syntax error is a
    // parse failure of the file.
    const std::string& text = rewritten.error().Message();
    // The message prefix tells the two kinds of error apart. Changing that wording where the
    // refusals are made would wrap them as parse errors here.
    if (text.starts_with("Runtime 安装清单")) return core::Fail(rewritten.error());
    return core::Fail(core::Error::Wrap("解析 Runtime 安装清单失败", rewritten.error()));
  }
  // The new bytes must load before they replace the file: a manifest that
  // would not load stops the next start of the server.
  if (auto check = ParseRuntimeInstallation(*rewritten, path); !check) return core::Fail(check.error());
  // The existing file's mode is read before the replacement and handed to the writer; if it cannot
  // be read, nothing is written.
  auto mode = ExistingManifestMode(path);
  if (!mode) return core::Fail(mode.error());
  if (auto s = WriteRuntimeManifestAtomic(path, *rewritten, kServerManifestTempPrefix, *mode); !s) {
    return core::Fail(s.error());
  }
  auto reloaded = LoadRuntimeInstallationFile(path);
  if (!reloaded) return core::Fail(reloaded.error());
  // Taken before the record is moved into the map, since reloaded must not be read after that.
  RuntimeInstallationView view = PublicView(*reloaded);
  it->second = std::move(*reloaded);
  // The old observation described the installation before the toggle; kept, it would override the
  // fresh record's status once enabled.
  observed_.erase(installation_id);
  return view;
}

}  // namespace talveron::simulation
