/*
 * Checks a scene's node properties, physics settings and asset references against fixed rules and
 * returns the violations as a list, so one pass reports several problems at once. The three
 * Validate functions are independent of each other and leave their input unchanged. Unknown keys
 * are reported in byte order, and value rules run in a fixed sequence, which keeps the order of
 * issues repeatable. Absent members pass: the rules judge only what is present. Number checks all
 * rest on Numeric, which lets through finite numbers only.
 */
#include "internal/simulation/scene_rules.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {
namespace scene_rules_detail {

// As inclusive bounds, plus and minus this value admit every finite double.
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Every issue has severity "error". Physics and asset issues pass an empty node_id because they
// belong to no single node.
ValidationIssue Issue(const std::string& node_id, std::string field, std::string message) {
  return ValidationIssue{"error", node_id, std::move(field), std::move(message)};
}

// Maps each node kind to the property keys it may carry; the empty set for group means that any
// property on it is reported. The table is built on first use and deliberately never freed, so it
// stays valid during program shutdown.
const std::map<std::string, std::set<std::string>, std::less<>>& AllowedProperties() {
  static const auto* table = new std::map<std::string, std::set<std::string>, std::less<>>{
      {"group", {}},
      {"object",
       {"model", "category", "size", "rgba", "color_rgba", "static", "interactive", "mass", "inertia", "friction",
        "material", "collision"}},
      {"robot", {"model", "robot_id", "sensor_names"}},
      {"camera", {"robot_id", "sensor_kind", "width", "height", "fps", "intrinsics", "fovy"}},
      {"light", {"direction", "diffuse", "specular", "castshadow", "active"}},
      {"region", {"model", "category", "size", "rgba", "color_rgba", "static", "interactive", "material", "collision"}},
  };
  return *table;
}

// The keys of an object in byte order.
std::vector<std::string> SortedKeys(const core::Json& object) {
  // Callers check that the value is an object first. The set does the sorting, so the result does
  // not depend on how the JSON type orders its members.
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return {keys.begin(), keys.end()};
}

// Returns null for a non-object or a missing key. A key holding JSON null still gives a non-null
// pointer, so {"mass": null} reaches its rule and fails there. The pointer refers into object and
// is valid only while that is unchanged.
const core::Json* Member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value rules of a node's properties, in the order of the rule table.
class PropertyRules {
 public:
  // Keeps references only, so the node and the issue list must outlive this object.
  PropertyRules(const SceneNode& node, std::vector<ValidationIssue>& issues) : node_(node), issues_(issues) {}

  // Applies the same rules whatever the node's kind. A camera with mass -1 therefore gets two
  // issues for properties.mass: one from the key check in ValidateNodeProperties and one from
  // here. If properties is not an object, Member finds nothing and no issue is added.
  void Run() {
    const core::Json& p = node_.properties;
    Check(p, "size", [](const core::Json& v) { return PositiveNumberVector(v, 3); }, "size 必须是三个大于零的米制数值");
    for (const char* key : {"rgba", "color_rgba"}) {
      Check(
          p, key, [](const core::Json& v) { return BoundedNumberVector(v, 4, 0, 1); },
          std::string(key) + " 必须是四个 0 到 1 的数值");
    }
    Check(p, "mass", Positive, "mass 必须是大于零的千克数值");
    Check(
        p, "inertia", [](const core::Json& v) { return PositiveNumberVector(v, 3); },
        "inertia 必须是三个大于零的主惯量");
    Check(p, "friction", NonNegativeTriple, "friction 必须是三个非负数值");
    for (const char* key : {"static", "interactive"}) Check(p, key, Boolean, std::string(key) + " 必须是布尔值");
    Check(p, "sensor_names", Strings, "sensor_names 必须是字符串数组");
    for (const char* key : {"width", "height", "fps", "fovy"}) {
      Check(p, key, Positive, std::string(key) + " 必须是大于零的数值");
    }
    for (const char* key : {"direction", "diffuse", "specular"}) {
      Check(p, key, FiniteTriple, std::string(key) + " 必须是三个数值");
    }
    for (const char* key : {"castshadow", "active"}) Check(p, key, Boolean, std::string(key) + " 必须是布尔值");
    if (const core::Json* material = Member(p, "material")) Material(*material);
    if (const core::Json* collision = Member(p, "collision")) Collision(*collision);
  }

  static bool Positive(const core::Json& v) {
    auto n = Numeric(v);
    return n && *n > 0;
  }
  // The infinite upper bound leaves only the lower limit in force, and zero passes.
  static bool NonNegativeTriple(const core::Json& v) { return BoundedNumberVector(v, 3, 0, kInfinity); }
  static bool FiniteTriple(const core::Json& v) { return BoundedNumberVector(v, 3, -kMaxFinite, kMaxFinite); }
  static bool Boolean(const core::Json& v) { return v.is_boolean(); }
  static bool Strings(const core::Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      if (!item.is_string()) return false;
    }
    return true;
  }
  // Judges the value, not the JSON number type: 3 and 3.0 pass, while 2.5 and -1 fail. There is no
  // upper limit.
  static bool GroupNumber(const core::Json& v) {
    auto n = Numeric(v);
    return n && *n >= 0 && *n == std::trunc(*n);
  }

 private:
  // A missing key passes. The prefix gives nested members their full path, so a bad rgba inside
  // material is reported as properties.material.rgba.
  template <typename Rule>
  void Check(const core::Json& object, std::string_view key, Rule rule, const std::string& message,
             const std::string& field_prefix = "properties.") {
    const core::Json* value = Member(object, key);
    if (value != nullptr && !rule(*value)) Add(field_prefix + std::string(key), message);
  }

  void Material(const core::Json& material) {
    // A non-object gets this single issue, since its members cannot be examined.
    if (!material.is_object()) return Add("properties.material", "material 必须是对象");
    for (const auto& key : SortedKeys(material)) {
      if (key != "rgba") Add("properties.material." + key, "不支持的材质属性 " + key);
    }
    Check(
        material, "rgba", [](const core::Json& v) { return BoundedNumberVector(v, 4, 0, 1); },
        "material.rgba 必须是四个 0 到 1 的数值", "properties.material.");
  }

  void Collision(const core::Json& collision) {
    if (!collision.is_object()) return Add("properties.collision", "collision 必须是对象");
    static const std::set<std::string, std::less<>> kAllowed = {"enabled", "contype", "conaffinity", "friction"};
    for (const auto& key : SortedKeys(collision)) {
      if (!kAllowed.contains(key)) Add("properties.collision." + key, "不支持的碰撞属性 " + key);
    }
    const std::string prefix = "properties.collision.";
    Check(collision, "enabled", Boolean, "collision.enabled 必须是布尔值", prefix);
    Check(collision, "contype", GroupNumber, "碰撞分组必须是非负整数", prefix);
    Check(collision, "conaffinity", GroupNumber, "碰撞分组必须是非负整数", prefix);
    Check(collision, "friction", NonNegativeTriple, "collision.friction 必须是三个非负数值", prefix);
  }

  void Add(std::string field, std::string message) {
    issues_.push_back(Issue(node_.id, std::move(field), std::move(message)));
  }

  const SceneNode& node_;
  std::vector<ValidationIssue>& issues_;
};

}  // namespace scene_rules_detail
}  // namespace

// Booleans and numeric strings are not JSON numbers and give no value. Large integers may be
// rounded by the conversion to double.
std::optional<double> Numeric(const core::Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double n = value.get<double>();
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

// Null stands for an empty vector, and a null element for 0; any other non-number makes the whole
// result nullopt. So [1, null, 3] becomes {1, 0, 3}, which passes as friction but fails as size,
// where each value must exceed 0.
std::optional<std::vector<double>> NumberVector(const core::Json& value) {
  if (value.is_null()) return std::vector<double>{};
  if (!value.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_null()) {
      out.push_back(0);
      continue;
    }
    auto n = Numeric(item);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Both limits are inclusive. The length must match exactly, so null, read as an empty vector,
// fails for any non-zero size.
bool BoundedNumberVector(const core::Json& value, size_t size, double minimum, double maximum) {
  auto numbers = NumberVector(value);
  if (!numbers || numbers->size() != size) return false;
  for (double x : *numbers) {
    if (!(x >= minimum && x <= maximum)) return false;
  }
  return true;
}

// Zero is refused here, unlike in BoundedNumberVector with a minimum of 0.
bool PositiveNumberVector(const core::Json& value, size_t size) {
  auto numbers = NumberVector(value);
  if (!numbers || numbers->size() != size) return false;
  for (double x : *numbers) {
    if (!(x > 0)) return false;
  }
  return true;
}

std::vector<ValidationIssue> ValidateNodeProperties(const SceneNode& node) {
  using namespace scene_rules_detail;
  std::vector<ValidationIssue> issues;
  const auto& table = AllowedProperties();
  auto allowed = table.find(node.kind);
  // A kind that is not in the table yields no issues at all, and its property values are not
  // examined either.
  if (allowed == table.end()) return issues;
  if (node.properties.is_object()) {
    for (const auto& key : SortedKeys(node.properties)) {
      if (!allowed->second.contains(key)) {
        issues.push_back(Issue(node.id, "properties." + key, "该节点类型不支持属性 " + key));
      }
    }
  }
  PropertyRules(node, issues).Run();
  return issues;
}

std::vector<ValidationIssue> ValidateScenePhysics(const SceneDocument& document) {
  using namespace scene_rules_detail;
  std::vector<ValidationIssue> issues;
  const core::Json& physics = document.physics;
  // Physics that is not an object, including null, produces no issues.
  if (!physics.is_object()) return issues;
  for (const auto& key : SortedKeys(physics)) {
    if (key != "gravity_m_s2" && key != "timestep_seconds") {
      issues.push_back(Issue("", "physics." + key, "不支持的场景物理参数 " + key));
    }
  }
  if (const core::Json* gravity = Member(physics, "gravity_m_s2"); gravity && !PropertyRules::FiniteTriple(*gravity)) {
    issues.push_back(Issue("", "physics.gravity_m_s2", "gravity_m_s2 必须是三个有限数值"));
  }
  if (const core::Json* step = Member(physics, "timestep_seconds")) {
    auto n = Numeric(*step);
    // The range is open at 0 and closed at 0.1: 0.002 and 0.1 pass, 0 and 0.2 fail.
    if (!n || !(*n > 0 && *n <= 0.1)) {
      issues.push_back(Issue("", "physics.timestep_seconds", "物理步长必须大于 0 且不超过 0.1 秒"));
    }
  }
  return issues;
}

std::vector<ValidationIssue> ValidateAssetKinds(const SceneDocument& document) {
  using namespace scene_rules_detail;
  std::vector<ValidationIssue> issues;
  // The keys are views into the asset ids of document, which must stay unchanged while the map is
  // in use. It is filled completely before the first node is checked.
  std::map<std::string_view, const SceneAsset*> by_id;
  for (const auto& asset : document.assets) {
    const std::string field = "assets." + asset.id;
    if (asset.kind != "object" && asset.kind != "robot") {
      issues.push_back(Issue("", field + ".kind", "资产类型必须是 object 或 robot"));
    }
    if (asset.metadata.is_object()) {
      for (const auto& key : SortedKeys(asset.metadata)) {
        if (key != "model" && key != "category") {
          issues.push_back(Issue("", field + ".metadata." + key, "不支持的资产元数据 " + key));
        }
      }
    }
    if (const core::Json* model = Member(asset.metadata, "model")) {
      // The type test must come first, because get_ref throws on a value that is not a string. A
      // model made only of spaces trims to empty and is reported.
      if (!model->is_string() || core::TrimUnicodeSpace(model->get_ref<const std::string&>()).empty()) {
        issues.push_back(Issue("", field + ".metadata.model", "资产 model 必须是非空字符串"));
      }
    }
    // With duplicate ids the last asset wins. An asset of an unsupported kind is entered too, so a
    // robot node that refers to it gets its own issue as well.
    by_id[asset.id] = &asset;
  }
  auto check_node = [&](const SceneNode& node) {
    if (node.asset_id.empty()) return;
    auto found = by_id.find(node.asset_id);
    // An id that matches no asset is passed over here without an issue.
    if (found == by_id.end()) return;
    const std::string& kind = found->second->kind;
    if (node.kind == "robot") {
      if (kind != "robot") issues.push_back(Issue(node.id, "asset_id", "Robot 节点只能引用 robot 资产"));
    } else if (node.kind == "object") {
      if (kind != "object") issues.push_back(Issue(node.id, "asset_id", "Object 节点只能引用 object 资产"));
    } else {
      // Reached by kinds such as camera, light or region, whatever the kind of the asset they
      // refer to.
      issues.push_back(Issue(node.id, "asset_id", node.kind + " 节点不能直接引用资产"));
    }
  };
  // Issues come out in the order assets, nodes, regions; both node lists go through the same
  // check.
  for (const auto& node : document.nodes) check_node(node);
  for (const auto& node : document.regions) check_node(node);
  return issues;
}

}  // namespace talveron::simulation
