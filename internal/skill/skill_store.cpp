/*
 * Renders skills as text grouped by category.
 */
#include "internal/skill/skill_store.h"

#include <map>

namespace talveron::skill {

std::string RenderSummary(const std::vector<Skill>& skills) {
  std::map<std::string, std::vector<const Skill*>> groups;  // category -> skills, categories in byte order
  // The groups hold pointers into skills, which stays unchanged meanwhile; appending keeps the
  // given order within a category, while the map sorts the categories.
  for (const auto& s : skills) groups[s.category].push_back(&s);
  std::string out;
  for (const auto& [category, members] : groups) {
    if (!out.empty()) out += "\n";
    out += "### " + category + "\n";
    for (const Skill* s : members) out += "- " + s->name + ": " + s->description + " (" + category + ")\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace talveron::skill
