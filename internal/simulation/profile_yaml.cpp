/*
 * Maps the keys of a profile and of its nested capabilities onto the fields of the record. Both
 * methods give Map a callback that picks the reader for each key, so the walk over the node and
 * the building of paths stay in Map. They are members of a base class, so a decoder for a larger
 * document can read a profile inside it with the same error state.
 */
#include "internal/simulation/profile_yaml.h"

namespace talveron::simulation {

using yamlstrict::Node;

// The prefix is the path of the profile within its document, and Map derives from it the path
// given to each reader.
void RuntimeProfileDecoder::Profile(const Node& n, const std::string& prefix, RuntimeProfile& out) {
  Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
    if (key == "runtime_profile_id") return Text(v, path, out.runtime_profile_id);
    if (key == "name") return Text(v, path, out.name);
    if (key == "engine") return Text(v, path, out.engine);
    if (key == "loader") return Text(v, path, out.loader);
    if (key == "api_version") return Text(v, path, out.api_version);
    if (key == "scene_kinds") return TextList(v, path, out.scene_kinds);
    if (key == "capabilities") return Capability(v, path, out.capabilities);
    if (key == "environment") return Text(v, path, out.environment);
    if (key == "environment_ready") return Bool(v, path, out.environment_ready);
    if (key == "available") return Bool(v, path, out.available);
    if (key == "availability_known") return Bool(v, path, out.availability_known);
    if (key == "unavailable_reason") return Text(v, path, out.unavailable_reason);
    return Unknown(v, path);
  });
}

// Called from Profile with the path of the capabilities key.
void RuntimeProfileDecoder::Capability(const Node& n, const std::string& prefix, RuntimeCapability& out) {
  Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
    if (key == "editable_scene") return Bool(v, path, out.editable_scene);
    if (key == "native_evaluator") return Bool(v, path, out.native_evaluator);
    if (key == "viewer") return Bool(v, path, out.viewer);
    if (key == "viewer_camera_modes") return TextList(v, path, out.viewer_camera_modes);
    if (key == "scene_step") return Bool(v, path, out.scene_step);
    if (key == "scene_reset") return Bool(v, path, out.scene_reset);
    if (key == "robot_models") return TextList(v, path, out.robot_models);
    if (key == "sensor_kinds") return TextList(v, path, out.sensor_kinds);
    return Unknown(v, path);
  });
}

}  // namespace talveron::simulation
