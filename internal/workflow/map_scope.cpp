/*
 * Checks a map scope in stages, from its text to its references. The JSON is parsed and read
 * strictly into selections, then the slot, the generation and each selection are tested, and the
 * entity ids gathered on the way go to the store. The first failure ends the check, so the store
 * is asked last and only about a well-formed scope. A workflow's stored binding takes the same
 * path with the workflow's own project id.
 */
#include "internal/workflow/map_scope.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::workflow {
namespace {

core::Error Invalid(std::string reason) { return core::Error::Wrap(std::move(reason), store::ErrInvalidState); }

// An unset position is refused for a point and ignored for an entity or region.
struct Selection {
  std::string kind;
  std::string entity_id;
  std::string frame_id;
  std::optional<std::vector<double>> position;
};

// Builds the list aside, so a bad item leaves out untouched. Length and finiteness are tested
// later, and for points only.
core::Status ReadPosition(const core::Json& value, std::optional<std::vector<double>>& out) {
  if (!value.is_array()) return core::Fail(Invalid("map_scope 的 position 必须是数字列表"));
  std::vector<double> numbers;
  for (const auto& item : value) {
    if (!item.is_number()) return core::Fail(Invalid("map_scope 的 position 必须是数字列表"));
    numbers.push_back(item.get<double>());
  }
  out = std::move(numbers);
  return core::Ok();
}

core::Status ReadSelection(const core::Json& value, Selection& out) {
  core::JsonFields fields(value, "MapScopeSelection", {.refuse_unknown_keys = true});
  fields.Text("kind", out.kind)
      .Text("entity_id", out.entity_id)
      .Text("frame_id", out.frame_id)
      .Custom("position", [&](const core::Json& v) { return ReadPosition(v, out.position); });
  return fields.Done();
}

bool Unbound(const core::Json& map_scope) {
  if (store::IsEmptyRaw(map_scope)) return true;
  std::string text = core::Trimmed(core::RawText(map_scope));
  // The comparison is by text, without parsing; blanks around the value are trimmed first.
  return text.empty() || text == "{}" || text == "null";
}

}  // namespace

core::Status MapScopeValidator::ValidateMapScope(const std::string& project_id, const core::Json& map_scope) const {
  if (Unbound(map_scope)) return core::Ok();
  auto parsed = core::Parse(core::RawText(map_scope));
  // Both errors are attached: the store's invalid-state one and the parser's own.
  if (!parsed)
    return core::Fail(core::Error::WrapText("map_scope 不是合法 JSON: " + parsed.error().Message(),
                                            {store::ErrInvalidState, parsed.error()}));
  if (!parsed->is_object()) return core::Fail(Invalid("map_scope 必须是 JSON 对象"));

  std::string map_id;
  int64_t generation = 0;
  std::vector<Selection> selections;
  core::JsonFields fields(*parsed, "MapScope", {.refuse_unknown_keys = true});
  fields.Text("map_id", map_id).Int("generation", generation).Records("selections", selections, ReadSelection);
  if (auto done = fields.Done(); !done) {
    return core::Fail(
        core::Error::WrapText("map_scope 格式非法: " + done.error().Message(), {store::ErrInvalidState, done.error()}));
  }
  if (map_id != "simulation_map" && map_id != "real_map") {
    return core::Fail(Invalid("map_scope.map_id 必须是 simulation_map 或 real_map"));
  }
  if (generation <= 0) return core::Fail(Invalid("map_scope.generation 必须大于 0"));
  if (selections.empty()) return core::Fail(Invalid("map_scope.selections 至少需要一项"));

  // Holds the ids of entity and region selections in the order given, duplicates included.
  std::vector<std::string> entity_ids;
  for (const auto& selection : selections) {
    if (selection.kind == "point") {
      if (core::TrimSpace(selection.frame_id).empty()) return core::Fail(Invalid("point 选择缺少 frame_id"));
      // The test for an unset position comes first, since the size test and the loop below
      // dereference it.
      if (!selection.position || selection.position->size() != 3) {
        return core::Fail(Invalid("point 选择的 position 必须恰好有三个数"));
      }
      for (double v : *selection.position) {
        if (!std::isfinite(v)) return core::Fail(Invalid("point 选择的 position 必须是有限数"));
      }
    } else if (selection.kind == "entity" || selection.kind == "region") {
      if (core::TrimSpace(selection.entity_id).empty()) {
        return core::Fail(Invalid(selection.kind + " 选择缺少 entity_id"));
      }
      entity_ids.push_back(selection.entity_id);
    } else {
      return core::Fail(Invalid("未知的地图选择类型: " + selection.kind));
    }
  }
  // With points alone entity_ids is empty, but the slot and generation still go to the store.
  return maps_.ValidateMapReference(project_id, map_id, generation, entity_ids);
}

core::Status MapScopeValidator::ValidateWorkflowBinding(const store::Workflow& workflow) const {
  if (Unbound(workflow.map_scope)) return core::Ok();
  return ValidateMapScope(workflow.project_id, workflow.map_scope);
}

}  // namespace talveron::workflow
