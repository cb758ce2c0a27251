// The robot records the robot service hands to the transports (the
// robot routes and the pilot gateway), named here so that they need no
// store name, and the robot reads and artifact transfers of the robot
// routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/artifact_records.h"
#include "internal/store/artifacts.h"
#include "internal/store/enrollments.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::app {

using RobotPilot = store::RobotPilot;
using RobotPilotSkill = store::RobotPilotSkill;
using RobotDesiredSkill = store::RobotDesiredSkill;
using RobotExecution = store::RobotExecution;
using RobotExecutionEvent = store::RobotExecutionEvent;
using RobotSkillPackage = store::RobotSkillPackage;
using PilotEnrollment = store::PilotEnrollment;
inline constexpr std::string_view kArtifactSynced = store::kArtifactSynced;
inline constexpr std::string_view kArtifactRefPrefix = store::kArtifactRefPrefix;

// The reads of the robot routes that the robot service does not answer
// itself, and the artifacts that pilots download and upload.
class Robots {
 public:
  // The store areas must outlive the service.
  Robots(store::RobotExecutions& executions, store::RobotSkillPackages& packages, store::Enrollments& enrollments,
         store::Artifacts& artifacts, store::Projects& projects)
      : executions_(executions),
        packages_(packages),
        enrollments_(enrollments),
        artifacts_(artifacts),
        projects_(projects) {}

  core::Result<RobotExecution> Execution(const std::string& execution_id) {
    return executions_.GetRobotExecution(execution_id);
  }
  // Newest first; empty ids do not filter; limit outside 1..200 means 100.
  core::Result<std::vector<RobotExecution>> Executions(const std::string& project_id, const std::string& robot_id,
                                                       int limit) {
    return executions_.ListRobotExecutions(project_id, robot_id, limit);
  }
  // Events after after_sequence, ascending; limit outside 1..1000 means 500.
  core::Result<std::vector<RobotExecutionEvent>> ExecutionEvents(const std::string& execution_id,
                                                                 int64_t after_sequence, int limit) {
    return executions_.ListRobotExecutionEvents(execution_id, after_sequence, limit);
  }
  core::Result<std::vector<RobotSkillPackage>> SkillPackages() { return packages_.ListRobotSkillPackages(); }
  core::Result<PilotEnrollment> Enrollment(const std::string& enrollment_id) {
    return enrollments_.GetPilotEnrollment(enrollment_id);
  }
  // The project an execution or robot belongs to.
  core::Result<store::Project> ProjectOf(const std::string& project_id) { return projects_.GetProject(project_id); }

  core::Result<OpenedArtifact> OpenArtifact(const std::string& artifact_id) {
    return artifacts_.OpenArtifactContent(artifact_id);
  }
  // A new artifact of the owner from the source, at most max_bytes.
  core::Result<Artifact> PutArtifact(const std::string& owner_id, const std::string& media_type,
                                     const std::string& summary, const std::string& metadata, const ByteSource& source,
                                     int64_t max_bytes) {
    return artifacts_.PutUserArtifactStream(owner_id, media_type, summary, metadata, source, max_bytes);
  }

 private:
  store::RobotExecutions& executions_;
  store::RobotSkillPackages& packages_;
  store::Enrollments& enrollments_;
  store::Artifacts& artifacts_;
  store::Projects& projects_;
};

}  // namespace talveron::app
