// Semantic maps and generations: the two maps of every project, opening a
// new generation, checking references into a map, and the value rules of
// map contents.
#include "internal/store/maps.h"

#include <cmath>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

std::string Select(std::string_view columns, std::string_view table, std::string_view where) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += " ";
  sql += where;
  return sql;
}

bool Finite(double v) { return std::isfinite(v); }

// The JSON type name used in decoding errors.
std::string TypeName(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::object: return "object";
    case core::Json::value_t::array: return "array";
    case core::Json::value_t::string: return "string";
    case core::Json::value_t::boolean: return "bool";
    case core::Json::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const core::Json& v, std::string_view field, std::string_view want) {
  return Error::New("json: cannot unmarshal " + TypeName(v) + " into field " + std::string(field) + " of type " +
                    std::string(want));
}

// Reads a number member; absent or null leaves out untouched.
core::Status ReadNumber(const core::Json& obj, const char* key, std::string_view path, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_number()) return Fail(TypeError(*it, std::string(path) + "." + key, "float64"));
  out = it->get<double>();
  return core::Ok();
}

// Absent and null decode to the zero value; anything but an object fails.
core::Status ExpectObject(const core::Json& v, std::string_view path, std::string_view type) {
  if (v.is_null() || v.is_object()) return core::Ok();
  return Fail(TypeError(v, path, type));
}

core::Result<Position> DecodePosition(const core::Json& v, std::string_view path) {
  Position p;
  if (auto st = ExpectObject(v, path, "Position"); !st) return Fail(st.error());
  if (v.is_null()) return p;
  if (auto st = ReadNumber(v, "x", path, p.x); !st) return Fail(st.error());
  if (auto st = ReadNumber(v, "y", path, p.y); !st) return Fail(st.error());
  if (auto st = ReadNumber(v, "z", path, p.z); !st) return Fail(st.error());
  return p;
}

core::Result<Quaternion> DecodeQuaternion(const core::Json& v, std::string_view path) {
  Quaternion q;
  if (auto st = ExpectObject(v, path, "Quaternion"); !st) return Fail(st.error());
  if (v.is_null()) return q;
  if (auto st = ReadNumber(v, "x", path, q.x); !st) return Fail(st.error());
  if (auto st = ReadNumber(v, "y", path, q.y); !st) return Fail(st.error());
  if (auto st = ReadNumber(v, "z", path, q.z); !st) return Fail(st.error());
  if (auto st = ReadNumber(v, "w", path, q.w); !st) return Fail(st.error());
  return q;
}

const core::Json& Member(const core::Json& obj, const char* key) {
  static const core::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

// ---- records ----

bool IsSemanticMapSlot(std::string_view slot) { return slot == kSimulationMapSlot || slot == kRealMapSlot; }

core::Json ToJson(const SemanticMap& map) {
  core::Json j = core::Json::object();
  j["map_id"] = map.map_id;
  j["project_id"] = map.project_id;
  j["slot"] = map.slot;
  j["generation"] = map.generation;
  j["revision"] = map.revision;
  j["frame_id"] = map.frame_id;
  j["created_at"] = map.created_at.FormatRFC3339Nano();
  j["updated_at"] = map.updated_at.FormatRFC3339Nano();
  return j;
}

core::Json ToJson(const MapGeneration& generation) {
  core::Json j = core::Json::object();
  j["generation"] = generation.generation;
  j["revision"] = generation.revision;
  j["reason"] = generation.reason;
  j["created_at"] = generation.created_at.FormatRFC3339Nano();
  if (generation.closed_at) j["closed_at"] = generation.closed_at->FormatRFC3339Nano();
  return j;
}

SemanticMap scanSemanticMap(const Row& row) {
  SemanticMap m;
  m.id = row.Text(0);
  m.project_id = row.Text(1);
  m.slot = row.Text(2);
  m.map_id = m.slot;
  m.generation = row.Int(3);
  m.revision = row.Int(4);
  m.frame_id = row.Text(5);
  m.created_at = row.Time(6);
  m.updated_at = row.Time(7);
  return m;
}

MapGeneration scanMapGeneration(const Row& row) {
  MapGeneration g;
  g.map_id = row.Text(0);
  g.generation = row.Int(1);
  g.revision = row.Int(2);
  g.reason = row.Text(3);
  g.created_at = row.Time(4);
  g.closed_at = row.OptTime(5);
  return g;
}

core::Json ToJson(const Position& position) {
  core::Json j = core::Json::object();
  j["x"] = position.x;
  j["y"] = position.y;
  j["z"] = position.z;
  return j;
}

core::Json ToJson(const Quaternion& orientation) {
  core::Json j = core::Json::object();
  j["x"] = orientation.x;
  j["y"] = orientation.y;
  j["z"] = orientation.z;
  j["w"] = orientation.w;
  return j;
}

core::Json ToJson(const Pose& pose) {
  core::Json j = core::Json::object();
  j["position"] = ToJson(pose.position);
  j["orientation"] = ToJson(pose.orientation);
  return j;
}

core::Json ToJson(const Bounds& bounds) {
  core::Json j = core::Json::object();
  j["kind"] = bounds.kind;
  if (bounds.size) j["size"] = ToJson(*bounds.size);
  if (bounds.radius != 0) j["radius"] = bounds.radius;
  if (bounds.height != 0) j["height"] = bounds.height;
  if (!bounds.points.empty()) {
    core::Json points = core::Json::array();
    for (const auto& p : bounds.points) points.push_back(ToJson(p));
    j["points"] = std::move(points);
  }
  return j;
}

core::Result<Position> PositionFromJson(const core::Json& value) { return DecodePosition(value, "Position"); }

core::Result<Quaternion> QuaternionFromJson(const core::Json& value) {
  return DecodeQuaternion(value, "Quaternion");
}

core::Result<Pose> PoseFromJson(const core::Json& value) {
  Pose pose;
  if (auto st = ExpectObject(value, "Pose", "Pose"); !st) return Fail(st.error());
  auto position = DecodePosition(Member(value, "position"), "Pose.position");
  if (!position) return Fail(position.error());
  pose.position = *position;
  auto orientation = DecodeQuaternion(Member(value, "orientation"), "Pose.orientation");
  if (!orientation) return Fail(orientation.error());
  pose.orientation = *orientation;
  return pose;
}

core::Result<Bounds> BoundsFromJson(const core::Json& value) {
  Bounds b;
  if (auto st = ExpectObject(value, "Bounds", "Bounds"); !st) return Fail(st.error());
  const auto& kind = Member(value, "kind");
  if (!kind.is_null()) {
    if (!kind.is_string()) return Fail(TypeError(kind, "Bounds.kind", "string"));
    b.kind = kind.get<std::string>();
  }
  const auto& size = Member(value, "size");
  if (!size.is_null()) {
    auto p = DecodePosition(size, "Bounds.size");
    if (!p) return Fail(p.error());
    b.size = *p;
  }
  if (value.is_object()) {
    if (auto st = ReadNumber(value, "radius", "Bounds", b.radius); !st) return Fail(st.error());
    if (auto st = ReadNumber(value, "height", "Bounds", b.height); !st) return Fail(st.error());
  }
  const auto& points = Member(value, "points");
  if (!points.is_null()) {
    if (!points.is_array()) return Fail(TypeError(points, "Bounds.points", "[]Position"));
    for (const auto& item : points) {
      auto p = DecodePosition(item, "Bounds.points");
      if (!p) return Fail(p.error());
      b.points.push_back(*p);
    }
  }
  return b;
}

// ---- value rules ----

bool validatePosition(const Position& position) {
  return Finite(position.x) && Finite(position.y) && Finite(position.z);
}

core::Status validatePose(const Pose& pose) {
  const auto& q = pose.orientation;
  if (!validatePosition(pose.position) || !Finite(q.x) || !Finite(q.y) || !Finite(q.z) || !Finite(q.w)) {
    return Fail(Error::Wrap("位姿必须是有限数值", ErrInvalidState));
  }
  const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!(std::fabs(norm - 1) <= 0.001)) {
    return Fail(Error::Wrap("四元数必须归一化且顺序为 xyzw", ErrInvalidState));
  }
  return core::Ok();
}

core::Status validateBounds(const Bounds& bounds) {
  const std::string& kind = bounds.kind;
  if (kind.empty() || kind == "point") return core::Ok();
  if (kind == "box") {
    const auto& s = bounds.size;
    if (!s || !validatePosition(*s) || !(s->x > 0) || !(s->y > 0) || !(s->z >= 0)) {
      return Fail(Error::Wrap("box size 非法", ErrInvalidState));
    }
    return core::Ok();
  }
  if (kind == "cylinder") {
    if (!Finite(bounds.radius) || !Finite(bounds.height) || !(bounds.radius > 0) || !(bounds.height >= 0)) {
      return Fail(Error::Wrap("cylinder 尺寸非法", ErrInvalidState));
    }
    return core::Ok();
  }
  if (kind == "region" || kind == "plane" || kind == "polygon") {
    if (bounds.points.size() < 3) return Fail(Error::Wrap("区域至少需要三个点", ErrInvalidState));
    for (const auto& p : bounds.points) {
      if (!validatePosition(p)) return Fail(Error::Wrap("区域点非法", ErrInvalidState));
    }
    return core::Ok();
  }
  return Fail(Error::Wrap("不支持的 bounds.kind", ErrInvalidState));
}

bool stableMapPredicate(std::string_view predicate) {
  const std::string_view trimmed = core::TrimSpace(predicate);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kUnstable[] = {"near",     "behind",  "left_of",  "right_of",
                                                   "in_front_of", "visible", "distance", "reachable"};
  for (auto name : kUnstable) {
    if (lower == name) return false;
  }
  return !trimmed.empty();
}

// ---- helpers ----

core::Status EnsureSemanticMapsTx(Conn& tx, const std::string& project_id, core::Time now) {
  for (std::string_view slot : {kSimulationMapSlot, kRealMapSlot}) {
    const std::string id = core::NewID("map-");
    auto inserted = tx.Exec(
        "INSERT OR IGNORE INTO semantic_maps (id, project_id, slot, generation, revision, frame_id, created_at, "
        "updated_at) VALUES (?, ?, ?, 1, 0, ?, ?, ?)",
        {id, project_id, slot, kMapFrameWorld, now, now});
    if (!inserted) return Fail(inserted.error());
    if (*inserted == 0) continue;
    auto generation = tx.Exec(
        "INSERT INTO map_generations (map_id, generation, reason, created_at, revision) VALUES (?, 1, ?, ?, 0)",
        {id, kInitialGenerationReason, now});
    if (!generation) return Fail(generation.error());
  }
  return core::Ok();
}

core::Result<SemanticMap> GetSemanticMapTx(Conn& s, const std::string& project_id,
                                                  const std::string& slot) {
  SemanticMap map;
  auto found = s.QueryRow(Select(kSemanticMapColumns, "semantic_maps", "WHERE project_id = ? AND slot = ?"),
                          {project_id, slot}, [&](const Row& row) {
                            map = scanSemanticMap(row);
                            return core::Ok();
                          });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return map;
}

core::Result<SemanticMap> SemanticMaps::getSemanticMapByIDTx(Conn& s, const std::string& map_id) {
  SemanticMap map;
  auto found = s.QueryRow(Select(kSemanticMapColumns, "semantic_maps", "WHERE id = ?"), {map_id},
                          [&](const Row& row) {
                            map = scanSemanticMap(row);
                            return core::Ok();
                          });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return map;
}

core::Result<MapGeneration> GetMapGenerationTx(Conn& s, const std::string& map_id, int64_t generation) {
  MapGeneration g;
  auto found = s.QueryRow(Select(kMapGenerationColumns, "map_generations", "WHERE map_id = ? AND generation = ?"),
                          {map_id, generation}, [&](const Row& row) {
                            g = scanMapGeneration(row);
                            return core::Ok();
                          });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return g;
}

// ---- operations ----

core::Result<std::vector<SemanticMap>> SemanticMaps::EnsureSemanticMaps(const std::string& project_id, core::Time now) {
  if (auto project = Projects(store_).GetProject(project_id); !project) return Fail(project.error());
  {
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
  auto st = s.Query(Select(kSemanticMapColumns, "semantic_maps", "WHERE project_id = ? ORDER BY slot"), {project_id},
                    [&](const Row& row) {
                      maps.push_back(scanSemanticMap(row));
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
  return getSemanticMapByIDTx(s, map_id);
}

core::Result<MapGeneration> SemanticMaps::GetMapGeneration(const std::string& map_id, int64_t generation) {
  auto s = store_.db().Acquire();
  return GetMapGenerationTx(s, map_id, generation);
}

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
    if (*advanced == 0) return Fail(ErrRevisionConflict);
    auto inserted = tx->Exec(
        "INSERT INTO map_generations (map_id, generation, reason, created_at, revision) VALUES (?, ?, ?, ?, 0)",
        {map->id, next, std::string(core::TrimSpace(reason)), now});
    if (!inserted) return Fail(inserted.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
  }
  return GetSemanticMap(project_id, slot);
}

core::Status SemanticMaps::ValidateMapReference(const std::string& project_id, const std::string& slot, int64_t generation,
                                         const std::vector<std::string>& entity_ids) {
  if (!IsSemanticMapSlot(slot)) return Fail(ErrInvalidState);
  auto map = GetSemanticMap(project_id, slot);
  if (!map) return Fail(map.error());
  if (generation != map->generation) return Fail(ErrStaleMapGeneration);
  auto s = store_.db().Acquire();
  for (const auto& entity_id : entity_ids) {
    std::string status;
    auto found = s.QueryRow("SELECT status FROM map_entities WHERE map_id = ? AND generation = ? AND id = ?",
                            {map->id, generation, entity_id}, [&](const Row& row) {
                              status = row.Text(0);
                              return core::Ok();
                            });
    if (!found) return Fail(found.error());
    if (!*found || status == "removed") return Fail(ErrNotFound);
  }
  return core::Ok();
}

}  // namespace talveron::store
