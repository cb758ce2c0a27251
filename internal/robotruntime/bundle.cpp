/*
 * Builds match keys from robot descriptors, formats them for messages and converts keys and
 * bundles to and from JSON. The conversions in both directions go through one field table for each
 * type, so reading and writing cannot drift apart.
 */
#include "internal/robotruntime/bundle.h"

#include "pkg/core/fields.h"
#include "pkg/core/json.h"

namespace talveron::robotruntime {

namespace {

using core::Field;

// The quoted names are the JSON keys, so changing one changes the stored form, while a member can
// be renamed freely.
constexpr auto kMatchKeyFields =
    core::Fields<MatchKey>("MatchKey", Field("robot_model", &MatchKey::robot_model),
                           Field("backend", &MatchKey::backend), Field("backend_profile", &MatchKey::backend_profile));

constexpr auto kBundleFields =
    core::Fields<Bundle>("Bundle", Field("name", &Bundle::name), Field("version", &Bundle::version),
                         Field("path", &Bundle::path), Field("match", &Bundle::match));

}  // namespace

const core::Error ErrBundleNotFound = core::Error::New("没有匹配的 Robot Runtime Bundle");
const core::Error ErrBundleAmbiguous = core::Error::New("Robot Runtime Bundle 匹配不唯一");

MatchKey MatchKeyOf(const VirtualRobotDescriptor& descriptor) {
  return MatchKey{descriptor.model, descriptor.backend, descriptor.backend_profile};
}

// Values are put in as they are, without quotes or escapes, so the text is for messages and cannot
// be reliably parsed back.
std::string MatchKeyText(const MatchKey& key) {
  return "{RobotModel:" + key.robot_model + " Backend:" + key.backend + " BackendProfile:" + key.backend_profile + "}";
}

core::Json ToJson(const MatchKey& key) { return kMatchKeyFields.ToJson(key); }
core::Status FromJson(const core::Json& value, MatchKey& out) { return kMatchKeyFields.FromJson(value, out); }
core::Json ToJson(const Bundle& bundle) { return kBundleFields.ToJson(bundle); }
core::Status FromJson(const core::Json& value, Bundle& out) { return kBundleFields.FromJson(value, out); }

}  // namespace talveron::robotruntime
