// Robot skill directories: the SKILL.md front matter read into a
// SkillDefinition and checked, the Python references it names, and the
// pinned requirements.lock.
//
// A skill directory holds SKILL.md (it must begin with "---" and a line
// feed; the front matter runs up to the first line that begins with "---",
// the rest is free text the pilot never reads), requirements.lock and the
// Python modules the front matter names. The front matter is YAML read
// leniently: keys not listed below are ignored, a listed key of the wrong
// type fails the decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/pilot/records/action.h"
#include "pkg/core/error.h"

namespace talveron::pilot::skills {

using records::ActionRef;

// "robot skill package is invalid": refusals of packages, activation
// references and catalog lookups wrap it. Compared with core::Is.
extern const core::Error ErrSkillInvalid;

// The front matter's runtime mapping. Python references are
// "<module path>:<attribute>" with a "."-separated module path.
struct SkillRuntimeSpec {
  int64_t api_version = 0;                         // api_version: exactly 1
  std::string python;                              // python: accepted, never used
  std::string entrypoint;                          // entrypoint: the run entry
  std::string stop_entrypoint;                     // stop_entrypoint: the stop entry
  std::string input_model;                         // input_model
  std::string state_model;                         // state_model
  std::string result_model;                        // result_model
  std::map<std::string, std::string> controllers;  // controllers: free names to references
};

// One skill as its directory describes it. Copies are independent.
struct SkillDefinition {
  std::string name;         // name: the catalog key; not empty
  std::string description;  // description
  std::string category;     // category: exactly "robot_skill"
  std::string version;      // version: any text, compared exactly; not empty
  SkillRuntimeSpec runtime;
  std::vector<ActionRef> required_actions;  // required_actions: at least one
  std::vector<ActionRef> stop_actions;      // stop_actions: at least one
  std::string directory;                    // never read from YAML: where the definition was loaded from
};

// Reads and checks the skill directory. The first failing check in this
// order is returned: reading SKILL.md (the read error as it is), "SKILL.md
// must start with YAML frontmatter", "SKILL.md frontmatter is not closed",
// the YAML decoding, "name, category=robot_skill and version are
// required", "runtime api_version=1, entrypoint and stop_entrypoint are
// required", "input, state and result models are required", the Python
// references (entry, stop entry, the three models, then the controllers),
// "required_actions and stop_actions cannot be empty", "action type and
// positive schema_version are required", and "requirements.lock is
// required: <file system error>".
core::Result<SkillDefinition> LoadSkillDefinition(const std::string& directory);

// Checks that reference names a module file of the skill directory:
// "invalid Python reference %q" for a text without ":" or with an empty
// side, "Python reference %q cannot be loaded: <file system error>" when
// <directory>/<module segments as folders>.py does not exist. The attribute
// is not checked; a package folder does not count as a module.
core::Status ValidatePythonReference(const std::string& directory, const std::string& reference);

// Checks requirements.lock at path: lines (at most 64 KiB each, a carriage
// return before the line feed dropped) trimmed of white space; empty lines
// and comments ("#") skipped; every other line exactly pinned
// ("name[extras]==version", no white space in the version) or "requirement
// is not exactly pinned: <line>"; at least one such line or
// "requirements.lock is empty". Open and read errors come back as they are.
core::Status ValidateRequirementsLock(const std::string& path);

}  // namespace talveron::pilot::skills
