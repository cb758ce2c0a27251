// The simulation map's view of a scene snapshot: each object, region and
// robot of the snapshot as a map entity named by its simulation source id,
// and the comparison that tells which of them would change the map.
//
// An entity made from a snapshot item carries the item's type ("region"
// for regions and for objects without a category, "robot" for robots),
// name, pose (its frame, or the snapshot's coordinate frame), bounds (a box
// of the item's extent, else a point) and properties (the item's state plus
// "source_id" and, when given, "visual_ref"), status "active", source
// "simulation", the snapshot's observation time and one evidence entry
// "scene-snapshot:<instance>".
#pragma once

#include <string>
#include <vector>

#include "internal/simulation/wire.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "pkg/core/error.h"

namespace talveron::bootstrap {

// The entities of the snapshot's objects, then its regions, then its
// robots, each paired with its source id (robots by their robot id: robots
// and scene objects share one space of source ids). The first item that
// cannot be converted fails the whole: "解析 Runtime 场景对象失败: …",
// "Runtime 场景对象缺少 source_id 或 name", "解析 Runtime Robot 状态失败: …",
// "Runtime Robot 状态缺少 robot_id 或 base_pose". A number that is not
// finite, or a position, orientation or extent of the wrong length, is a
// parse failure. An item without a pose stands at the origin with the
// identity orientation.
core::Result<std::vector<store::MapSourceEntity>> SimulationSnapshotEntities(const simulation::SceneSnapshot& snapshot);

// Whether incoming would leave stored as it is: their type, name, status,
// frame, pose, bounds and properties compared as canonical JSON, with every
// field that stored's manual marks hold taken from stored (a field a user
// set by hand never counts as a change). Evidence and observation times
// take no part.
bool SameSimulationEntity(const store::MapEntity& stored, const store::MapEntity& incoming);

// The incoming pairs that change the map, in their order: those whose
// source id no stored entity carries (the text "source_id" of its
// properties; of two with the same id the later one counts) and those
// that differ from that entity. Stored entities the snapshot no longer
// holds are not touched.
std::vector<store::MapSourceEntity> ChangedSimulationEntities(const std::vector<store::MapEntity>& stored,
                                                              std::vector<store::MapSourceEntity> incoming);

}  // namespace talveron::bootstrap
