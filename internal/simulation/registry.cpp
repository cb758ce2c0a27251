/*
 * Keeps the runtime bindings by installation id and finds them by that id or by profile id.
 * Register fills three structures together: the bindings, the ids for each profile and a sorted id
 * list. Observe stores a reported profile beside the configured one, and Binding and Profiles then
 * prefer it, while ConfiguredBinding does not. All of this is shared under mu_, exclusively for
 * changes and as a reader for lookups.
 */
#include "internal/simulation/registry.h"

#include <algorithm>

#include "internal/simulation/errors.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {

// Stops at the first binding that is refused and returns its error, so the caller never gets a
// partly filled registry.
core::Result<std::unique_ptr<RuntimeRegistry>> RuntimeRegistry::New(std::vector<RuntimeBinding> bindings) {
  auto registry = std::make_unique<RuntimeRegistry>();
  for (auto& binding : bindings) {
    if (auto st = registry->Register(std::move(binding)); !st) return core::Fail(st.error());
  }
  return registry;
}

core::Status RuntimeRegistry::Register(RuntimeBinding binding) {
  if (binding.profile.runtime_profile_id.empty() || !binding.client) {
    return core::Fail("runtime_profile_id 和 RuntimeClient 不能为空");
  }
  // A binding without an installation id is filed under its profile id.
  if (binding.installation_id.empty()) binding.installation_id = binding.profile.runtime_profile_id;
  std::string key = binding.installation_id;
  core::MutexLock lock(mu_);
  // Checked before any structure changes, so a duplicate leaves the registry as it was.
  if (bindings_.contains(key)) return core::Fail(WrapSentinel(ErrConflict, "Runtime installation 重复: " + key));
  by_profile_[binding.profile.runtime_profile_id].push_back(key);
  bindings_.emplace(key, std::move(binding));
  order_.push_back(key);
  // Sorting makes Profiles and BindingIDs independent of the order of registration.
  std::sort(order_.begin(), order_.end());
  return core::Ok();
}

// Takes no lock itself, so the caller must hold mu_. An installation id wins over an equal profile
// id. A profile id resolves only with a single installation: with "a" and "b" under profile "p",
// asking for "p" is a conflict, while "a" still works.
core::Result<std::string> RuntimeRegistry::BindingKeyLocked(const std::string& identity) const {
  if (bindings_.contains(identity)) return identity;
  auto it = by_profile_.find(identity);
  if (it == by_profile_.end() || it->second.empty()) {
    return core::Fail(WrapSentinel(ErrNotFound, "Runtime installation/profile 不存在: " + identity));
  }
  if (it->second.size() > 1) {
    return core::Fail(
        WrapSentinel(ErrConflict, "Runtime profile " + identity + " 对应多个安装，必须使用 installation_id"));
  }
  return it->second.front();
}

std::vector<RuntimeProfile> RuntimeRegistry::Profiles() const {
  core::ReaderLock lock(mu_);
  std::vector<RuntimeProfile> out;
  out.reserve(order_.size());
  for (const auto& key : order_) {
    auto seen = observed_.find(key);
    out.push_back(seen != observed_.end() ? seen->second : bindings_.at(key).profile);
  }
  return out;
}

core::Result<RuntimeBinding> RuntimeRegistry::Binding(const std::string& identity) const {
  core::ReaderLock lock(mu_);
  auto key = BindingKeyLocked(identity);
  if (!key) return core::Fail(key.error());
  // Works on a copy, so putting in the observed profile leaves the configured one intact for
  // ConfiguredBinding.
  RuntimeBinding binding = bindings_.at(*key);
  if (auto seen = observed_.find(*key); seen != observed_.end()) binding.profile = seen->second;
  return binding;
}

core::Result<RuntimeBinding> RuntimeRegistry::ConfiguredBinding(const std::string& identity) const {
  core::ReaderLock lock(mu_);
  auto key = BindingKeyLocked(identity);
  if (!key) return core::Fail(key.error());
  return bindings_.at(*key);
}

void RuntimeRegistry::Observe(const std::string& identity, const RuntimeProfile& profile) {
  core::MutexLock lock(mu_);
  auto key = BindingKeyLocked(identity);
  if (!key) return;  // no single binding: nothing to record
  RuntimeProfile copy = profile;
  // Set on the stored copy whatever the caller passed, which marks the profile as reported and not
  // merely configured.
  copy.availability_known = true;
  observed_[*key] = std::move(copy);
}

std::vector<std::string> RuntimeRegistry::BindingIDs() const {
  core::ReaderLock lock(mu_);
  return order_;
}

core::Result<std::string> RuntimeRegistry::DefaultBindingID() const {
  core::ReaderLock lock(mu_);
  // An empty registry fails here too, not only one with several installations.
  if (order_.size() != 1) return core::Fail("存在多个 Runtime installation 时必须明确绑定");
  return order_.front();
}

core::Result<std::string> RuntimeRegistry::DefaultProfileID() const {
  core::ReaderLock lock(mu_);
  if (order_.size() != 1) return core::Fail("存在多个 Runtime profile 时必须明确指定 runtime_profile_id");
  return bindings_.at(order_.front()).profile.runtime_profile_id;
}

bool RuntimeRegistry::Compatible(const std::string& identity, const std::string& scene_kind) const {
  // Binding takes the lock itself and returns the observed profile if there is one, so an
  // observation can change the answer.
  auto binding = Binding(identity);
  if (!binding) return false;
  // An empty scene kind asks for nothing special, so any identity that resolves is compatible.
  if (scene_kind.empty()) return true;
  const auto& kinds = binding->profile.scene_kinds;
  return std::find(kinds.begin(), kinds.end(), scene_kind) != kinds.end();
}

core::Result<std::unique_ptr<RuntimeRegistry>> NewRuntimeRegistryFromCatalog(
    const RuntimeInstallationCatalog& catalog) {
  std::vector<RuntimeBinding> bindings;
  for (const auto& record : catalog.List()) {
    // Disabled installations are left out entirely, so looking one up gives the same error as an
    // unknown id.
    if (record.enabled) bindings.push_back(simulation::Binding(record));
  }
  return RuntimeRegistry::New(std::move(bindings));
}

}  // namespace talveron::simulation
