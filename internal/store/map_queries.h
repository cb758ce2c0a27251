// Semantic map contents and their reads: the entity and relation records of
// a map generation, the full snapshot of a generation and the filtered
// query used by the agents' map tool and the HTTP API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/maps.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// Entity statuses.
inline constexpr std::string_view kMapEntityActive = "active";
inline constexpr std::string_view kMapEntityUncertain = "uncertain";
inline constexpr std::string_view kMapEntityRemoved = "removed";

// True for "active", "uncertain" and "removed".
bool IsMapEntityStatus(std::string_view status);

// One row of map_entities.
struct MapEntity {
  std::string map_id;  // the map's row identifier; not written to JSON
  int64_t generation = 0;
  std::string id;        // "entity-" + UUID when the writer gave none
  std::string type;      // not blank
  std::string name;      // not blank; not unique
  std::string status;    // "active", "uncertain" or "removed"
  std::string frame_id;  // the map's frame when the writer gave none
  store::Pose pose;
  store::Bounds bounds;   // kind "" when none
  core::Json properties;  // a JSON object; {} when read
  std::string source;     // "user", "task", "simulation" or "observation"
  std::optional<core::Time> source_timestamp;
  std::vector<std::string> evidence;
  // The parts a user set by hand: any of "existence", "type", "name",
  // "frame_id", "pose", "bounds", "properties".
  std::map<std::string, bool> manual_fields;
  int64_t revision = 0;  // 1 when created, +1 at every write
  core::Time updated_at;
};

// The JSON form of an entity's manual marks and of its properties (always
// an object); read hooks of kMapEntityFields.
core::Json MapManualFieldsJson(const std::map<std::string, bool>& marks);
core::Status ReadMapManualFields(const core::Json& value, std::map<std::string, bool>& out);
core::Json MapPropertiesJson(const core::Json& properties);
core::Status ReadMapProperties(const core::Json& value, core::Json& out);

// The JSON form {"generation", "id", "type", "name", "status", "frame_id",
// "pose", "bounds", "properties", "source", "source_timestamp"?, "evidence",
// "manual_fields"?, "revision", "updated_at"} and the row, columns in this
// order; the *_json columns hold the JSON form of their field.
inline constexpr auto kMapEntityFields = core::Fields<MapEntity>(
    "MapEntity", core::Field("map_id", &MapEntity::map_id).NoJson(), core::Field("generation", &MapEntity::generation),
    core::Field("id", &MapEntity::id), core::Field("type", &MapEntity::type), core::Field("name", &MapEntity::name),
    core::Field("status", &MapEntity::status), core::Field("frame_id", &MapEntity::frame_id),
    core::Field("pose", &MapEntity::pose).Column("pose_json"),
    core::Field("bounds", &MapEntity::bounds).Column("bounds_json"),
    core::Field("properties", &MapEntity::properties)
        .Column("properties_json")
        .JsonHooks(MapPropertiesJson, ReadMapProperties),
    core::Field("source", &MapEntity::source),
    core::Field("source_timestamp", &MapEntity::source_timestamp).Column("source_ts"),
    core::Field("evidence", &MapEntity::evidence).Column("evidence_json"),
    core::Field("manual_fields", &MapEntity::manual_fields)
        .Column("manual_json")
        .OmitEmpty()
        .JsonHooks(MapManualFieldsJson, ReadMapManualFields),
    core::Field("revision", &MapEntity::revision), core::Field("updated_at", &MapEntity::updated_at));

core::Json ToJson(const MapEntity& entity);
// The JSON form above; unknown keys are ignored, absent and null values
// leave fields at their zero values.
core::Status FromJson(const core::Json& value, MapEntity& out);

// One row of map_relations.
struct MapRelation {
  std::string map_id;  // the map's row identifier; not written to JSON
  int64_t generation = 0;
  std::string id;  // "relation-" + UUID when the writer gave none
  std::string subject_id;
  std::string predicate;  // stable, stored as the writer spelled it
  std::string object_id;  // differs from subject_id
  std::string source;
  std::vector<std::string> evidence;
  bool manual = false;
  int64_t revision = 0;
  core::Time updated_at;
};

// The JSON form {"generation", "id", "subject_id", "predicate",
// "object_id", "source", "evidence", "manual", "revision", "updated_at"} and
// the row, columns in this order.
inline constexpr auto kMapRelationFields = core::Fields<MapRelation>(
    "MapRelation", core::Field("map_id", &MapRelation::map_id).NoJson(),
    core::Field("generation", &MapRelation::generation), core::Field("id", &MapRelation::id),
    core::Field("subject_id", &MapRelation::subject_id), core::Field("predicate", &MapRelation::predicate),
    core::Field("object_id", &MapRelation::object_id), core::Field("source", &MapRelation::source),
    core::Field("evidence", &MapRelation::evidence).Column("evidence_json"),
    core::Field("manual", &MapRelation::manual), core::Field("revision", &MapRelation::revision),
    core::Field("updated_at", &MapRelation::updated_at));

core::Json ToJson(const MapRelation& relation);
core::Status FromJson(const core::Json& value, MapRelation& out);

// The filter of a map query (in process only). Empty texts and lists and a
// zero generation are "not set".
struct MapQuery {
  int64_t generation = 0;  // 0: the map's current generation
  // Entity filters.
  std::string entity_id;
  std::vector<std::string> entity_ids;
  std::vector<std::string> entity_names;  // exact names
  std::string entity_type;
  std::vector<std::string> entity_types;
  std::string status;     // "active", "uncertain" or "removed"
  std::string region_id;  // entities whose position lies inside this region entity
  // Relation filters.
  std::string predicate;  // exact
  std::string subject_id;
  std::string object_id;
  int limit = 0;  // cap on entities and relations; <= 0: none
};

bool HasMapEntityFilter(const MapQuery& query);
bool HasMapRelationFilter(const MapQuery& query);

// The result of the reads and of a map update.
struct MapSnapshot {
  SemanticMap map;                // the map as seen from the read generation
  MapGeneration generation_view;  // the read generation's record
  bool read_only = false;         // the read generation is not current, or closed
  std::vector<MapEntity> entities;
  std::vector<MapRelation> relations;
  // Per requested entity name, how many entities matched it.
  std::map<std::string, int64_t> name_matches;
};

// The sizes of a generation's lists.
struct MapContentCounts {
  int64_t entity_count = 0;
  int64_t relation_count = 0;
};

core::Json MapNameMatchesJson(const std::map<std::string, int64_t>& counts);
core::Status ReadMapNameMatches(const core::Json& value, std::map<std::string, int64_t>& out);

// {"map", "generation_view", "read_only", "entities", "relations",
// "name_matches"?}; the lists are [] when empty. Not stored.
inline constexpr auto kMapSnapshotFields =
    core::Fields<MapSnapshot>("MapSnapshot", core::Field("map", &MapSnapshot::map).NoColumn(),
                              core::Field("generation_view", &MapSnapshot::generation_view).NoColumn(),
                              core::Field("read_only", &MapSnapshot::read_only).NoColumn(),
                              core::Field("entities", &MapSnapshot::entities).NoColumn(),
                              core::Field("relations", &MapSnapshot::relations).NoColumn(),
                              core::Field("name_matches", &MapSnapshot::name_matches)
                                  .NoColumn()
                                  .OmitEmpty()
                                  .JsonHooks(MapNameMatchesJson, ReadMapNameMatches));

core::Json ToJson(const MapSnapshot& snapshot);

// Rows of map_entities and map_relations (the columns of the tables above):
// plain columns as the store reads them, the *_json columns decoded as the
// JSON form of their field, in column order; the first error fails the read.
core::Result<MapEntity> scanMapEntity(const Row& row);
core::Result<MapRelation> scanMapRelation(const Row& row);
// The values of those columns for an INSERT, in the same order; JSON that
// cannot be written (such as NaN) fails.
core::Result<std::vector<Arg>> MapEntityRowArgs(const MapEntity& entity);
core::Result<std::vector<Arg>> MapRelationRowArgs(const MapRelation& relation);

// True when point lies inside bounds. A box with a size is axis-aligned
// around centre, borders included, with a height tolerance of 0.000001 for
// flat boxes; any other bounds are the closed polygon of their points in
// the x-y plane (absolute coordinates, centre unused, fewer than 3 points:
// outside), tested by the even-odd rule.
bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// ErrNotFound (bare) when absent.
core::Result<MapEntity> GetMapEntityTx(Conn& s, const std::string& map_id, int64_t generation,
                                       const std::string& entity_id);
core::Result<MapRelation> GetMapRelationTx(Conn& s, const std::string& map_id, int64_t generation,
                                           const std::string& relation_id);

// Reading semantic maps: snapshots, queries and source links.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class MapQueries {
 public:
  explicit MapQueries(Store& store) : store_(store) {}

  // Every entity and relation of the generation (0: the current one);
  // relations touching a removed entity are left out. An older or closed
  // generation is read-only and its map shows that generation's number,
  // last revision and closing time.
  core::Result<MapSnapshot> GetMapSnapshot(const std::string& project_id, const std::string& slot, int64_t generation);
  // The matching subset: matched entities with their related neighbours,
  // matched relations with their endpoint entities. At least one entity or
  // relation filter is required ("map.query 必须提供至少一个过滤条件").
  core::Result<MapSnapshot> QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                             const MapQuery& query);
  // The generation (0: the current one) as GetMapSnapshot shows it, but
  // holding only the entities whose id is one of entity_ids (any status,
  // ordered by type, name, id), with all of its relations between two
  // entities that are not removed (ordered by predicate, subject, object,
  // id); read in one transaction. Ids are matched exactly as given;
  // repeats are harmless and their number has no limit.
  core::Result<MapSnapshot> GetMapEntitiesByID(const std::string& project_id, const std::string& slot,
                                               int64_t generation, const std::vector<std::string>& entity_ids);
  // The entities of a generation of a map (by row identifier), of any
  // status, and its relations whose two ends exist and are not removed:
  // the sizes of GetMapSnapshot's lists, counted without reading them.
  core::Result<MapContentCounts> CountMapContents(const std::string& map_id, int64_t generation);

 private:
  // The map seen from a generation (0: current) with the generation record
  // and the read-only flag; no entities or relations yet.
  core::Result<MapSnapshot> MapSnapshotViewTx(Conn& s, const std::string& project_id, const std::string& slot,
                                              int64_t generation);
  // Entities of the generation matching the entity filters except the
  // region, ordered by type, name, id.
  core::Result<std::vector<MapEntity>> QueryMapEntitiesTx(Conn& s, const std::string& map_id, int64_t generation,
                                                          const MapQuery& query);
  // Relations between non-removed entities matching the relation filters,
  // ordered by predicate, subject, object, id.
  core::Result<std::vector<MapRelation>> QueryMapRelationsTx(Conn& s, const std::string& map_id, int64_t generation,
                                                             const MapQuery& query);
  core::Result<std::vector<MapEntity>> FilterEntitiesInRegionTx(Conn& s, const std::string& map_id, int64_t generation,
                                                                const std::string& region_id,
                                                                std::vector<MapEntity> entities);
  core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> LimitMapQuerySubsetTx(
      Conn& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
      std::vector<MapRelation> relations, const MapQuery& query);

  Store& store_;
};

}  // namespace talveron::store
