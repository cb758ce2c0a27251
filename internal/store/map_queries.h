// Semantic map contents and their reads: the entity and relation records of
// a map generation, the full snapshot of a generation and the filtered
// query used by the agents' map tool and the HTTP API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/maps.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

// Entity statuses.
inline constexpr std::string_view kMapEntityActive = "active";
inline constexpr std::string_view kMapEntityUncertain = "uncertain";
inline constexpr std::string_view kMapEntityRemoved = "removed";

// True for "active", "uncertain" and "removed".
bool IsMapEntityStatus(std::string_view status);

// One row of map_entities.
struct MapEntity {
  std::string MapID;  // the map's row identifier; not written to JSON
  int64_t Generation = 0;
  std::string ID;      // "entity-" + UUID when the writer gave none
  std::string Type;    // not blank
  std::string Name;    // not blank; not unique
  std::string Status;  // "active", "uncertain" or "removed"
  std::string FrameID; // the map's frame when the writer gave none
  store::Pose Pose;
  store::Bounds Bounds;           // kind "" when none
  core::Json Properties;          // a JSON object; {} when read
  std::string Source;             // "user", "task", "simulation" or "observation"
  std::optional<core::Time> SourceTimestamp;
  std::vector<std::string> Evidence;
  // The parts a user set by hand: any of "existence", "type", "name",
  // "frame_id", "pose", "bounds", "properties".
  std::map<std::string, bool> ManualFields;
  int64_t Revision = 0;  // 1 when created, +1 at every write
  core::Time UpdatedAt;
};

// {"generation", "id", "type", "name", "status", "frame_id", "pose",
// "bounds", "properties", "source", "source_timestamp"?, "evidence",
// "manual_fields"?, "revision", "updated_at"}.
core::Json ToJson(const MapEntity& entity);
// The JSON form above; unknown keys are ignored, absent and null values
// leave fields at their zero values.
core::Status FromJson(const core::Json& value, MapEntity& out);

// One row of map_relations.
struct MapRelation {
  std::string MapID;  // the map's row identifier; not written to JSON
  int64_t Generation = 0;
  std::string ID;  // "relation-" + UUID when the writer gave none
  std::string SubjectID;
  std::string Predicate;  // stable, stored as the writer spelled it
  std::string ObjectID;   // differs from SubjectID
  std::string Source;
  std::vector<std::string> Evidence;
  bool Manual = false;
  int64_t Revision = 0;
  core::Time UpdatedAt;
};

// {"generation", "id", "subject_id", "predicate", "object_id", "source",
// "evidence", "manual", "revision", "updated_at"}.
core::Json ToJson(const MapRelation& relation);
core::Status FromJson(const core::Json& value, MapRelation& out);

// The filter of a map query (in process only). Empty texts and lists and a
// zero generation are "not set".
struct MapQuery {
  int64_t Generation = 0;  // 0: the map's current generation
  // Entity filters.
  std::string EntityID;
  std::vector<std::string> EntityIDs;
  std::vector<std::string> EntityNames;  // exact names
  std::string EntityType;
  std::vector<std::string> EntityTypes;
  std::string Status;    // "active", "uncertain" or "removed"
  std::string RegionID;  // entities whose position lies inside this region entity
  // Relation filters.
  std::string Predicate;  // exact
  std::string SubjectID;
  std::string ObjectID;
  int Limit = 0;  // cap on entities and relations; <= 0: none
};

bool HasMapEntityFilter(const MapQuery& query);
bool HasMapRelationFilter(const MapQuery& query);

// The result of the reads and of a map update.
struct MapSnapshot {
  SemanticMap Map;           // the map as seen from the read generation
  MapGeneration Generation;  // the read generation's record
  bool ReadOnly = false;     // the read generation is not current, or closed
  std::vector<MapEntity> Entities;
  std::vector<MapRelation> Relations;
  // Per requested entity name, how many entities matched it.
  std::map<std::string, int64_t> NameMatches;
};

// {"map", "generation_view", "read_only", "entities", "relations",
// "name_matches"?}; the lists are [] when empty.
core::Json ToJson(const MapSnapshot& snapshot);

// Select lists in the order of the scan functions below.
inline constexpr std::string_view kMapEntityColumns =
    "map_id, generation, id, type, name, status, frame_id, pose_json, bounds_json, properties_json, source, "
    "source_ts, evidence_json, manual_json, revision, updated_at";
inline constexpr std::string_view kMapRelationColumns =
    "map_id, generation, id, subject_id, predicate, object_id, source, evidence_json, manual, revision, updated_at";

// Read a row selected with the columns above. The JSON columns are decoded
// in column order; the first decoding error fails the read.
core::Result<MapEntity> scanMapEntity(const Row& row);
core::Result<MapRelation> scanMapRelation(const Row& row);

// True when point lies inside bounds. A box with a size is axis-aligned
// around centre, borders included, with a height tolerance of 0.000001 for
// flat boxes; any other bounds are the closed polygon of their points in
// the x-y plane (absolute coordinates, centre unused, fewer than 3 points:
// outside), tested by the even-odd rule.
bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre);

}  // namespace talveron::store
