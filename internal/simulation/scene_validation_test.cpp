/*
 * Tests the scene checks on small documents built in memory. Lines flattens issues to text, so one
 * ElementsAre pins node, field, message and order together; adding or moving a check in the
 * validators changes these lists. The locked-node tests compare the full conflict text and the
 * ErrConflict sentinel. The published-asset test relies on the first two entries of the default
 * catalog and their tags.
 */
#include "internal/simulation/scene_validation.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace scene_validation_test {

// Builds a node that passes the structure check unless the id or kind is empty or the parent is
// unknown, so each test spoils only what it is about. An empty id still gets a name, leaving the
// id as the sole gap.
SceneNode Node(std::string id, std::string kind = "object", std::string parent = "") {
  SceneNode node;
  node.id = id;
  node.name = id.empty() ? "unnamed" : id;
  node.kind = std::move(kind);
  node.parent_id = std::move(parent);
  node.transform.quaternion_xyzw = {0, 0, 0, 1};
  node.transform.scale = {1, 1, 1};
  return node;
}

SceneAsset Asset(std::string id, std::string key) {
  SceneAsset asset;
  asset.id = std::move(id);
  asset.asset_key = std::move(key);
  asset.kind = "object";
  return asset;
}

// "node_id|field|message" per issue.
std::vector<std::string> Lines(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& issue : issues) {
    // The level is checked here because the flattened line leaves it out.
    EXPECT_EQ(issue.level, "error");
    out.push_back(issue.node_id + "|" + issue.field + "|" + issue.message);
  }
  return out;
}

TEST(SceneValidation, StructureIssuesInOrder) {
  SceneDocument document;
  document.name = " \t";
  // The first asset lacks an id and is skipped. The second has an absolute key; the third has ".."
  // and also repeats id "a", giving its key issue before the duplicate. "b" adds nothing.
  document.assets = {Asset("", "a.xml"), Asset("a", "/abs.xml"), Asset("a", "x/../y.xml"), Asset("b", "b.xml")};
  // Breaks three rules at once, yet its id is recorded, so the later n1 counts as a duplicate and
  // r1 finds its parent.
  SceneNode zero = Node("n1");
  zero.asset_id = "missing";
  zero.transform.quaternion_xyzw = {0, 0, 0, 0};
  zero.transform.scale = {1, 0, 1};
  // Without a name, n2 is never recorded, which is why n3 below it reports a missing parent.
  SceneNode unnamed = Node("n2");
  unnamed.name = "";
  // Comparisons with NaN are false, so n4 has no line in the expected list.
  SceneNode nan = Node("n4");
  nan.transform.quaternion_xyzw = {0, 0, 0, std::nan("")};
  nan.transform.scale = {std::nan(""), 1, 1};
  document.nodes = {zero, unnamed, Node("n3", "object", "n2"), Node("n1", "object", "nowhere"), nan};
  document.regions = {Node("r1", "region", "n1"), Node("", "region")};
  EXPECT_THAT(Lines(ValidateSceneStructure(document)),
              ::testing::ElementsAre(
                  "|name|场景名称不能为空", "|assets|资产必须包含 id 和 asset_key",
                  "|asset_key|asset_key 必须是资产仓内的相对标识", "|asset_key|asset_key 必须是资产仓内的相对标识",
                  "|assets|资产 id 重复: a", "n1|asset_id|引用的资产不存在", "n1|quaternion_xyzw|四元数不能为零",
                  "n1|scale|缩放必须大于零", "n2||节点必须包含 id、name 和 kind", "n1||节点 id 重复",
                  "||节点必须包含 id、name 和 kind", "n3|parent_id|父节点不存在", "n1|parent_id|父节点不存在"));
}

TEST(SceneValidation, AbsoluteAssetKeysByBothHostsRules) {
  // The backslashes are C++ escapes: the fourth key reads \\server\share. The last row shows that
  // a digit is not a drive letter.
  struct Case {
    const char* key;
    bool absolute;
  } cases[] = {
      {"/a.xml", true},       {"C:\\a.xml", true}, {"c:/a.xml", true}, {"\\\\server\\share", true},
      {"robot/a.xml", false}, {"C:a.xml", false},  {"\\a.xml", false}, {"1:/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteAssetKey(c.key), c.absolute) << c.key;
}

TEST(SceneValidation, PublishedAssets) {
  const SceneAssetCatalog catalog = DefaultSceneAssetCatalog();
  SceneAsset robot = catalog.entries[0].asset;  // r1-pro-chassis, tags native-mujoco and r1pro
  SceneAsset box = catalog.entries[1].asset;    // box, tags native-mujoco and depalletizing
  // Keeps the id of box, so the catalog lookup succeeds and only the metadata comparison can fail.
  SceneAsset changed = box;
  changed.metadata["extra"] = true;
  SceneAsset unknown = Asset("object-unknown", "u.xml");

  SceneDocument document;
  document.assets = {robot, changed, unknown};
  EXPECT_THAT(Lines(ValidatePublishedAssets(catalog, document)),
              ::testing::ElementsAre("|assets.object-box-v1|资产描述与发布目录不一致",
                                     "|assets.object-unknown|资产不在当前发布目录中"));

  document.assets = {robot, box};
  // An authoring block with no allowed tags restricts nothing, hence the empty result before the
  // tag is set.
  document.authoring.emplace();
  EXPECT_TRUE(ValidatePublishedAssets(catalog, document).empty());
  document.authoring->allowed_asset_tags = {"depalletizing"};
  EXPECT_THAT(Lines(ValidatePublishedAssets(catalog, document)),
              ::testing::ElementsAre("|assets.robot-r1-pro-chassis-v1|资产不属于当前公共场景允许的素材集合"));
  // Metadata compares as JSON values: key order does not count.
  box.metadata = core::Json{{"category", "box"}, {"model", "box"}};
  document.assets = {box};
  EXPECT_TRUE(ValidatePublishedAssets(catalog, document).empty());
}

TEST(SceneValidation, LockedNodes) {
  SceneDocument current;
  current.nodes = {Node("robot", "robot")};
  current.regions = {Node("zone", "region")};
  EXPECT_TRUE(ValidateLockedNodesPresent(current));
  // One id lives in nodes and the other in regions, so both lists have to be searched.
  current.authoring.emplace().locked_nodes = {"robot", "zone"};
  EXPECT_TRUE(ValidateLockedNodesPresent(current));
  current.authoring->locked_nodes.push_back("gone");
  auto missing = ValidateLockedNodesPresent(current);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrConflict));
  EXPECT_EQ(missing.error().Message(), "仿真状态冲突: Layout 模板缺少锁定节点 gone");
  // Drops "gone" again; otherwise the changes below would be refused for that id even where they
  // are allowed.
  current.authoring->locked_nodes.pop_back();

  SceneDocument next = current;
  next.nodes[0].name = "renamed";
  next.nodes[0].parent_id = "zone";
  next.nodes[0].transform.position = {3, 2, 1};
  EXPECT_TRUE(ValidateLockedNodeChanges(current, next));
  EXPECT_TRUE(ValidateLockedNodeChanges(SceneDocument{}, SceneDocument{}));

  struct Case {
    const char* name;
    void (*change)(SceneDocument&);
    const char* message;
  } cases[] = {
      {"removed", [](SceneDocument& d) { d.regions.clear(); }, "仿真状态冲突: 锁定节点 zone 不能删除"},
      {"kind", [](SceneDocument& d) { d.nodes[0].kind = "object"; }, "仿真状态冲突: 锁定节点 robot 不能替换类型或资产"},
      {"asset", [](SceneDocument& d) { d.nodes[0].asset_id = "other"; },
       "仿真状态冲突: 锁定节点 robot 不能替换类型或资产"},
  };
  for (const auto& c : cases) {
    // Works on a fresh copy, so one case's change cannot leak into the next.
    SceneDocument changed = current;
    c.change(changed);
    auto refused = ValidateLockedNodeChanges(current, changed);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_TRUE(core::Is(refused.error(), ErrConflict));
  }
}

TEST(SceneValidation, ResultsAndIssueTexts) {
  std::vector<ValidationIssue> issues = {{"error", "", "name", "a"}, {"error", "n", "", "b"}};
  EXPECT_EQ(FormatIssues(issues), "a; b");
  EXPECT_EQ(FormatIssues({}), "");
  EXPECT_EQ(core::Marshal(ToJson(ValidationResult{true, {}})), R"({"valid":true,"issues":[]})");
  // The empty field is left out of the issue object, while an empty issues list above is still
  // written as [].
  EXPECT_EQ(core::Marshal(ToJson(ValidationResult{false, {issues[1]}})),
            R"({"valid":false,"issues":[{"level":"error","node_id":"n","message":"b"}]})");
}

}  // namespace scene_validation_test
}  // namespace
}  // namespace talveron::simulation
