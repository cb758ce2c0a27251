// Scene operations: the small typed edits of the scene editor (add a node,
// move it under another parent, delete a subtree, attach an asset, set a
// property or a transform), applied to a working copy of a draft document.
// No operation checks names, kinds, values or the hierarchy's shape: the
// document validation after the batch does.
#pragma once

#include <optional>
#include <string>

#include "internal/simulation/scene_document.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::simulation {

struct SceneOperation {
  std::string type;
  std::optional<SceneNode> node;       // CreateNode, AddRobot, AddCamera, AddRegion
  std::string node_id;                 // MoveNode, DeleteNode, AttachAsset, SetProperty, SetTransform
  std::string parent_id;               // MoveNode
  std::optional<Transform> transform;  // SetTransform
  std::string property;                // SetProperty
  std::optional<core::Json> value;     // SetProperty; a JSON null is a value
  std::string asset_id;                // AttachAsset
  std::optional<SceneAsset> asset;     // AttachAsset
};

core::Json ToJson(const SceneOperation& rec);
// Reads an operation of a request body: unknown keys are refused, at any
// depth (the free maps excepted).
core::Status FromJson(const core::Json& value, SceneOperation& out);

// Applies one operation to document in place. Plain errors for malformed
// operations ("不支持的场景操作: <type>", …), ErrNotFound itself for a node
// that does not exist.
core::Status ApplySceneOperation(SceneDocument& document, const SceneOperation& operation);

}  // namespace talveron::simulation
