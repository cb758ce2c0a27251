/*
 * Turns the simulation runtime's records into JSON and back. A constexpr field table per record
 * names its keys, marks the optional ones and attaches hooks where a member needs its own
 * conversion, such as number maps or JSON kept as text. The macro near the end makes a record's
 * ToJson and FromJson from its table, and reading goes through the shared ReadOptions.
 * DecodeSceneSnapshot starts from the same table but then goes back to the received text, so that
 * its four lists keep the spelling that parsing and writing again would lose.
 */
#include "internal/simulation/wire.h"

#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/raw_json.h"

#include <algorithm>
#include <cctype>

namespace talveron::simulation {

namespace {

using core::Field;
using core::Json;

// Passed by the FromJson functions the macro makes, so the records share one reading rule:
// "PROGRESS" fills progress when no exact key is there.
core::JsonFields::Options ReadOptions() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// The result starts as an array, so an empty list is written as [] and not as null.
Json WriteNumbers(const std::vector<double>& list) {
  Json out = Json::array();
  for (double v : list) out.push_back(v);
  return out;
}
// Whole numbers pass as well: [1, 2.5] gives 1.0 and 2.5. The list is built aside and moved at the
// end, so a bad item leaves out as it was.
core::Status ReadNumbers(const Json& value, std::vector<double>& out) {
  if (!value.is_array()) return core::Fail("expected a list of numbers");
  std::vector<double> list;
  for (const auto& item : value) {
    if (!item.is_number()) return core::Fail("expected a list of numbers");
    list.push_back(item.get<double>());
  }
  out = std::move(list);
  return core::Ok();
}

// Keys go in by the map's sorted order, and an empty map is written as {}.
Json WriteNumberMap(const std::map<std::string, double>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}
// One value that is not a number fails the whole member, and out then keeps its former content.
core::Status ReadNumberMap(const Json& value, std::map<std::string, double>& out) {
  if (!value.is_object()) return core::Fail("expected an object of numbers");
  std::map<std::string, double> map;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_number()) return core::Fail("expected an object of numbers");
    map[k] = v.get<double>();
  }
  out = std::move(map);
  return core::Ok();
}

// Works for a record type R that has a ToJson overload; the call is resolved when the table
// instantiates the template.
template <typename R>
Json WriteRecordMap(const std::map<std::string, R>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = ToJson(v);
  return out;
}
// Counterpart of WriteRecordMap. The first entry that fails ends the reading with that entry's own
// error, which does not name the map key, and out stays untouched.
template <typename R>
core::Status ReadRecordMap(const Json& value, std::map<std::string, R>& out) {
  if (!value.is_object()) return core::Fail("expected an object");
  std::map<std::string, R> map;
  for (const auto& [k, v] : value.items()) {
    // A fresh record per entry, so a key missing from one entry cannot keep the value read for the
    // entry before.
    R rec{};
    if (auto s = FromJson(v, rec); !s) return s;
    map[k] = std::move(rec);
  }
  out = std::move(map);
  return core::Ok();
}

// A JSON value kept as its compact text ("" for none).
Json WriteRawValue(const std::string& text) { return text.empty() ? Json(nullptr) : core::RawJSON(text); }
// Takes a value of any kind, so it has no failure to return; a list, a number or an object is
// stored as its text.
core::Status ReadRawValue(const Json& value, std::string& out) {
  out = core::Marshal(value);
  return core::Ok();
}
// As ReadRawValue, but for members that must be objects: a list or a number is refused before out
// is changed.
core::Status ReadRawObject(const Json& value, std::string& out) {
  if (!value.is_object()) return core::Fail("expected an object");
  out = core::Marshal(value);
  return core::Ok();
}

// Embeds the items as JSON, so a robot is written as an object and not as a quoted string. The
// items must therefore hold JSON text.
Json WriteRawList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(core::RawJSON(item));
  return out;
}
// Works on the parsed value, where the spacing of the received text is already gone;
// DecodeSceneSnapshot replaces these items with the text as it came.
core::Status ReadRawList(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return core::Fail("expected a list");
  std::vector<std::string> items;
  for (const auto& item : value) items.push_back(core::Marshal(item));
  out = std::move(items);
  return core::Ok();
}

// ToJson and FromJson are overloaded for many records. These two wrappers pick the
// RuntimeCapability overloads, so that the table can be given the address of one plain function
// for each direction.
Json WriteCapability(const RuntimeCapability& c) { return ToJson(c); }
core::Status ReadCapability(const Json& value, RuntimeCapability& out) { return FromJson(value, out); }

// The table does write runtime_installation_id when it is set, so the code that sends a request to
// a runtime has to clear it first. A seed of 0 and a false headless are written, as they are not
// marked OmitEmpty.
constexpr auto kSceneStartRequestFields = core::Fields<SceneStartRequest>(
    "SceneStartRequest", Field("request_id", &SceneStartRequest::request_id),
    Field("runtime_profile_id", &SceneStartRequest::runtime_profile_id).OmitEmpty(),
    Field("runtime_installation_id", &SceneStartRequest::runtime_installation_id).OmitEmpty(),
    Field("runtime_bundle_id", &SceneStartRequest::runtime_bundle_id).OmitEmpty(),
    Field("layout", &SceneStartRequest::layout), Field("seed", &SceneStartRequest::seed),
    Field("headless", &SceneStartRequest::headless), Field("render_backend", &SceneStartRequest::render_backend));

// A progress of 0 is left out of the body, while a sim_time or step_count of 0 is written. Reading
// gives 0 for a missing progress, so the two cases look the same to a reader.
constexpr auto kSceneInstanceFields = core::Fields<SceneInstance>(
    "SceneInstance", Field("instance_id", &SceneInstance::instance_id),
    Field("runtime_id", &SceneInstance::runtime_id).OmitEmpty(),
    Field("runtime_profile_id", &SceneInstance::runtime_profile_id),
    Field("runtime_bundle_id", &SceneInstance::runtime_bundle_id).OmitEmpty(),
    Field("scene_key", &SceneInstance::scene_key), Field("layout", &SceneInstance::layout),
    Field("seed", &SceneInstance::seed), Field("headless", &SceneInstance::headless),
    Field("render_backend", &SceneInstance::render_backend), Field("generation", &SceneInstance::generation),
    Field("state", &SceneInstance::state), Field("progress", &SceneInstance::progress).OmitEmpty(),
    Field("sim_time", &SceneInstance::sim_time), Field("step_count", &SceneInstance::step_count),
    Field("request_id", &SceneInstance::request_id), Field("created_at", &SceneInstance::created_at),
    Field("updated_at", &SceneInstance::updated_at),
    Field("failure_reason", &SceneInstance::failure_reason).OmitEmpty());

// No key is optional here, so an empty name or a false read_only still appears in the body.
constexpr auto kSceneDescriptorFields = core::Fields<SceneDescriptor>(
    "SceneDescriptor", Field("scene_key", &SceneDescriptor::scene_key), Field("name", &SceneDescriptor::name),
    Field("scene_kind", &SceneDescriptor::scene_kind), Field("layouts", &SceneDescriptor::layouts),
    Field("robot_models", &SceneDescriptor::robot_models),
    Field("compatible_runtime_profiles", &SceneDescriptor::compatible_runtime_profiles),
    Field("read_only", &SceneDescriptor::read_only));

// endpoint has no entry: it is not written, and an "endpoint" key in a runtime's answer counts as
// unknown and cannot set it.
constexpr auto kRuntimeInfoFields = core::Fields<RuntimeInfo>(
    "RuntimeInfo", Field("runtime_installation_id", &RuntimeInfo::runtime_installation_id).OmitEmpty(),
    Field("runtime_id", &RuntimeInfo::runtime_id).OmitEmpty(),
    Field("runtime_profile_id", &RuntimeInfo::runtime_profile_id), Field("state", &RuntimeInfo::state),
    Field("engine", &RuntimeInfo::engine), Field("version", &RuntimeInfo::version).OmitEmpty(),
    Field("api_version", &RuntimeInfo::api_version).OmitEmpty(),
    Field("active_instance_id", &RuntimeInfo::active_instance_id).OmitEmpty(),
    Field("capabilities", &RuntimeInfo::capabilities).JsonHooks(&WriteCapability, &ReadCapability),
    Field("managed", &RuntimeInfo::managed));

// An issue with neither node_id nor field is written with level and message alone.
constexpr auto kValidationIssueFields = core::Fields<ValidationIssue>(
    "ValidationIssue", Field("level", &ValidationIssue::level), Field("node_id", &ValidationIssue::node_id).OmitEmpty(),
    Field("field", &ValidationIssue::field).OmitEmpty(), Field("message", &ValidationIssue::message));

// An unset descriptor is left out, whereas issues is written even when the list is empty.
constexpr auto kRuntimeBundleResultFields = core::Fields<RuntimeBundleResult>(
    "RuntimeBundleResult", Field("runtime_bundle_id", &RuntimeBundleResult::runtime_bundle_id),
    Field("scene_key", &RuntimeBundleResult::scene_key),
    Field("runtime_profile_id", &RuntimeBundleResult::runtime_profile_id),
    Field("runtime_scene_key", &RuntimeBundleResult::runtime_scene_key), Field("valid", &RuntimeBundleResult::valid),
    Field("issues", &RuntimeBundleResult::issues), Field("descriptor", &RuntimeBundleResult::descriptor).OmitEmpty());

// The four list keys are repeated in DecodeSceneSnapshot. Rename one here alone and that list
// would quietly stay in its compacted form, because the search in the raw text would no longer
// find it.
constexpr auto kSceneSnapshotFields = core::Fields<SceneSnapshot>(
    "SceneSnapshot", Field("scene_key", &SceneSnapshot::scene_key), Field("instance_id", &SceneSnapshot::instance_id),
    Field("generation", &SceneSnapshot::generation), Field("coordinate_frame", &SceneSnapshot::coordinate_frame),
    Field("robots", &SceneSnapshot::robots).JsonHooks(&WriteRawList, &ReadRawList),
    Field("objects", &SceneSnapshot::objects).JsonHooks(&WriteRawList, &ReadRawList),
    Field("regions", &SceneSnapshot::regions).JsonHooks(&WriteRawList, &ReadRawList),
    Field("sensors", &SceneSnapshot::sensors).JsonHooks(&WriteRawList, &ReadRawList),
    Field("observed_at", &SceneSnapshot::observed_at));

// metrics is not optional: empty text is written as null by WriteRawValue. The two directions use
// different hooks, since reading accepts an object where writing would embed any JSON text.
constexpr auto kSceneEvaluationFields = core::Fields<SceneEvaluation>(
    "SceneEvaluation", Field("scene_key", &SceneEvaluation::scene_key),
    Field("instance_id", &SceneEvaluation::instance_id), Field("generation", &SceneEvaluation::generation),
    Field("runtime_profile_id", &SceneEvaluation::runtime_profile_id), Field("reward", &SceneEvaluation::reward),
    Field("success", &SceneEvaluation::success), Field("terminated", &SceneEvaluation::terminated),
    Field("language", &SceneEvaluation::language).OmitEmpty(),
    Field("metrics", &SceneEvaluation::metrics).JsonHooks(&WriteRawValue, &ReadRawObject),
    Field("observed_at", &SceneEvaluation::observed_at));

constexpr auto kSensorDescriptorFields = core::Fields<SensorDescriptor>(
    "SensorDescriptor", Field("sensor_id", &SensorDescriptor::sensor_id), Field("kind", &SensorDescriptor::kind),
    Field("frame_id", &SensorDescriptor::frame_id), Field("encoding", &SensorDescriptor::encoding).OmitEmpty());

// ReadNumbers checks the kind of the items and not their count, so code that indexes position or
// quaternion_xyzw must check the size itself.
constexpr auto kPoseSnapshotFields = core::Fields<PoseSnapshot>(
    "PoseSnapshot", Field("position", &PoseSnapshot::position).JsonHooks(&WriteNumbers, &ReadNumbers),
    Field("quaternion_xyzw", &PoseSnapshot::quaternion_xyzw).JsonHooks(&WriteNumbers, &ReadNumbers),
    Field("frame_id", &PoseSnapshot::frame_id));

// effort is held in an optional, so a missing key can be told from an effort of 0; position and
// velocity cannot make that difference.
constexpr auto kJointStateSnapshotFields = core::Fields<JointStateSnapshot>(
    "JointStateSnapshot", Field("position", &JointStateSnapshot::position),
    Field("velocity", &JointStateSnapshot::velocity), Field("effort", &JointStateSnapshot::effort).OmitEmpty());

// The three maps go through hooks: joints and end_effectors hold records, grippers plain numbers.
// An empty holding_object is left out, but in_hold is written even when false.
constexpr auto kRobotStateSnapshotFields = core::Fields<RobotStateSnapshot>(
    "RobotStateSnapshot", Field("robot_id", &RobotStateSnapshot::robot_id),
    Field("generation", &RobotStateSnapshot::generation), Field("observed_at", &RobotStateSnapshot::observed_at),
    Field("base_pose", &RobotStateSnapshot::base_pose).OmitEmpty(),
    Field("joints", &RobotStateSnapshot::joints)
        .JsonHooks(&WriteRecordMap<JointStateSnapshot>, &ReadRecordMap<JointStateSnapshot>),
    Field("end_effectors", &RobotStateSnapshot::end_effectors)
        .JsonHooks(&WriteRecordMap<PoseSnapshot>, &ReadRecordMap<PoseSnapshot>),
    Field("grippers", &RobotStateSnapshot::grippers).JsonHooks(&WriteNumberMap, &ReadNumberMap),
    Field("holding_object", &RobotStateSnapshot::holding_object).OmitEmpty(),
    Field("in_hold", &RobotStateSnapshot::in_hold));

// Empty velocities are left out, while empty positions are written as {}.
constexpr auto kTrajectoryPointFields = core::Fields<TrajectoryPoint>(
    "TrajectoryPoint", Field("time_from_start_seconds", &TrajectoryPoint::time_from_start_seconds),
    Field("positions", &TrajectoryPoint::positions).JsonHooks(&WriteNumberMap, &ReadNumberMap),
    Field("velocities", &TrajectoryPoint::velocities).JsonHooks(&WriteNumberMap, &ReadNumberMap).OmitEmpty());

constexpr auto kJointTrajectoryFields = core::Fields<JointTrajectory>(
    "JointTrajectory", Field("resources", &JointTrajectory::resources), Field("frame_id", &JointTrajectory::frame_id),
    Field("points", &JointTrajectory::points));

// Uses the same TrajectoryPoint as JointTrajectory, so a base point also holds its positions as a
// map from name to number.
constexpr auto kBaseTrajectoryFields = core::Fields<BaseTrajectory>(
    "BaseTrajectory", Field("frame_id", &BaseTrajectory::frame_id), Field("points", &BaseTrajectory::points));

constexpr auto kGripperCommandFields = core::Fields<GripperCommand>(
    "GripperCommand", Field("gripper_id", &GripperCommand::gripper_id), Field("position", &GripperCommand::position),
    Field("max_effort", &GripperCommand::max_effort).OmitEmpty());

// The kCommand constants for type are spelled like the keys of the three payloads. Nothing here
// checks that type and the payload present agree: a body of type "joint_trajectory" that carries
// only a gripper_command is read without error. A timeout_seconds of 0 is left out, so a receiver
// sees it as missing.
constexpr auto kRobotDebugCommandFields = core::Fields<RobotDebugCommand>(
    "RobotDebugCommand", Field("command_id", &RobotDebugCommand::command_id),
    Field("scene_generation", &RobotDebugCommand::scene_generation), Field("type", &RobotDebugCommand::type),
    Field("timeout_seconds", &RobotDebugCommand::timeout_seconds).OmitEmpty(),
    Field("joint_trajectory", &RobotDebugCommand::joint_trajectory).OmitEmpty(),
    Field("base_trajectory", &RobotDebugCommand::base_trajectory).OmitEmpty(),
    Field("gripper_command", &RobotDebugCommand::gripper_command).OmitEmpty());

// details may be any JSON value. Being optional, it is left out when empty, unlike the metrics of
// SceneEvaluation, which then become null.
constexpr auto kRobotCommandRecordFields = core::Fields<RobotCommandRecord>(
    "RobotCommandRecord", Field("command_id", &RobotCommandRecord::command_id),
    Field("robot_id", &RobotCommandRecord::robot_id), Field("scene_generation", &RobotCommandRecord::scene_generation),
    Field("type", &RobotCommandRecord::type), Field("status", &RobotCommandRecord::status),
    Field("progress", &RobotCommandRecord::progress).OmitEmpty(),
    Field("message", &RobotCommandRecord::message).OmitEmpty(),
    Field("details", &RobotCommandRecord::details).JsonHooks(&WriteRawValue, &ReadRawValue).OmitEmpty(),
    Field("updated_at", &RobotCommandRecord::updated_at));

// position and quaternion_xyzw use the same hooks as in PoseSnapshot, so their lengths are not
// checked here either.
constexpr auto kViewerSceneCameraFields = core::Fields<ViewerSceneCamera>(
    "ViewerSceneCamera", Field("camera_id", &ViewerSceneCamera::camera_id), Field("name", &ViewerSceneCamera::name),
    Field("position", &ViewerSceneCamera::position).JsonHooks(&WriteNumbers, &ReadNumbers),
    Field("quaternion_xyzw", &ViewerSceneCamera::quaternion_xyzw).JsonHooks(&WriteNumbers, &ReadNumbers),
    Field("fovy", &ViewerSceneCamera::fovy));

constexpr auto kViewerSceneFields = core::Fields<ViewerScene>(
    "ViewerScene", Field("generation", &ViewerScene::generation), Field("scene_revision", &ViewerScene::scene_revision),
    Field("coordinate_frame", &ViewerScene::coordinate_frame), Field("content_url", &ViewerScene::content_url),
    Field("pose_stream_url", &ViewerScene::pose_stream_url),
    Field("dynamic_node_order", &ViewerScene::dynamic_node_order), Field("cameras", &ViewerScene::cameras));

}  // namespace

// Both directions use one table, so a key cannot be spelled one way for writing and another for
// reading.
#define TALVERON_SIMULATION_WIRE_IMPL(T, table)                 \
  core::Json ToJson(const T& rec) { return table.ToJson(rec); } \
  core::Status FromJson(const core::Json& value, T& out) { return table.FromJson(value, out, ReadOptions()); }

// Each record declared with TALVERON_SIMULATION_WIRE_RECORD in wire.h needs its line here; without
// it, code that calls the record's ToJson or FromJson compiles but does not link.
TALVERON_SIMULATION_WIRE_IMPL(SceneStartRequest, kSceneStartRequestFields)
TALVERON_SIMULATION_WIRE_IMPL(SceneInstance, kSceneInstanceFields)
TALVERON_SIMULATION_WIRE_IMPL(SceneDescriptor, kSceneDescriptorFields)
TALVERON_SIMULATION_WIRE_IMPL(RuntimeInfo, kRuntimeInfoFields)
TALVERON_SIMULATION_WIRE_IMPL(ValidationIssue, kValidationIssueFields)
TALVERON_SIMULATION_WIRE_IMPL(RuntimeBundleResult, kRuntimeBundleResultFields)
TALVERON_SIMULATION_WIRE_IMPL(SceneSnapshot, kSceneSnapshotFields)
TALVERON_SIMULATION_WIRE_IMPL(SceneEvaluation, kSceneEvaluationFields)
TALVERON_SIMULATION_WIRE_IMPL(SensorDescriptor, kSensorDescriptorFields)
TALVERON_SIMULATION_WIRE_IMPL(PoseSnapshot, kPoseSnapshotFields)
TALVERON_SIMULATION_WIRE_IMPL(JointStateSnapshot, kJointStateSnapshotFields)
TALVERON_SIMULATION_WIRE_IMPL(RobotStateSnapshot, kRobotStateSnapshotFields)
TALVERON_SIMULATION_WIRE_IMPL(TrajectoryPoint, kTrajectoryPointFields)
TALVERON_SIMULATION_WIRE_IMPL(JointTrajectory, kJointTrajectoryFields)
TALVERON_SIMULATION_WIRE_IMPL(BaseTrajectory, kBaseTrajectoryFields)
TALVERON_SIMULATION_WIRE_IMPL(GripperCommand, kGripperCommandFields)
TALVERON_SIMULATION_WIRE_IMPL(RobotDebugCommand, kRobotDebugCommandFields)
TALVERON_SIMULATION_WIRE_IMPL(RobotCommandRecord, kRobotCommandRecordFields)
TALVERON_SIMULATION_WIRE_IMPL(ViewerSceneCamera, kViewerSceneCameraFields)
TALVERON_SIMULATION_WIRE_IMPL(ViewerScene, kViewerSceneFields)

#undef TALVERON_SIMULATION_WIRE_IMPL

core::Result<SceneSnapshot> DecodeSceneSnapshot(std::string_view text) {
  // The full parse comes first: it turns malformed text into an error before the raw members are
  // looked up.
  auto value = core::Parse(text);
  if (!value) return core::Fail(value.error());
  SceneSnapshot out;
  // Fills the plain fields and checks the kinds. The lists get compacted items for now, so this
  // must run before raw_list, whose results it would otherwise overwrite.
  if (auto s = FromJson(*value, out); !s) return core::Fail(s.error());
  // A value that FromJson accepts without its being an object has no members to look up.
  if (!value->is_object()) return out;
  // The members as written; a key matches exactly or, failing that, without
  // regard to case, and the last of equal keys wins.
  auto members = core::RawObjectMembers(text);
  // Replaces one list with the item texts found under key. With both "Objects" and "objects"
  // present, the second is taken, wherever it stands, because an exact match goes before a folded
  // one.
  auto raw_list = [&](std::string_view key, std::vector<std::string>& list) {
    // Both point into members, which the loop walks by reference, so they stay valid after it.
    const std::string_view* exact = nullptr;
    const std::string_view* folded = nullptr;
    for (const auto& [k, v] : members) {
      // The loop does not stop at a match, so a later equal key takes the place of an earlier one.
      if (k == key) exact = &v;
      // The sizes are compared first because this form of std::equal does not know where key ends
      // and could read past it.
      if (!folded && k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        folded = &v;
      }
    }
    const std::string_view* found = exact ? exact : folded;
    // For a missing key or a null the list stays as FromJson left it.
    if (!found || !found->starts_with('[')) return;
    // Without this the raw items would follow the compacted copies, and each would appear twice.
    list.clear();
    // Builds an owned string from each item, so the snapshot does not depend on text staying
    // alive.
    for (auto item : core::RawArrayItems(*found)) list.emplace_back(item);
  };
  raw_list("robots", out.robots);
  raw_list("objects", out.objects);
  raw_list("regions", out.regions);
  raw_list("sensors", out.sensors);
  return out;
}

}  // namespace talveron::simulation
