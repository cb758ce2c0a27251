// Semantic map reads: entity and relation records, the snapshot of a
// generation and the filtered query with its region filter and subset rule.
#include "internal/store/map_queries.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/jsondecode.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// Members kept in a column of their own type; any other member's column
// holds its JSON form.
template <typename M>
constexpr bool kPlainColumn = std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_same_v<M, int64_t> ||
                              std::is_same_v<M, core::Time> || std::is_same_v<M, std::optional<core::Time>>;

// Fills a T from one row by walking the field table in its order. Columns are matched by position,
// not by name, so the SELECT must list exactly the table's columns in that order, which is why the
// queries here build their list with ColumnList from the same table.
template <typename T, typename... Fs>
core::Result<T> ScanWithJsonColumns(const core::FieldTable<T, Fs...>& table, const Row& row) {
  T out{};
  int col = 0;
  std::optional<core::Error> failed;
  table.ForEach([&](const auto& field) {
    // A return leaves only the lambda, not the walk, so after the first error each later field is
    // skipped here. Fields without a column must not use up a position.
    if (field.column().empty() || failed) return;
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    // Counted before the value is looked at, so an empty column still moves the position on for
    // the next field.
    const int at = col++;
    if constexpr (kPlainColumn<M>) {
      rows_detail::ReadColumn(row, at, out.*field.member());
    } else {
      const std::string text = row.Text(at);
      if (text.empty()) return;  // NULL or "": the zero value
      auto parsed = core::Parse(text);
      if (!parsed) {
        failed = parsed.error();
        return;
      }
      // The value is wrapped in an object with this one key, so the column goes through the same
      // reading rules as a JSON document. FromJson has to leave the members of absent keys as they
      // are, or the fields already read from this row would be lost.
      core::Json value = core::Json::object();
      value[std::string(field.key())] = std::move(*parsed);
      if (auto st = table.FromJson(value, out); !st) failed = st.error();
    }
  });
  if (failed) return Fail(*failed);
  return out;
}

// The reverse of ScanWithJsonColumns: one argument for each field with a column, in table order. A
// statement that takes these arguments must name its columns in the same order.
template <typename T, typename... Fs>
core::Result<std::vector<Arg>> RowArgs(const core::FieldTable<T, Fs...>& table, const T& rec) {
  std::vector<Arg> args;
  std::optional<core::Error> failed;
  table.ForEach([&](const auto& field) {
    if (field.column().empty() || failed) return;
    using F = std::remove_cvref_t<decltype(field)>;
    const auto& member = rec.*field.member();
    if constexpr (kPlainColumn<typename F::Member>) {
      args.push_back(rows_detail::ToArg(member));
    } else {
      core::Json value;
      // A field with its own JSON hooks is written through them, so that the column has the form
      // its reading hook expects. Other members use the general writer.
      if constexpr (F::kHasJsonHooks) {
        value = field.write_json()(member);
      } else {
        core::fields_detail::WriteValue(value, member);
      }
      // A value that cannot be written as JSON fails the whole call, so no shortened argument list
      // reaches a statement.
      auto text = core::MarshalChecked(value);
      if (!text) {
        failed = text.error();
        return;
      }
      args.emplace_back(std::move(*text));
    }
  });
  if (failed) return Fail(*failed);
  return args;
}

}  // namespace

// ---- records ----

bool IsMapEntityStatus(std::string_view status) {
  // Serves to check input, so "no status given" has to be sorted out by the caller first, as
  // QueryMapEntitiesTx does.
  return status == kMapEntityActive || status == kMapEntityUncertain || status == kMapEntityRemoved;
}

// Starts from an object, so an empty map is written as {} and not as null.
core::Json MapManualFieldsJson(const std::map<std::string, bool>& marks) {
  core::Json j = core::Json::object();
  for (const auto& [field, set] : marks) j[field] = set;
  return j;
}

// The marks are gathered in a local map and moved to out only after Done has reported no error, so
// failed input leaves out unchanged. For a value that is not an object the loop is skipped and
// what JsonFields recorded alone decides the result.
core::Status ReadMapManualFields(const core::Json& value, std::map<std::string, bool>& out) {
  core::JsonFields f(value, "MapEntity.manual_fields");
  std::map<std::string, bool> marks;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool set = false;  // null: not set
      f.Bool(it.key(), set);
      // A null member keeps its key with the value false: {"name": null} gives one entry, not an
      // empty map.
      marks[it.key()] = set;
    }
  }
  if (auto st = f.Done(); !st) return st;
  out = std::move(marks);
  return core::Ok();
}

// Anything but an object, such as the null of a default Json, is written as {}, so readers can
// count on an object.
core::Json MapPropertiesJson(const core::Json& properties) {
  return properties.is_object() ? properties : core::Json::object();
}

core::Status ReadMapProperties(const core::Json& value, core::Json& out) {
  // JsonFields reads members by name, so the bare value is put under "properties" first to be
  // checked as an object there.
  core::Json entity = core::Json::object();
  entity["properties"] = value;
  return core::JsonFields(entity, "MapEntity").Object("properties", out).Done();
}

// The field tables drive both the JSON form and the row columns above, so a change to a table
// affects stored rows as well as JSON documents.
core::Json ToJson(const MapEntity& e) { return kMapEntityFields.ToJson(e); }
core::Status FromJson(const core::Json& value, MapEntity& out) { return kMapEntityFields.FromJson(value, out); }
core::Json ToJson(const MapRelation& r) { return kMapRelationFields.ToJson(r); }
core::Status FromJson(const core::Json& value, MapRelation& out) { return kMapRelationFields.FromJson(value, out); }

// Tells whether a query narrows the entities. The generation and the limit do not count, while the
// region does, although it is applied after the SQL query. A new entity condition must be added
// here too, or QuerySemanticMap would refuse a query that uses nothing else.
bool HasMapEntityFilter(const MapQuery& q) {
  return !q.entity_id.empty() || !q.entity_ids.empty() || !q.entity_names.empty() || !q.entity_type.empty() ||
         !q.entity_types.empty() || !q.status.empty() || !q.region_id.empty();
}

// The counterpart for relations. LimitMapQuerySubsetTx uses the two answers to decide whether
// entities or relations lead the result.
bool HasMapRelationFilter(const MapQuery& q) {
  return !q.predicate.empty() || !q.subject_id.empty() || !q.object_id.empty();
}

core::Json MapNameMatchesJson(const std::map<std::string, int64_t>& counts) {
  core::Json j = core::Json::object();
  for (const auto& [name, count] : counts) j[name] = count;
  return j;
}

core::Status ReadMapNameMatches(const core::Json& value, std::map<std::string, int64_t>& out) {
  core::JsonFields f(value, "MapSnapshot.name_matches");
  std::map<std::string, int64_t> counts;
  if (value.is_object()) {
    // The index expression creates the entry with 0 before Int writes to it. As above, the
    // caller's map is replaced only when all members were read without error.
    for (auto it = value.begin(); it != value.end(); ++it) f.Int(it.key(), counts[it.key()]);
  }
  if (auto st = f.Done(); !st) return st;
  out = std::move(counts);
  return core::Ok();
}

core::Json ToJson(const MapSnapshot& s) { return kMapSnapshotFields.ToJson(s); }

core::Result<MapEntity> scanMapEntity(const Row& row) {
  auto e = ScanWithJsonColumns(kMapEntityFields, row);
  // Applies only to a row that was read, since a failed one has no entity to adjust.
  if (e && !e->properties.is_object()) e->properties = core::Json::object();  // NULL or "" column
  return e;
}

core::Result<MapRelation> scanMapRelation(const Row& row) { return ScanWithJsonColumns(kMapRelationFields, row); }

core::Result<std::vector<Arg>> MapEntityRowArgs(const MapEntity& entity) { return RowArgs(kMapEntityFields, entity); }

core::Result<std::vector<Arg>> MapRelationRowArgs(const MapRelation& relation) {
  return RowArgs(kMapRelationFields, relation);
}

// Tests a point against one of two shapes. A box is measured around centre in all three axes.
// Other bounds are a polygon in x and y whose points are compared as they stand, so centre and z
// play no part there.
bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre) {
  if (bounds.kind == "box" && bounds.size) {
    const Position& size = *bounds.size;
    // The size is the full edge length, so half of it counts on either side and the border is
    // inside: with size.x 4 and centre.x 10, x from 8 to 12 matches. The lower limit for z lets a
    // box of height 0 still hold points at its own height despite rounding.
    return std::fabs(point.x - centre.x) <= size.x / 2 && std::fabs(point.y - centre.y) <= size.y / 2 &&
           std::fabs(point.z - centre.z) <= std::max(size.z / 2, 0.000001);
  }
  // A box without a size also ends up here and is judged by its points, if it has any.
  const auto& pts = bounds.points;
  const size_t n = pts.size();
  // Fewer than three points enclose no area.
  if (n < 3) return false;
  bool inside = false;
  // j trails one behind i and starts at the last point, so the closing edge is covered and the
  // first point need not be repeated at the end.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Position& a = pts[i];
    const Position& b = pts[j];
    // Counts the edges crossed by a ray towards larger x; an odd number means inside. For the
    // square from (0,0) to (4,4) and the point (1,2), the edge at x = 4 counts and the one at x =
    // 0 does not, so the point is inside. The comparison of the y values must stay first: it holds
    // only if a.y and b.y differ, which keeps the division from being by zero.
    if ((a.y > point.y) != (b.y > point.y) && point.x < (b.x - a.x) * (point.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// ---- helpers ----

core::Result<MapSnapshot> MapQueries::MapSnapshotViewTx(Conn& s, const std::string& project_id, const std::string& slot,
                                                        int64_t generation) {
  // An unknown slot name is refused before the database is read.
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto map = GetSemanticMapTx(s, project_id, slot);
  if (!map) return Fail(map.error());
  // Generation 0 stands for the current one. For a map at generation 3, 0 reads 3 and 2 reads the
  // older state.
  const int64_t read = generation == 0 ? map->generation : generation;
  auto gen = GetMapGenerationTx(s, map->id, read);
  if (!gen) return Fail(gen.error());
  MapSnapshot snap;
  // Only the current generation while it is still open can be written. This is worked out before
  // the map record is moved and its generation overwritten, because it needs the map's own current
  // number.
  snap.read_only = read != map->generation || gen->closed_at.has_value();
  snap.map = std::move(*map);
  // The map record in the snapshot describes the generation that was read, not the newest one, so
  // generation and revision are replaced by those of that generation.
  snap.map.generation = read;
  snap.map.revision = gen->revision;
  // For a closed generation the time of closing stands as its last update. An open one keeps the
  // map's own time.
  if (gen->closed_at) snap.map.updated_at = *gen->closed_at;
  snap.generation_view = std::move(*gen);
  return snap;
}

core::Result<std::vector<MapEntity>> MapQueries::QueryMapEntitiesTx(Conn& s, const std::string& map_id,
                                                                    int64_t generation, const MapQuery& q) {
  // A misspelt status is an error, not a query that quietly finds nothing.
  if (!q.status.empty() && !IsMapEntityStatus(q.status)) return Fail(ErrInvalidState);
  std::string sql = "SELECT ";
  sql += ColumnList(kMapEntityFields);
  sql += " FROM map_entities WHERE map_id = ? AND generation = ?";
  // Each condition below adds its placeholders and its arguments together, since the arguments are
  // bound by position. All conditions are joined with AND, and without any the whole generation is
  // returned, removed entities included. The region and the limit are left to the callers.
  std::vector<Arg> args{map_id, generation};
  if (!q.entity_id.empty()) {
    sql += " AND id = ?";
    args.emplace_back(q.entity_id);
  }
  // An empty list means no condition, not "match nothing". If entity_id is set as well, an entity
  // has to satisfy both.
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
  // The id settles ties between entities of equal type and name, so a later cut to a limit takes
  // the same ones each time.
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

core::Result<std::vector<MapRelation>> MapQueries::QueryMapRelationsTx(Conn& s, const std::string& map_id,
                                                                       int64_t generation, const MapQuery& q) {
  // Both joins look for the relation's ends in the same generation and skip removed entities. A
  // relation with a missing or removed end is therefore left out of the result while its row stays
  // in the table. The entity conditions of the query are not applied here.
  std::string sql =
      "SELECT " + ColumnList(kMapRelationFields, "r.") +
      " FROM map_relations r "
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

core::Result<std::vector<MapEntity>> MapQueries::FilterEntitiesInRegionTx(Conn& s, const std::string& map_id,
                                                                          int64_t generation,
                                                                          const std::string& region_id,
                                                                          std::vector<MapEntity> entities) {
  // The region is itself an entity of the generation. GetMapEntityTx also returns removed ones, so
  // the status is checked next and a removed region is treated like an unknown one.
  auto region = GetMapEntityTx(s, map_id, generation, region_id);
  if (!region) return Fail(region.error());
  if (region->status == kMapEntityRemoved) return Fail(ErrNotFound);
  const std::string& kind = region->bounds.kind;
  // Entities of other kinds cannot serve as a region and are refused, instead of giving an empty
  // result.
  if (kind != "region" && kind != "plane" && kind != "box") return Fail(ErrInvalidState);
  std::vector<MapEntity> inside;
  for (auto& e : entities) {
    // Only the position of an entity counts, not its extent. The order of the list is kept, which
    // the later cut to a limit relies on.
    if (pointInsideBounds(region->bounds, e.pose.position, region->pose.position)) inside.push_back(std::move(e));
  }
  return inside;
}

core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> MapQueries::LimitMapQuerySubsetTx(
    Conn& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
    std::vector<MapRelation> relations, const MapQuery& q) {
  const bool by_entity = HasMapEntityFilter(q);
  const bool by_relation = HasMapRelationFilter(q);
  // Without a filter both lists go back whole and the limit is not applied.
  if (!by_entity && !by_relation) return std::pair{std::move(entities), std::move(relations)};
  // A limit of 0 or less means no limit, and a negative number must not reach the cast, where it
  // would become a huge one.
  const size_t limit = q.limit > 0 ? static_cast<size_t>(q.limit) : 0;
  // Without an entity filter the list holds the whole generation and the result is built from the
  // ends of the relations instead, so cutting it would serve no purpose.
  if (by_entity && limit > 0 && entities.size() > limit) entities.resize(limit);
  if (limit > 0 && relations.size() > limit) relations.resize(limit);

  std::set<std::string> selected;
  for (const auto& e : entities) selected.insert(e.id);
  std::vector<MapRelation> kept;
  if (by_entity) {
    for (auto& r : relations) {
      // A relation needs only one selected end to be kept. Both ends are then selected, so that
      // the relation is returned together with the entities it joins.
      if (!selected.contains(r.subject_id) && !selected.contains(r.object_id)) continue;
      selected.insert(r.subject_id);
      selected.insert(r.object_id);
      kept.push_back(std::move(r));
    }
  } else {
    kept = std::move(relations);
  }
  // With a relation filter only the ends of the kept relations count. Entities that matched an
  // entity filter but have no such relation drop out.
  if (by_relation) {
    selected.clear();
    for (const auto& r : kept) {
      selected.insert(r.subject_id);
      selected.insert(r.object_id);
    }
  }
  if (selected.empty()) return std::pair{std::vector<MapEntity>{}, std::move(kept)};

  // The other end of a relation may not have matched the filters and so may be missing from the
  // list passed in. The generation is therefore read again without conditions and reduced to the
  // selected ids. This can return more entities than the limit: with limit 1 and one relation of
  // that entity, both ends come back.
  auto all = QueryMapEntitiesTx(s, map_id, generation, MapQuery{});
  if (!all) return Fail(all.error());
  std::vector<MapEntity> out;
  for (auto& e : *all) {
    if (selected.contains(e.id)) out.push_back(std::move(e));
  }
  return std::pair{std::move(out), std::move(kept)};
}

core::Result<MapEntity> GetMapEntityTx(Conn& s, const std::string& map_id, int64_t generation,
                                       const std::string& entity_id) {
  // Keeps three outcomes apart: a failed statement shows in st, a missing row leaves found empty,
  // and a row that cannot be read puts its error into found. The callback returns Ok in that last
  // case too, because the error travels in found.
  std::optional<core::Result<MapEntity>> found;
  std::string sql = "SELECT ";
  sql += ColumnList(kMapEntityFields);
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
  // Looks at the relation's row alone, so unlike QueryMapRelationsTx it also returns a relation
  // whose subject or object has been removed.
  std::optional<core::Result<MapRelation>> found;
  std::string sql = "SELECT ";
  sql += ColumnList(kMapRelationFields);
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
  auto snap = MapSnapshotViewTx(s, project_id, slot, generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->map.id;
  // The resolved number must be used from here on: the parameter may be 0, which the queries would
  // compare literally with the generation column.
  const int64_t read = snap->generation_view.generation;
  // Removed entities are part of the snapshot, but relations that touch them are not, because the
  // relation query leaves those out.
  auto entities = QueryMapEntitiesTx(s, map_id, read, MapQuery{});
  if (!entities) return Fail(entities.error());
  auto relations = QueryMapRelationsTx(s, map_id, read, MapQuery{});
  if (!relations) return Fail(relations.error());
  snap->entities = std::move(*entities);
  snap->relations = std::move(*relations);
  return snap;
}

core::Result<MapSnapshot> MapQueries::QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                                       const MapQuery& query) {
  // A query that gives only a generation or a limit does not count as filtered and is refused
  // before a connection is taken.
  if (!HasMapEntityFilter(query) && !HasMapRelationFilter(query)) {
    return Fail(Error::Wrap("map.query 必须提供至少一个过滤条件", ErrInvalidState));
  }
  auto s = store_.db().Acquire();
  auto snap = MapSnapshotViewTx(s, project_id, slot, query.generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->map.id;
  const int64_t read = snap->generation_view.generation;
  auto entities = QueryMapEntitiesTx(s, map_id, read, query);
  if (!entities) return Fail(entities.error());
  auto relations = QueryMapRelationsTx(s, map_id, read, query);
  if (!relations) return Fail(relations.error());
  // The region is applied before the names are counted and the limit is cut, so both work on the
  // entities that are really inside.
  if (!query.region_id.empty()) {
    auto inside = FilterEntitiesInRegionTx(s, map_id, read, query.region_id, std::move(*entities));
    if (!inside) return Fail(inside.error());
    entities = std::move(inside);
  }
  if (!query.entity_names.empty()) {
    // Counts the entities that passed all entity filters, before the limit. With two entities
    // named "table" and a limit of 1 the count is still 2, so a caller can see that a name is
    // ambiguous. A name without a match is listed with 0.
    for (const auto& name : query.entity_names) {
      snap->name_matches[name] =
          std::count_if(entities->begin(), entities->end(), [&](const MapEntity& e) { return e.name == name; });
    }
  }
  auto subset = LimitMapQuerySubsetTx(s, map_id, read, std::move(*entities), std::move(*relations), query);
  if (!subset) return Fail(subset.error());
  snap->entities = std::move(subset->first);
  snap->relations = std::move(subset->second);
  return snap;
}

core::Result<MapSnapshot> MapQueries::GetMapEntitiesByID(const std::string& project_id, const std::string& slot,
                                                         int64_t generation,
                                                         const std::vector<std::string>& entity_ids) {
  // One transaction covers the map record, the entities and the relations, so that the parts of
  // the snapshot belong to the same state of the database.
  auto tx = store_.db().Begin();
  if (!tx) return Fail(tx.error());
  auto snap = MapSnapshotViewTx(*tx, project_id, slot, generation);
  if (!snap) return Fail(snap.error());
  const std::string& map_id = snap->map.id;
  const int64_t read = snap->generation_view.generation;
  // The ids travel as one JSON list parameter, so that their number is not
  // bounded by the statement's parameter limit.
  core::Json list = core::Json::array();
  for (const auto& id : entity_ids) list.push_back(id);
  // An id with invalid UTF-8 would make a strict dump throw. With the replace handler the bad
  // bytes become the replacement character instead.
  const std::string ids = list.dump(-1, ' ', false, core::Json::error_handler_t::replace);

  std::string sql = "SELECT ";
  sql += ColumnList(kMapEntityFields);
  // json_each turns the list into rows. An empty list finds no entities, an unknown id is passed
  // over without an error, and an id given twice still returns its entity once.
  sql +=
      " FROM map_entities WHERE map_id = ? AND generation = ? AND id IN (SELECT value FROM json_each(?)) "
      "ORDER BY type, name, id";
  auto st = tx->Query(sql, {map_id, read, ids}, [&](const Row& row) -> core::Status {
    auto e = scanMapEntity(row);
    if (!e) return Fail(e.error());
    snap->entities.push_back(std::move(*e));
    return core::Ok();
  });
  if (!st) return Fail(st.error());

  // The empty query sets no condition, so all relations of the generation between present entities
  // come back, including those that join entities outside the requested ids.
  auto relations = QueryMapRelationsTx(*tx, map_id, read, MapQuery{});
  if (!relations) return Fail(relations.error());
  snap->relations = std::move(*relations);
  // A failed commit is reported even though nothing was written, and the snapshot is then not
  // returned.
  if (auto done = tx->Commit(); !done) return Fail(done.error());
  return snap;
}

// Counts instead of loading, with the same rules as GetMapSnapshot: removed entities count as
// entities, but relations that touch them do not. With A and B active, C removed and the relations
// A-B and A-C, the result is 3 entities and 1 relation. The map's existence is not checked, so an
// unknown id gives 0 and 0.
core::Result<MapContentCounts> MapQueries::CountMapContents(const std::string& map_id, int64_t generation) {
  MapContentCounts counts;
  auto s = store_.db().Acquire();
  auto entities = s.QueryRow("SELECT COUNT(*) FROM map_entities WHERE map_id = ? AND generation = ?",
                             {map_id, generation}, [&](const Row& row) {
                               counts.entity_count = row.Int(0);
                               return core::Ok();
                             });
  if (!entities) return Fail(entities.error());
  // Both ends must be entities of the generation that are not removed, as
  // in GetMapSnapshot. The two id sets are read from indexes alone (the
  // key of the entities and the index that holds their status) and built
  // once for the count, so no entity row is read.
  auto relations = s.QueryRow(
      "WITH present AS (SELECT id FROM map_entities WHERE map_id = ?1 AND generation = ?2), "
      "gone AS (SELECT id FROM map_entities INDEXED BY idx_map_entities_query "
      "WHERE map_id = ?1 AND generation = ?2 AND status = 'removed') "
      "SELECT COUNT(*) FROM map_relations r WHERE r.map_id = ?1 AND r.generation = ?2 "
      "AND r.subject_id IN present AND r.object_id IN present "
      "AND r.subject_id NOT IN gone AND r.object_id NOT IN gone",
      {map_id, generation}, [&](const Row& row) {
        counts.relation_count = row.Int(0);
        return core::Ok();
      });
  // If the second count fails, the first is dropped too, so a caller does not mistake a relation
  // count of 0 for a real one.
  if (!relations) return Fail(relations.error());
  return counts;
}

}  // namespace talveron::store
