/*
 * Looks up entities and relations in the project's semantic map and returns them as JSON. Run
 * decodes the arguments, takes the project from the execution scope, settles on one map slot,
 * checks the map's generation and the filters, and only then queries the store. When no slot is
 * named, CurrentMapSlot picks one or reports that the choice is ambiguous. The two stores share
 * the work: maps_ tells which map is current, queries_ searches it.
 */
#include "internal/agent/builtin/map_query_tool.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/arguments.h"
#include "internal/store/errors.h"
#include "internal/store/map_queries.h"
#include "internal/store/maps.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

constexpr std::string_view kSimulationMap = "simulation_map";
constexpr std::string_view kRealMap = "real_map";
// These bounds appear again as literal numbers in the schema below and in the refusal text, so a
// change has to be made in each place.
constexpr size_t kMaxEntityItems = 100;
constexpr size_t kMaxEntityTypes = 20;
constexpr int kMaxLimit = 100;

constexpr std::string_view kDescription =
    "查询当前 Project 地图。已知物品、托盘或库位的名称时，直接用 entity_names 精确查询，"
    "不要先猜类型或先查 id；同一名称可能命中多个候选，必须区分清楚，不能直接取第一个。"
    "entity_ids 只接受地图返回的内部 id，不能填名称。map_id 和 generation 可省略，省略时使用唯一的当前地图。"
    "查询结果为空并不代表物理场景中不存在该物体，不要为了猜测而切换地图或重复同一查询。";

constexpr std::string_view kParameters =
    R"({"type":"object","properties":{)"
    R"("map_id":{"type":"string","enum":["simulation_map","real_map"],"description":"地图槽位；可省略，省略时使用唯一的当前地图"},)"
    R"("generation":{"type":"integer","minimum":1,"description":"期望的地图 generation；可省略"},)"
    R"("entity_ids":{"type":"array","items":{"type":"string"},"maxItems":100,"description":"地图内部 id，不是 name；知道名称请用 entity_names"},)"
    R"("entity_names":{"type":"array","items":{"type":"string"},"maxItems":100,"description":"实体的精确名称，可一次查询多个；同名候选全部返回"},)"
    R"("entity_types":{"type":"array","items":{"type":"string"},"maxItems":20,"description":"已知的地图实体类型"},)"
    R"("status":{"type":"string","enum":["active","uncertain","removed"],"description":"实体状态"},)"
    R"("region_id":{"type":"string","description":"区域实体 id"},)"
    R"("predicate":{"type":"string","description":"关系谓词"},)"
    R"("subject_id":{"type":"string","description":"关系主体 id"},)"
    R"("object_id":{"type":"string","description":"关系客体 id"},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":100,"description":"结果数量上限"}},)"
    R"("additionalProperties":false})";

// Zero and empty stand for "not given"; Run relies on this to fill in the map, the generation and
// the limit.
struct MapQueryArgs {
  std::string map_id;
  int64_t generation = 0;
  std::vector<std::string> entity_ids;
  std::vector<std::string> entity_names;
  std::vector<std::string> entity_types;
  std::string status;
  std::string region_id;
  std::string predicate;
  std::string subject_id;
  std::string object_id;
  int limit = 0;
};

core::Status DecodeArgs(const core::Json& value, MapQueryArgs& args) {
  core::JsonFields fields(value, kArgumentsRecord);
  fields.Text("map_id", args.map_id)
      .Int("generation", args.generation)
      .TextList("entity_ids", args.entity_ids)
      .TextList("entity_names", args.entity_names)
      .TextList("entity_types", args.entity_types)
      .Text("status", args.status)
      .Text("region_id", args.region_id)
      .Text("predicate", args.predicate)
      .Text("subject_id", args.subject_id)
      .Text("object_id", args.object_id)
      .Int("limit", args.limit);
  return DecodeDone(fields);
}

core::Error Refuse(std::string code, std::string message) {
  return tool::NewError(std::move(code), std::move(message), false);
}

// Leaves out map_id, generation and limit on purpose: they choose the map and the size of the
// answer but do not narrow down what is searched for.
bool HasStringFilter(const MapQueryArgs& args) {
  return !args.status.empty() || !args.region_id.empty() || !args.predicate.empty() || !args.subject_id.empty() ||
         !args.object_id.empty();
}

}  // namespace

tool::Definition MapQueryTool::Def() const {
  tool::Definition def;
  def.name = "map.query";
  def.namespace_name = "map";
  def.description = std::string(kDescription);
  def.parameters_json = std::string(kParameters);
  def.annotations.risk = "low";
  def.annotations.idempotent = true;
  return def;
}

// With one map present, that map is the answer. With both, a map above revision 0 wins over one at
// revision 0: simulation 4 and real 0 gives simulation_map. Revisions 4 and 2, or 0 and 0, decide
// nothing, and the caller has to name the slot.
core::Result<std::string> CurrentMapSlot(store::SemanticMaps& maps, const std::string& project_id) {
  auto sim = maps.GetSemanticMap(project_id, std::string(kSimulationMap));
  // Only "not found" may pass as an absent map. If another store error were treated that way, the
  // other slot could be chosen although both maps exist.
  if (!sim && !core::Is(sim.error(), store::ErrNotFound)) return core::Fail(sim.error());
  auto real = maps.GetSemanticMap(project_id, std::string(kRealMap));
  if (!real && !core::Is(real.error(), store::ErrNotFound)) return core::Fail(real.error());
  if (!sim && !real) return core::Fail(real.error());
  if (!real) return std::string(kSimulationMap);
  if (!sim) return std::string(kRealMap);
  // Both maps are known to exist from here on, so both results can be read.
  if (sim->revision > 0 && real->revision == 0) return std::string(kSimulationMap);
  if (real->revision > 0 && sim->revision == 0) return std::string(kRealMap);
  return core::Fail("Project 同时存在 simulation_map 和 real_map，请明确指定 map_id");
}

// Trims each value, drops blanks and repeats, and keeps the order of first appearance: " a ", "b",
// "a", "" becomes "a", "b".
std::vector<std::string> CleanMapQueryStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& value : values) {
    std::string trimmed = core::Trimmed(value);
    // insert reports false in second for a value seen before. The blank test runs first, so empty
    // texts never enter the set.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

core::Result<std::string> MapQueryTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto value = ParseArguments(args_json);
  if (!value) return core::Fail(value.error());
  MapQueryArgs args;
  if (auto decoded = DecodeArgs(*value, args); !decoded) return core::Fail(decoded.error());

  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope) return core::Fail(Refuse("EXECUTION_SCOPE_MISSING", "map.query 只能在已绑定 Project 的 Run 中使用"));
  // Refers into scope rather than copying, so scope must live as long as this name is used.
  const std::string& project_id = scope->project_id;

  std::string slot = core::Trimmed(args.map_id);
  if (slot.empty()) {
    auto current = CurrentMapSlot(maps_, project_id);
    if (!current) return core::Fail(Refuse("MAP_ID_REQUIRED", current.error().Message()));
    slot = std::move(*current);
  }
  // The decoder accepts any text for map_id, so the schema's enum is enforced here. A slot picked
  // by CurrentMapSlot passes by construction.
  if (slot != kSimulationMap && slot != kRealMap) {
    return core::Fail(Refuse("MAP_ID_INVALID", "map_id 只能是 simulation_map 或 real_map"));
  }
  // Needed even after CurrentMapSlot has looked at the map, since that function returns only the
  // slot's name and the generation is compared next.
  auto map = maps_.GetSemanticMap(project_id, slot);
  if (!map) return core::Fail(Refuse("MAP_NOT_FOUND", map.error().Message()));

  // Zero means that the caller expects no particular generation. With the map at 7, an omitted
  // value becomes 7 and passes, while 6 is refused as stale.
  int64_t generation = args.generation == 0 ? map->generation : args.generation;
  if (generation != map->generation) {
    return core::Fail(Refuse("STALE_MAP_GENERATION", store::ErrStaleMapGeneration.Message()));
  }
  if (args.entity_ids.empty() && args.entity_names.empty() && args.entity_types.empty() && !HasStringFilter(args)) {
    return core::Fail(Refuse("MAP_FILTER_REQUIRED", "map.query 必须提供至少一个过滤条件"));
  }
  // A limit out of range is replaced, not refused: 0 and 250 both become 100, while 20 stays 20.
  int limit = args.limit < 1 || args.limit > kMaxLimit ? kMaxLimit : args.limit;
  // Counts the values as sent, before repeats are dropped, so 101 copies of one name are refused.
  // This also bounds the work of the cleaning below.
  if (args.entity_ids.size() > kMaxEntityItems || args.entity_names.size() > kMaxEntityItems ||
      args.entity_types.size() > kMaxEntityTypes) {
    return core::Fail(Refuse("MAP_FILTER_TOO_LARGE", "entity_ids 最多 100 项，entity_types 最多 20 项"));
  }

  store::MapQuery query;
  // Carries the generation settled above, not the 0 of an omitted argument.
  query.generation = generation;
  query.entity_ids = CleanMapQueryStrings(args.entity_ids);
  query.entity_names = CleanMapQueryStrings(args.entity_names);
  query.entity_types = CleanMapQueryStrings(args.entity_types);
  query.status = args.status;
  query.region_id = args.region_id;
  query.predicate = args.predicate;
  query.subject_id = args.subject_id;
  query.object_id = args.object_id;
  query.limit = limit;
  // Asked again because cleaning can empty a list: entity_names of " " and "" passes the first
  // check, yet leaves nothing to search for.
  if (query.entity_ids.empty() && query.entity_names.empty() && query.entity_types.empty() && !HasStringFilter(args)) {
    return core::Fail(Refuse("MAP_FILTER_REQUIRED", "map.query 必须提供至少一个有效过滤条件"));
  }

  auto snapshot = queries_.QuerySemanticMap(project_id, slot, query);
  if (!snapshot) return core::Fail(Refuse("MAP_QUERY_FAILED", snapshot.error().Message()));

  core::Json entities = core::Json::array();
  for (const auto& entity : snapshot->entities) entities.push_back(store::ToJson(entity));
  core::Json relations = core::Json::array();
  for (const auto& relation : snapshot->relations) relations.push_back(store::ToJson(relation));
  core::Json data = core::Json::object();
  // Falls back on the slot that was queried when the snapshot's map has no id, so the model learns
  // which map answered.
  data["map_id"] = snapshot->map.map_id.empty() ? slot : snapshot->map.map_id;
  data["generation"] = snapshot->map.generation;
  data["revision"] = snapshot->map.revision;
  data["frame_id"] = snapshot->map.frame_id;
  data["entities"] = std::move(entities);
  data["relations"] = std::move(relations);
  data["name_matches"] = store::MapNameMatchesJson(snapshot->name_matches);
  return tool::OKResult(data);
}

}  // namespace talveron::agent::builtin
