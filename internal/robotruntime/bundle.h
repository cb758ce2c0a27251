// Robot runtime bundles: the key a bundle is chosen by and the bundle entry
// of the catalog.
#pragma once

#include <string>

#include "internal/robotruntime/records/virtual_robot.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robotruntime {

// Chooses a bundle. All three fields are required and compared exactly
// (case-sensitive, untrimmed).
struct MatchKey {
  std::string robot_model;
  std::string backend;
  std::string backend_profile;

  friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

// One backend profile of a bundle folder. The entries of one folder share
// name, version and path.
struct Bundle {
  std::string name;
  std::string version;
  std::string path;  // the folder that holds the bundle's bundle.yaml
  MatchKey match;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// "没有匹配的 Robot Runtime Bundle"
extern const core::Error ErrBundleNotFound;
// "Robot Runtime Bundle 匹配不唯一"
extern const core::Error ErrBundleAmbiguous;

// The key of the robot a descriptor describes: its model, backend and
// backend profile.
MatchKey MatchKeyOf(const VirtualRobotDescriptor& descriptor);

// The key as messages show it: "{RobotModel:m Backend:b BackendProfile:p}".
std::string MatchKeyText(const MatchKey& key);

// JSON forms ("robot_model", "backend", "backend_profile"; "name",
// "version", "path", "match").
core::Json ToJson(const MatchKey& key);
core::Status FromJson(const core::Json& value, MatchKey& out);
core::Json ToJson(const Bundle& bundle);
core::Status FromJson(const core::Json& value, Bundle& out);

}  // namespace talveron::robotruntime
