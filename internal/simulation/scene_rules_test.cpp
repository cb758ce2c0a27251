/*
 * Pins the exact field paths, messages and order that the scene rules and the scene graph check
 * report. The property and physics tests are tables of JSON text; the asset and graph tests build
 * a whole document by hand. Input goes through J and Node into a node or document, the validator
 * runs, and its issues are flattened to strings that are compared with literals. Where the order
 * is not fixed, an unordered matcher is used; elsewhere a reordering of the rules fails the test
 * just as a changed message does.
 */
#include "internal/simulation/scene_rules.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/scene_validation.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace scene_rules_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Starts with a unit rotation and unit scale, so that a graph test sees a rotation issue only on
// the nodes whose quaternion it changes itself.
SceneNode Node(std::string id, std::string kind, core::Json properties = core::Json()) {
  SceneNode node;
  node.id = std::move(id);
  node.name = node.id;
  node.kind = std::move(kind);
  node.properties = std::move(properties);
  // The order is x, y, z, w, so the identity rotation has its 1 at the end.
  node.transform.quaternion_xyzw = {0, 0, 0, 1};
  node.transform.scale = {1, 1, 1};
  return node;
}

// "field|message" per issue.
std::vector<std::string> Lines(const std::vector<ValidationIssue>& issues) {
  // Node id and level are dropped here; the graph test builds its own lines because it has to tell
  // nodes apart.
  std::vector<std::string> out;
  for (const auto& issue : issues) out.push_back(issue.field + "|" + issue.message);
  return out;
}

// The parse result is dereferenced unchecked, so callers must pass well-formed JSON.
core::Json J(const char* text) { return *core::Parse(text); }

TEST(SceneRules, NumericHelpers) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Numeric(J("2")), 2.0);
  EXPECT_EQ(Numeric(J("0.5")), 0.5);
  EXPECT_FALSE(Numeric(J("\"2\"")));
  EXPECT_FALSE(Numeric(J("true")));
  EXPECT_FALSE(Numeric(J("null")));
  // JSON text has no way to write infinity, so the value is built directly.
  EXPECT_FALSE(Numeric(core::Json(inf)));
  EXPECT_THAT(*NumberVector(J("null")), IsEmpty());
  // A null member counts as 0 and keeps its place, so the list still has three members.
  EXPECT_THAT(*NumberVector(J("[1,null,2]")), ElementsAre(1, 0, 2));
  EXPECT_FALSE(NumberVector(J("[[1]]")));
  EXPECT_FALSE(NumberVector(J("[\"1\"]")));
  EXPECT_FALSE(NumberVector(J("[true]")));
  EXPECT_FALSE(NumberVector(J("{}")));
  EXPECT_FALSE(NumberVector(core::Json::array({1.0, inf})));
  EXPECT_TRUE(BoundedNumberVector(J("[0,1]"), 2, 0, 1));
  // All members lie within 0 to 1; the list fails on its length alone.
  EXPECT_FALSE(BoundedNumberVector(J("[0,1,1]"), 2, 0, 1));
  EXPECT_FALSE(BoundedNumberVector(J("[0,1.01]"), 2, 0, 1));
  EXPECT_TRUE(PositiveNumberVector(J("[0.1,2,3]"), 3));
  // The bound is strict: 0.1 passes in the line above, 0 does not.
  EXPECT_FALSE(PositiveNumberVector(J("[0.1,2,0]"), 3));
}

TEST(SceneRules, PropertyValues) {
  // Rows worth knowing: rgba [1,null,0,1] passes because null reads as 0, while size null reads as
  // an empty list and fails the count of three. A camera with size [1,1] gets two issues, since a
  // key its kind does not allow still has its value checked. A joint and an empty kind have no
  // table, so mass 0 passes there.
  struct Case {
    const char* kind;
    const char* properties;
    // In the order the rules report them; an empty list means the properties are accepted.
    std::vector<std::string> issues;
  } cases[] = {
      {"object", R"({"rgba":[1,0.5,0,1]})", {}},
      {"object", R"({"rgba":[1,null,0,1]})", {}},
      {"object", R"({"rgba":[1,0.5,0]})", {"properties.rgba|rgba 必须是四个 0 到 1 的数值"}},
      {"object", R"({"rgba":[1.2,0,0,1]})", {"properties.rgba|rgba 必须是四个 0 到 1 的数值"}},
      {"object", R"({"color_rgba":["1",0,0,1]})", {"properties.color_rgba|color_rgba 必须是四个 0 到 1 的数值"}},
      {"object", R"({"size":[0.5,0.5,0]})", {"properties.size|size 必须是三个大于零的米制数值"}},
      {"object", R"({"size":null})", {"properties.size|size 必须是三个大于零的米制数值"}},
      {"object", R"({"inertia":[1,-1,1]})", {"properties.inertia|inertia 必须是三个大于零的主惯量"}},
      {"object", R"({"friction":[0,0,0]})", {}},
      {"object", R"({"friction":[-0.1,0,0]})", {"properties.friction|friction 必须是三个非负数值"}},
      {"object", R"({"mass":0.001})", {}},
      {"object", R"({"mass":0})", {"properties.mass|mass 必须是大于零的千克数值"}},
      {"object", R"({"mass":"2"})", {"properties.mass|mass 必须是大于零的千克数值"}},
      {"object",
       R"({"static":1,"interactive":"true"})",
       {"properties.static|static 必须是布尔值", "properties.interactive|interactive 必须是布尔值"}},
      {"object", R"({"collision":{"contype":2,"conaffinity":1,"enabled":true,"friction":[1,0,0]}})", {}},
      {"object", R"({"collision":{"contype":1.5}})", {"properties.collision.contype|碰撞分组必须是非负整数"}},
      {"object", R"({"collision":{"conaffinity":-1}})", {"properties.collision.conaffinity|碰撞分组必须是非负整数"}},
      {"object", R"({"collision":{"margin":1}})", {"properties.collision.margin|不支持的碰撞属性 margin"}},
      {"object", R"({"collision":[1]})", {"properties.collision|collision 必须是对象"}},
      {"object",
       R"({"collision":{"enabled":1,"friction":[-1,0,0]}})",
       {"properties.collision.enabled|collision.enabled 必须是布尔值",
        "properties.collision.friction|collision.friction 必须是三个非负数值"}},
      {"object",
       R"({"material":{"rgba":[0,0,0,2],"shine":1}})",
       {"properties.material.shine|不支持的材质属性 shine",
        "properties.material.rgba|material.rgba 必须是四个 0 到 1 的数值"}},
      {"object", R"({"material":"red"})", {"properties.material|material 必须是对象"}},
      {"robot", R"({"sensor_names":[]})", {}},
      {"robot", R"({"sensor_names":["front",3]})", {"properties.sensor_names|sensor_names 必须是字符串数组"}},
      {"robot", R"({"sensor_names":null})", {"properties.sensor_names|sensor_names 必须是字符串数组"}},
      {"camera",
       R"({"width":640,"height":0,"fps":"30","fovy":45,"intrinsics":"any","sensor_kind":1})",
       {"properties.height|height 必须是大于零的数值", "properties.fps|fps 必须是大于零的数值"}},
      {"camera", R"({"size":[1,1,1]})", {"properties.size|该节点类型不支持属性 size"}},
      {"camera",
       R"({"size":[1,1]})",
       {"properties.size|该节点类型不支持属性 size", "properties.size|size 必须是三个大于零的米制数值"}},
      {"light", R"({"direction":[0,0,-1],"diffuse":[1,1,1],"castshadow":true,"active":false})", {}},
      {"light",
       R"({"specular":[1,1],"active":0})",
       {"properties.specular|specular 必须是三个数值", "properties.active|active 必须是布尔值"}},
      {"region", R"({"mass":1})", {"properties.mass|该节点类型不支持属性 mass"}},
      {"joint", R"({"mass":0})", {}},
      {"", R"({"mass":0})", {}},
  };
  for (const auto& c : cases) {
    // Compares whole vectors, so order and count matter; the streamed kind and properties show
    // which row failed.
    EXPECT_EQ(Lines(ValidateNodeProperties(Node("n", c.kind, J(c.properties)))), c.issues)
        << c.kind << " " << c.properties;
  }
  // One issue per key a group carries, in no set order.
  EXPECT_THAT(Lines(ValidateNodeProperties(Node("g", "group", J(R"({"a":1,"b":2})")))),
              UnorderedElementsAre("properties.a|该节点类型不支持属性 a", "properties.b|该节点类型不支持属性 b"));
  // Values beyond the range of a double are not finite.
  core::Json huge = {{"mass", std::numeric_limits<double>::infinity()}};
  EXPECT_THAT(Lines(ValidateNodeProperties(Node("n", "object", huge))),
              ElementsAre("properties.mass|mass 必须是大于零的千克数值"));
}

TEST(SceneRules, Physics) {
  // The step range excludes 0 and includes 0.1: 0.1 passes, 0.1000001 fails. A null physics value
  // behaves like an empty object.
  struct Case {
    const char* physics;
    std::vector<std::string> issues;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"gravity_m_s2":[0,0,-9.81]})", {}},
      {R"({"timestep_seconds":0.1})", {}},
      {R"({"timestep_seconds":0.1000001})", {"physics.timestep_seconds|物理步长必须大于 0 且不超过 0.1 秒"}},
      {R"({"timestep_seconds":0})", {"physics.timestep_seconds|物理步长必须大于 0 且不超过 0.1 秒"}},
      {R"({"gravity_m_s2":[0,-9.81]})", {"physics.gravity_m_s2|gravity_m_s2 必须是三个有限数值"}},
      {R"({"gravity":[0,0,-9.81]})", {"physics.gravity|不支持的场景物理参数 gravity"}},
  };
  for (const auto& c : cases) {
    SceneDocument document;
    document.physics = J(c.physics);
    EXPECT_EQ(Lines(ValidateScenePhysics(document)), c.issues) << c.physics;
  }
}

TEST(SceneRules, AssetKindsAndTheirUse) {
  SceneDocument document;
  SceneAsset robot{"robot-a", "r.xml", "robot", J(R"({"model":"r"})")};
  // Two faults in one asset: colour is an unknown key and model holds only a blank, which counts
  // as empty. The category key is allowed and adds no issue.
  SceneAsset object{"object-a", "o.xml", "object", J(R"({"model":" ","category":"box","colour":"red"})")};
  // Kinds are case sensitive, so "Robot" is refused; the model is a number and not a string.
  SceneAsset capital{"object-b", "b.xml", "Robot", J(R"({"model":3})")};
  document.assets = {robot, object, capital};
  SceneNode robot_on_object = Node("r1", "robot");
  robot_on_object.asset_id = "object-a";
  SceneNode object_on_robot = Node("o1", "object");
  object_on_robot.asset_id = "robot-a";
  SceneNode region = Node("z1", "region");
  region.asset_id = "object-a";
  SceneNode fine = Node("r2", "robot");
  fine.asset_id = "robot-a";
  SceneNode missing = Node("o2", "object");
  // No asset has this id, and the expected list below holds nothing for it: a dangling reference
  // is not reported by this check.
  missing.asset_id = "none";
  document.nodes = {robot_on_object, object_on_robot, fine, missing};
  document.regions = {region};
  // Order is part of the contract: assets in document order with unknown metadata keys before the
  // model, then nodes, then regions.
  EXPECT_THAT(Lines(ValidateAssetKinds(document)),
              ElementsAre("assets.object-a.metadata.colour|不支持的资产元数据 colour",
                          "assets.object-a.metadata.model|资产 model 必须是非空字符串",
                          "assets.object-b.kind|资产类型必须是 object 或 robot",
                          "assets.object-b.metadata.model|资产 model 必须是非空字符串",
                          "asset_id|Robot 节点只能引用 robot 资产", "asset_id|Object 节点只能引用 object 资产",
                          "asset_id|region 节点不能直接引用资产"));
}

TEST(SceneGraph, KindsRotationsCyclesAndPlacement) {
  SceneDocument document;
  SceneNode joint = Node("j", "joint", J(R"({"mass":0})"));
  // The capital letter makes this an unknown kind; it is reported once as such and not again as a
  // misplaced region.
  SceneNode odd = Node("x", "Region");
  SceneNode tilted = Node("t", "object");
  // Together with the next node this brackets the tolerance: a length of 1.000002 is reported,
  // 1.0000005 is accepted.
  tilted.transform.quaternion_xyzw = {0, 0, 0, 1.000002};
  SceneNode nearly = Node("u", "object");
  nearly.transform.quaternion_xyzw = {0, 0, 0, 1.0000005};
  SceneNode zero = Node("z", "object");
  // An all-zero quaternion draws no issue here, as the nine expected lines show.
  zero.transform.quaternion_xyzw = {0, 0, 0, 0};
  SceneNode a = Node("a", "group");
  a.parent_id = "b";
  SceneNode b = Node("b", "group");
  b.parent_id = "a";
  SceneNode below = Node("c", "group");
  // Not part of the loop between a and b, but its parent chain runs into it, so it is reported as
  // well.
  below.parent_id = "a";
  SceneNode self = Node("s", "group");
  self.parent_id = "s";
  SceneNode dangling = Node("d", "group");
  // A parent that does not exist ends the chain and is no cycle; no issue is expected for it.
  dangling.parent_id = "nowhere";
  SceneNode misplaced = Node("r", "region");
  document.nodes = {joint, odd, tilted, nearly, zero, a, b, below, self, dangling, misplaced};
  document.regions = {Node("g", "group"), Node("ok", "region")};
  auto issues = ValidateSceneGraph(document);
  std::vector<std::string> lines;
  // The node id comes first because the four cycle issues share both field and message.
  for (const auto& issue : issues) lines.push_back(issue.node_id + "|" + issue.field + "|" + issue.message);
  // Kinds and rotations in node order, then cycles (in no set order), then
  // placement.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "j|kind|当前 native 场景不支持独立 joint 节点；请通过资产、Robot、Camera 或对象属性配置");
  EXPECT_EQ(lines[1], "x|kind|不支持的节点类型: Region");
  EXPECT_EQ(lines[2], "t|quaternion_xyzw|四元数必须归一化");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7),
              UnorderedElementsAre("a|parent_id|节点层级存在循环引用", "b|parent_id|节点层级存在循环引用",
                                   "c|parent_id|节点层级存在循环引用", "s|parent_id|节点层级存在循环引用"));
  EXPECT_EQ(lines[7], "r|kind|Region 必须保存在 regions 集合中");
  EXPECT_EQ(lines[8], "g|kind|regions 集合只能包含 Region");
}

}  // namespace scene_rules_test
}  // namespace
}  // namespace talveron::simulation
