// A view: the skills one agent in one project may use, read live from a
// store.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill_store.h"
#include "internal/skill/store.h"

namespace talveron::skill {

class View final : public SkillStore {
 public:
  // A view that allows the names in allowed (exact names, compared by
  // bytes) of source, which may be absent.
  View(std::shared_ptr<const Store> source, std::set<std::string> allowed);

  // Not found for a name that is not allowed, and for an allowed name the
  // store has no skill of.
  std::optional<Skill> Get(std::string_view name) const override;
  // The store's skills whose names are allowed, sorted by name.
  std::vector<Skill> List() const override;
  std::string Summary() const override;

  const std::set<std::string>& Allowed() const { return allowed_; }

 private:
  const std::shared_ptr<const Store> source_;
  const std::set<std::string> allowed_;
};

// The view of store for an agent whose profile allows allow_list in a
// project that binds project_skills. Entries are trimmed of white space and
// empty ones dropped. An absent store or an empty allow-list allows nothing;
// a project that binds no skills does not restrict the allow-list, one that
// binds some restricts it to the names in both lists.
View NewView(std::shared_ptr<const Store> store, const std::vector<std::string>& allow_list,
             const std::vector<std::string>& project_skills);

}  // namespace talveron::skill
