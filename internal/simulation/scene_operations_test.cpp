/*
 * Applies operations written as JSON to a small scene and compares the error messages and the
 * document left behind. Op takes the text through ParseSceneJson and FromJson, Error applies the
 * result and gives the message, and Ids prints nodes in a form that is easy to compare. Within a
 * test the steps share one document, so later expectations depend on earlier edits. The last two
 * tests look at the reading alone: strict keys, null against absent values, and numbers too large
 * for a double.
 */
#include "internal/simulation/scene_operations.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/scene_json.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace scene_operations_test {

using ::testing::ElementsAre;

// Takes the same two steps as a request body, so the tests also cover the reading. A text that
// cannot be read is reported with its JSON, which tells the many calls apart.
SceneOperation Op(const char* json) {
  SceneOperation op;
  auto value = ParseSceneJson(json);
  EXPECT_TRUE(value) << json;
  auto read = FromJson(*value, op);
  EXPECT_TRUE(read) << json << " " << (read ? "" : read.error().Message());
  return op;
}

SceneNode Node(std::string id, std::string kind, std::string parent = "") {
  SceneNode node;
  node.id = std::move(id);
  // Copied from node.id, because the parameter id has already been moved from.
  node.name = node.id;
  node.kind = std::move(kind);
  node.parent_id = std::move(parent);
  return node;
}

std::vector<std::string> Ids(const std::vector<SceneNode>& nodes) {
  std::vector<std::string> out;
  // Gives "id:kind:parent", so "root:group:" is a root, and a wrong kind, parent or order shows in
  // one comparison.
  for (const auto& node : nodes) out.push_back(node.id + ":" + node.kind + ":" + node.parent_id);
  return out;
}

// The order matters: child comes before its parent root, and the region zone hangs under child.
// Deleting root must therefore look back in the list and across into regions. The leaf stands
// apart and must survive.
SceneDocument Scene() {
  SceneDocument document;
  document.nodes = {Node("child", "object", "root"), Node("root", "group"), Node("leaf", "object")};
  document.regions = {Node("zone", "region", "child")};
  // The metadata is null, which the asset tests rely on to tell it from an empty object.
  document.assets = {SceneAsset{"box", "box.xml", "object", core::Json()}};
  return document;
}

// Returns "" for success, so one comparison covers both outcomes. A successful operation stays in
// document for the next call.
std::string Error(SceneDocument& document, const char* op) {
  auto applied = ApplySceneOperation(document, Op(op));
  return applied ? "" : applied.error().Message();
}

TEST(SceneOperations, AddingNodes) {
  SceneDocument d = Scene();
  // AddRegion overrides the kind "object", so the node ends up in regions.
  EXPECT_EQ(Error(d, R"({"type":"AddRegion","node":{"id":"r","name":"R","kind":"object"}})"), "");
  EXPECT_EQ(Error(d, R"({"type":"CreateNode","node":{"id":"r2","name":"R","kind":"region"}})"), "");
  // The capital letter makes this an ordinary node: only the exact "region" goes to the region
  // list.
  EXPECT_EQ(Error(d, R"({"type":"CreateNode","node":{"id":"R3","name":"R","kind":"Region"}})"), "");
  EXPECT_EQ(Error(d, R"({"type":"AddRobot","node":{"id":"bot","name":"B","kind":"object","parent_id":"root"}})"), "");
  EXPECT_EQ(Error(d, R"({"type":"AddCamera","node":{"id":"cam","name":"C"}})"), "");
  EXPECT_THAT(Ids(d.regions), ElementsAre("zone:region:child", "r:region:", "r2:region:"));
  EXPECT_THAT(Ids(d.nodes), ElementsAre("child:object:root",
                                        "root:group:", "leaf:object:", "R3:Region:", "bot:robot:root", "cam:camera:"));
  // The id is taken by a region, which blocks a robot as well although robots go to the other
  // list.
  EXPECT_EQ(Error(d, R"({"type":"AddRobot","node":{"id":"zone","name":"Z"}})"), "节点 id 已存在: zone");
  EXPECT_EQ(Error(d, R"({"type":"AddRobot"})"), "新增节点必须提供 node");
  // The missing parent is reported, but not the missing name and kind, which operations do not
  // check.
  EXPECT_EQ(Error(d, R"({"type":"CreateNode","node":{"id":"n","parent_id":"gone"}})"), "父节点不存在: gone");
  EXPECT_EQ(Error(d, R"({"type":"Rename"})"), "不支持的场景操作: Rename");
  EXPECT_EQ(Error(d, R"({"type":"createnode"})"), "不支持的场景操作: createnode");
}

TEST(SceneOperations, MovingAndDeleting) {
  SceneDocument d = Scene();
  EXPECT_EQ(Error(d, R"({"type":"MoveNode","node_id":"root","parent_id":"child"})"), "");  // a cycle is allowed here
  // Without a parent_id the node becomes a root again, which also undoes the cycle made just
  // before.
  EXPECT_EQ(Error(d, R"({"type":"MoveNode","node_id":"root"})"), "");
  EXPECT_EQ(d.nodes[1].parent_id, "");
  EXPECT_EQ(Error(d, R"({"type":"MoveNode","node_id":"leaf","parent_id":"nowhere"})"), "父节点不存在: nowhere");
  // A missing node_id reads as empty, matches no node of this scene and gives the plain not-found
  // error.
  EXPECT_EQ(Error(d, R"({"type":"MoveNode","parent_id":"root"})"), "仿真资源不存在");
  EXPECT_EQ(Error(d, R"({"type":"DeleteNode"})"), "DeleteNode 必须提供 node_id");
  EXPECT_EQ(Error(d, R"({"type":"DeleteNode","node_id":"gone"})"), "仿真资源不存在");
  // The id is "leaf" and a null character, five characters in all. It must not match "leaf", so
  // the comparison may not stop at the null.
  EXPECT_EQ(Error(d, "{\"type\":\"DeleteNode\",\"node_id\":\"leaf\\u0000\"}"), "仿真资源不存在");
  // The subtree goes, children listed before their parent and regions too.
  EXPECT_EQ(Error(d, R"({"type":"DeleteNode","node_id":"root"})"), "");
  // Only leaf is left: child went with root, and zone, two levels down and in the other list, went
  // with child.
  EXPECT_THAT(Ids(d.nodes), ElementsAre("leaf:object:"));
  EXPECT_TRUE(d.regions.empty());
  // Deleting nodes does not remove assets.
  EXPECT_EQ(d.assets.size(), 1u);
}

TEST(SceneOperations, AttachingAssets) {
  SceneDocument d = Scene();
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf"})"), "AttachAsset 必须提供 asset_id");
  // The ids are compared before the document is searched, so it does not matter that it has
  // neither "a" nor "b".
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf","asset_id":"a","asset":{"id":"b"}})"),
            "asset.id 必须与 asset_id 一致");
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf","asset_id":"box",)"
                     R"("asset":{"id":"box","asset_key":"other.xml","kind":"object"}})"),
            "资产 box 已存在且内容不同");
  // Here only the metadata differs: {} in the request against null in the scene, which counts as
  // different content.
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf","asset_id":"box",)"
                     R"("asset":{"id":"box","asset_key":"box.xml","kind":"object","metadata":{}}})"),
            "资产 box 已存在且内容不同");
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"gone","asset_id":"box"})"), "仿真资源不存在");
  // The node exists and no asset came along, so the missing asset is what gets reported.
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf","asset_id":"none"})"), "资产不存在: none");
  // Leaving out the metadata gives null, the same as the stored asset, so the repeat is accepted
  // and the count stays at one.
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"leaf","asset_id":"box",)"
                     R"("asset":{"id":"box","asset_key":"box.xml","kind":"object"}})"),
            "");
  EXPECT_EQ(d.assets.size(), 1u);
  // An unknown asset that comes with the operation is added and attached in one step.
  EXPECT_EQ(Error(d, R"({"type":"AttachAsset","node_id":"child","asset_id":"new",)"
                     R"("asset":{"id":"new","asset_key":"n.xml","kind":"object","metadata":{"model":"n"}}})"),
            "");
  EXPECT_EQ(d.assets.size(), 2u);
  EXPECT_EQ(d.nodes[0].asset_id, "new");
  EXPECT_EQ(d.nodes[2].asset_id, "box");
}

TEST(SceneOperations, SettingPropertiesAndTransforms) {
  SceneDocument d = Scene();
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":" ","value":1})"),
            "SetProperty 必须提供 property 和 value");
  // The value is absent here, which is refused; the null given for "colour" below is accepted.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"mass"})"),
            "SetProperty 必须提供 property 和 value");
  // The blank before mass is kept as part of the key, as the JSON below shows.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":" mass","value":2})"), "");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"colour","value":null})"), "");
  EXPECT_EQ(core::Marshal(d.nodes[2].properties), R"({" mass":2,"colour":null})");
  // The name is checked for being blank but stored with its outer blanks.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"name","value":" Leaf "})"), "");
  EXPECT_EQ(d.nodes[2].name, " Leaf ");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"name","value":5})"),
            "name 必须是非空字符串");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"name","value":"  "})"),
            "name 必须是非空字符串");
  // Null passes the check that a value is given and is then refused for not being an object.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"properties","value":null})"),
            "properties 必须是对象");
  // The new object replaces the old one, so " mass" and "colour" are gone.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"properties","value":{"mass":1}})"), "");
  EXPECT_EQ(core::Marshal(d.nodes[2].properties), R"({"mass":1})");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"leaf","property":"extensions","value":[]})"),
            "extensions 必须是对象");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","node_id":"gone","property":"mass","value":1})"), "仿真资源不存在");
  // Without a node_id the operation addresses the document, where physics is the one property that
  // can be set.
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","property":"gravity","value":{}})"),
            "没有 node_id 时 SetProperty 只允许修改 physics");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","property":"physics","value":1})"), "physics 必须是对象");
  EXPECT_EQ(Error(d, R"({"type":"SetProperty","property":"physics","value":{"timestep_seconds":0.01}})"), "");
  EXPECT_EQ(core::Marshal(d.physics), R"({"timestep_seconds":0.01})");

  EXPECT_EQ(Error(d, R"({"type":"SetTransform","node_id":"leaf"})"), "SetTransform 必须提供 transform");
  EXPECT_EQ(Error(d, R"({"type":"SetTransform","node_id":"gone","transform":{}})"), "仿真资源不存在");
  // A scale other than zero is set first, so the zeros below prove that a transform replaces the
  // old one whole and keeps none of its parts.
  d.nodes[2].transform.scale = {1, 1, 1};
  EXPECT_EQ(Error(d, R"({"type":"SetTransform","node_id":"leaf","transform":{"position":[1,2,3]}})"), "");
  EXPECT_EQ(core::Marshal(ToJson(d.nodes[2].transform)),
            R"({"position":[1,2,3],"quaternion_xyzw":[0,0,0,0],"scale":[0,0,0]})");
}

TEST(SceneOperations, ReadingOperations) {
  SceneOperation op;
  // Unknown keys are refused at the top and, in the next line, inside the nested node as well.
  EXPECT_FALSE(FromJson(*core::Parse(R"({"type":"MoveNode","colour":1})"), op));
  EXPECT_FALSE(FromJson(*core::Parse(R"({"type":"CreateNode","node":{"id":"n","colour":1}})"), op));
  EXPECT_FALSE(FromJson(*core::Parse(R"({"type":"CreateNode","node":[]})"), op));
  SceneOperation cased;
  // Keys in other letter cases are accepted, and the null under "Value" must still arrive as a
  // given value although its key is not written exactly.
  ASSERT_TRUE(FromJson(*core::Parse(R"({"Type":"SetProperty","NODE_ID":"n","Value":null})"), cased));
  EXPECT_EQ(cased.type, "SetProperty");
  EXPECT_EQ(cased.node_id, "n");
  ASSERT_TRUE(cased.value);
  EXPECT_TRUE(cased.value->is_null());
  SceneOperation absent;
  // The counterpart: without the key, value stays empty, so SetProperty can refuse the operation.
  ASSERT_TRUE(FromJson(*core::Parse(R"({"type":"SetProperty"})"), absent));
  EXPECT_FALSE(absent.value);
}

TEST(SceneJson, NumbersBeyondADoubleReadAsInfinities) {
  // One text covers the edge cases: blanks before the value, text after it, large numbers of both
  // signs, and "1e400" inside strings, once behind an escaped quote, where it must stay text.
  auto value = ParseSceneJson(R"( {"a":1e400,"b":[-1e400,"1e400",2],"c":"x\"1e400"} trailing)");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["a"].is_number_float());
  EXPECT_EQ((*value)["a"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*value)["b"][0].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ((*value)["b"][1], "1e400");
  EXPECT_EQ((*value)["b"][2], 2);
  EXPECT_EQ((*value)["c"], "x\"1e400");
  // A number too small for a double becomes 0, not an infinity.
  EXPECT_EQ((*ParseSceneJson("1e-400")).get<double>(), 0);
  // Blank text holds no value, and the next text breaks off where one is due; both fail.
  EXPECT_FALSE(ParseSceneJson("  "));
  EXPECT_FALSE(ParseSceneJson("{\"a\":}"));
}

}  // namespace scene_operations_test
}  // namespace
}  // namespace talveron::simulation
