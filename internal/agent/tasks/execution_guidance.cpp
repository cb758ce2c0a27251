/*
 * Assembles the skill text for a role's execution prompts by loading the role's profile, opening a
 * reader of the project's skills for it and joining the listed bodies in the reader's order.
 */
#include "internal/agent/tasks/execution_guidance.h"

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/session_project.h"
#include "internal/skill/skill_store.h"

namespace talveron::agent::tasks {

core::Result<std::string> ExecutionGuidance::For(const std::string& project_id, const std::string& role) const {
  // Serves only as a switch here, as the store itself is not read. It is tested before the loader,
  // so a missing loader is an error only when there is a skill store.
  std::shared_ptr<skill::Store> skills = sources_.skills ? sources_.skills() : nullptr;
  if (skills == nullptr) return std::string();
  std::shared_ptr<profile::Loader> profiles = sources_.profiles ? sources_.profiles() : nullptr;
  if (profiles == nullptr) return core::Fail("Agent Profile 加载器尚未装配");
  auto profile = profiles->Load(role);
  if (!profile) return core::Fail(profile.error());

  auto reader = project_.ProjectSkillReader(project_id, **profile);
  if (!reader) return core::Fail(reader.error());
  if (*reader == nullptr) return std::string();

  std::string out;
  for (const auto& skill : (*reader)->List()) {
    if (!out.empty()) out += "\n\n";
    out += "# Agent Skill: " + skill.name + "\n" + skill.body;
  }
  return out;
}

}  // namespace talveron::agent::tasks
