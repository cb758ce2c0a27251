/*
 * Resolves a conversation to its project and reads from there the workspace folder and the skills
 * an agent may use. SkillReader only looks up the project id and leaves the rest to
 * ProjectSkillReader, which narrows the skill store by the profile's allow-list and the project's
 * bindings. Nothing is kept between calls.
 */
#include "internal/agent/runtime/session_project.h"

#include <utility>

#include "internal/agent/profile/profile.h"
#include "internal/skill/store.h"
#include "internal/skill/view.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

SessionProject::SessionProject(store::Conversations& conversations, store::Projects& projects,
                               std::function<std::shared_ptr<skill::Store>()> skills)
    : conversations_(conversations), projects_(projects), skills_(std::move(skills)) {}

core::Result<std::string> SessionProject::WorkspaceRoot(const std::string& session_id) const {
  auto session = conversations_.GetChatSession(session_id);
  if (!session) return core::Fail(core::Error::Wrap("读取会话 Project 失败", session.error()));
  auto project = projects_.GetProject(session->project_id);
  if (!project) return core::Fail(core::Error::Wrap("读取会话 Project 工作区失败", project.error()));
  return project->workspace_root;
}

core::Result<std::shared_ptr<const skill::SkillStore>> SessionProject::SkillReader(
    const std::string& session_id, const profile::Profile& profile) const {
  auto session = conversations_.GetChatSession(session_id);
  if (!session) return core::Fail(core::Error::Wrap("读取会话 Skill 边界失败", session.error()));
  return ProjectSkillReader(session->project_id, profile);
}

core::Result<std::shared_ptr<const skill::SkillStore>> SessionProject::ProjectSkillReader(
    const std::string& project_id, const profile::Profile& profile) const {
  // Asked on each call, so a store set later is picked up; both the function and its answer may be
  // empty.
  std::shared_ptr<skill::Store> skills = skills_ ? skills_() : nullptr;
  // A null reader is a success that means no skills. Returning here also spares the bindings read,
  // whose failure then cannot matter.
  if (!skills || profile.skills.allowlist.empty()) return std::shared_ptr<const skill::SkillStore>();
  auto bindings = projects_.GetProjectBindings(project_id);
  if (!bindings) {
    return core::Fail(
        core::Error::Wrap("读取 Project " + core::Quote(project_id) + " Skill 绑定失败", bindings.error()));
  }
  auto view = std::make_shared<skill::View>(skill::NewView(skills, profile.skills.allowlist, bindings->skill_names));
  // An empty view becomes null too, so callers have one case for no skills.
  if (view->List().empty()) return std::shared_ptr<const skill::SkillStore>();
  return std::shared_ptr<const skill::SkillStore>(std::move(view));
}

}  // namespace talveron::agent::runtime
