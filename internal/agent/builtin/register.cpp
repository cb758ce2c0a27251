/*
 * Builds the built-in tools and hands them to the registry in the order of kCatalogue. RegisterAll
 * chains the two halves: BuiltinTools makes the objects over the given store areas, clock and
 * creator, and RegisterInCatalogueOrder sorts them by CatalogueIndex before registering them. The
 * list in BuiltinTools can therefore stand in any order.
 */
#include "internal/agent/builtin/register.h"

#include <algorithm>
#include <iterator>

#include "internal/agent/builtin/artifact_tools.h"
#include "internal/agent/builtin/docker_sandbox.h"
#include "internal/agent/builtin/execute_host_tool.h"
#include "internal/agent/builtin/execute_tool.h"
#include "internal/agent/builtin/interaction_ask_tool.h"
#include "internal/agent/builtin/map_query_tool.h"
#include "internal/agent/builtin/plan_suggest_tool.h"
#include "internal/agent/builtin/system_tools.h"
#include "internal/tool/registry.h"

namespace talveron::agent::builtin {

// A linear search whose miss yields the distance to the end: "map.query" gives 7, an unlisted name
// gives 12 and so sorts behind the listed ones.
size_t CatalogueIndex(std::string_view name) {
  auto it = std::find(std::begin(kCatalogue), std::end(kCatalogue), name);
  return static_cast<size_t>(std::distance(std::begin(kCatalogue), it));
}

core::Status RegisterInCatalogueOrder(tool::Registry& registry, std::vector<std::shared_ptr<tool::Tool>> tools) {
  std::vector<std::pair<size_t, std::shared_ptr<tool::Tool>>> ordered;
  ordered.reserve(tools.size());
  // The index is worked out before the pointer is emptied, since std::move is just a cast and the
  // move itself happens inside emplace_back.
  for (auto& t : tools) ordered.emplace_back(CatalogueIndex(t->Def().name), std::move(t));
  // Tools outside the catalogue share one index, so a sort that is not stable could shuffle them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, t] : ordered) {
    if (auto registered = registry.Register(std::move(t)); !registered) return registered;
  }
  return core::Ok();
}

std::vector<std::shared_ptr<tool::Tool>> BuiltinTools(StoreAreas store, const core::Clock& clock,
                                                      AgentToolCreator* creator) {
  // The areas are dereferenced here, so none may be null; creator is passed on as a pointer.
  return {
      std::make_shared<SystemTimeTool>(clock),
      std::make_shared<SystemEchoTool>(),
      std::make_shared<SystemCalcTool>(),
      std::make_shared<ArtifactPutTool>(*store.artifacts),
      std::make_shared<ArtifactGetTool>(*store.artifacts),
      std::make_shared<ArtifactListTool>(*store.artifacts),
      std::make_shared<ArtifactRegisterTool>(*store.artifacts),
      std::make_shared<MapQueryTool>(*store.maps, *store.map_queries),
      std::make_shared<ExecuteTool>(DockerSandboxFactory("docker")),
      std::make_shared<ExecuteHostTool>(),
      std::make_shared<PlanSuggestTool>(creator),
      std::make_shared<InteractionAskTool>(creator),
  };
}

core::Status RegisterAll(tool::Registry& registry, StoreAreas store, const core::Clock& clock,
                         AgentToolCreator* creator) {
  return RegisterInCatalogueOrder(registry, BuiltinTools(store, clock, creator));
}

}  // namespace talveron::agent::builtin
