/*
 * Converts the JSON texts of a scene snapshot into map entities and picks out those that differ
 * from what the map already stores. Each text is parsed, checked for finite numbers and read into
 * a plain struct, from which one shared function builds the entity; robots are first recast as
 * objects. The comparison copies manually marked fields from the stored side and then compares
 * canonical JSON texts. The functions share no state and hand errors back as results.
 */
#include "internal/bootstrap/simulation_map_entities.h"

#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/core/canonical_json.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::bootstrap {

namespace {

using core::Json;

// A pose of a snapshot item.
struct SnapshotPose {
  store::Position position;
  // The identity rotation in x, y, z, w order, so a pose built without input is a valid, unrotated
  // one.
  store::Quaternion orientation{0, 0, 0, 1};
  std::string frame_id;
};

// An object or region item of a snapshot.
struct SnapshotObject {
  std::string source_id;
  std::string category;
  std::string name;
  // Kept optional because a missing pose is allowed here and replaced in ObjectEntity, whereas a
  // robot without base_pose is refused.
  std::optional<SnapshotPose> pose;
  std::optional<store::Position> extent;
  Json state;  // an object, or null when absent
  std::map<std::string, std::string> visual_ref;
};

// A robot item of a snapshot.
struct SnapshotRobot {
  std::string robot_id;
  std::optional<SnapshotPose> base_pose;
  std::map<std::string, std::string> visual_ref;
};

// Shared by the pose, object and robot readers, so keys are matched by the same rule at each level
// of an item.
core::JsonFields::Options ReadOptions() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// Exactly n finite numbers.
core::Result<std::vector<double>> FiniteNumbers(const Json& value, size_t n) {
  const std::string want = "expected a list of " + std::to_string(n) + " finite numbers";
  if (!value.is_array() || value.size() != n) return core::Fail(want);
  std::vector<double> out;
  out.reserve(n);
  for (const Json& item : value) {
    if (!item.is_number()) return core::Fail(want);
    // Integers convert as well, so [1, 2.5, 3] is accepted as three doubles.
    const double v = item.get<double>();
    if (!std::isfinite(v)) return core::Fail(want);
    out.push_back(v);
  }
  return out;
}

// Assigns out only after all three numbers have passed, so a failed read leaves it unchanged.
core::Status ReadPosition(const Json& value, store::Position& out) {
  auto numbers = FiniteNumbers(value, 3);
  if (!numbers) return core::Fail(numbers.error());
  out = store::Position{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
  return core::Ok();
}

// The handlers write straight into out, so it may be partly filled when Done reports an error; the
// item parsers then drop the whole item.
core::Status ReadPose(const Json& value, SnapshotPose& out) {
  core::JsonFields f(value, "pose", ReadOptions());
  f.Custom("position", [&](const Json& v) { return ReadPosition(v, out.position); });
  f.Custom("quaternion_xyzw", [&](const Json& v) -> core::Status {
    auto numbers = FiniteNumbers(v, 4);
    if (!numbers) return core::Fail(numbers.error());
    out.orientation = store::Quaternion{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
    return core::Ok();
  });
  f.Text("frame_id", out.frame_id);
  return f.Done();
}

// An empty object is accepted and yields an empty map, which ObjectEntity treats like an absent
// visual_ref.
core::Status ReadVisualRef(const Json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return core::Fail("expected an object of texts");
  for (const auto& [key, text] : value.items()) {
    if (!text.is_string()) return core::Fail("expected an object of texts");
    out[key] = text.get<std::string>();
  }
  return core::Ok();
}

// Whether every number inside value is finite (a number too large for a
// double reads as infinite).
bool AllFinite(const Json& value) {
  // Only floating-point values can be infinite or NaN; integers, texts, booleans and null fall
  // through to true, as do empty arrays and objects.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& item : value) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

// The whole tree is checked here because state is taken over as free JSON, whose numbers do not
// pass through FiniteNumbers.
core::Result<Json> ParseItem(const std::string& text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("expected a JSON object");
  if (!AllFinite(*parsed)) return core::Fail("a number is not finite");
  return parsed;
}

core::Result<SnapshotObject> ParseObject(const std::string& text) {
  auto item = ParseItem(text);
  if (!item) return core::Fail(item.error());
  SnapshotObject out;
  core::JsonFields f(*item, "object", ReadOptions());
  f.Text("source_id", out.source_id).Text("category", out.category).Text("name", out.name);
  f.Record("pose", out.pose, ReadPose);
  f.Custom("extent", [&](const Json& v) -> core::Status {
    // Read into a local first, so extent is set only by a complete size and ObjectEntity can rely
    // on its presence to choose a box.
    store::Position size;
    if (auto read = ReadPosition(v, size); !read) return read;
    out.extent = size;
    return core::Ok();
  });
  f.Object("state", out.state);
  f.Custom("visual_ref", [&](const Json& v) { return ReadVisualRef(v, out.visual_ref); });
  // The field calls above are not checked one by one; their errors surface here, so out must not
  // be used before this test.
  if (auto done = f.Done(); !done) return core::Fail(done.error());
  return out;
}

core::Result<SnapshotRobot> ParseRobot(const std::string& text) {
  auto item = ParseItem(text);
  if (!item) return core::Fail(item.error());
  SnapshotRobot out;
  core::JsonFields f(*item, "robot", ReadOptions());
  f.Text("robot_id", out.robot_id);
  f.Record("base_pose", out.base_pose, ReadPose);
  f.Custom("visual_ref", [&](const Json& v) { return ReadVisualRef(v, out.visual_ref); });
  if (auto done = f.Done(); !done) return core::Fail(done.error());
  return out;
}

store::MapSourceEntity ObjectEntity(const simulation::SceneSnapshot& snapshot, SnapshotObject item, bool region) {
  store::MapEntity e;
  // The region flag wins over the category: a region with category "room" becomes "region", an
  // object with "cup" stays "cup", and an object with an empty category becomes "region".
  e.type = region || item.category.empty() ? "region" : item.category;
  e.name = item.name;
  e.status = std::string(store::kMapEntityActive);
  // The default pose has an empty frame_id, so an item without a pose also takes the snapshot's
  // coordinate frame on the next line.
  SnapshotPose pose = item.pose.value_or(SnapshotPose{});
  e.frame_id = pose.frame_id.empty() ? snapshot.coordinate_frame : pose.frame_id;
  e.pose = store::Pose{pose.position, pose.orientation};
  if (item.extent) {
    e.bounds.kind = "box";
    e.bounds.size = *item.extent;
  } else {
    e.bounds.kind = "point";
  }
  Json properties = item.state.is_object() ? std::move(item.state) : Json::object();
  // Written after the state is taken over, so it replaces a "source_id" key the state may carry.
  // ChangedSimulationEntities finds the stored entity again by this value.
  properties["source_id"] = item.source_id;
  if (!item.visual_ref.empty()) {
    Json visual = Json::object();
    for (auto& [key, text] : item.visual_ref) visual[key] = std::move(text);
    properties["visual_ref"] = std::move(visual);
  }
  e.properties = std::move(properties);
  e.source = std::string(store::kMapSourceSimulation);
  if (!snapshot.observed_at.IsZero()) e.source_timestamp = snapshot.observed_at;
  e.evidence = {"scene-snapshot:" + snapshot.instance_id};
  // The id is moved only now because the properties above needed their own copy of it.
  return store::MapSourceEntity{std::move(item.source_id), std::move(e)};
}

// The compared form: type, name, status, frame, pose, bounds, properties.
std::string ComparableText(const store::MapEntity& e) {
  Json comparable = Json::object();
  comparable["type"] = e.type;
  comparable["name"] = e.name;
  comparable["status"] = e.status;
  comparable["frame_id"] = e.frame_id;
  comparable["pose"] = store::ToJson(e.pose);
  comparable["bounds"] = store::ToJson(e.bounds);
  // Null properties count as an empty object, so the two forms do not show up as a difference.
  comparable["properties"] = e.properties.is_null() ? Json::object() : e.properties;
  return core::MarshalCanonical(comparable);
}

// A mark that is present but false counts the same as no mark.
bool Marked(const std::map<std::string, bool>& marks, std::string_view field) {
  auto it = marks.find(std::string(field));
  return it != marks.end() && it->second;
}

}  // namespace

core::Result<std::vector<store::MapSourceEntity>> SimulationSnapshotEntities(
    const simulation::SceneSnapshot& snapshot) {
  std::vector<store::MapSourceEntity> out;
  out.reserve(snapshot.objects.size() + snapshot.regions.size() + snapshot.robots.size());
  const auto add_object = [&](const std::string& text, bool region) -> core::Status {
    auto item = ParseObject(text);
    if (!item) return core::Fail(core::Error::Wrap("解析 Runtime 场景对象失败", item.error()));
    // An absent and an empty source_id or name are treated alike. The id is needed to pair the
    // item with its stored entity later.
    if (item->source_id.empty() || item->name.empty()) return core::Fail("Runtime 场景对象缺少 source_id 或 name");
    out.push_back(ObjectEntity(snapshot, std::move(*item), region));
    return core::Ok();
  };
  for (const std::string& text : snapshot.objects) {
    if (auto added = add_object(text, false); !added) return core::Fail(added.error());
  }
  for (const std::string& text : snapshot.regions) {
    if (auto added = add_object(text, true); !added) return core::Fail(added.error());
  }
  for (const std::string& text : snapshot.robots) {
    auto robot = ParseRobot(text);
    if (!robot) return core::Fail(core::Error::Wrap("解析 Runtime Robot 状态失败", robot.error()));
    if (robot->robot_id.empty() || !robot->base_pose) return core::Fail("Runtime Robot 状态缺少 robot_id 或 base_pose");
    // Recasting the robot as an object gives it the same frame and property rules. No extent is
    // set, so its bounds are a point, and its id also serves as its name. Robot "r1" ends up with
    // the properties virtual true and source_id "r1", plus visual_ref when given.
    SnapshotObject item;
    item.source_id = robot->robot_id;
    item.name = robot->robot_id;
    item.category = "robot";
    item.pose = std::move(robot->base_pose);
    item.state = Json{{"virtual", true}};
    item.visual_ref = std::move(robot->visual_ref);
    out.push_back(ObjectEntity(snapshot, std::move(item), false));
  }
  return out;
}

// Works on a copy of incoming and overwrites its marked fields with the stored values. If stored
// has the name "Desk" marked by hand and incoming says "table_1", both sides compare as "Desk" and
// the name causes no update.
bool SameSimulationEntity(const store::MapEntity& stored, const store::MapEntity& incoming) {
  store::MapEntity compared = incoming;
  const auto& marks = stored.manual_fields;
  // The mark for status is called "existence", unlike the other marks, which bear the name of
  // their field.
  if (Marked(marks, "existence")) compared.status = stored.status;
  if (Marked(marks, "type")) compared.type = stored.type;
  if (Marked(marks, "name")) compared.name = stored.name;
  if (Marked(marks, "frame_id")) compared.frame_id = stored.frame_id;
  if (Marked(marks, "pose")) compared.pose = stored.pose;
  if (Marked(marks, "bounds")) compared.bounds = stored.bounds;
  if (Marked(marks, "properties")) compared.properties = stored.properties;
  return ComparableText(stored) == ComparableText(compared);
}

std::vector<store::MapSourceEntity> ChangedSimulationEntities(const std::vector<store::MapEntity>& stored,
                                                              std::vector<store::MapSourceEntity> incoming) {
  // Holds pointers into stored, which must stay unchanged while the map is in use.
  std::unordered_map<std::string, const store::MapEntity*> by_source;
  by_source.reserve(stored.size());
  for (const store::MapEntity& e : stored) {
    // Entities without a non-empty text source_id cannot be matched to a snapshot item, so they
    // are left out of the index.
    if (!e.properties.is_object()) continue;
    auto source = e.properties.find("source_id");
    if (source == e.properties.end() || !source->is_string()) continue;
    const std::string& id = source->get_ref<const std::string&>();
    if (!id.empty()) by_source[id] = &e;
  }
  std::vector<store::MapSourceEntity> changed;
  for (store::MapSourceEntity& pair : incoming) {
    auto found = by_source.find(pair.source_id);
    if (found != by_source.end() && SameSimulationEntity(*found->second, pair.entity)) continue;
    // An unknown id arrives here without a comparison. Moving from the pair is fine because
    // incoming is this function's own copy.
    changed.push_back(std::move(pair));
  }
  return changed;
}

}  // namespace talveron::bootstrap
