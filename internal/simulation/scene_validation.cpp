/*
 * Checks a scene document in several independent passes and guards the locked nodes of a layout.
 * The functions returning a vector note an issue and carry on, so one call can report many
 * problems, while the two locked-node checks stop at the first conflict and return it as an
 * ErrConflict status. ValidateSceneStructure and ValidateSceneGraph complement each other: the
 * graph check stays silent on a zero quaternion or an unknown parent because the structure check
 * reports those. A full verdict therefore needs both lists. No state is kept between calls.
 */
#include "internal/simulation/scene_validation.h"

#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_rules.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_validation_detail {

// An empty node_id is used for problems of the document's name or assets, though a node that lacks
// an id reports one too. An empty field means the node as a whole.
ValidationIssue Issue(std::string node_id, std::string field, std::string message) {
  return ValidationIssue{"error", std::move(node_id), std::move(field), std::move(message)};
}

// Compares ASCII ranges directly, so the answer does not depend on the locale as std::isalpha
// would.
bool DriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The node of the id in nodes, else in regions; null when none.
const SceneNode* FindNode(const SceneDocument& document, const std::string& id) {
  // The loops must bind by reference: the returned pointer aims into the document's own vector and
  // lasts only while that vector is unchanged.
  for (const auto& node : document.nodes) {
    if (node.id == id) return &node;
  }
  for (const auto& node : document.regions) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// The metadata as a JSON value: keys sorted (their order does not count)
// and an absent map read as an empty one.
core::Json MetadataValue(const core::Json& metadata) {
  return metadata.is_null() ? core::Json::object() : SortedJsonKeys(metadata);
}

}  // namespace scene_validation_detail
}  // namespace

// valid is written as stored, not worked out from issues, so whoever fills the record must keep
// the two in step.
core::Json ToJson(const ValidationResult& rec) {
  core::Json issues = core::Json::array();
  for (const auto& issue : rec.issues) issues.push_back(ToJson(issue));
  return core::Json{{"valid", rec.valid}, {"issues", std::move(issues)}};
}

core::Status FromJson(const core::Json& value, ValidationResult& out) {
  core::JsonFields f(value, "ValidationResult");
  // Both fields are handed over before Done gives the only status, so out should not be relied on
  // unless that status is ok.
  f.Bool("valid", out.valid);
  f.Records("issues", out.issues, [](const core::Json& item, ValidationIssue& issue) { return FromJson(item, issue); });
  return f.Done();
}

std::string FormatIssues(const std::vector<ValidationIssue>& issues) {
  std::string out;
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += "; ";
    out += issues[i].message;
  }
  return out;
}

bool AbsoluteAssetKey(std::string_view key) {
  using scene_validation_detail::DriveLetter;
  if (key.starts_with("/") || key.starts_with("\\\\")) return true;
  // The size test comes first because it guards the three indexes. "C:/" is just long enough and
  // absolute, while "C:a.xml" has no slash in third place and is not.
  return key.size() >= 3 && DriveLetter(key[0]) && key[1] == ':' && (key[2] == '\\' || key[2] == '/');
}

std::vector<ValidationIssue> ValidateSceneStructure(const SceneDocument& document) {
  using scene_validation_detail::Issue;
  std::vector<ValidationIssue> issues;
  if (core::TrimUnicodeSpace(document.name).empty()) issues.push_back(Issue("", "name", "场景名称不能为空"));

  std::set<std::string> assets;
  for (const auto& asset : document.assets) {
    // A skipped asset is not recorded in assets, so a node that refers to its id gets a "does not
    // exist" issue as well.
    if (asset.id.empty() || asset.asset_key.empty()) {
      issues.push_back(Issue("", "assets", "资产必须包含 id 和 asset_key"));
      continue;
    }
    // ".." is matched anywhere in the text, so "a..b.xml" is refused like "x/../y.xml". The id is
    // still recorded below, which spares the nodes using it a second issue.
    if (AbsoluteAssetKey(asset.asset_key) || asset.asset_key.find("..") != std::string::npos) {
      issues.push_back(Issue("", "asset_key", "asset_key 必须是资产仓内的相对标识"));
    }
    if (!assets.insert(asset.id).second) issues.push_back(Issue("", "assets", "资产 id 重复: " + asset.id));
  }

  // One set serves both lists: an id used in nodes and again in regions is a duplicate, and a
  // parent may come from either list.
  std::set<std::string> nodes;
  auto check_node = [&](const SceneNode& node) {
    if (node.id.empty() || node.name.empty() || node.kind.empty()) {
      issues.push_back(Issue(node.id, "", "节点必须包含 id、name 和 kind"));
      return;
    }
    if (!nodes.insert(node.id).second) issues.push_back(Issue(node.id, "", "节点 id 重复"));
    if (!node.asset_id.empty() && !assets.contains(node.asset_id)) {
      issues.push_back(Issue(node.id, "asset_id", "引用的资产不存在"));
    }
    const auto& q = node.transform.quaternion_xyzw;
    if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) {
      issues.push_back(Issue(node.id, "quaternion_xyzw", "四元数不能为零"));
    }
    const auto& scale = node.transform.scale;
    if (scale[0] <= 0 || scale[1] <= 0 || scale[2] <= 0) issues.push_back(Issue(node.id, "scale", "缩放必须大于零"));
  };
  for (const auto& node : document.nodes) check_node(node);
  for (const auto& node : document.regions) check_node(node);

  // Runs after both lists have been collected, so a child may stand before its parent. An empty
  // parent_id marks a root.
  auto check_parent = [&](const SceneNode& node) {
    if (!node.parent_id.empty() && !nodes.contains(node.parent_id)) {
      issues.push_back(Issue(node.id, "parent_id", "父节点不存在"));
    }
  };
  for (const auto& node : document.nodes) check_parent(node);
  for (const auto& node : document.regions) check_parent(node);
  return issues;
}

std::vector<ValidationIssue> ValidateSceneGraph(const SceneDocument& document) {
  using scene_validation_detail::Issue;
  static const std::set<std::string, std::less<>> kSupported = {"group",  "object", "robot",
                                                                "camera", "light",  "region"};
  // These kinds are refused like unknown ones; the set only picks a message that tells the user
  // where to configure them instead.
  static const std::set<std::string, std::less<>> kConfiguredElsewhere = {"asset",  "joint",    "actuator",
                                                                          "sensor", "material", "collision"};
  std::vector<ValidationIssue> issues;
  // Node id to parent id (the last node of an id counts), and the ids in
  // the order they were first seen.
  std::unordered_map<std::string_view, std::string_view> parents;
  // The views point into the document's strings, which outlive the call. The separate list keeps
  // issues in document order, which an unordered_map would not.
  std::vector<std::string_view> order;
  auto visit = [&](const SceneNode& node) {
    if (!kSupported.contains(node.kind)) {
      issues.push_back(
          Issue(node.id, "kind",
                kConfiguredElsewhere.contains(node.kind)
                    ? "当前 native 场景不支持独立 " + node.kind + " 节点；请通过资产、Robot、Camera 或对象属性配置"
                    : "不支持的节点类型: " + node.kind));
    } else {
      for (auto& issue : ValidateNodeProperties(node)) issues.push_back(std::move(issue));
    }
    // For a repeated id the later parent replaces the earlier one, but inserted is false, so the
    // id is walked just once.
    auto [it, inserted] = parents.insert_or_assign(node.id, node.parent_id);
    if (inserted) order.push_back(it->first);
    const auto& q = node.transform.quaternion_xyzw;
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Length zero is left to ValidateSceneStructure. A quaternion (0, 0, 0, 1.001) is off by 0.001
    // and reported; one off by 1e-7 passes.
    if (norm > 0 && std::abs(norm - 1) > 1e-6) issues.push_back(Issue(node.id, "quaternion_xyzw", "四元数必须归一化"));
  };
  for (const auto& node : document.nodes) visit(node);
  for (const auto& node : document.regions) visit(node);

  std::unordered_set<std::string_view> visited;
  for (std::string_view start : order) {
    visited.clear();
    visited.insert(start);
    std::string_view parent = parents.at(start);
    // Climbs until a root, an unrecorded parent or a repeated id. With a under b and b under a,
    // starting at a adds b, then meets a again and reports a. A node c below a is reported too, as
    // its climb enters the same loop.
    while (!parent.empty()) {
      auto next = parents.find(parent);
      if (next == parents.end()) break;
      if (!visited.insert(parent).second) {
        issues.push_back(Issue(std::string(start), "parent_id", "节点层级存在循环引用"));
        break;
      }
      parent = next->second;
    }
  }

  for (const auto& node : document.nodes) {
    if (node.kind == "region") issues.push_back(Issue(node.id, "kind", "Region 必须保存在 regions 集合中"));
  }
  for (const auto& node : document.regions) {
    if (node.kind != "region") issues.push_back(Issue(node.id, "kind", "regions 集合只能包含 Region"));
  }
  return issues;
}

std::vector<ValidationIssue> ValidatePublishedAssets(const SceneAssetCatalog& catalog, const SceneDocument& document) {
  using namespace scene_validation_detail;
  std::map<std::string, const SceneAssetCatalogEntry*> by_id;
  // emplace keeps the first entry when the catalog repeats an id. The pointers are good for this
  // call, since the catalog is not modified.
  for (const auto& entry : catalog.entries) by_id.emplace(entry.asset.id, &entry);
  std::vector<ValidationIssue> issues;
  for (const auto& asset : document.assets) {
    const std::string field = "assets." + asset.id;
    auto found = by_id.find(asset.id);
    if (found == by_id.end()) {
      issues.push_back(Issue("", field, "资产不在当前发布目录中"));
      continue;
    }
    const SceneAssetCatalogEntry& entry = *found->second;
    const SceneAsset& published = entry.asset;
    if (asset.id != published.id || asset.asset_key != published.asset_key || asset.kind != published.kind ||
        MetadataValue(asset.metadata) != MetadataValue(published.metadata)) {
      issues.push_back(Issue("", field, "资产描述与发布目录不一致"));
    }
    // An empty tag list means no restriction. Tags are read from the catalog entry, not from the
    // document, and one match is enough; an entry without tags fails once a list is set.
    if (document.authoring && !document.authoring->allowed_asset_tags.empty()) {
      const auto& allowed = document.authoring->allowed_asset_tags;
      bool admitted = false;
      for (const auto& tag : entry.tags) {
        for (const auto& a : allowed) admitted = admitted || tag == a;
      }
      if (!admitted) issues.push_back(Issue("", field, "资产不属于当前公共场景允许的素材集合"));
    }
  }
  return issues;
}

core::Status ValidateLockedNodesPresent(const SceneDocument& document) {
  if (!document.authoring) return core::Ok();
  for (const auto& id : document.authoring->locked_nodes) {
    if (scene_validation_detail::FindNode(document, id) == nullptr) {
      return core::Fail(WrapSentinel(ErrConflict, "Layout 模板缺少锁定节点 " + id));
    }
  }
  return core::Ok();
}

core::Status ValidateLockedNodeChanges(const SceneDocument& current, const SceneDocument& next) {
  using scene_validation_detail::FindNode;
  if (!current.authoring) return core::Ok();
  // The ids come from current alone, so next cannot release a node by dropping it from its own
  // authoring block.
  for (const auto& id : current.authoring->locked_nodes) {
    const SceneNode* before = FindNode(current, id);
    const SceneNode* after = FindNode(next, id);
    if (before == nullptr || after == nullptr) {
      return core::Fail(WrapSentinel(ErrConflict, "锁定节点 " + id + " 不能删除"));
    }
    // Name, parent and transform are not compared, so a locked node may still be renamed or moved.
    if (before->kind != after->kind || before->asset_id != after->asset_id) {
      return core::Fail(WrapSentinel(ErrConflict, "锁定节点 " + id + " 不能替换类型或资产"));
    }
  }
  return core::Ok();
}

}  // namespace talveron::simulation
