// Semantic map reads: entity and relation records, the snapshot of a
// generation and the filtered query with its region filter and subset rule.
#include "internal/store/map_queries.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "internal/store/errors.h"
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
  j["generation"] = e.Generation;
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["name"] = e.Name;
  j["status"] = e.Status;
  j["frame_id"] = e.FrameID;
  j["pose"] = ToJson(e.Pose);
  j["bounds"] = ToJson(e.Bounds);
  j["properties"] = e.Properties.is_object() ? e.Properties : core::Json::object();
  j["source"] = e.Source;
  if (e.SourceTimestamp) j["source_timestamp"] = e.SourceTimestamp->FormatRFC3339Nano();
  j["evidence"] = TextListJson(e.Evidence);
  if (!e.ManualFields.empty()) {
    core::Json marks = core::Json::object();
    for (const auto& [field, set] : e.ManualFields) marks[field] = set;
    j["manual_fields"] = std::move(marks);
  }
  j["revision"] = e.Revision;
  j["updated_at"] = e.UpdatedAt.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, MapEntity& out) {
  core::Json pose;
  core::Json bounds;
  core::Json marks;
  auto st = core::JsonFields(value, "MapEntity")
                .Int("generation", out.Generation)
                .Text("id", out.ID)
                .Text("type", out.Type)
                .Text("name", out.Name)
                .Text("status", out.Status)
                .Text("frame_id", out.FrameID)
                .Object("pose", pose)
                .Object("bounds", bounds)
                .Object("properties", out.Properties)
                .Text("source", out.Source)
                .OptTime("source_timestamp", out.SourceTimestamp)
                .TextList("evidence", out.Evidence)
                .Object("manual_fields", marks)
                .Int("revision", out.Revision)
                .Time("updated_at", out.UpdatedAt)
                .Done();
  if (!st) return st;
  if (!pose.is_null()) {
    auto p = PoseFromJson(pose);
    if (!p) return Fail(p.error());
    out.Pose = *p;
  }
  if (!bounds.is_null()) {
    auto b = BoundsFromJson(bounds);
    if (!b) return Fail(b.error());
    out.Bounds = std::move(*b);
  }
  if (!marks.is_null()) {
    auto m = DecodeMarks(marks, "MapEntity.manual_fields");
    if (!m) return Fail(m.error());
    out.ManualFields = std::move(*m);
  }
  return core::Ok();
}

core::Json ToJson(const MapRelation& r) {
  core::Json j = core::Json::object();
  j["generation"] = r.Generation;
  j["id"] = r.ID;
  j["subject_id"] = r.SubjectID;
  j["predicate"] = r.Predicate;
  j["object_id"] = r.ObjectID;
  j["source"] = r.Source;
  j["evidence"] = TextListJson(r.Evidence);
  j["manual"] = r.Manual;
  j["revision"] = r.Revision;
  j["updated_at"] = r.UpdatedAt.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, MapRelation& out) {
  return core::JsonFields(value, "MapRelation")
      .Int("generation", out.Generation)
      .Text("id", out.ID)
      .Text("subject_id", out.SubjectID)
      .Text("predicate", out.Predicate)
      .Text("object_id", out.ObjectID)
      .Text("source", out.Source)
      .TextList("evidence", out.Evidence)
      .Bool("manual", out.Manual)
      .Int("revision", out.Revision)
      .Time("updated_at", out.UpdatedAt)
      .Done();
}

bool HasMapEntityFilter(const MapQuery& q) {
  return !q.EntityID.empty() || !q.EntityIDs.empty() || !q.EntityNames.empty() || !q.EntityType.empty() ||
         !q.EntityTypes.empty() || !q.Status.empty() || !q.RegionID.empty();
}

bool HasMapRelationFilter(const MapQuery& q) {
  return !q.Predicate.empty() || !q.SubjectID.empty() || !q.ObjectID.empty();
}

core::Json ToJson(const MapSnapshot& s) {
  core::Json j = core::Json::object();
  j["map"] = ToJson(s.Map);
  j["generation_view"] = ToJson(s.Generation);
  j["read_only"] = s.ReadOnly;
  core::Json entities = core::Json::array();
  for (const auto& e : s.Entities) entities.push_back(ToJson(e));
  j["entities"] = std::move(entities);
  core::Json relations = core::Json::array();
  for (const auto& r : s.Relations) relations.push_back(ToJson(r));
  j["relations"] = std::move(relations);
  if (!s.NameMatches.empty()) {
    core::Json counts = core::Json::object();
    for (const auto& [name, count] : s.NameMatches) counts[name] = count;
    j["name_matches"] = std::move(counts);
  }
  return j;
}

core::Result<MapEntity> scanMapEntity(const Row& row) {
  MapEntity e;
  e.MapID = row.Text(0);
  e.Generation = row.Int(1);
  e.ID = row.Text(2);
  e.Type = row.Text(3);
  e.Name = row.Text(4);
  e.Status = row.Text(5);
  e.FrameID = row.Text(6);
  e.Source = row.Text(10);
  e.SourceTimestamp = row.OptTime(11);
  e.Revision = row.Int(14);
  e.UpdatedAt = row.Time(15);

  auto pose = ParseColumn(row, 7);
  if (!pose) return Fail(pose.error());
  auto decoded_pose = PoseFromJson(*pose);
  if (!decoded_pose) return Fail(decoded_pose.error());
  e.Pose = *decoded_pose;

  auto bounds = ParseColumn(row, 8);
  if (!bounds) return Fail(bounds.error());
  auto decoded_bounds = BoundsFromJson(*bounds);
  if (!decoded_bounds) return Fail(decoded_bounds.error());
  e.Bounds = std::move(*decoded_bounds);

  auto properties = ParseColumn(row, 9);
  if (!properties) return Fail(properties.error());
  auto decoded_properties = DecodeObject(*properties, "MapEntity.properties");
  if (!decoded_properties) return Fail(decoded_properties.error());
  e.Properties = std::move(*decoded_properties);

  auto evidence = ParseColumn(row, 12);
  if (!evidence) return Fail(evidence.error());
  auto decoded_evidence = DecodeTextList(*evidence, "MapEntity.evidence");
  if (!decoded_evidence) return Fail(decoded_evidence.error());
  e.Evidence = std::move(*decoded_evidence);

  auto marks = ParseColumn(row, 13);
  if (!marks) return Fail(marks.error());
  auto decoded_marks = DecodeMarks(*marks, "MapEntity.manual_fields");
  if (!decoded_marks) return Fail(decoded_marks.error());
  e.ManualFields = std::move(*decoded_marks);
  return e;
}

core::Result<MapRelation> scanMapRelation(const Row& row) {
  MapRelation r;
  r.MapID = row.Text(0);
  r.Generation = row.Int(1);
  r.ID = row.Text(2);
  r.SubjectID = row.Text(3);
  r.Predicate = row.Text(4);
  r.ObjectID = row.Text(5);
  r.Source = row.Text(6);
  auto evidence = ParseColumn(row, 7);
  if (!evidence) return Fail(evidence.error());
  auto decoded = DecodeTextList(*evidence, "MapRelation.evidence");
  if (!decoded) return Fail(decoded.error());
  r.Evidence = std::move(*decoded);
  r.Manual = row.Bool(8);
  r.Revision = row.Int(9);
  r.UpdatedAt = row.Time(10);
  return r;
}

bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre) {
  if (bounds.Kind == "box" && bounds.Size) {
    const Position& size = *bounds.Size;
    return std::fabs(point.X - centre.X) <= size.X / 2 && std::fabs(point.Y - centre.Y) <= size.Y / 2 &&
           std::fabs(point.Z - centre.Z) <= std::max(size.Z / 2, 0.000001);
  }
  const auto& pts = bounds.Points;
  const size_t n = pts.size();
  if (n < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Position& a = pts[i];
    const Position& b = pts[j];
    if ((a.Y > point.Y) != (b.Y > point.Y) && point.X < (b.X - a.X) * (point.Y - a.Y) / (b.Y - a.Y) + a.X) {
      inside = !inside;
    }
  }
  return inside;
}

// ---- helpers ----

core::Result<MapSnapshot> Store::mapSnapshotViewTx(Session& s, const std::string& project_id,
                                                   const std::string& slot, int64_t generation) {
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto map = getSemanticMapTx(s, project_id, slot);
  if (!map) return Fail(map.error());
  const int64_t read = generation == 0 ? map->Generation : generation;
  auto gen = getMapGenerationTx(s, map->ID, read);
  if (!gen) return Fail(gen.error());
  MapSnapshot snap;
  snap.ReadOnly = read != map->Generation || gen->ClosedAt.has_value();
  snap.Map = std::move(*map);
  snap.Map.Generation = read;
  snap.Map.Revision = gen->Revision;
  if (gen->ClosedAt) snap.Map.UpdatedAt = *gen->ClosedAt;
  snap.Generation = std::move(*gen);
  return snap;
}

core::Result<std::vector<MapEntity>> Store::queryMapEntitiesTx(Session& s, const std::string& map_id,
                                                               int64_t generation, const MapQuery& q) {
  if (!q.Status.empty() && !IsMapEntityStatus(q.Status)) return Fail(ErrInvalidState);
  std::string sql = "SELECT ";
  sql += kMapEntityColumns;
  sql += " FROM map_entities WHERE map_id = ? AND generation = ?";
  std::vector<Arg> args{map_id, generation};
  if (!q.EntityID.empty()) {
    sql += " AND id = ?";
    args.emplace_back(q.EntityID);
  }
  if (!q.EntityIDs.empty()) {
    sql += " AND id IN (" + Placeholders(q.EntityIDs.size()) + ")";
    for (const auto& id : q.EntityIDs) args.emplace_back(id);
  }
  if (!q.EntityType.empty()) {
    sql += " AND type = ?";
    args.emplace_back(q.EntityType);
  }
  if (!q.EntityTypes.empty()) {
    sql += " AND type IN (" + Placeholders(q.EntityTypes.size()) + ")";
    for (const auto& type : q.EntityTypes) args.emplace_back(type);
  }
  if (!q.Status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(q.Status);
  }
  if (!q.EntityNames.empty()) {
    sql += " AND name IN (" + Placeholders(q.EntityNames.size()) + ")";
    for (const auto& name : q.EntityNames) args.emplace_back(name);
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

core::Result<std::vector<MapRelation>> Store::queryMapRelationsTx(Session& s, const std::string& map_id,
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
  if (!q.Predicate.empty()) {
    sql += " AND r.predicate = ?";
    args.emplace_back(q.Predicate);
  }
  if (!q.SubjectID.empty()) {
    sql += " AND r.subject_id = ?";
    args.emplace_back(q.SubjectID);
  }
  if (!q.ObjectID.empty()) {
    sql += " AND r.object_id = ?";
    args.emplace_back(q.ObjectID);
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

core::Result<std::vector<MapEntity>> Store::filterEntitiesInRegionTx(Session& s, const std::string& map_id,
                                                                     int64_t generation,
                                                                     const std::string& region_id,
                                                                     std::vector<MapEntity> entities) {
  auto region = getMapEntityTx(s, map_id, generation, region_id);
  if (!region) return Fail(region.error());
  if (region->Status == kMapEntityRemoved) return Fail(ErrNotFound);
  const std::string& kind = region->Bounds.Kind;
  if (kind != "region" && kind != "plane" && kind != "box") return Fail(ErrInvalidState);
  std::vector<MapEntity> inside;
  for (auto& e : entities) {
    if (pointInsideBounds(region->Bounds, e.Pose.Position, region->Pose.Position)) inside.push_back(std::move(e));
  }
  return inside;
}

core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> Store::limitMapQuerySubsetTx(
    Session& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
    std::vector<MapRelation> relations, const MapQuery& q) {
  const bool by_entity = HasMapEntityFilter(q);
  const bool by_relation = HasMapRelationFilter(q);
  if (!by_entity && !by_relation) return std::pair{std::move(entities), std::move(relations)};
  const size_t limit = q.Limit > 0 ? static_cast<size_t>(q.Limit) : 0;
  if (by_entity && limit > 0 && entities.size() > limit) entities.resize(limit);
  if (limit > 0 && relations.size() > limit) relations.resize(limit);

  std::set<std::string> selected;
  for (const auto& e : entities) selected.insert(e.ID);
  std::vector<MapRelation> kept;
  if (by_entity) {
    for (auto& r : relations) {
      if (!selected.contains(r.SubjectID) && !selected.contains(r.ObjectID)) continue;
      selected.insert(r.SubjectID);
      selected.insert(r.ObjectID);
      kept.push_back(std::move(r));
    }
  } else {
    kept = std::move(relations);
  }
  if (by_relation) {
    selected.clear();
    for (const auto& r : kept) {
      selected.insert(r.SubjectID);
      selected.insert(r.ObjectID);
    }
  }
  if (selected.empty()) return std::pair{std::vector<MapEntity>{}, std::move(kept)};

  auto all = queryMapEntitiesTx(s, map_id, generation, MapQuery{});
  if (!all) return Fail(all.error());
  std::vector<MapEntity> out;
  for (auto& e : *all) {
    if (selected.contains(e.ID)) out.push_back(std::move(e));
  }
  return std::pair{std::move(out), std::move(kept)};
}

core::Result<MapEntity> Store::getMapEntityTx(Session& s, const std::string& map_id, int64_t generation,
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

core::Result<MapRelation> Store::getMapRelationTx(Session& s, const std::string& map_id, int64_t generation,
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

core::Result<MapSnapshot> Store::GetMapSnapshot(const std::string& project_id, const std::string& slot,
                                                int64_t generation) {
  auto s = db_.Acquire();
  auto snap = mapSnapshotViewTx(s, project_id, slot, generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->Map.ID;
  const int64_t read = snap->Generation.Generation;
  auto entities = queryMapEntitiesTx(s, map_id, read, MapQuery{});
  if (!entities) return Fail(entities.error());
  auto relations = queryMapRelationsTx(s, map_id, read, MapQuery{});
  if (!relations) return Fail(relations.error());
  snap->Entities = std::move(*entities);
  snap->Relations = std::move(*relations);
  return snap;
}

core::Result<MapSnapshot> Store::QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                                  const MapQuery& query) {
  if (!HasMapEntityFilter(query) && !HasMapRelationFilter(query)) {
    return Fail(Error::Wrap("map.query 必须提供至少一个过滤条件", ErrInvalidState));
  }
  auto s = db_.Acquire();
  auto snap = mapSnapshotViewTx(s, project_id, slot, query.Generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->Map.ID;
  const int64_t read = snap->Generation.Generation;
  auto entities = queryMapEntitiesTx(s, map_id, read, query);
  if (!entities) return Fail(entities.error());
  auto relations = queryMapRelationsTx(s, map_id, read, query);
  if (!relations) return Fail(relations.error());
  if (!query.RegionID.empty()) {
    auto inside = filterEntitiesInRegionTx(s, map_id, read, query.RegionID, std::move(*entities));
    if (!inside) return Fail(inside.error());
    entities = std::move(inside);
  }
  if (!query.EntityNames.empty()) {
    for (const auto& name : query.EntityNames) {
      snap->NameMatches[name] = std::count_if(entities->begin(), entities->end(),
                                              [&](const MapEntity& e) { return e.Name == name; });
    }
  }
  auto subset = limitMapQuerySubsetTx(s, map_id, read, std::move(*entities), std::move(*relations), query);
  if (!subset) return Fail(subset.error());
  snap->Entities = std::move(subset->first);
  snap->Relations = std::move(subset->second);
  return snap;
}

}  // namespace talveron::store
