// The semantic map routes: read one generation of a project's map, query
// part of it, start a new generation and apply a user's edits. A project
// has two maps, addressed by their slot name; every change is published as
// a map event plus one event per edited entity or relation.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/event/envelope.h"
#include "internal/server/http/write.h"
#include "internal/server/projectapi/projects_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::projectapi {

namespace {

// Request bodies are read as the other project routes read theirs: keys
// that differ only in letter case match.
core::JsonFields::Options MapRequestKeys() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// A request body must be a JSON object; anything else is refused as the
// malformed bodies are.
core::Status RequireObject(const core::Json& value, std::string_view record) {
  if (value.is_object()) return core::Ok();
  return core::Fail(std::string(record) + ": 需要 JSON 对象");
}

// Describes two kinds of query: a list of entity_ids, or any mix of the other filters. The handler
// refuses a body that uses both; generation goes with either.
struct MapQueryRequest {
  int64_t generation = 0;
  std::string entity_id;
  std::vector<std::string> entity_ids;
  std::string entity_type;
  std::string type;  // used only when entity_type is empty
  std::string status;
  std::string region_id;
  std::string predicate;
  std::string subject_id;
  std::string object_id;
};

core::Status FromJson(const core::Json& value, MapQueryRequest& out) {
  if (auto st = RequireObject(value, "mapQueryRequest"); !st) return st;
  core::JsonFields f(value, "mapQueryRequest", MapRequestKeys());
  f.Int("generation", out.generation)
      .Text("entity_id", out.entity_id)
      .TextList("entity_ids", out.entity_ids)
      .Text("entity_type", out.entity_type)
      .Text("type", out.type)
      .Text("status", out.status)
      .Text("region_id", out.region_id)
      .Text("predicate", out.predicate)
      .Text("subject_id", out.subject_id)
      .Text("object_id", out.object_id);
  return f.Done();
}

struct MapGenerationRequest {
  int64_t revision = 0;
  int64_t expected_revision = 0;
  std::string reason;

  // A non-zero expected_revision wins over revision. With revision 5 and expected_revision 7 the
  // result is 7; with 5 and 0 it is 5. Sending neither gives 0, and so does an explicit 0 in both.
  int64_t Expected() const { return expected_revision != 0 ? expected_revision : revision; }
};

core::Status FromJson(const core::Json& value, MapGenerationRequest& out) {
  if (auto st = RequireObject(value, "mapGenerationRequest"); !st) return st;
  core::JsonFields f(value, "mapGenerationRequest", MapRequestKeys());
  f.Int("revision", out.revision).Int("expected_revision", out.expected_revision).Text("reason", out.reason);
  return f.Done();
}

// One edit of an update; "entity" and "relation" are decoded only when the
// operation needs them.
struct MapOperation {
  // Compared exactly in HandleUpdateSemanticMap: the keys of a body match in any letter case, but
  // an operation name such as "Upsert_Entity" is refused.
  std::string op;
  core::Json entity;  // null when absent
  std::string entity_id;
  core::Json relation;  // null when absent
  std::string relation_id;
};

core::Status FromJson(const core::Json& value, MapOperation& out) {
  if (auto st = RequireObject(value, "mapOperation"); !st) return st;
  core::JsonFields f(value, "mapOperation", MapRequestKeys());
  f.Text("op", out.op)
      .Value("entity", out.entity)
      .Text("entity_id", out.entity_id)
      .Value("relation", out.relation)
      .Text("relation_id", out.relation_id);
  return f.Done();
}

// Edits arrive in two forms, the four direct lists and the operations, and the handler merges both
// into one update. Only operations lead to events for single elements.
struct MapUpdateRequest {
  int64_t generation = 0;
  int64_t revision = 0;
  int64_t expected_revision = 0;
  std::string source;
  std::vector<MapOperation> operations;
  std::vector<app::MapEntity> entities;
  std::vector<std::string> remove_entity_ids;
  std::vector<app::MapRelation> relations;
  std::vector<std::string> remove_relation_ids;

  int64_t Expected() const { return expected_revision != 0 ? expected_revision : revision; }
};

// The direct entities go through the FromJson of app::MapEntity, not through DecodeEntityInput, so
// the orientation and geometry substitutions made there are not applied here. Numeric ranges are
// left to the handler.
core::Status FromJson(const core::Json& value, MapUpdateRequest& out) {
  if (auto st = RequireObject(value, "mapUpdateRequest"); !st) return st;
  core::JsonFields f(value, "mapUpdateRequest", MapRequestKeys());
  f.Int("generation", out.generation)
      .Int("revision", out.revision)
      .Int("expected_revision", out.expected_revision)
      .Text("source", out.source)
      .Records("operations", out.operations, [](const core::Json& v, MapOperation& op) { return FromJson(v, op); })
      .Records("entities", out.entities, [](const core::Json& v, app::MapEntity& e) { return FromJson(v, e); })
      .TextList("remove_entity_ids", out.remove_entity_ids)
      .Records("relations", out.relations, [](const core::Json& v, app::MapRelation& r) { return FromJson(v, r); })
      .TextList("remove_relation_ids", out.remove_relation_ids);
  return f.Done();
}

// Accepts real booleans only, so 1 or "true" is refused with the name of the field. The keys are
// data here and keep their letter case, unlike the keys of a record.
core::Status ReadManualFields(const core::Json& value, std::map<std::string, bool>& out) {
  if (!value.is_object()) return core::Fail("mapEntityInput.manual_fields: 需要 JSON 对象");
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_boolean()) return core::Fail("mapEntityInput.manual_fields." + it.key() + ": 需要布尔值");
    out[it.key()] = it.value().get<bool>();
  }
  return core::Ok();
}

// The form of an operation's entity, converted into a map entity: the
// orientation (0, 0, 0, 0) becomes the identity, and "geometry" stands in
// for "bounds" when the latter has no kind. The store fills in the map,
// generation, source, revision and update time.
core::Result<app::MapEntity> DecodeEntityInput(const core::Json& value) {
  if (!value.is_object()) return core::Fail("mapEntityInput: 需要 JSON 对象");
  app::MapEntity entity;
  // Both forms are decoded separately, so the choice between them at the end doesn't depend on the
  // order of the keys in the body.
  app::MapBounds bounds;
  app::MapBounds geometry;
  core::JsonFields f(value, "mapEntityInput", MapRequestKeys());
  f.Text("id", entity.id)
      .Text("type", entity.type)
      .Text("name", entity.name)
      .Text("status", entity.status)
      .Text("frame_id", entity.frame_id)
      .Custom("pose", [&entity](const core::Json& v) { return FromJson(v, entity.pose); })
      .Custom("bounds", [&bounds](const core::Json& v) { return FromJson(v, bounds); })
      .Custom("geometry", [&geometry](const core::Json& v) { return FromJson(v, geometry); })
      .Object("properties", entity.properties)
      .OptTime("source_timestamp", entity.source_timestamp)
      .TextList("evidence", entity.evidence)
      .Custom("manual_fields", [&entity](const core::Json& v) { return ReadManualFields(v, entity.manual_fields); });
  // The substitutions below run only once every field has decoded, so a refused input never yields
  // a half-converted entity.
  if (auto st = f.Done(); !st) return core::Fail(st.error());
  // Without properties in the input the value would stay null; an empty object keeps it an object
  // for later readers.
  if (entity.properties.is_null()) entity.properties = core::Json::object();
  auto& q = entity.pose.orientation;
  // An all-zero quaternion describes no rotation and can't be normalised. Only the exact zero is
  // replaced: (0, 0, 0.5, 0) is kept as sent.
  if (q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0) q.w = 1;
  // The kind alone decides. If neither has one, geometry is still the one taken, even if bounds
  // carried other fields.
  entity.bounds = !bounds.kind.empty() ? std::move(bounds) : std::move(geometry);
  return entity;
}

// Wraps the status form of FromJson as a result, with the object test first, so the caller can
// treat entities and relations alike.
core::Result<app::MapRelation> DecodeRelation(const core::Json& value) {
  if (!value.is_object()) return core::Fail("MapRelation: 需要 JSON 对象");
  app::MapRelation relation;
  if (auto st = FromJson(value, relation); !st) return core::Fail(st.error());
  return relation;
}

// The query parameter "generation": absent or empty is 0 (the current
// generation); otherwise decimal digits only, within 64 bits.
std::optional<int64_t> ParseGeneration(std::string_view text) {
  if (text.empty()) return 0;
  // This test is needed because from_chars would accept a leading minus sign. "-1", "+5" and " 5"
  // are refused, while "007" passes and becomes 7.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 9223372036854775807 is accepted, and 9223372036854775808 sets
  // ec and gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the relations whose two ends are among the entities.
void KeepJoinedRelations(app::MapSnapshot& snapshot) {
  // The views point into the id strings of snapshot.entities, which is safe to rely on only while
  // that list stays unchanged; the erase below touches just the relations. With entities a and b
  // left, a relation from a to b stays and one from a to c goes.
  std::set<std::string_view> ids;
  for (const auto& e : snapshot.entities) ids.insert(e.id);
  std::erase_if(snapshot.relations, [&ids](const app::MapRelation& r) {
    return !ids.contains(r.subject_id) || !ids.contains(r.object_id);
  });
}

// The key tells the client what it received: "map_snapshot" from the read and change routes,
// "map_view" from a query.
core::Json MapAnswer(std::string_view key, const app::MapSnapshot& snapshot) {
  core::Json body = core::Json::object();
  body[std::string(key)] = MapView(snapshot);
  return body;
}

}  // namespace

// Serves both the responses and the published events, so a change to its fields reaches both. The
// map's slot name is given twice, as map_id and as slot.
core::Json MapView(const app::MapSnapshot& s) {
  core::Json view = core::Json::object();
  view["map_id"] = s.map.slot;
  view["slot"] = s.map.slot;
  view["project_id"] = s.map.project_id;
  view["generation"] = s.map.generation;
  view["revision"] = s.map.revision;
  view["frame_id"] = s.map.frame_id;
  view["created_at"] = s.map.created_at.FormatRFC3339Nano();
  view["updated_at"] = s.map.updated_at.FormatRFC3339Nano();
  view["generation_view"] = ToJson(s.generation_view);
  view["read_only"] = s.read_only;
  // Starting from an array makes an empty map answer with [] and not null.
  core::Json entities = core::Json::array();
  for (const auto& e : s.entities) entities.push_back(ToJson(e));
  view["entities"] = std::move(entities);
  core::Json relations = core::Json::array();
  for (const auto& r : s.relations) relations.push_back(ToJson(r));
  view["relations"] = std::move(relations);
  return view;
}

// The project is settled first, so an unknown slot under a foreign project still answers
// PROJECT_NOT_FOUND. An empty result means the error has been written.
std::optional<std::pair<std::string, app::Project>> ProjectsHandler::OwnedMap(http::ResponseWriter& w,
                                                                              const http::Request& r) {
  auto project = OwnedProject(w, r);
  if (!project) return std::nullopt;
  std::string slot = r.Param("map_id");
  if (!app::IsMapSlot(slot)) {
    http::WriteError(w, 404, "MAP_NOT_FOUND", "Semantic Map 不存在");
    return std::nullopt;
  }
  return std::pair{std::move(slot), std::move(*project)};
}

void ProjectsHandler::HandleGetSemanticMap(http::ResponseWriter& w, http::Request& r) {
  auto owned = OwnedMap(w, r);
  if (!owned) return;
  const auto& [slot, project] = *owned;
  auto generation = ParseGeneration(r.query.Get("generation"));
  // Tests whether the text parsed, not whether the number is zero: an absent parameter gives a
  // valid 0 and goes on.
  if (!generation) {
    http::WriteError(w, 422, "INVALID_MAP_GENERATION", "generation 必须是非负整数");
    return;
  }
  auto snapshot = maps_.Snapshot(project.id, slot, *generation);
  // Success returns false, so the snapshot is dereferenced only when it holds a value.
  if (WriteV030Error(w, snapshot, "读取 Semantic Map 失败")) return;
  http::WriteJSON(w, 200, MapAnswer("map_snapshot", *snapshot));
}

void ProjectsHandler::HandleQuerySemanticMap(http::ResponseWriter& w, http::Request& r) {
  auto owned = OwnedMap(w, r);
  if (!owned) return;
  const auto& [slot, project] = *owned;
  MapQueryRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  // Zero is allowed in a query, unlike in an update, which needs a generation of at least 1.
  if (req.generation < 0) {
    http::WriteError(w, 422, "INVALID_MAP_QUERY", "generation 不能小于 0");
    return;
  }
  // Binds to one of the two fields of req without copying, so req must outlive it. When both are
  // given, entity_type wins and type is ignored.
  const std::string& entity_type = !req.entity_type.empty() ? req.entity_type : req.type;

  if (!req.entity_ids.empty()) {
    // Because entity_type already includes the fallback, a body that gives only "type" beside
    // entity_ids is refused too.
    if (!req.entity_id.empty() || !entity_type.empty() || !req.status.empty() || !req.region_id.empty() ||
        !req.predicate.empty() || !req.subject_id.empty() || !req.object_id.empty()) {
      http::WriteError(w, 422, "INVALID_MAP_QUERY", "entity_ids 不能与其他地图筛选条件同时使用");
      return;
    }
    for (const auto& id : req.entity_ids) {
      // Trimming serves only to detect blank ids; the ids are handed to the store as they were
      // sent.
      if (core::TrimUnicodeSpace(id).empty()) {
        http::WriteError(w, 422, "INVALID_MAP_QUERY", "entity_ids 不能为空");
        return;
      }
    }
    // The result is answered as the store returns it; the pruning of relations below applies only
    // to filtered queries.
    auto view = maps_.QueryByIDs(project.id, slot, req.generation, req.entity_ids);
    if (WriteV030Error(w, view, "查询 Semantic Map 失败")) return;
    http::WriteJSON(w, 200, MapAnswer("map_view", *view));
    return;
  }

  app::MapQuery query;
  query.generation = req.generation;
  query.entity_id = req.entity_id;
  query.entity_type = entity_type;
  query.status = req.status;
  query.region_id = req.region_id;
  query.predicate = req.predicate;
  query.subject_id = req.subject_id;
  query.object_id = req.object_id;
  auto view = maps_.Query(project.id, slot, query);
  if (WriteV030Error(w, view, "查询 Semantic Map 失败")) return;
  // A filter may leave a relation whose other end is not in the result, so such relations are
  // dropped before the view is sent.
  KeepJoinedRelations(*view);
  http::WriteJSON(w, 200, MapAnswer("map_view", *view));
}

void ProjectsHandler::HandleCreateMapGeneration(http::ResponseWriter& w, http::Request& r) {
  auto owned = OwnedMap(w, r);
  if (!owned) return;
  const auto& [slot, project] = *owned;
  // OwnedMap proves ownership but lets an inactive project through, which is enough for reading; a
  // change must also pass this check.
  if (!WritableProject(w, r, project.id)) return;
  MapGenerationRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  const int64_t expected = req.Expected();
  // Zero passes, which is also what a body without any revision gives, and the store is left to
  // judge it.
  if (expected < 0) {
    http::WriteError(w, 422, "INVALID_REVISION", "revision 不能小于 0");
    return;
  }
  auto created = maps_.CreateGeneration(project.id, slot, expected, std::string(core::TrimUnicodeSpace(req.reason)));
  if (!created) {
    // The step chooses only the log message for an unmapped error; the status and code sent depend
    // on the error itself.
    const bool reading = created.error().step == app::MapGenerationStep::kRead;
    (void)WriteV030Error(w, core::Status(core::Fail(created.error().error)),
                         reading ? "读取新地图 generation 失败" : "创建地图 generation 失败");
    return;
  }
  // The empty list means no element changes, so exactly one event goes out, for the map as a
  // whole.
  PublishMapSnapshot("semantic_map.generation_created", {}, *created);
  http::WriteJSON(w, 201, MapAnswer("map_snapshot", *created));
}

void ProjectsHandler::HandleUpdateSemanticMap(http::ResponseWriter& w, http::Request& r) {
  auto owned = OwnedMap(w, r);
  if (!owned) return;
  const auto& [slot, project] = *owned;
  if (!WritableProject(w, r, project.id)) return;
  MapUpdateRequest req;
  if (!DecodeV030JSON(w, r, [&req](const core::Json& value) { return FromJson(value, req); })) return;
  // An empty source is accepted as a user edit. The field is only checked and never copied into
  // the update.
  if (!req.source.empty() && req.source != app::kMapSourceUser) {
    http::WriteError(w, 422, "INVALID_MAP_SOURCE", "公共接口只接受人工地图更新");
    return;
  }

  // The lists given directly come first; the operations follow in order,
  // each also naming the element event it publishes.
  app::MapUpdate update;
  update.entities = std::move(req.entities);
  update.remove_entity_ids = std::move(req.remove_entity_ids);
  update.relations = std::move(req.relations);
  update.remove_relation_ids = std::move(req.remove_relation_ids);
  std::vector<MapElementChange> changes;
  auto refuse = [&w](std::string_view message) { http::WriteError(w, 422, "INVALID_MAP_OPERATION", message); };
  // The first bad operation ends the request. Nothing has been stored by then, since the loop only
  // fills update and changes, and the store is called once after it.
  for (const MapOperation& op : req.operations) {
    if (op.op == "upsert_entity") {
      // A missing entity is made into a failure so that it shares the refusal below with a
      // malformed one; the detailed decoding error isn't sent.
      auto entity =
          op.entity.is_null() ? core::Result<app::MapEntity>(core::Fail("entity 缺失")) : DecodeEntityInput(op.entity);
      if (!entity) return refuse("upsert_entity 缺少合法 entity");
      // Without an id there is nothing to name in an element event, so the entity is still stored
      // but only the map event covers it. The id must be copied before the entity is moved on the
      // next line.
      if (!entity->id.empty()) changes.push_back({"map_entity", entity->id, "map_entity.updated"});
      update.entities.push_back(std::move(*entity));
    } else if (op.op == "remove_entity") {
      // A blank id is refused, but any other is used exactly as sent, with its surrounding spaces,
      // in both the event and the update.
      if (core::TrimUnicodeSpace(op.entity_id).empty()) return refuse("remove_entity 缺少 entity_id");
      changes.push_back({"map_entity", op.entity_id, "map_entity.removed"});
      update.remove_entity_ids.push_back(op.entity_id);
    } else if (op.op == "upsert_relation") {
      auto relation = op.relation.is_null() ? core::Result<app::MapRelation>(core::Fail("relation 缺失"))
                                            : DecodeRelation(op.relation);
      if (!relation) return refuse("upsert_relation 缺少合法 relation");
      // As with entities, a relation without an id is stored without an event of its own, and its
      // id is read before the move.
      if (!relation->id.empty()) changes.push_back({"map_relation", relation->id, "map_relation.updated"});
      update.relations.push_back(std::move(*relation));
    } else if (op.op == "remove_relation") {
      if (core::TrimUnicodeSpace(op.relation_id).empty()) return refuse("remove_relation 缺少 relation_id");
      changes.push_back({"map_relation", op.relation_id, "map_relation.removed"});
      update.remove_relation_ids.push_back(op.relation_id);
    } else {
      return refuse("不支持的地图操作");
    }
  }
  // Comes after the operations, so a body with both a bad operation and a bad generation reports
  // the operation. Zero doesn't stand for the current generation here; a writer must name the one
  // it edits.
  if (req.generation < 1) {
    http::WriteError(w, 422, "INVALID_MAP_GENERATION", "generation 必须大于 0");
    return;
  }
  // The operations have been merged by now, so one valid operation is enough to pass, and only a
  // body with no edit in either form is refused.
  if (update.entities.empty() && update.remove_entity_ids.empty() && update.relations.empty() &&
      update.remove_relation_ids.empty()) {
    http::WriteError(w, 422, "EMPTY_MAP_UPDATE", "地图更新不能为空");
    return;
  }
  update.generation = req.generation;
  update.expected_revision = req.Expected();
  // The update is moved away and must not be read afterwards. The returned snapshot supplies both
  // the event and the answer.
  auto snapshot = maps_.ApplyUserUpdate(project.id, slot, std::move(update));
  if (WriteV030Error(w, snapshot, "更新 Semantic Map 失败")) return;
  // Reached only once the store has accepted the update, so a refused edit publishes nothing.
  // Edits from the direct lists appear only in the map event, as changes was filled from
  // operations alone.
  PublishMapSnapshot("semantic_map.updated", changes, *snapshot);
  http::WriteJSON(w, 200, MapAnswer("map_snapshot", *snapshot));
}

void ProjectsHandler::PublishMapSnapshot(std::string type, const std::vector<MapElementChange>& changes,
                                         const app::MapSnapshot& snapshot) {
  // Tested before the view is built, which would otherwise serialise every entity and relation for
  // nobody.
  if (deps_.events == nullptr) return;  // nothing is published without a bus
  core::Json payload = core::Json::object();
  payload["map_id"] = snapshot.map.slot;
  payload["generation"] = snapshot.map.generation;
  payload["revision"] = snapshot.map.revision;
  payload["map_snapshot"] = MapView(snapshot);
  // One payload, shared by every event of the change.
  const event::Payload shared = event::MakePayload(std::move(payload));
  const int64_t revision = snapshot.map.revision;
  ResourceRef ref;
  ref.project_id = snapshot.map.project_id;  // no session: a map belongs to the project
  ref.resource_type = "semantic_map";
  ref.resource_id = snapshot.map.slot;
  ref.revision = revision;
  // The event for the whole map goes first and the element events follow in the order of the
  // operations.
  PublishResourceEvent(ref, std::move(type), shared);
  for (const MapElementChange& change : changes) {
    // Only the type and id of the resource change from one event to the next; project and revision
    // stay those of the map. Two operations with ids therefore give three events with one
    // revision, and editing the same entity twice gives two events for it.
    ref.resource_type = change.resource_type;
    ref.resource_id = change.resource_id;
    PublishResourceEvent(ref, change.type, shared);
  }
}

}  // namespace talveron::server::projectapi
