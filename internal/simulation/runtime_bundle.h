// The runtime bundle: the frozen form of one revision of a scene document
// that a simulation runtime can load (its content, the runtime profile it
// was validated for and the validation), stored as
// "runtime-bundles/<runtime_bundle_id>.json" in the project's simulation
// folder and sent as it is to the runtime. Bundle files are never changed
// or removed once written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "internal/simulation/scene_validation.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

inline constexpr const char* kRuntimeBundlesFolder = "runtime-bundles";
inline constexpr const char* kRuntimeBundleIDPrefix = "runtime-bundle-";

// The part of a scene document a runtime needs, copied field for field.
struct RuntimeSceneDocument {
  std::string id;
  std::string name;
  std::string description;  // omitted when empty
  std::string scene_kind;
  std::vector<SceneAsset> assets;
  std::vector<SceneNode> nodes;
  std::vector<SceneNode> regions;
  core::Json physics;     // object
  core::Json extensions;  // object; omitted when empty
};

// Keys in this order.
struct RuntimeBundle {
  std::string runtime_bundle_id;  // "runtime-bundle-" and a random UUID; also the file name
  std::string document_id;
  int64_t revision = 0;       // the document's revision at build time
  int64_t scene_version = 0;  // the document's version + 1
  std::string scene_key;      // the key the runtime registers the scene under: the document id
  std::string runtime_profile_id;
  RuntimeSceneDocument document;
  ValidationResult validation;
  core::Time created_at;
};

core::Json ToJson(const RuntimeSceneDocument& rec);
core::Status FromJson(const core::Json& value, RuntimeSceneDocument& out);
core::Json ToJson(const RuntimeBundle& rec);
core::Status FromJson(const core::Json& value, RuntimeBundle& out);

// The runtime content of a document.
RuntimeSceneDocument RuntimeSceneDocumentOf(const SceneDocument& document);

// Whether id may name a bundle file: "runtime-bundle-" followed by at least
// one character, every character of the id an ASCII letter, digit or "-",
// and short enough for a file name with its ".json".
bool AcceptedRuntimeBundleID(std::string_view id);

// Reads a project's stored bundles (the simulation service's view of the
// bundle store).
class RuntimeBundleReader {
 public:
  virtual ~RuntimeBundleReader() = default;
  // ErrNotFound itself for an id that is not accepted, a missing file or a
  // bundle that does not belong to the project.
  virtual core::Result<RuntimeBundle> LoadRuntimeBundle(const std::string& project_id,
                                                        const std::string& bundle_id) const = 0;
};

}  // namespace talveron::simulation
