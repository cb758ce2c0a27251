// What an agent may see of the skills. The kernel's skill middleware lists
// them, puts their summary into the skill tool's description and loads one
// skill's guidance through this interface; the Store offers all skills, a
// View those one agent in one project may use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill.h"

namespace talveron::skill {

class SkillStore {
 public:
  virtual ~SkillStore() = default;

  // The skill of that name, when there is one to see.
  virtual std::optional<Skill> Get(std::string_view name) const = 0;
  // Every skill to see, sorted by name in byte order.
  virtual std::vector<Skill> List() const = 0;
  // RenderSummary of List().
  virtual std::string Summary() const = 0;
};

// The summary of skills, grouped by category (categories in byte order, the
// skills of one category in the order given):
//
//   ### data
//   - b: Does B (data)
//
//   ### general
//   - a: Does A (general)
//
// with no line feed after the last line; empty for no skills.
std::string RenderSummary(const std::vector<Skill>& skills);

}  // namespace talveron::skill
