// The runtime installation catalog: every manifest loaded at start-up, the
// statuses the server observes, and the one place where a manifest file is
// changed (its enabled key).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/installation.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::simulation {

class RuntimeInstallationCatalog {
 public:
  // Records already validated; they are listed in ascending id order.
  explicit RuntimeInstallationCatalog(std::vector<RuntimeInstallation> records);

  RuntimeInstallationCatalog(const RuntimeInstallationCatalog&) = delete;
  RuntimeInstallationCatalog& operator=(const RuntimeInstallationCatalog&) = delete;

  // Copies of all records with their derived status, in order.
  std::vector<RuntimeInstallation> List() const EXCLUDES(mu_);
  // Views of all records in order, observations applied.
  std::vector<RuntimeInstallationView> Views() const EXCLUDES(mu_);
  // The view of one installation, or ErrNotFound.
  core::Result<RuntimeInstallationView> View(const std::string& installation_id) const EXCLUDES(mu_);
  // A copy of one record, or ErrNotFound.
  core::Result<RuntimeInstallation> Get(const std::string& installation_id) const EXCLUDES(mu_);
  // A copy of one record serving the profile (which one, when several do,
  // is not fixed), or ErrNotFound.
  core::Result<RuntimeInstallation> ByProfile(const std::string& runtime_profile_id) const EXCLUDES(mu_);
  // Records the status the server observed; an unknown id is ignored.
  void ObserveStatus(const std::string& installation_id, std::string status, std::string diagnostic) EXCLUDES(mu_);
  // Rewrites the enabled key of the installation's manifest file and reloads
  // it. The same value changes nothing; a built-in manifest is refused; new
  // bytes that would not load are refused before anything is written.
  core::Result<RuntimeInstallationView> SetEnabled(const std::string& installation_id, bool enabled) EXCLUDES(mu_);

 private:
  struct Observation {
    std::string status;
    std::string diagnostic;
  };

  RuntimeInstallationView ViewLocked(const RuntimeInstallation& record) const REQUIRES_SHARED(mu_);

  mutable core::SharedMutex mu_;
  std::map<std::string, RuntimeInstallation> items_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::map<std::string, Observation> observed_ GUARDED_BY(mu_);
};

// "仿真资源不存在: Runtime installation 不存在: <id>".
core::Error InstallationNotFound(const std::string& installation_id);

}  // namespace talveron::simulation
