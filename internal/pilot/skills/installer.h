// What a skill worker is started with, and the interface of the component
// that prepares it.
#pragma once

#include <string>
#include <vector>

#include "internal/pilot/skills/definition.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::pilot::skills {

struct PreparedSkillEnvironment {
  std::string python_executable;          // the interpreter to start the worker with
  std::vector<std::string> python_paths;  // folders for the worker's PYTHONPATH
};

// Prepares the Python environment of a skill: while a package is installed
// and before every worker start.
class SkillInstaller {
 public:
  virtual ~SkillInstaller() = default;
  virtual core::Result<PreparedSkillEnvironment> Prepare(const core::Context& ctx,
                                                         const SkillDefinition& definition) const = 0;
};

}  // namespace talveron::pilot::skills
