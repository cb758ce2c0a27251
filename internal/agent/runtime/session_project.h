// What an agent build takes from the conversation's project: the
// workspace folder and the skills the agent may load there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/error.h"

namespace talveron::store {
class Conversations;
class Projects;
}  // namespace talveron::store
namespace talveron::skill {
class Store;
class SkillStore;
}  // namespace talveron::skill
namespace talveron::agent::profile {
struct Profile;
}

namespace talveron::agent::runtime {

class SessionProject {
 public:
  // skills answers the skill store set last (none: no skills).
  // conversations and projects must outlive this.
  SessionProject(store::Conversations& conversations, store::Projects& projects,
                 std::function<std::shared_ptr<skill::Store>()> skills);

  // The project's workspace folder, possibly empty. Fails
  // "读取会话 Project 失败: <cause>" or "读取会话 Project 工作区失败: <cause>".
  core::Result<std::string> WorkspaceRoot(const std::string& session_id) const;

  // The skills of the profile's allow-list, narrowed to those the session's
  // project binds when it binds any; none when that leaves no skill. Fails
  // "读取会话 Skill 边界失败: <cause>" or ProjectSkillReader's error.
  core::Result<std::shared_ptr<const skill::SkillStore>> SkillReader(const std::string& session_id,
                                                                     const profile::Profile& profile) const;

  // The same for a project. Fails "读取 Project \"<id>\" Skill 绑定失败: <cause>".
  core::Result<std::shared_ptr<const skill::SkillStore>> ProjectSkillReader(const std::string& project_id,
                                                                            const profile::Profile& profile) const;

 private:
  store::Conversations& conversations_;
  store::Projects& projects_;
  std::function<std::shared_ptr<skill::Store>()> skills_;
};

}  // namespace talveron::agent::runtime
