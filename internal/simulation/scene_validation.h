// The checks of a scene document that need nothing but the document (its
// name, assets, node tree and transforms), the checks against the published
// asset catalog, and the rules of a layout's locked nodes. Every problem is
// one ValidationIssue of level "error"; a document is valid exactly when
// there is none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "internal/simulation/wire.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

struct SceneAssetCatalog;

struct ValidationResult {
  bool valid = false;
  std::vector<ValidationIssue> issues;  // written as [] when empty
};
core::Json ToJson(const ValidationResult& rec);
core::Status FromJson(const core::Json& value, ValidationResult& out);

// The issue messages joined by "; ".
std::string FormatIssues(const std::vector<ValidationIssue>& issues);

// An asset key that names a place outside the asset store: beginning with
// "/", a drive ("C:\", "C:/") or a UNC path ("\\").
bool AbsoluteAssetKey(std::string_view key);

// The document's own checks, in order: its name; per asset the id and key,
// a relative key without "..", a unique id; per node (nodes, then regions)
// id, name and kind, a unique id, a known asset, a non-zero quaternion and
// a positive scale; then every parent must be a recorded node.
std::vector<ValidationIssue> ValidateSceneStructure(const SceneDocument& document);

// The scene graph: supported node kinds with their property rules,
// normalised rotations, an acyclic parent hierarchy (each node on or below
// a cycle reported once), region nodes kept in regions and only there.
std::vector<ValidationIssue> ValidateSceneGraph(const SceneDocument& document);

// Each document asset against the catalog (field "assets.<id>"): listed
// there, described alike (metadata compared as JSON values), and, when the
// document's authoring block names allowed tags, carrying one of them.
std::vector<ValidationIssue> ValidatePublishedAssets(const SceneAssetCatalog& catalog, const SceneDocument& document);

// Every locked node of the authoring block exists (in nodes or regions):
// "仿真状态冲突: Layout 模板缺少锁定节点 <id>".
core::Status ValidateLockedNodesPresent(const SceneDocument& document);

// A change keeps every locked node of current, with its kind and asset:
// "仿真状态冲突: 锁定节点 <id> 不能删除" or "…不能替换类型或资产".
core::Status ValidateLockedNodeChanges(const SceneDocument& current, const SceneDocument& next);

}  // namespace talveron::simulation
