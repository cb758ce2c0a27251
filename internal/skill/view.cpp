/*
 * Shows a shared store narrowed to a fixed set of skill names. NewView works the set out once,
 * while each read goes to the store, so a view follows reloads. Without a store or allowed names
 * it is empty.
 */
#include "internal/skill/view.h"

#include <utility>

#include "pkg/core/text.h"

namespace talveron::skill {

View::View(std::shared_ptr<const Store> source, std::set<std::string> allowed)
    : source_(std::move(source)), allowed_(std::move(allowed)) {}

std::optional<Skill> View::Get(std::string_view name) const {
  if (!source_ || !allowed_.contains(std::string(name))) return std::nullopt;
  return source_->Get(name);
}

std::vector<Skill> View::List() const {
  std::vector<Skill> out;
  if (!source_ || allowed_.empty()) return out;
  // List returns copies, so they can be moved out.
  for (auto& s : source_->List()) {
    if (allowed_.contains(s.name)) out.push_back(std::move(s));
  }
  return out;
}

std::string View::Summary() const { return RenderSummary(List()); }

View NewView(std::shared_ptr<const Store> store, const std::vector<std::string>& allow_list,
             const std::vector<std::string>& project_skills) {
  std::set<std::string> allowed;
  if (!store || allow_list.empty()) return View(std::move(store), std::move(allowed));
  std::set<std::string> project;
  for (const auto& name : project_skills) {
    std::string_view trimmed = core::TrimUnicodeSpace(name);
    if (!trimmed.empty()) project.emplace(trimmed);
  }
  for (const auto& name : allow_list) {
    std::string trimmed(core::TrimUnicodeSpace(name));
    if (trimmed.empty()) continue;
    // An empty project set does not narrow: allowing a and b gives both, but with project skill b
    // gives just b.
    if (project.empty() || project.contains(trimmed)) allowed.insert(std::move(trimmed));
  }
  return View(std::move(store), std::move(allowed));
}

}  // namespace talveron::skill
