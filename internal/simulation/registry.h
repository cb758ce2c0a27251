// The runtime registry: the bindings of the installations enabled when the
// server started, looked up by installation id (or by a profile id that
// exactly one installation serves), and the profile each running runtime
// last reported about itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/binding.h"
#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

class RuntimeRegistry {
 public:
  RuntimeRegistry() = default;
  RuntimeRegistry(const RuntimeRegistry&) = delete;
  RuntimeRegistry& operator=(const RuntimeRegistry&) = delete;

  // Registers each binding in order; the first failure is returned.
  static core::Result<std::unique_ptr<RuntimeRegistry>> New(std::vector<RuntimeBinding> bindings);

  // Adds a binding under its installation id (its profile id when it has
  // none, which then also becomes its installation id). A binding needs a
  // profile id and a client; a key registered twice is ErrConflict.
  core::Status Register(RuntimeBinding binding) EXCLUDES(mu_);

  // One profile per binding in key order: the observed one where there is
  // one, else the configured one.
  std::vector<RuntimeProfile> Profiles() const EXCLUDES(mu_);
  // The binding of an identity with its profile replaced by the observed one.
  core::Result<RuntimeBinding> Binding(const std::string& identity) const EXCLUDES(mu_);
  // The binding exactly as registered: what a runtime's report is checked
  // against.
  core::Result<RuntimeBinding> ConfiguredBinding(const std::string& identity) const EXCLUDES(mu_);
  // Records the profile a runtime reported (availability then known); an
  // identity that resolves to no single binding changes nothing.
  void Observe(const std::string& identity, const RuntimeProfile& profile) EXCLUDES(mu_);
  // The binding keys in ascending byte order.
  std::vector<std::string> BindingIDs() const EXCLUDES(mu_);
  // The only binding's key, or an error when there are none or several.
  core::Result<std::string> DefaultBindingID() const EXCLUDES(mu_);
  // The only binding's configured profile id, or an error.
  core::Result<std::string> DefaultProfileID() const EXCLUDES(mu_);
  // Whether the identity's profile (observed where known) lists the scene
  // kind; an empty kind is always compatible, an unknown identity never.
  bool Compatible(const std::string& identity, const std::string& scene_kind) const EXCLUDES(mu_);

 private:
  // The key an identity names: itself when registered, else the one key
  // serving it as a profile id; ErrNotFound or ErrConflict otherwise.
  core::Result<std::string> BindingKeyLocked(const std::string& identity) const REQUIRES_SHARED(mu_);

  mutable core::SharedMutex mu_;
  std::map<std::string, RuntimeBinding> bindings_ GUARDED_BY(mu_);
  std::map<std::string, RuntimeProfile> observed_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> by_profile_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
};

// The registry of the server's start-up: the binding of every installation
// of the catalog that is enabled, in catalog order.
core::Result<std::unique_ptr<RuntimeRegistry>> NewRuntimeRegistryFromCatalog(const RuntimeInstallationCatalog& catalog);

}  // namespace talveron::simulation
