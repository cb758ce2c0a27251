// Registration of the built-in tools in the tool registry, once at
// start-up, in the order of the built-in tool catalogue.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"
#include "pkg/core/error.h"

namespace talveron::core {
class Clock;
}
namespace talveron::store {
class Artifacts;
class MapQueries;
class SemanticMaps;
}  // namespace talveron::store
namespace talveron::tool {
class Registry;
}

namespace talveron::agent::builtin {

class AgentToolCreator;

// The names of the tools RegisterAll registers, in catalogue order. Names
// of tools this server does not offer yet are listed at their places, so
// each is registered at its place once it exists.
inline constexpr std::string_view kCatalogue[] = {
    "system.time",       "system.echo", "system.calc",  "artifact.put",    "artifact.get", "artifact.list",
    "artifact.register", "map.query",   "plan.suggest", "interaction.ask", "execute",      "execute_host",
};

// The position of name in kCatalogue, or its size when absent.
size_t CatalogueIndex(std::string_view name);

// Registers the tools one by one, sorted by their catalogue position (the
// order given among tools outside the catalogue, after those inside), and
// stops at the first error of the registry, which is returned unchanged;
// the tools registered before it stay registered.
core::Status RegisterInCatalogueOrder(tool::Registry& registry, std::vector<std::shared_ptr<tool::Tool>> tools);

// The store areas the artifact tools and "map.query" use; all required.
struct StoreAreas {
  store::Artifacts* artifacts = nullptr;
  store::SemanticMaps* maps = nullptr;
  store::MapQueries* map_queries = nullptr;
};

// The built-in tools of the server: the system tools (on clock), the
// artifact tools and "map.query" (on the store areas), "plan.suggest" and
// "interaction.ask" (on creator, which may be null) and the code execution tools (the sandbox through the
// docker program on PATH). The areas, clock and creator must outlive the
// registry.
std::vector<std::shared_ptr<tool::Tool>> BuiltinTools(StoreAreas store, const core::Clock& clock,
                                                      AgentToolCreator* creator = nullptr);

// RegisterInCatalogueOrder of BuiltinTools.
core::Status RegisterAll(tool::Registry& registry, StoreAreas store, const core::Clock& clock,
                         AgentToolCreator* creator = nullptr);

}  // namespace talveron::agent::builtin
