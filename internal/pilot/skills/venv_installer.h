// Skill environments: one Python virtual environment per skill name and
// version holding the robot skill SDK and the skill's pinned requirements,
// made once with uv (when its path is set) or with Python's venv, ensurepip
// and pip, and marked ready with a marker file. Later preparations find the
// marker and only return the interpreter.
//
// The environment of a skill lies at <base>/<name>/<version> (safe path
// segments); with an environment root it lies at <root>/<24 hex digits>,
// the first 12 bytes of the SHA-256 of that plain path. Inside it,
// bin/python is the interpreter and .talveron-ready the marker ("<name>@
// <version>" and a line feed; its presence alone means ready). A ready
// environment is never changed again.
#pragma once

#include <string>

#include "internal/pilot/skills/installer.h"

namespace talveron::pilot::skills {

// The environment variables the permanent pilot reads the uv path and the
// environment root from.
inline constexpr const char* kSkillUVVariable = "TALVERON_SKILL_UV";
inline constexpr const char* kSkillEnvironmentRootVariable = "TALVERON_SKILL_ENV_ROOT";
// The marker of a ready environment.
inline constexpr const char* kReadyMarker = ".talveron-ready";

// The wheelhouse of the permanent pilot: the setting when it is not blank,
// else the folder of an SDK source that is a wheel (".whl" in any case),
// else none.
std::string SkillWheelhouse(const std::string& setting, const std::string& sdk_source);

class VenvSkillInstaller : public SkillInstaller {
 public:
  std::string base_directory;     // base of the environment folders
  std::string python_executable;  // the interpreter that makes environments; empty means "python"
  std::string sdk_source;         // wheel file or source folder of the robot skill SDK
  std::string wheelhouse;         // when set, installs use only the wheels in it
  std::string uv_executable;      // the uv tool; empty means venv, ensurepip and pip
  std::string environment_root;   // root of hashed environment folders; empty means none

  // An installer with uv_executable and environment_root taken from
  // TALVERON_SKILL_UV and TALVERON_SKILL_ENV_ROOT.
  static VenvSkillInstaller FromEnvironment(std::string base_directory, std::string python_executable,
                                            std::string sdk_source, std::string wheelhouse);

  // The environment folder of a skill. A name or version that cannot name a
  // folder fails with ErrSkillInvalid.
  core::Result<std::string> EnvironmentDirectory(const SkillDefinition& definition) const;

  // Checks requirements.lock (on every call, also for a ready environment),
  // then returns the interpreter of a ready environment at once, or makes
  // the environment while holding its preparation lock: create, SDK,
  // requirements, marker. Failures: "venv base directory and SDK source are
  // required", the lock check's error, ErrSkillInvalid for a name or version
  // that cannot name a folder, and per step (with the command's error and
  // its output) "create skill venv with bundled uv: %w: %s", "install skill
  // dependencies with bundled uv: %w: %s", "create skill venv: %w: %s",
  // "initialize skill pip in <env>: %w: %s", "install robot skill sdk: %w:
  // %s", "install skill requirements: %w: %s". A failure leaves no marker.
  core::Result<PreparedSkillEnvironment> Prepare(const core::Context& ctx,
                                                 const SkillDefinition& definition) const override;
};

}  // namespace talveron::pilot::skills
