// Skill folders for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/temp_dir_testing.h"

namespace talveron::skill {

// The test folder and file writing of pkg/core/temp_dir_testing.h.
using core::TempDir;
using core::WriteFile;

// The text of a SKILL.md with the given front matter values (category and
// body left out when empty).
std::string SkillText(std::string_view name, std::string_view description, std::string_view category = {},
                      std::string_view body = "Guidance.");

}  // namespace talveron::skill
