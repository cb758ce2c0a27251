// "map.query": reads entities and relations of one map slot of the calling
// run's project, filtered by identifiers, names, types, status, region or
// relation. It never changes the map.
//
// Refusals (never retryable):
//   BAD_ARGUMENTS            "参数不是合法 JSON: <cause>"
//   EXECUTION_SCOPE_MISSING  "map.query 只能在已绑定 Project 的 Run 中使用"
//   MAP_ID_REQUIRED          no map_id and no single slot to choose (CurrentMapSlot's text)
//   MAP_ID_INVALID           "map_id 只能是 simulation_map 或 real_map"
//   MAP_NOT_FOUND            the store's text
//   STALE_MAP_GENERATION     "地图 generation 已过期"
//   MAP_FILTER_REQUIRED      "map.query 必须提供至少一个过滤条件" (none given) or
//                            "map.query 必须提供至少一个有效过滤条件" (only blank list entries)
//   MAP_FILTER_TOO_LARGE     "entity_ids 最多 100 项，entity_types 最多 20 项"
//   MAP_QUERY_FAILED         the store's text
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace talveron::store {
class MapQueries;
class SemanticMaps;
}  // namespace talveron::store

namespace talveron::agent::builtin {

class MapQueryTool final : public tool::Tool {
 public:
  // maps and queries must outlive the tool.
  MapQueryTool(store::SemanticMaps& maps, store::MapQueries& queries) : maps_(maps), queries_(queries) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  store::SemanticMaps& maps_;
  store::MapQueries& queries_;
};

// The slot to query when the agent names none: the only map of the
// project; of two maps the one changed in its current generation while the
// other is not. Fails with the store's not-found error when the project has
// no map, and with "Project 同时存在 simulation_map 和 real_map，请明确指定
// map_id" when the choice is not clear.
core::Result<std::string> CurrentMapSlot(store::SemanticMaps& maps, const std::string& project_id);

// Each entry trimmed; empty entries and repeats dropped, first-seen order
// kept.
std::vector<std::string> CleanMapQueryStrings(const std::vector<std::string>& values);

}  // namespace talveron::agent::builtin
