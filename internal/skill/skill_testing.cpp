/*
 * Joins SKILL.md text for tests without quoting, so each value must already be valid YAML after
 * its key.
 */
#include "internal/skill/skill_testing.h"

namespace talveron::skill {

std::string SkillText(std::string_view name, std::string_view description, std::string_view category,
                      std::string_view body) {
  std::string out = "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n";
  // Without this line Parse sets "general".
  if (!category.empty()) out += "category: " + std::string(category) + "\n";
  out += "---\n";
  out += body;
  out += "\n";
  return out;
}

}  // namespace talveron::skill
