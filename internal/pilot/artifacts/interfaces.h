// What the skill runtime reaches the artifact store through. It holds an
// ArtifactService and asks it for the further capabilities where it needs
// them; a service that lacks one answers nullptr.
#pragma once

#include <string>

#include "internal/pilot/records/skill_execution.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::pilot::artifacts {

class ArtifactWorkspace {
 public:
  virtual ~ArtifactWorkspace() = default;
  // The execution's private working folder, made when missing.
  virtual core::Result<std::string> Workspace(const records::SkillExecution& execution) = 0;
};

class AbilityArtifactImporter {
 public:
  virtual ~AbilityArtifactImporter() = default;
  // Copies a file of the ability exchange folder into the execution's
  // workspace and publishes it; the object of ArtifactService::Publish.
  virtual core::Result<core::Json> ImportAbilityArtifact(const core::Context& ctx,
                                                         const records::SkillExecution& execution,
                                                         const std::string& exchange_path,
                                                         const std::string& media_type, const std::string& summary) = 0;
};

class ArtifactService {
 public:
  virtual ~ArtifactService() = default;
  // Registers a file of the execution's workspace as a local artifact:
  // {"local_ref", "sync_status"}, with "server_ref" between them for a file
  // registered before.
  virtual core::Result<core::Json> Publish(const core::Context& ctx, const records::SkillExecution& execution,
                                           const std::string& path, const std::string& media_type,
                                           const std::string& summary) = 0;
  // A local copy of a server artifact granted to the execution: {"ref",
  // "local_path", "media_type", "size_bytes", "summary"}.
  virtual core::Result<core::Json> Resolve(const core::Context& ctx, const records::SkillExecution& execution,
                                           const std::string& ref) = 0;

  // The further capabilities, when this service offers them.
  virtual ArtifactWorkspace* Workspaces() { return nullptr; }
  virtual AbilityArtifactImporter* Importer() { return nullptr; }
};

}  // namespace talveron::pilot::artifacts
