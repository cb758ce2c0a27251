// Semantic maps: every project owns two maps, one per slot, whose content
// lives in numbered generations; plus the geometry records and value rules
// that map contents follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// The two map slots of a project.
inline constexpr std::string_view kSimulationMapSlot = "simulation_map";
inline constexpr std::string_view kRealMapSlot = "real_map";
// The reference frame of every map.
inline constexpr std::string_view kMapFrameWorld = "world";
// The reason of a map's first generation.
inline constexpr std::string_view kInitialGenerationReason = "initial";

// True for exactly "simulation_map" and "real_map".
bool IsSemanticMapSlot(std::string_view slot);

// One row of semantic_maps.
struct SemanticMap {
  std::string id;      // row identifier; not written to JSON
  std::string map_id;  // the slot name, set from Slot when read
  std::string project_id;
  std::string slot;        // "simulation_map" or "real_map"
  int64_t generation = 0;  // current generation, from 1
  int64_t revision = 0;    // updates applied in the current generation
  std::string frame_id;
  core::Time created_at;
  core::Time updated_at;
};

// The JSON form {"map_id", "project_id", "slot", "generation", "revision",
// "frame_id", "created_at", "updated_at"} and the row (id, project_id, slot,
// generation, revision, frame_id, created_at, updated_at).
inline constexpr auto kSemanticMapFields = core::Fields<SemanticMap>(
    "SemanticMap", core::Field("id", &SemanticMap::id).NoJson(), core::Field("map_id", &SemanticMap::map_id).NoColumn(),
    core::Field("project_id", &SemanticMap::project_id), core::Field("slot", &SemanticMap::slot),
    core::Field("generation", &SemanticMap::generation), core::Field("revision", &SemanticMap::revision),
    core::Field("frame_id", &SemanticMap::frame_id), core::Field("created_at", &SemanticMap::created_at),
    core::Field("updated_at", &SemanticMap::updated_at));

core::Json ToJson(const SemanticMap& map);

// One row of map_generations.
struct MapGeneration {
  std::string map_id;  // the map's row identifier; not written to JSON
  int64_t generation = 0;
  int64_t revision = 0;
  std::string reason;
  core::Time created_at;
  std::optional<core::Time> closed_at;
};

// The JSON form {"generation", "revision", "reason", "created_at",
// "closed_at"?} and the row (map_id, generation, revision, reason,
// created_at, closed_at).
inline constexpr auto kMapGenerationFields = core::Fields<MapGeneration>(
    "MapGeneration", core::Field("map_id", &MapGeneration::map_id).NoJson(),
    core::Field("generation", &MapGeneration::generation), core::Field("revision", &MapGeneration::revision),
    core::Field("reason", &MapGeneration::reason), core::Field("created_at", &MapGeneration::created_at),
    core::Field("closed_at", &MapGeneration::closed_at));

core::Json ToJson(const MapGeneration& generation);

// ---- geometry ----

struct Position {
  double x = 0;
  double y = 0;
  double z = 0;
};

// A unit quaternion in x, y, z, w order; the identity is (0, 0, 0, 1).
struct Quaternion {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 0;
};

struct Pose {
  store::Position position;
  Quaternion orientation;
};

// The extent of an entity. size holds a box's full extents centred on the
// entity's position; points are absolute positions in the map frame.
struct Bounds {
  std::string kind;  // "", "point", "box", "cylinder", "region", "plane", "polygon"
  std::optional<store::Position> size;
  double radius = 0;
  double height = 0;
  std::vector<store::Position> points;
};

// The JSON forms of the geometry records (kept in JSON columns, no row of
// their own). Bounds leave out size when absent, radius and height when 0
// and points when empty.
inline constexpr auto kPositionFields =
    core::Fields<Position>("Position", core::Field("x", &Position::x).NoColumn(),
                           core::Field("y", &Position::y).NoColumn(), core::Field("z", &Position::z).NoColumn());
inline constexpr auto kQuaternionFields = core::Fields<Quaternion>(
    "Quaternion", core::Field("x", &Quaternion::x).NoColumn(), core::Field("y", &Quaternion::y).NoColumn(),
    core::Field("z", &Quaternion::z).NoColumn(), core::Field("w", &Quaternion::w).NoColumn());
inline constexpr auto kPoseFields = core::Fields<Pose>("Pose", core::Field("position", &Pose::position).NoColumn(),
                                                       core::Field("orientation", &Pose::orientation).NoColumn());
inline constexpr auto kBoundsFields = core::Fields<Bounds>(
    "Bounds", core::Field("kind", &Bounds::kind).NoColumn(), core::Field("size", &Bounds::size).OmitEmpty().NoColumn(),
    core::Field("radius", &Bounds::radius).OmitEmpty().NoColumn(),
    core::Field("height", &Bounds::height).OmitEmpty().NoColumn(),
    core::Field("points", &Bounds::points).OmitEmpty().NoColumn());

core::Json ToJson(const Position& position);
core::Json ToJson(const Quaternion& orientation);
core::Json ToJson(const Pose& pose);
core::Json ToJson(const Bounds& bounds);

// Decoders of the JSON forms above. Unknown keys are ignored; absent and
// null values leave the field at its zero value; a value of the wrong type
// fails.
core::Status FromJson(const core::Json& value, Position& out);
core::Status FromJson(const core::Json& value, Quaternion& out);
core::Status FromJson(const core::Json& value, Pose& out);
core::Status FromJson(const core::Json& value, Bounds& out);
core::Result<Position> PositionFromJson(const core::Json& value);
core::Result<Quaternion> QuaternionFromJson(const core::Json& value);
core::Result<Pose> PoseFromJson(const core::Json& value);
core::Result<Bounds> BoundsFromJson(const core::Json& value);

// ---- value rules of map contents ----

// True when all three coordinates are finite.
bool validatePosition(const Position& position);
// All seven numbers finite ("位姿必须是有限数值"), orientation of unit norm
// within 0.001 ("四元数必须归一化且顺序为 xyzw"); both wrap ErrInvalidState.
core::Status validatePose(const Pose& pose);
// The rules of each bounds kind; failures wrap ErrInvalidState.
core::Status validateBounds(const Bounds& bounds);
// True when the predicate may be stored as a relation: not blank and not one
// of the spatial or perceptual predicates that change as things move.
bool stableMapPredicate(std::string_view predicate);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// Creates the project's missing maps inside the caller's transaction.
core::Status EnsureSemanticMapsTx(Conn& tx, const std::string& project_id, core::Time now);
// Reads on a connection the caller holds (ErrNotFound when absent).
core::Result<SemanticMap> GetSemanticMapTx(Conn& s, const std::string& project_id, const std::string& slot);
core::Result<MapGeneration> GetMapGenerationTx(Conn& s, const std::string& map_id, int64_t generation);

// Semantic maps and their generations.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class SemanticMaps {
 public:
  explicit SemanticMaps(Store& store) : store_(store) {}

  // Creates the project's missing maps; returns them as ListSemanticMaps.
  core::Result<std::vector<SemanticMap>> EnsureSemanticMaps(const std::string& project_id, core::Time now);
  // "real_map" before "simulation_map"; empty when none.
  core::Result<std::vector<SemanticMap>> ListSemanticMaps(const std::string& project_id);
  // ErrInvalidState for a slot other than the two names; ErrNotFound when
  // the project has no map in the slot.
  core::Result<SemanticMap> GetSemanticMap(const std::string& project_id, const std::string& slot);
  core::Result<SemanticMap> GetSemanticMapByID(const std::string& map_id);
  // The generation record of a map (by row identifier), or ErrNotFound.
  core::Result<MapGeneration> GetMapGeneration(const std::string& map_id, int64_t generation);
  // Closes the current generation and opens the next one, empty, at
  // revision 0; ErrRevisionConflict when the map's revision moved.
  core::Result<SemanticMap> CreateMapGeneration(const std::string& project_id, const std::string& slot,
                                                int64_t expected_revision, const std::string& reason, core::Time now);
  // The generation must be the map's current one (ErrStaleMapGeneration) and
  // every entity must exist in it, not removed (ErrNotFound).
  core::Status ValidateMapReference(const std::string& project_id, const std::string& slot, int64_t generation,
                                    const std::vector<std::string>& entity_ids);

 private:
  core::Result<SemanticMap> GetSemanticMapByIDTx(Conn& s, const std::string& map_id);

  Store& store_;
};

}  // namespace talveron::store
