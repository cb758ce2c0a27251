// Which runtime installation serves a project: the project's remembered
// preference (a runtime profile and a preferred installation, kept in its
// record) and the one selection rule every project operation that needs a
// runtime goes through.
#pragma once

#include <string>
#include <vector>

#include "internal/simulation/catalog.h"
#include "internal/simulation/installation.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// A project's remembered preference; either id may be empty.
struct StoredRuntimePreference {
  std::string runtime_profile_id;
  std::string preferred_runtime_installation_id;
};

// Reads and remembers a project's preference (the server answers from the
// project record).
class ProjectRuntimePreferenceResolver {
 public:
  virtual ~ProjectRuntimePreferenceResolver() = default;
  virtual core::Result<StoredRuntimePreference> RuntimePreference(const std::string& project_id) = 0;
  // Overwrites both values of the project record.
  virtual core::Status RememberRuntimePreference(const std::string& project_id, const std::string& profile_id,
                                                 const std::string& installation_id) = 0;
};

class ProjectRuntimeSelection {
 public:
  // Either may be null (no project resources: every call fails with
  // "Project Runtime 资源尚未配置"); both must outlive this object.
  ProjectRuntimeSelection(RuntimeInstallationCatalog* catalog, ProjectRuntimePreferenceResolver* resolver)
      : catalog_(catalog), resolver_(resolver) {}

  // The project's preference. When only an installation is remembered, its
  // profile is derived from the catalog and remembered once (the project's
  // record then carries it); an installation the catalog lacks is
  // ErrRuntimeUnavailable "Project 偏好的 Runtime <id> 不存在".
  core::Result<StoredRuntimePreference> Preference(const std::string& project_id);
  // The preference exactly as the project record holds it (nothing derived).
  core::Result<StoredRuntimePreference> StoredPreference(const std::string& project_id);
  // Whether the project resources (catalog and resolver) are there.
  bool Configured() const { return catalog_ != nullptr && resolver_ != nullptr; }

  // The installation that serves the project: the project's profile wins
  // over a requested one (which may only repeat it or supply a missing
  // one); a requested installation must be available for that profile, a
  // preferred one is passed over when it is not; otherwise the one
  // available installation of the profile. Changes nothing.
  core::Result<RuntimeInstallation> Select(const std::string& project_id, const std::string& requested_profile_id,
                                           const std::string& requested_installation_id);

  // The available installations of a profile in catalog order: enabled,
  // readable and without a diagnostic.
  std::vector<RuntimeInstallation> AvailableInstallations(const std::string& profile_id) const;

 private:
  RuntimeInstallationCatalog* catalog_;
  ProjectRuntimePreferenceResolver* resolver_;
};

}  // namespace talveron::simulation
