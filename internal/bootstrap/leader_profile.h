// The leader role the agent runtime cannot run without: checked at start-up
// and whenever the profiles folder changes.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/error.h"

namespace talveron::agent::profile {
class Loader;
struct Profile;
}  // namespace talveron::agent::profile
namespace talveron::llm {
class Registry;
}

namespace talveron::bootstrap {

struct LeaderProfile {
  std::shared_ptr<const agent::profile::Profile> profile;
  // The profile's model, or the registry's default endpoint when the
  // profile names none (then default_inherited).
  std::string model;
  bool default_inherited = false;
};

// Loads the role "leader" and finds its effective model in the registry.
// Fails "加载 leader 角色 profile 失败: <cause>" or
// "leader 角色的 model \"<model>\" 不在 LLM 注册表: <cause>".
core::Result<LeaderProfile> LoadLeaderProfile(agent::profile::Loader& profiles, const llm::Registry& models);

}  // namespace talveron::bootstrap
