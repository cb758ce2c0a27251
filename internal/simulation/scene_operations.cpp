/*
 * Reads scene operations from JSON, writes them back and applies them to a scene document.
 * FromJson fills a SceneOperation strictly, and ApplySceneOperation picks by its type the helper
 * that edits the document. The helpers find nodes by id in both the node and the region list, and
 * do their checks before the first change, so a refused operation leaves the document as it was.
 * Operations build on each other: a parent or an asset must be in the document before a later one
 * can name it.
 */
#include "internal/simulation/scene_operations.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/simulation/errors.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_operations_detail {

// Since keys match in any letter case here, code that looks up a key of the same object by hand
// must do so too, as Lookup does.
core::JsonFields::Options StrictKeys() {
  core::JsonFields::Options options;
  options.refuse_unknown_keys = true;
  options.match_keys_ignoring_case = true;
  return options;
}

// The object's value under key, matched exactly or else without regard to
// letter case; null when the key is absent.
const core::Json* Lookup(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match wins over one that differs in case, whichever comes first.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    // The sizes are compared first because std::equal reads as many characters of key as name has.
    // Only the letters A to Z are folded.
    if (name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// The first node of the id, in nodes and then in regions.
SceneNode* FindNode(SceneDocument& document, const std::string& id) {
  // The result points into one of the two vectors, so it must not be used after nodes are added to
  // or erased from that vector.
  for (auto& node : document.nodes) {
    if (node.id == id) return &node;
  }
  for (auto& node : document.regions) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// A null kind keeps the kind the node came with; otherwise kind replaces it.
core::Status AddNode(SceneDocument& document, const SceneOperation& op, const char* kind) {
  if (!op.node) return core::Fail(core::Error::New("新增节点必须提供 node"));
  // Nodes and regions share one set of ids, so a robot cannot take the id of a region.
  if (FindNode(document, op.node->id) != nullptr) {
    return core::Fail(core::Error::New("节点 id 已存在: " + op.node->id));
  }
  // The new node is not in the document yet, so it cannot name itself as parent, and in a series
  // of operations parents must come before their children.
  if (!op.node->parent_id.empty() && FindNode(document, op.node->parent_id) == nullptr) {
    return core::Fail(core::Error::New("父节点不存在: " + op.node->parent_id));
  }
  SceneNode node = *op.node;
  // The kind is set before the list is chosen: AddRegion with a node of kind "object" still lands
  // in regions. The choice is exact, so "Region" lands in nodes.
  if (kind != nullptr) node.kind = kind;
  (node.kind == "region" ? document.regions : document.nodes).push_back(std::move(node));
  return core::Ok();
}

// An empty parent_id makes the node a root. A parent from the node's own subtree is accepted, so a
// cycle can arise here, which the loop in DeleteNode has to cope with.
core::Status MoveNode(SceneDocument& document, const SceneOperation& op) {
  SceneNode* node = FindNode(document, op.node_id);
  if (node == nullptr) return core::Fail(ErrNotFound);
  if (!op.parent_id.empty() && FindNode(document, op.parent_id) == nullptr) {
    return core::Fail(core::Error::New("父节点不存在: " + op.parent_id));
  }
  node->parent_id = op.parent_id;
  return core::Ok();
}

core::Status DeleteNode(SceneDocument& document, const SceneOperation& op) {
  // Refused before the search, because an empty id among the doomed would match the empty
  // parent_id of every root.
  if (op.node_id.empty()) return core::Fail(core::Error::New("DeleteNode 必须提供 node_id"));
  if (FindNode(document, op.node_id) == nullptr) return core::Fail(ErrNotFound);
  std::set<std::string> doomed = {op.node_id};
  // Children may be listed before their parents, so one pass is not enough. With the list c (under
  // b), b (under a), a, deleting a dooms b in the first pass and c in the second; the third finds
  // nothing and ends the loop. Only a new id counts as growth, so a cycle ends too.
  for (bool grew = true; grew;) {
    grew = false;
    auto pass = [&](const std::vector<SceneNode>& list) {
      for (const auto& node : list) {
        if (doomed.contains(node.parent_id) && doomed.insert(node.id).second) grew = true;
      }
    };
    pass(document.nodes);
    // Regions are part of the same hierarchy and can hang under a node, or a node under them.
    pass(document.regions);
  }
  auto gone = [&](const SceneNode& node) { return doomed.contains(node.id); };
  // Assets stay, even those that no remaining node uses.
  std::erase_if(document.nodes, gone);
  std::erase_if(document.regions, gone);
  return core::Ok();
}

// Sorting the keys makes metadata equal whatever order its keys were written in. Null and an empty
// object still differ.
bool SameAsset(const SceneAsset& a, const SceneAsset& b) {
  return a.id == b.id && a.asset_key == b.asset_key && a.kind == b.kind &&
         SortedJsonKeys(a.metadata) == SortedJsonKeys(b.metadata);
}

core::Status AttachAsset(SceneDocument& document, const SceneOperation& op) {
  if (op.asset_id.empty()) return core::Fail(core::Error::New("AttachAsset 必须提供 asset_id"));
  // Searches again on each call, because adding an asset may move the vector's contents and leave
  // an earlier pointer dangling.
  auto stored = [&]() -> const SceneAsset* {
    for (const auto& asset : document.assets) {
      if (asset.id == op.asset_id) return &asset;
    }
    return nullptr;
  };
  bool add = false;
  if (op.asset) {
    if (op.asset->id.empty() || op.asset->id != op.asset_id) {
      return core::Fail(core::Error::New("asset.id 必须与 asset_id 一致"));
    }
    const SceneAsset* existing = stored();
    // An asset given again with the same content is accepted and not added twice; with other
    // content it would change what other nodes refer to, so it is refused.
    if (existing != nullptr && !SameAsset(*existing, *op.asset)) {
      return core::Fail(core::Error::New("资产 " + op.asset_id + " 已存在且内容不同"));
    }
    add = existing == nullptr;
  }
  // The node is looked up before the asset is added, so an unknown node leaves no unused asset
  // behind.
  SceneNode* node = FindNode(document, op.node_id);
  if (node == nullptr) return core::Fail(ErrNotFound);
  if (add) document.assets.push_back(*op.asset);
  // An asset just added is found here, so this fails only when the operation brought none and the
  // document has none of that id.
  if (stored() == nullptr) return core::Fail(core::Error::New("资产不存在: " + op.asset_id));
  node->asset_id = op.asset_id;
  return core::Ok();
}

core::Status SetProperty(SceneDocument& document, const SceneOperation& op) {
  // The property is trimmed for this test only: " mass" is later stored with its blank. A JSON
  // null passes as a value.
  if (core::TrimUnicodeSpace(op.property).empty() || !op.value) {
    return core::Fail(core::Error::New("SetProperty 必须提供 property 和 value"));
  }
  const core::Json& value = *op.value;
  if (op.node_id.empty()) {
    if (op.property != "physics") return core::Fail(core::Error::New("没有 node_id 时 SetProperty 只允许修改 physics"));
    if (!value.is_object()) return core::Fail(core::Error::New("physics 必须是对象"));
    // Replaces the physics as a whole; keys missing from the new value are gone. The same holds
    // for extensions and properties below.
    document.physics = value;
    return core::Ok();
  }
  SceneNode* node = FindNode(document, op.node_id);
  if (node == nullptr) return core::Fail(ErrNotFound);
  if (op.property == "name") {
    if (!value.is_string() || core::TrimUnicodeSpace(value.get_ref<const std::string&>()).empty()) {
      return core::Fail(core::Error::New("name 必须是非空字符串"));
    }
    node->name = value.get<std::string>();
  } else if (op.property == "extensions") {
    if (!value.is_object()) return core::Fail(core::Error::New("extensions 必须是对象"));
    node->extensions = value;
  } else if (op.property == "properties") {
    if (!value.is_object()) return core::Fail(core::Error::New("properties 必须是对象"));
    node->properties = value;
  } else {
    // Any other name is a key inside properties, which may still be null and must become an object
    // first. A null value is stored under the key and does not remove it.
    if (!node->properties.is_object()) node->properties = core::Json::object();
    node->properties[op.property] = value;
  }
  return core::Ok();
}

core::Status SetTransform(SceneDocument& document, const SceneOperation& op) {
  if (!op.transform) return core::Fail(core::Error::New("SetTransform 必须提供 transform"));
  SceneNode* node = FindNode(document, op.node_id);
  if (node == nullptr) return core::Fail(ErrNotFound);
  // Nothing is merged: parts the request left out overwrite the node's old ones too.
  node->transform = *op.transform;
  return core::Ok();
}

}  // namespace scene_operations_detail
}  // namespace

core::Json ToJson(const SceneOperation& rec) {
  core::Json out = core::Json::object();
  out["type"] = rec.type;
  if (rec.node) out["node"] = ToJson(*rec.node);
  // Empty texts are left out and read back as empty. A MoveNode to the root thus has no parent_id,
  // while a null value is written, because it differs from none.
  if (!rec.node_id.empty()) out["node_id"] = rec.node_id;
  if (!rec.parent_id.empty()) out["parent_id"] = rec.parent_id;
  if (rec.transform) out["transform"] = ToJson(*rec.transform);
  if (!rec.property.empty()) out["property"] = rec.property;
  if (rec.value) out["value"] = *rec.value;
  if (!rec.asset_id.empty()) out["asset_id"] = rec.asset_id;
  if (rec.asset) out["asset"] = ToJson(*rec.asset);
  return out;
}

core::Status FromJson(const core::Json& value, SceneOperation& out) {
  using namespace scene_operations_detail;
  core::JsonFields f(value, "SceneOperation", StrictKeys());
  f.Text("type", out.type);
  f.Record("node", out.node, [](const core::Json& v, SceneNode& node) { return FromJsonStrict(v, node); });
  f.Text("node_id", out.node_id);
  f.Text("parent_id", out.parent_id);
  f.Record("transform", out.transform, [](const core::Json& v, Transform& t) { return FromJsonStrict(v, t); });
  f.Text("property", out.property);
  core::Json raw;
  // Read so that "value" counts as a known key. The result is not used, since raw is null both for
  // a null and for an absent key; Lookup tells them apart below.
  f.Value("value", raw);
  f.Text("asset_id", out.asset_id);
  f.Record("asset", out.asset, [](const core::Json& v, SceneAsset& asset) { return FromJsonStrict(v, asset); });
  if (auto done = f.Done(); !done) return done;
  // A null value is a value; only an absent key is none.
  if (const core::Json* given = Lookup(value, "value")) out.value = *given;
  return core::Ok();
}

core::Status ApplySceneOperation(SceneDocument& document, const SceneOperation& operation) {
  using namespace scene_operations_detail;
  // Types are compared exactly, unlike the keys: "createnode" is not supported.
  const std::string& type = operation.type;
  if (type == "CreateNode") return AddNode(document, operation, nullptr);
  if (type == "AddRobot") return AddNode(document, operation, "robot");
  if (type == "AddCamera") return AddNode(document, operation, "camera");
  if (type == "AddRegion") return AddNode(document, operation, "region");
  if (type == "MoveNode") return MoveNode(document, operation);
  if (type == "DeleteNode") return DeleteNode(document, operation);
  if (type == "AttachAsset") return AttachAsset(document, operation);
  if (type == "SetProperty") return SetProperty(document, operation);
  if (type == "SetTransform") return SetTransform(document, operation);
  return core::Fail(core::Error::New("不支持的场景操作: " + type));
}

}  // namespace talveron::simulation
