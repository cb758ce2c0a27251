#include "internal/pilot/skills/skills_testing.h"

#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/skillarchive/skill_zip_testing.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::skills {

namespace fs = std::filesystem;

TestFolder::TestFolder() {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // and becomes the path only after the call.
  std::string pattern = (fs::temp_directory_path() / "pilot-skills-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TestFolder::~TestFolder() {
  std::error_code ec;
  // Folders a test made unreadable must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The rights are added before the iterator steps on, because that step is what opens the
    // folder.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// Both extras are spliced in as they are, so a non-empty one must end with a line feed or the next
// key joins its last line.
std::string SkillManifestText(std::string_view name, std::string_view version, std::string_view runtime_extra,
                              std::string_view extra) {
  return fmt::format(
      "---\n"
      "name: {}\n"
      "description: Picks a cup from the table.\n"
      "category: robot_skill\n"
      "version: \"{}\"\n"
      "runtime:\n"
      "  api_version: 1\n"
      "  entrypoint: flow.pick:run\n"
      "  stop_entrypoint: flow.pick:stop\n"
      "  input_model: models:Input\n"
      "  state_model: models:State\n"
      "  result_model: models:Result\n"
      "{}"
      "required_actions:\n"
      "  - type: move_arm\n"
      "    schema_version: 1\n"
      "stop_actions:\n"
      "  - type: stop_arm\n"
      "    schema_version: 2\n"
      "{}"
      "---\n"
      "# Pick\n",
      name, version, runtime_extra, extra);
}

SkillFiles ValidSkillFiles(std::string_view name, std::string_view version) {
  return {
      {"SKILL.md", SkillManifestText(name, version)},
      {"flow/pick.py", "def run(ctx):\n    pass\n"},
      {"models.py", "class Input: pass\n"},
      {"requirements.lock", "numpy==1.26.4\n"},
  };
}

void WriteSkillFiles(const fs::path& folder, const SkillFiles& files) {
  for (const auto& [path, content] : files) skillarchive::WriteTestFile(folder / path, content);
}

std::string SkillPackageZip(const SkillFiles& files, const std::string& prefix) {
  std::vector<skillarchive::TestZipEntry> entries;
  // The prefix is joined without a separator: "pick/" gives "pick/SKILL.md".
  for (const auto& [path, content] : files) entries.push_back(skillarchive::ZipFile(prefix + path, content));
  return skillarchive::MakeTestZip(entries);
}

std::string ReadTestFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> TreeOf(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders are listed as well as files: flow/pick.py yields "flow" and "flow/pick.py".
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<PreparedSkillEnvironment> RecordingInstaller::Prepare(const core::Context&,
                                                                   const SkillDefinition& definition) const {
  core::MutexLock lock(mu_);
  // Recorded before the failure check, so Calls also shows preparations that failed.
  calls_.push_back(definition);
  if (failure_) return core::Fail(*failure_);
  return PreparedSkillEnvironment{"/envs/" + definition.name + "/bin/python", {}};
}

void RecordingInstaller::FailWith(core::Error err) {
  core::MutexLock lock(mu_);
  failure_ = std::move(err);
}

std::vector<SkillDefinition> RecordingInstaller::Calls() const {
  core::MutexLock lock(mu_);
  return calls_;
}

}  // namespace talveron::pilot::skills
