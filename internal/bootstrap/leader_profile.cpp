/*
 * Loads the leader's profile and settles its model: the profile's own or else the registry's
 * default, looked up in the registry either way.
 */
#include "internal/bootstrap/leader_profile.h"

#include "internal/agent/profile/loader.h"
#include "pkg/core/text.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

core::Result<LeaderProfile> LoadLeaderProfile(agent::profile::Loader& profiles, const llm::Registry& models) {
  auto loaded = profiles.Load("leader");
  if (!loaded) return core::Fail(core::Error::Wrap("加载 leader 角色 profile 失败", loaded.error()));
  LeaderProfile leader;
  leader.profile = *loaded;
  leader.model = leader.profile->model;
  if (leader.model.empty()) {
    leader.model = models.Default().Name;
    leader.default_inherited = true;
  }
  // A default name is looked up as well, so a default that the registry cannot resolve fails here.
  if (auto found = models.Get(leader.model); !found) {
    return core::Fail(
        core::Error::Wrap("leader 角色的 model " + core::Quote(leader.model) + " 不在 LLM 注册表", found.error()));
  }
  return leader;
}

}  // namespace talveron::bootstrap
