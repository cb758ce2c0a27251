// Semantic maps and generations: the two maps of every project, opening a
// new generation, checking references into a map, and the value rules of
// map contents.
#include "internal/store/maps.h"

#include <cmath>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// Joins the pieces verbatim, with no quoting or escaping. Callers here pass column lists, table
// names and WHERE clauses fixed in the code, and every runtime value must go through a ?
// placeholder instead.
std::string SelectFrom(std::string_view columns, std::string_view table, std::string_view where) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += " ";
  sql += where;
  return sql;
}

bool Finite(double v) { return std::isfinite(v); }

// A map row; map_id is the slot.
SemanticMap ScanSemanticMap(const Row& row) {
  // The two single-map lookups and the listing all read rows through this function, so each map
  // they return has map_id set. The separate id field stays the key that map_generations.map_id
  // and map_entities.map_id are matched against.
  SemanticMap map = Scan(kSemanticMapFields, row);
  map.map_id = map.slot;
  return map;
}

// Opens generation number generation of the map at revision 0.
core::Result<int64_t> InsertGeneration(Conn& tx, const std::string& map_id, int64_t generation,
                                       const std::string& reason, core::Time now) {
  // No closing time is set here; CreateMapGeneration writes closed_at on this row when the
  // following generation opens.
  MapGeneration g;
  g.map_id = map_id;
  g.generation = generation;
  g.reason = reason;
  g.created_at = now;
  const auto insert = Insert(kMapGenerationFields, "map_generations");
  // A plain insert without OrIgnore, so a constraint violation comes back as an error, and both
  // callers then return it before reaching any commit of their own.
  return tx.Exec(insert.Sql(), insert.Args(g));
}

// Value-initialises the result, lets the field table fill it, and drops a partly filled object
// when decoding fails. It calls none of the validate functions below, so a decoded value still has
// to be passed to them separately.
template <typename T, typename Table>
core::Result<T> Decode(const Table& table, const core::Json& value) {
  T out{};
  if (auto st = table.FromJson(value, out); !st) return Fail(st.error());
  return out;
}

}  // namespace

// ---- records ----

bool IsSemanticMapSlot(std::string_view slot) { return slot == kSimulationMapSlot || slot == kRealMapSlot; }

core::Json ToJson(const SemanticMap& map) { return kSemanticMapFields.ToJson(map); }
core::Json ToJson(const MapGeneration& generation) { return kMapGenerationFields.ToJson(generation); }
core::Json ToJson(const Position& position) { return kPositionFields.ToJson(position); }
core::Json ToJson(const Quaternion& orientation) { return kQuaternionFields.ToJson(orientation); }
core::Json ToJson(const Pose& pose) { return kPoseFields.ToJson(pose); }
core::Json ToJson(const Bounds& bounds) { return kBoundsFields.ToJson(bounds); }

// These overloads write into an object the caller already owns, while the XxxFromJson functions
// below start from a fresh value and return it or the error.
core::Status FromJson(const core::Json& value, Position& out) { return kPositionFields.FromJson(value, out); }
core::Status FromJson(const core::Json& value, Quaternion& out) { return kQuaternionFields.FromJson(value, out); }
core::Status FromJson(const core::Json& value, Pose& out) { return kPoseFields.FromJson(value, out); }
core::Status FromJson(const core::Json& value, Bounds& out) { return kBoundsFields.FromJson(value, out); }

core::Result<Position> PositionFromJson(const core::Json& value) { return Decode<Position>(kPositionFields, value); }
core::Result<Quaternion> QuaternionFromJson(const core::Json& value) {
  return Decode<Quaternion>(kQuaternionFields, value);
}
core::Result<Pose> PoseFromJson(const core::Json& value) { return Decode<Pose>(kPoseFields, value); }
core::Result<Bounds> BoundsFromJson(const core::Json& value) { return Decode<Bounds>(kBoundsFields, value); }

// ---- value rules ----

bool validatePosition(const Position& position) {
  // A NaN or infinity on one axis is enough to reject, but there is no limit on magnitude or sign.
  // validateBounds also uses this for box sizes and region points, and adds its own sign checks
  // where it needs them.
  return Finite(position.x) && Finite(position.y) && Finite(position.z);
}

core::Status validatePose(const Pose& pose) {
  const auto& q = pose.orientation;
  // Finiteness is tested before the norm so that NaN or infinite input gets its own message rather
  // than the normalisation one.
  if (!validatePosition(pose.position) || !Finite(q.x) || !Finite(q.y) || !Finite(q.z) || !Finite(q.w)) {
    return Fail(Error::Wrap("位姿必须是有限数值", ErrInvalidState));
  }
  const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // Accepts a length within 0.001 of 1. For example (0, 0, 0.6, 0.8) has length 1 and passes, (0,
  // 0, 0, 1.002) is off by 0.002 and fails, and an all-zero quaternion is off by 1 and fails. The
  // negated form also rejects a norm that is not a number, and finite components so large that
  // their squares overflow give an infinite norm, which fails too.
  if (!(std::fabs(norm - 1) <= 0.001)) {
    return Fail(Error::Wrap("四元数必须归一化且顺序为 xyzw", ErrInvalidState));
  }
  return core::Ok();
}

// Dispatches on kind and checks only the fields that kind uses, so a cylinder with a leftover size
// or point list is still accepted. A kind outside the listed ones is an error.
core::Status validateBounds(const Bounds& bounds) {
  const std::string& kind = bounds.kind;
  // A missing kind is treated like a point, which has no dimensions to check.
  if (kind.empty() || kind == "point") return core::Ok();
  if (kind == "box") {
    const auto& s = bounds.size;
    // The test for a missing size must come first, because the later operands dereference it.
    // Width and depth must be positive while z may be 0, so a size of 2 by 1 by 0 is a valid flat
    // box.
    if (!s || !validatePosition(*s) || !(s->x > 0) || !(s->y > 0) || !(s->z >= 0)) {
      return Fail(Error::Wrap("box size 非法", ErrInvalidState));
    }
    return core::Ok();
  }
  if (kind == "cylinder") {
    // Height may be 0 but radius may not, the same allowance for flat shapes as for a box.
    if (!Finite(bounds.radius) || !Finite(bounds.height) || !(bounds.radius > 0) || !(bounds.height >= 0)) {
      return Fail(Error::Wrap("cylinder 尺寸非法", ErrInvalidState));
    }
    return core::Ok();
  }
  if (kind == "region" || kind == "plane" || kind == "polygon") {
    // Counts points only: two points fail here, three go on to the finiteness check below.
    if (bounds.points.size() < 3) return Fail(Error::Wrap("区域至少需要三个点", ErrInvalidState));
    for (const auto& p : bounds.points) {
      if (!validatePosition(p)) return Fail(Error::Wrap("区域点非法", ErrInvalidState));
    }
    return core::Ok();
  }
  return Fail(Error::Wrap("不支持的 bounds.kind", ErrInvalidState));
}

// Returns false for blank predicates and for the listed names, ignoring surrounding space and
// ASCII case. Matching is on the whole word, so " Near " is rejected while "near_wall" is
// accepted.
bool stableMapPredicate(std::string_view predicate) {
  const std::string_view trimmed = core::TrimSpace(predicate);
  std::string lower(trimmed);
  for (char& c : lower) {
    // Folds only A to Z, independent of locale, so the bytes of multi-byte UTF-8 text pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kUnstable[] = {"near",        "behind",  "left_of",  "right_of",
                                                   "in_front_of", "visible", "distance", "reachable"};
  for (auto name : kUnstable) {
    if (lower == name) return false;
  }
  return !trimmed.empty();
}

// ---- helpers ----

core::Status EnsureSemanticMapsTx(Conn& tx, const std::string& project_id, core::Time now) {
  // Can be repeated on a project that already has one or both maps: each slot is handled on its
  // own and only missing ones are created. The caller owns the transaction and must commit it.
  for (std::string_view slot : {kSimulationMapSlot, kRealMapSlot}) {
    SemanticMap map;
    map.id = core::NewID("map-");
    map.project_id = project_id;
    map.slot = std::string(slot);
    map.generation = 1;
    map.frame_id = std::string(kMapFrameWorld);
    map.created_at = now;
    map.updated_at = now;
    const auto insert = Insert(kSemanticMapFields, "semantic_maps").OrIgnore();
    auto inserted = tx.Exec(insert.Sql(), insert.Args(map));
    if (!inserted) return Fail(inserted.error());
    // Zero rows means the insert was ignored and map.id was never stored. Going on would add a
    // first generation for an id that has no map row, so the slot is skipped.
    if (*inserted == 0) continue;
    auto generation = InsertGeneration(tx, map.id, 1, std::string(kInitialGenerationReason), now);
    if (!generation) return Fail(generation.error());
  }
  return core::Ok();
}

// Runs on a plain connection or inside a transaction. The slot is not checked here, so an unknown
// one yields ErrNotFound, whereas GetSemanticMap rejects it with ErrInvalidState first.
core::Result<SemanticMap> GetSemanticMapTx(Conn& s, const std::string& project_id, const std::string& slot) {
  SemanticMap map;
  auto found =
      s.QueryRow(SelectFrom(ColumnList(kSemanticMapFields), "semantic_maps", "WHERE project_id = ? AND slot = ?"),
                 {project_id, slot}, [&](const Row& row) {
                   map = ScanSemanticMap(row);
                   return core::Ok();
                 });
  // Two separate outcomes: the outer result reports a failed query, the inner flag whether a row
  // matched.
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return map;
}

core::Result<SemanticMap> SemanticMaps::GetSemanticMapByIDTx(Conn& s, const std::string& map_id) {
  SemanticMap map;
  auto found = s.QueryRow(SelectFrom(ColumnList(kSemanticMapFields), "semantic_maps", "WHERE id = ?"), {map_id},
                          [&](const Row& row) {
                            map = ScanSemanticMap(row);
                            return core::Ok();
                          });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return map;
}

core::Result<MapGeneration> GetMapGenerationTx(Conn& s, const std::string& map_id, int64_t generation) {
  MapGeneration g;
  auto found =
      s.QueryRow(SelectFrom(ColumnList(kMapGenerationFields), "map_generations", "WHERE map_id = ? AND generation = ?"),
                 {map_id, generation}, [&](const Row& row) {
                   g = Scan(kMapGenerationFields, row);
                   return core::Ok();
                 });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return g;
}

// ---- operations ----

core::Result<std::vector<SemanticMap>> SemanticMaps::EnsureSemanticMaps(const std::string& project_id, core::Time now) {
  // An unknown project ends the call with the lookup's error before a transaction is opened.
  if (auto project = Projects(store_).GetProject(project_id); !project) return Fail(project.error());
  {
    // The inner block ends the transaction object's lifetime before ListSemanticMaps acquires a
    // connection of its own.
    auto tx = store_.db().Begin();
    if (!tx) return Fail(tx.error());
    if (auto st = EnsureSemanticMapsTx(*tx, project_id, now); !st) return Fail(st.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
  }
  return ListSemanticMaps(project_id);
}

core::Result<std::vector<SemanticMap>> SemanticMaps::ListSemanticMaps(const std::string& project_id) {
  std::vector<SemanticMap> maps;
  auto s = store_.db().Acquire();
  // Sorting by slot keeps the order the same between calls. A project without maps gives an empty
  // list, not an error.
  auto st = s.Query(SelectFrom(ColumnList(kSemanticMapFields), "semantic_maps", "WHERE project_id = ? ORDER BY slot"),
                    {project_id}, [&](const Row& row) {
                      maps.push_back(ScanSemanticMap(row));
                      return core::Ok();
                    });
  if (!st) return Fail(st.error());
  return maps;
}

core::Result<SemanticMap> SemanticMaps::GetSemanticMap(const std::string& project_id, const std::string& slot) {
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto s = store_.db().Acquire();
  return GetSemanticMapTx(s, project_id, slot);
}

core::Result<SemanticMap> SemanticMaps::GetSemanticMapByID(const std::string& map_id) {
  auto s = store_.db().Acquire();
  return GetSemanticMapByIDTx(s, map_id);
}

core::Result<MapGeneration> SemanticMaps::GetMapGeneration(const std::string& map_id, int64_t generation) {
  auto s = store_.db().Acquire();
  return GetMapGenerationTx(s, map_id, generation);
}

// Optimistic update: the map is read first, then advanced only if it is still as read. With
// generation 2 at revision 5 and expected_revision 5, generation 2 gets its closing time, the map
// moves to generation 3 at revision 0, and a row for generation 3 is added, all in one
// transaction.
core::Result<SemanticMap> SemanticMaps::CreateMapGeneration(const std::string& project_id, const std::string& slot,
                                                            int64_t expected_revision, const std::string& reason,
                                                            core::Time now) {
  auto map = GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  if (map->revision != expected_revision) return Fail(ErrRevisionConflict);
  const int64_t next = map->generation + 1;
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(tx.error());
    // Runs before the guarded update, so it may touch a generation that turns out to be stale. The
    // conflict return below leaves without calling Commit.
    auto closed = tx->Exec("UPDATE map_generations SET closed_at = ? WHERE map_id = ? AND generation = ?",
                           {now, map->id, map->generation});
    if (!closed) return Fail(closed.error());
    // Guarded on the generation read as well as the revision: a competing
    // caller that opened a generation in between leaves the revision at 0
    // again, which alone would not reveal the change.
    auto advanced = tx->Exec(
        "UPDATE semantic_maps SET generation = ?, revision = 0, updated_at = ? "
        "WHERE id = ? AND revision = ? AND generation = ?",
        {next, now, map->id, expected_revision, map->generation});
    if (!advanced) return Fail(advanced.error());
    // Suppose this call read generation 2 at revision 0 and another caller then opened generation
    // 3: the revision still matches, the generation does not, and no row is updated.
    if (*advanced == 0) return Fail(ErrRevisionConflict);
    auto inserted = InsertGeneration(*tx, map->id, next, std::string(core::TrimSpace(reason)), now);
    if (!inserted) return Fail(inserted.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
  }
  // Read again after the commit, so the returned map carries the stored generation and revision,
  // not the values held from before the update.
  return GetSemanticMap(project_id, slot);
}

core::Status SemanticMaps::ValidateMapReference(const std::string& project_id, const std::string& slot,
                                                int64_t generation, const std::vector<std::string>& entity_ids) {
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto map = GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  // The reference must name exactly the current generation; an older number and one not yet opened
  // fail alike.
  if (generation != map->generation) return Fail(ErrStaleMapGeneration);
  auto s = store_.db().Acquire();
  for (const auto& entity_id : entity_ids) {
    std::string status;
    // The lookup is tied to map and generation, so an entity id known only from an earlier
    // generation is not found. An empty id list passes once the generation matches.
    auto found = s.QueryRow("SELECT status FROM map_entities WHERE map_id = ? AND generation = ? AND id = ?",
                            {map->id, generation, entity_id}, [&](const Row& row) {
                              status = row.Text(0);
                              return core::Ok();
                            });
    if (!found) return Fail(found.error());
    // An entity marked removed still has a row but counts as absent. The first id that fails ends
    // the check, and the error does not say which one it was.
    if (!*found || status == "removed") return Fail(ErrNotFound);
  }
  return core::Ok();
}

}  // namespace talveron::store
