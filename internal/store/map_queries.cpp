// Semantic map reads: entity and relation records, the snapshot of a
// generation and the filtered query with its region filter and subset rule.
#include "internal/store/map_queries.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/store.h"
#include "pkg/core/jsondecode.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

std::string_view KindName(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return "null";
    case core::Json::value_t::boolean: return "bool";
    case core::Json::value_t::string: return "string";
    case core::Json::value_t::array: return "array";
    case core::Json::value_t::object: return "object";
    default: return "number";
  }
}

Error Mismatch(const core::Json& v, std::string_view field, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into " + std::string(field) +
                    " of type " + std::string(want));
}

core::Json TextListJson(const std::vector<std::string>& items) {
  core::Json list = core::Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// A free-form object; null gives an empty object.
core::Result<core::Json> DecodeObject(const core::Json& v, std::string_view field) {
  if (v.is_null()) return core::Json::object();
  if (!v.is_object()) return Fail(Mismatch(v, field, "object"));
  return v;
}

core::Result<std::vector<std::string>> DecodeTextList(const core::Json& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Mismatch(v, field, "[]string"));
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(Mismatch(item, field, "string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

core::Result<std::map<std::string, bool>> DecodeMarks(const core::Json& v, std::string_view field) {
  std::map<std::string, bool> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(Mismatch(v, field, "map[string]bool"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = false;
      continue;
    }
    if (!it->is_boolean()) return Fail(Mismatch(*it, field, "bool"));
    out[it.key()] = it->get<bool>();
  }
  return out;
}

core::Result<core::Json> ParseColumn(const Row& row, int col) {
  const std::string text = row.Text(col);
  if (text.empty()) return core::Json();
  return core::Parse(text);
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

// ---- records ----

bool IsMapEntityStatus(std::string_view status) {
  return status == kMapEntityActive || status == kMapEntityUncertain || status == kMapEntityRemoved;
}

core::Json ToJson(const MapEntity& e) {
  core::Json j = core::Json::object();
  j["generation"] = e.generation;
  j["id"] = e.id;
  j["type"] = e.type;
  j["name"] = e.name;
  j["status"] = e.status;
  j["frame_id"] = e.frame_id;
  j["pose"] = ToJson(e.pose);
  j["bounds"] = ToJson(e.bounds);
  j["properties"] = e.properties.is_object() ? e.properties : core::Json::object();
  j["source"] = e.source;
  if (e.source_timestamp) j["source_timestamp"] = e.source_timestamp->FormatRFC3339Nano();
  j["evidence"] = TextListJson(e.evidence);
  if (!e.manual_fields.empty()) {
    core::Json marks = core::Json::object();
    for (const auto& [field, set] : e.manual_fields) marks[field] = set;
    j["manual_fields"] = std::move(marks);
  }
  j["revision"] = e.revision;
  j["updated_at"] = e.updated_at.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, MapEntity& out) {
  core::Json pose;
  core::Json bounds;
  core::Json marks;
  auto st = core::JsonFields(value, "MapEntity")
                .Int("generation", out.generation)
                .Text("id", out.id)
                .Text("type", out.type)
                .Text("name", out.name)
                .Text("status", out.status)
                .Text("frame_id", out.frame_id)
                .Object("pose", pose)
                .Object("bounds", bounds)
                .Object("properties", out.properties)
                .Text("source", out.source)
                .OptTime("source_timestamp", out.source_timestamp)
                .TextList("evidence", out.evidence)
                .Object("manual_fields", marks)
                .Int("revision", out.revision)
                .Time("updated_at", out.updated_at)
                .Done();
  if (!st) return st;
  if (!pose.is_null()) {
    auto p = PoseFromJson(pose);
    if (!p) return Fail(p.error());
    out.pose = *p;
  }
  if (!bounds.is_null()) {
    auto b = BoundsFromJson(bounds);
    if (!b) return Fail(b.error());
    out.bounds = std::move(*b);
  }
  if (!marks.is_null()) {
    auto m = DecodeMarks(marks, "MapEntity.manual_fields");
    if (!m) return Fail(m.error());
    out.manual_fields = std::move(*m);
  }
  return core::Ok();
}

core::Json ToJson(const MapRelation& r) {
  core::Json j = core::Json::object();
  j["generation"] = r.generation;
  j["id"] = r.id;
  j["subject_id"] = r.subject_id;
  j["predicate"] = r.predicate;
  j["object_id"] = r.object_id;
  j["source"] = r.source;
  j["evidence"] = TextListJson(r.evidence);
  j["manual"] = r.manual;
  j["revision"] = r.revision;
  j["updated_at"] = r.updated_at.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, MapRelation& out) {
  return core::JsonFields(value, "MapRelation")
      .Int("generation", out.generation)
      .Text("id", out.id)
      .Text("subject_id", out.subject_id)
      .Text("predicate", out.predicate)
      .Text("object_id", out.object_id)
      .Text("source", out.source)
      .TextList("evidence", out.evidence)
      .Bool("manual", out.manual)
      .Int("revision", out.revision)
      .Time("updated_at", out.updated_at)
      .Done();
}

bool HasMapEntityFilter(const MapQuery& q) {
  return !q.entity_id.empty() || !q.entity_ids.empty() || !q.entity_names.empty() || !q.entity_type.empty() ||
         !q.entity_types.empty() || !q.status.empty() || !q.region_id.empty();
}

bool HasMapRelationFilter(const MapQuery& q) {
  return !q.predicate.empty() || !q.subject_id.empty() || !q.object_id.empty();
}

core::Json ToJson(const MapSnapshot& s) {
  core::Json j = core::Json::object();
  j["map"] = ToJson(s.map);
  j["generation_view"] = ToJson(s.generation_view);
  j["read_only"] = s.read_only;
  core::Json entities = core::Json::array();
  for (const auto& e : s.entities) entities.push_back(ToJson(e));
  j["entities"] = std::move(entities);
  core::Json relations = core::Json::array();
  for (const auto& r : s.relations) relations.push_back(ToJson(r));
  j["relations"] = std::move(relations);
  if (!s.name_matches.empty()) {
    core::Json counts = core::Json::object();
    for (const auto& [name, count] : s.name_matches) counts[name] = count;
    j["name_matches"] = std::move(counts);
  }
  return j;
}

core::Result<MapEntity> scanMapEntity(const Row& row) {
  MapEntity e;
  e.map_id = row.Text(0);
  e.generation = row.Int(1);
  e.id = row.Text(2);
  e.type = row.Text(3);
  e.name = row.Text(4);
  e.status = row.Text(5);
  e.frame_id = row.Text(6);
  e.source = row.Text(10);
  e.source_timestamp = row.OptTime(11);
  e.revision = row.Int(14);
  e.updated_at = row.Time(15);

  auto pose = ParseColumn(row, 7);
  if (!pose) return Fail(pose.error());
  auto decoded_pose = PoseFromJson(*pose);
  if (!decoded_pose) return Fail(decoded_pose.error());
  e.pose = *decoded_pose;

  auto bounds = ParseColumn(row, 8);
  if (!bounds) return Fail(bounds.error());
  auto decoded_bounds = BoundsFromJson(*bounds);
  if (!decoded_bounds) return Fail(decoded_bounds.error());
  e.bounds = std::move(*decoded_bounds);

  auto properties = ParseColumn(row, 9);
  if (!properties) return Fail(properties.error());
  auto decoded_properties = DecodeObject(*properties, "MapEntity.properties");
  if (!decoded_properties) return Fail(decoded_properties.error());
  e.properties = std::move(*decoded_properties);

  auto evidence = ParseColumn(row, 12);
  if (!evidence) return Fail(evidence.error());
  auto decoded_evidence = DecodeTextList(*evidence, "MapEntity.evidence");
  if (!decoded_evidence) return Fail(decoded_evidence.error());
  e.evidence = std::move(*decoded_evidence);

  auto marks = ParseColumn(row, 13);
  if (!marks) return Fail(marks.error());
  auto decoded_marks = DecodeMarks(*marks, "MapEntity.manual_fields");
  if (!decoded_marks) return Fail(decoded_marks.error());
  e.manual_fields = std::move(*decoded_marks);
  return e;
}

core::Result<MapRelation> scanMapRelation(const Row& row) {
  MapRelation r;
  r.map_id = row.Text(0);
  r.generation = row.Int(1);
  r.id = row.Text(2);
  r.subject_id = row.Text(3);
  r.predicate = row.Text(4);
  r.object_id = row.Text(5);
  r.source = row.Text(6);
  auto evidence = ParseColumn(row, 7);
  if (!evidence) return Fail(evidence.error());
  auto decoded = DecodeTextList(*evidence, "MapRelation.evidence");
  if (!decoded) return Fail(decoded.error());
  r.evidence = std::move(*decoded);
  r.manual = row.Bool(8);
  r.revision = row.Int(9);
  r.updated_at = row.Time(10);
  return r;
}

bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre) {
  if (bounds.kind == "box" && bounds.size) {
    const Position& size = *bounds.size;
    return std::fabs(point.x - centre.x) <= size.x / 2 && std::fabs(point.y - centre.y) <= size.y / 2 &&
           std::fabs(point.z - centre.z) <= std::max(size.z / 2, 0.000001);
  }
  const auto& pts = bounds.points;
  const size_t n = pts.size();
  if (n < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Position& a = pts[i];
    const Position& b = pts[j];
    if ((a.y > point.y) != (b.y > point.y) && point.x < (b.x - a.x) * (point.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// ---- helpers ----

core::Result<MapSnapshot> MapQueries::mapSnapshotViewTx(Conn& s, const std::string& project_id,
                                                   const std::string& slot, int64_t generation) {
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto map = GetSemanticMapTx(s, project_id, slot);
  if (!map) return Fail(map.error());
  const int64_t read = generation == 0 ? map->generation : generation;
  auto gen = GetMapGenerationTx(s, map->id, read);
  if (!gen) return Fail(gen.error());
  MapSnapshot snap;
  snap.read_only = read != map->generation || gen->closed_at.has_value();
  snap.map = std::move(*map);
  snap.map.generation = read;
  snap.map.revision = gen->revision;
  if (gen->closed_at) snap.map.updated_at = *gen->closed_at;
  snap.generation_view = std::move(*gen);
  return snap;
}

core::Result<std::vector<MapEntity>> MapQueries::queryMapEntitiesTx(Conn& s, const std::string& map_id,
                                                               int64_t generation, const MapQuery& q) {
  if (!q.status.empty() && !IsMapEntityStatus(q.status)) return Fail(ErrInvalidState);
  std::string sql = "SELECT ";
  sql += kMapEntityColumns;
  sql += " FROM map_entities WHERE map_id = ? AND generation = ?";
  std::vector<Arg> args{map_id, generation};
  if (!q.entity_id.empty()) {
    sql += " AND id = ?";
    args.emplace_back(q.entity_id);
  }
  if (!q.entity_ids.empty()) {
    sql += " AND id IN (" + Placeholders(q.entity_ids.size()) + ")";
    for (const auto& id : q.entity_ids) args.emplace_back(id);
  }
  if (!q.entity_type.empty()) {
    sql += " AND type = ?";
    args.emplace_back(q.entity_type);
  }
  if (!q.entity_types.empty()) {
    sql += " AND type IN (" + Placeholders(q.entity_types.size()) + ")";
    for (const auto& type : q.entity_types) args.emplace_back(type);
  }
  if (!q.status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(q.status);
  }
  if (!q.entity_names.empty()) {
    sql += " AND name IN (" + Placeholders(q.entity_names.size()) + ")";
    for (const auto& name : q.entity_names) args.emplace_back(name);
  }
  sql += " ORDER BY type, name, id";
  std::vector<MapEntity> out;
  auto st = s.Query(sql, args, [&](const Row& row) -> core::Status {
    auto e = scanMapEntity(row);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return core::Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

core::Result<std::vector<MapRelation>> MapQueries::queryMapRelationsTx(Conn& s, const std::string& map_id,
                                                                  int64_t generation, const MapQuery& q) {
  std::string sql =
      "SELECT r.map_id, r.generation, r.id, r.subject_id, r.predicate, r.object_id, r.source, r.evidence_json, "
      "r.manual, r.revision, r.updated_at FROM map_relations r "
      "JOIN map_entities se ON se.map_id = r.map_id AND se.generation = r.generation AND se.id = r.subject_id "
      "AND se.status <> 'removed' "
      "JOIN map_entities oe ON oe.map_id = r.map_id AND oe.generation = r.generation AND oe.id = r.object_id "
      "AND oe.status <> 'removed' "
      "WHERE r.map_id = ? AND r.generation = ?";
  std::vector<Arg> args{map_id, generation};
  if (!q.predicate.empty()) {
    sql += " AND r.predicate = ?";
    args.emplace_back(q.predicate);
  }
  if (!q.subject_id.empty()) {
    sql += " AND r.subject_id = ?";
    args.emplace_back(q.subject_id);
  }
  if (!q.object_id.empty()) {
    sql += " AND r.object_id = ?";
    args.emplace_back(q.object_id);
  }
  sql += " ORDER BY r.predicate, r.subject_id, r.object_id, r.id";
  std::vector<MapRelation> out;
  auto st = s.Query(sql, args, [&](const Row& row) -> core::Status {
    auto r = scanMapRelation(row);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
    return core::Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

core::Result<std::vector<MapEntity>> MapQueries::filterEntitiesInRegionTx(Conn& s, const std::string& map_id,
                                                                     int64_t generation,
                                                                     const std::string& region_id,
                                                                     std::vector<MapEntity> entities) {
  auto region = GetMapEntityTx(s, map_id, generation, region_id);
  if (!region) return Fail(region.error());
  if (region->status == kMapEntityRemoved) return Fail(ErrNotFound);
  const std::string& kind = region->bounds.kind;
  if (kind != "region" && kind != "plane" && kind != "box") return Fail(ErrInvalidState);
  std::vector<MapEntity> inside;
  for (auto& e : entities) {
    if (pointInsideBounds(region->bounds, e.pose.position, region->pose.position)) inside.push_back(std::move(e));
  }
  return inside;
}

core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> MapQueries::limitMapQuerySubsetTx(
    Conn& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
    std::vector<MapRelation> relations, const MapQuery& q) {
  const bool by_entity = HasMapEntityFilter(q);
  const bool by_relation = HasMapRelationFilter(q);
  if (!by_entity && !by_relation) return std::pair{std::move(entities), std::move(relations)};
  const size_t limit = q.limit > 0 ? static_cast<size_t>(q.limit) : 0;
  if (by_entity && limit > 0 && entities.size() > limit) entities.resize(limit);
  if (limit > 0 && relations.size() > limit) relations.resize(limit);

  std::set<std::string> selected;
  for (const auto& e : entities) selected.insert(e.id);
  std::vector<MapRelation> kept;
  if (by_entity) {
    for (auto& r : relations) {
      if (!selected.contains(r.subject_id) && !selected.contains(r.object_id)) continue;
      selected.insert(r.subject_id);
      selected.insert(r.object_id);
      kept.push_back(std::move(r));
    }
  } else {
    kept = std::move(relations);
  }
  if (by_relation) {
    selected.clear();
    for (const auto& r : kept) {
      selected.insert(r.subject_id);
      selected.insert(r.object_id);
    }
  }
  if (selected.empty()) return std::pair{std::vector<MapEntity>{}, std::move(kept)};

  auto all = queryMapEntitiesTx(s, map_id, generation, MapQuery{});
  if (!all) return Fail(all.error());
  std::vector<MapEntity> out;
  for (auto& e : *all) {
    if (selected.contains(e.id)) out.push_back(std::move(e));
  }
  return std::pair{std::move(out), std::move(kept)};
}

core::Result<MapEntity> GetMapEntityTx(Conn& s, const std::string& map_id, int64_t generation,
                                              const std::string& entity_id) {
  std::optional<core::Result<MapEntity>> found;
  std::string sql = "SELECT ";
  sql += kMapEntityColumns;
  sql += " FROM map_entities WHERE map_id = ? AND generation = ? AND id = ?";
  auto st = s.QueryRow(sql, {map_id, generation, entity_id}, [&](const Row& row) {
    found = scanMapEntity(row);
    return core::Ok();
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(ErrNotFound);
  return std::move(*found);
}

core::Result<MapRelation> GetMapRelationTx(Conn& s, const std::string& map_id, int64_t generation,
                                                  const std::string& relation_id) {
  std::optional<core::Result<MapRelation>> found;
  std::string sql = "SELECT ";
  sql += kMapRelationColumns;
  sql += " FROM map_relations WHERE map_id = ? AND generation = ? AND id = ?";
  auto st = s.QueryRow(sql, {map_id, generation, relation_id}, [&](const Row& row) {
    found = scanMapRelation(row);
    return core::Ok();
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(ErrNotFound);
  return std::move(*found);
}

// ---- operations ----

core::Result<MapSnapshot> MapQueries::GetMapSnapshot(const std::string& project_id, const std::string& slot,
                                                int64_t generation) {
  auto s = store_.db().Acquire();
  auto snap = mapSnapshotViewTx(s, project_id, slot, generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->map.id;
  const int64_t read = snap->generation_view.generation;
  auto entities = queryMapEntitiesTx(s, map_id, read, MapQuery{});
  if (!entities) return Fail(entities.error());
  auto relations = queryMapRelationsTx(s, map_id, read, MapQuery{});
  if (!relations) return Fail(relations.error());
  snap->entities = std::move(*entities);
  snap->relations = std::move(*relations);
  return snap;
}

core::Result<MapSnapshot> MapQueries::QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                                  const MapQuery& query) {
  if (!HasMapEntityFilter(query) && !HasMapRelationFilter(query)) {
    return Fail(Error::Wrap("map.query 必须提供至少一个过滤条件", ErrInvalidState));
  }
  auto s = store_.db().Acquire();
  auto snap = mapSnapshotViewTx(s, project_id, slot, query.generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->map.id;
  const int64_t read = snap->generation_view.generation;
  auto entities = queryMapEntitiesTx(s, map_id, read, query);
  if (!entities) return Fail(entities.error());
  auto relations = queryMapRelationsTx(s, map_id, read, query);
  if (!relations) return Fail(relations.error());
  if (!query.region_id.empty()) {
    auto inside = filterEntitiesInRegionTx(s, map_id, read, query.region_id, std::move(*entities));
    if (!inside) return Fail(inside.error());
    entities = std::move(inside);
  }
  if (!query.entity_names.empty()) {
    for (const auto& name : query.entity_names) {
      snap->name_matches[name] = std::count_if(entities->begin(), entities->end(),
                                              [&](const MapEntity& e) { return e.name == name; });
    }
  }
  auto subset = limitMapQuerySubsetTx(s, map_id, read, std::move(*entities), std::move(*relations), query);
  if (!subset) return Fail(subset.error());
  snap->entities = std::move(subset->first);
  snap->relations = std::move(subset->second);
  return snap;
}

}  // namespace talveron::store
