// The execution guidance of a task's role: the bodies of the project's
// agent skills that the role's profile may use, handed to the agent with
// every execution prompt.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/error.h"

namespace talveron::skill {
class Store;
}
namespace talveron::agent::profile {
class Loader;
}
namespace talveron::agent::runtime {
class SessionProject;
}

namespace talveron::agent::tasks {

class ExecutionGuidance {
 public:
  // Where the server's skill store and profile loader come from; both are
  // asked afresh on every call. project (the runtime's, which reads the
  // project's skill bindings) must outlive this object.
  struct Sources {
    std::function<std::shared_ptr<skill::Store>()> skills;  // none: the server has no skills
    std::function<std::shared_ptr<profile::Loader>()> profiles;
  };

  ExecutionGuidance(const runtime::SessionProject& project, Sources sources)
      : project_(project), sources_(std::move(sources)) {}

  // One block "# Agent Skill: <name>\n<body>" per skill, blocks joined by a
  // blank line; empty without a skill store or without skills. The
  // profile loader's and the project skill reader's errors are returned.
  core::Result<std::string> For(const std::string& project_id, const std::string& role) const;

 private:
  const runtime::SessionProject& project_;
  Sources sources_;
};

}  // namespace talveron::agent::tasks
