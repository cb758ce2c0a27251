/*
 * Converts virtual robot descriptors, with their tools and capabilities, to and from JSON. Each
 * record has one constant field table that serves both directions, so the public functions at the
 * end only pass their arguments to it. Reading adds options that loosen key matching, and the
 * descriptor's configuration goes through a pair of hooks because it is held as JSON text, not as
 * a struct.
 */
#include "internal/robotruntime/records/virtual_robot.h"

#include "pkg/core/fields.h"
#include "pkg/core/json.h"

namespace talveron::robotruntime {

namespace {

using core::Field;

// Shared by the three readers below, so that a key such as "Robot_ID" fills robot_id; writing
// keeps the spelling in the tables.
core::JsonFields::Options ReadOptions() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

// Non-empty text goes out as raw JSON, so it nests as an object instead of a quoted string;
// whoever fills the field must supply valid JSON.
core::Json WriteObjectText(const std::string& text) { return text.empty() ? core::Json(nullptr) : core::RawJSON(text); }
// The type check comes before the assignment, so an array, string or number fails and leaves out
// unchanged. An accepted object is marshalled again: {"a": 1} is stored as {"a":1}.
core::Status ReadObjectText(const core::Json& value, std::string& out) {
  if (!value.is_object()) return core::Fail("VirtualRobotDescriptor.configuration: expected an object");
  out = core::Marshal(value);
  return core::Ok();
}

// No field is omitted here, so a tool with zero forces still writes all its keys.
constexpr auto kRobotToolFields = core::Fields<RobotTool>(
    "RobotTool", Field("tool_ref", &RobotTool::tool_ref), Field("side", &RobotTool::side),
    Field("kind", &RobotTool::kind), Field("frame", &RobotTool::frame), Field("joint", &RobotTool::joint),
    Field("travel_m", &RobotTool::travel_m), Field("normal_force_n", &RobotTool::normal_force_n),
    Field("maximum_force_n", &RobotTool::maximum_force_n));

constexpr auto kRobotCapabilityFields = core::Fields<RobotCapability>(
    "RobotCapability", Field("commands", &RobotCapability::commands), Field("sensors", &RobotCapability::sensors),
    Field("frames", &RobotCapability::frames));

// joint_names and end_effectors are written even when empty, while package_directories, grippers
// and tools are then left out.
constexpr auto kVirtualRobotDescriptorFields = core::Fields<VirtualRobotDescriptor>(
    "VirtualRobotDescriptor", Field("robot_id", &VirtualRobotDescriptor::robot_id),
    Field("scene_instance_id", &VirtualRobotDescriptor::scene_instance_id).OmitEmpty(),
    Field("model", &VirtualRobotDescriptor::model), Field("backend", &VirtualRobotDescriptor::backend),
    Field("kind", &VirtualRobotDescriptor::kind), Field("coordinate_frame", &VirtualRobotDescriptor::coordinate_frame),
    Field("sdk_package", &VirtualRobotDescriptor::sdk_package),
    Field("backend_profile", &VirtualRobotDescriptor::backend_profile),
    Field("endpoint", &VirtualRobotDescriptor::endpoint).OmitEmpty(),
    Field("urdf_path", &VirtualRobotDescriptor::urdf_path).OmitEmpty(),
    Field("package_directories", &VirtualRobotDescriptor::package_directories).OmitEmpty(),
    Field("joint_names", &VirtualRobotDescriptor::joint_names),
    Field("end_effectors", &VirtualRobotDescriptor::end_effectors),
    Field("grippers", &VirtualRobotDescriptor::grippers).OmitEmpty(),
    Field("tools", &VirtualRobotDescriptor::tools).OmitEmpty(),
    Field("capabilities", &VirtualRobotDescriptor::capabilities),
    Field("configuration", &VirtualRobotDescriptor::configuration)
        .JsonHooks(&WriteObjectText, &ReadObjectText)
        .OmitEmpty());

}  // namespace

core::Json ToJson(const RobotTool& rec) { return kRobotToolFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, RobotTool& out) {
  return kRobotToolFields.FromJson(value, out, ReadOptions());
}
core::Json ToJson(const RobotCapability& rec) { return kRobotCapabilityFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, RobotCapability& out) {
  return kRobotCapabilityFields.FromJson(value, out, ReadOptions());
}
core::Json ToJson(const VirtualRobotDescriptor& rec) { return kVirtualRobotDescriptorFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, VirtualRobotDescriptor& out) {
  return kVirtualRobotDescriptorFields.FromJson(value, out, ReadOptions());
}

}  // namespace talveron::robotruntime
