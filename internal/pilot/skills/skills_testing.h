// Test support for robot skills on the pilot: temporary folders, skill
// directories written from a table of files, skill packages, and an
// environment preparer that records its calls.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/skills/installer.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::skills {

// A fresh folder below the system's temporary folder, removed with its
// content when the object goes.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The files of a skill directory by relative path.
using SkillFiles = std::map<std::string, std::string>;

// A valid SKILL.md: name, a description, category robot_skill, the version
// (quoted), the runtime with the references flow.pick:run, flow.pick:stop
// and models:Input/State/Result (runtime_extra appended to the runtime
// mapping, indented by the caller), one required and one stop action, extra
// (more top-level lines), then the closing line and a body.
std::string SkillManifestText(std::string_view name, std::string_view version, std::string_view runtime_extra = "",
                              std::string_view extra = "");

// SKILL.md as above, flow/pick.py, models.py and requirements.lock
// ("numpy==1.26.4").
SkillFiles ValidSkillFiles(std::string_view name, std::string_view version);

// Writes the files below folder (creating folders as needed).
void WriteSkillFiles(const std::filesystem::path& folder, const SkillFiles& files);

// A ZIP archive of the files, each named prefix + its path.
std::string SkillPackageZip(const SkillFiles& files, const std::string& prefix = "");

// Reads a whole file; empty when it cannot be read.
std::string ReadTestFile(const std::filesystem::path& path);

// The relative paths of everything below folder, sorted; empty when it is
// missing.
std::vector<std::string> TreeOf(const std::filesystem::path& folder);

// Records every definition it is asked to prepare; fails with failure
// when set.
class RecordingInstaller : public SkillInstaller {
 public:
  core::Result<PreparedSkillEnvironment> Prepare(const core::Context& ctx,
                                                 const SkillDefinition& definition) const override EXCLUDES(mu_);

  void FailWith(core::Error err) EXCLUDES(mu_);
  std::vector<SkillDefinition> Calls() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  mutable std::vector<SkillDefinition> calls_ GUARDED_BY(mu_);
  std::optional<core::Error> failure_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::skills
