/*
 * Checks the exact text of rendered previews and the files that saving them leaves behind. The
 * rendering tests build small documents with Node and Document and compare rectangles whose
 * coordinates follow from the default bounds of 5 by 4. The persistence tests put a FileStore over
 * a temporary workspace that MapResolver supplies, then look at file contents, permissions and the
 * document's updated fields. Refused documents are expected to stay without a preview.
 */
#include "internal/simulation/layout_preview.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/base64.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace layout_preview_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The name repeats the id, so a test can find a node's rectangle by its title. Without properties
// the node carries a null JSON value, which covers the case where there is no object to search for
// a category.
SceneNode Node(std::string id, std::string kind, double x, double y, core::Json properties = core::Json()) {
  SceneNode node;
  node.id = id;
  node.name = id;
  node.kind = std::move(kind);
  node.transform.position = {x, y, 0};
  node.transform.quaternion_xyzw = {0, 0, 0, 1};
  node.transform.scale = {1, 1, 1};
  node.properties = std::move(properties);
  return node;
}

// Has no nodes, so its picture uses the starting bounds. The project "p1" is the one the
// persistence tests give a workspace.
SceneDocument Document() {
  SceneDocument document;
  document.id = "scene-doc-1";
  document.project_id = "p1";
  document.layout_id = "layout-1";
  document.layout_name = "Default";
  document.revision = 3;
  return document;
}

// Compares the whole text, so a change to a single byte of the fixed parts shows up here.
TEST(LayoutPreview, AnEmptyLayoutIsBackgroundGridMetadataAndTitle) {
  EXPECT_EQ(RenderLayoutPreview(Document()),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"360\" viewBox=\"0 0 640 360\">"
            "<rect width=\"640\" height=\"360\" rx=\"18\" fill=\"#122437\"/>"
            "<path d=\"M0 60H640M0 120H640M0 180H640M0 240H640M0 300H640M80 0V360M160 0V360M240 0V360M320 0V360"
            "M400 0V360M480 0V360M560 0V360\" stroke=\"#29445b\" stroke-width=\"1\"/>"
            "<metadata>{\"layout_id\":\"layout-1\",\"revision\":3,\"generator\":\"talveron-layout-svg/v1\"}</metadata>"
            "<text x=\"24\" y=\"34\" fill=\"#f5f7fb\" font-size=\"20\" font-family=\"sans-serif\" "
            "font-weight=\"700\">Default</text></svg>");
}

// A node at the origin has its centre at pixel (320, 187): 2.5 / 5 * 576 + 32 and 2 / 4 * 250 +
// 62. Half the style's size is taken off to get the corner, so a pallet of 94 by 48 starts at
// (273, 163). The node at (1, 1) has its centre at (435.2, 124.5) and a size of 34, which gives
// 418.2 and 107.5, higher up than the origin.
TEST(LayoutPreview, NodesAreDrawnInTheirStyleAtTheirPlace) {
  struct Case {
    const char* name;
    SceneNode node;
    std::string rect;
  } cases[] = {
      {"robot at the origin", Node("r", "robot", 0, 0),
       R"(<rect x="298.0" y="160.0" width="44.0" height="54.0" rx="18.0" fill="#cfd9dd" stroke="#0b1722" )"
       R"(stroke-width="2"><title>r</title></rect>)"},
      {"a robot stays a robot whatever its category", Node("r", "robot", 0, 0, {{"category", "pallet"}}),
       R"(<rect x="298.0" y="160.0" width="44.0" height="54.0" rx="18.0" fill="#cfd9dd")"},
      {"pallet", Node("p", "object", 0, 0, {{"category", "pallet"}}),
       R"(<rect x="273.0" y="163.0" width="94.0" height="48.0" rx="6.0" fill="#3852b4")"},
      {"target", Node("t", "object", 0, 0, {{"category", "target"}}),
       R"(<rect x="277.0" y="166.0" width="86.0" height="42.0" rx="20.0" fill="#58c69b")"},
      {"box", Node("b", "object", 0, 0, {{"category", "box"}}),
       R"(<rect x="303.0" y="170.0" width="34.0" height="34.0" rx="3.0" fill="#f0f3f5")"},
      {"a category that is not text", Node("o", "object", 0, 0, {{"category", 1}}),
       R"(<rect x="303.0" y="170.0" width="34.0" height="34.0" rx="4.0" fill="#f3f6f8")"},
      {"no category", Node("o", "region", 0, 0),
       R"(<rect x="303.0" y="170.0" width="34.0" height="34.0" rx="4.0" fill="#f3f6f8")"},
      {"scene y points up", Node("o", "object", 1, 1), R"(<rect x="418.2" y="107.5" width="34.0" height="34.0")"},
  };
  for (const auto& c : cases) {
    // A fresh document per case keeps one node from shifting the bounds of the next.
    SceneDocument document = Document();
    document.nodes.push_back(c.node);
    EXPECT_THAT(RenderLayoutPreview(document), HasSubstr(c.rect)) << c.name;
  }
}

TEST(LayoutPreview, FarNodesWidenTheBoundsEvenWhenNotDrawn) {
  SceneDocument document = Document();
  // The light at x = 4 moves the right bound to 4.5 and the camera at y = -3 moves the lower one
  // to -3.5. The robot therefore lands at 2.5 / 7 * 576 + 32 - 22 = 215.7 and 2 / 5.5 * 250 + 62 -
  // 27 = 125.9.
  document.nodes = {Node("cam", "camera", 0, -3), Node("group", "group", 0, 0), Node("light", "light", 4, 0),
                    Node("robot", "robot", 0, 0)};
  std::string svg = RenderLayoutPreview(document);
  // x from -2.5 to 4.5, y from -3.5 to 2.
  EXPECT_THAT(svg, HasSubstr(R"(<rect x="215.7" y="125.9" width="44.0" height="54.0")"));
  EXPECT_THAT(svg, Not(HasSubstr("<title>cam</title>")));
  EXPECT_THAT(svg, Not(HasSubstr("<title>group</title>")));
  EXPECT_THAT(svg, Not(HasSubstr("<title>light</title>")));

  // One drawn node gives the same bounds: 6.5 / 7 * 576 + 32 - 47 = 519.9 and 5 / 5.5 * 250 + 62 -
  // 24 = 265.3.
  document.nodes = {Node("pallet", "object", 4, -3, {{"category", "pallet"}})};
  EXPECT_THAT(RenderLayoutPreview(document), HasSubstr(R"(<rect x="519.9" y="265.3" width="94.0" height="48.0")"));
  // Regions are neither drawn nor measured.
  document.nodes.clear();
  // At (40, 40) the region would widen the bounds greatly if it were measured, but with no nodes
  // in either document that would not show in a rectangle; the equal text shows that nothing is
  // drawn for it.
  document.regions = {Node("far", "region", 40, 40)};
  EXPECT_EQ(RenderLayoutPreview(document), RenderLayoutPreview(Document()));
}

TEST(LayoutPreview, TextsAreEscapedAndTheSameDocumentGivesTheSameBytes) {
  SceneDocument document = Document();
  document.layout_name = R"(A<&"'>)";
  // The id holds a quote, a backslash and a real line break. The expected metadata is a raw
  // string, so there they stand as the JSON escapes.
  document.layout_id = "lay\"out\\\n";
  SceneNode robot = Node("b", "robot", 0, 0);
  robot.name = "R<1> & \"x\"";
  // "b" is listed before "a", so the order check below fails if the list order is used.
  document.nodes = {robot, Node("a", "object", 1, 1)};
  const std::string svg = RenderLayoutPreview(document);
  EXPECT_THAT(svg, HasSubstr(">A&lt;&amp;&#34;&#39;&gt;</text>"));
  EXPECT_THAT(svg, HasSubstr("<title>R&lt;1&gt; &amp; &#34;x&#34;</title>"));
  EXPECT_THAT(svg, HasSubstr(R"(<metadata>{"layout_id":"lay\"out\\\n","revision":3,)"));
  // Drawn in id order, whatever the order of the list.
  EXPECT_LT(svg.find("<title>a</title>"), svg.find("<title>R&lt;"));
  // Swapping the nodes must not change a byte, and neither must rendering a second time.
  std::swap(document.nodes[0], document.nodes[1]);
  EXPECT_EQ(RenderLayoutPreview(document), svg);
  EXPECT_EQ(RenderLayoutPreview(document), svg);
}

// Maps project ids to workspace folders for the store. The tests declare it before the FileStore
// that takes its address, so it is destroyed after the store.
class MapResolver final : public WorkspaceResolver {
 public:
  explicit MapResolver(std::map<std::string, std::string> roots) : roots_(std::move(roots)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    auto it = roots_.find(project_id);
    // PersistLayoutPreview hands this error on without a prefix, which the "unknown" case below
    // relies on.
    if (it == roots_.end()) return core::Fail(ErrNotFound);
    return it->second;
  }

 private:
  std::map<std::string, std::string> roots_;
};

// lstat looks at the entry itself and does not follow a link. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky. If lstat fails, the test gets a
// failure and the result is 0.
unsigned Mode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LayoutPreview, PersistWritesOneFilePerLayoutAndRevision) {
  testing::TempDir dir;
  MapResolver resolver({{"p1", (dir.path() / "ws").string()}});
  FileStore store(&resolver);
  SceneDocument document = Document();
  document.nodes = {Node("r", "robot", 0, 0)};
  ASSERT_TRUE(PersistLayoutPreview(store, document));

  const fs::path folder = dir.path() / "ws" / ".talveron" / "simulation" / "layout-previews" / "layout-1";
  auto text = core::ReadFile(folder / "r3.svg");
  ASSERT_TRUE(text);
  // The document has gained its preview and artifact by now; the rendering must still match the
  // file written before.
  EXPECT_EQ(*text, RenderLayoutPreview(document));
  EXPECT_EQ(Mode(folder / "r3.svg"), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder.parent_path()), 0700u);
  EXPECT_EQ(document.preview, "data:image/svg+xml;base64," + core::Base64Encode(*text));
  ASSERT_TRUE(document.preview_artifact);
  EXPECT_EQ(core::Marshal(ToJson(*document.preview_artifact)),
            R"({"layout_id":"layout-1","revision":3,"runtime_profile":"native-mujoco",)"
            R"("generator":"talveron-layout-svg/v1","path":"layout-previews/layout-1/r3.svg",)"
            R"("media_type":"image/svg+xml"})");
  // The atomic write goes through a temporary name with this prefix, and none may remain after a
  // success.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".layout-preview-")) << entry.path();
  }

  // The next revision adds a file; the profile comes from the authoring block.
  document.revision = 4;
  document.authoring.emplace().runtime_profile_id = "isaac";
  ASSERT_TRUE(PersistLayoutPreview(store, document));
  EXPECT_TRUE(fs::exists(folder / "r3.svg"));
  EXPECT_TRUE(fs::exists(folder / "r4.svg"));
  EXPECT_EQ(document.preview_artifact->runtime_profile, "isaac");
  // An authoring block with an empty profile id must give the default, just like no block. This
  // save also writes r4.svg a second time, so an existing file must not make it fail.
  document.authoring->runtime_profile_id = "";
  ASSERT_TRUE(PersistLayoutPreview(store, document));
  EXPECT_EQ(document.preview_artifact->runtime_profile, "native-mujoco");
}

// The cases fall into three groups: missing parts, ids that are not a single folder name, and a
// project the resolver does not know.
TEST(LayoutPreview, PersistRefusesDocumentsWithoutAPlace) {
  testing::TempDir dir;
  MapResolver resolver({{"p1", (dir.path() / "ws").string()}});
  FileStore store(&resolver);
  // The NUL case passes its length of 3, because a string built from the literal alone would end
  // at the NUL and be the usable id "a".
  struct Case {
    std::string project_id;
    std::string layout_id;
    int64_t revision;
    std::string message;
  } cases[] = {
      {"p1", "layout-1", 0, "Layout 预览缺少 project、layout 或 revision"},
      {"", "layout-1", 1, "Layout 预览缺少 project、layout 或 revision"},
      {"p1", "", 1, "Layout 预览缺少 project、layout 或 revision"},
      {"p1", "..", 1, "Layout ID 不能用于预览路径"},
      {"p1", ".", 1, "Layout ID 不能用于预览路径"},
      {"p1", "a/b", 1, "Layout ID 不能用于预览路径"},
      {"p1", "a\\b", 1, "Layout ID 不能用于预览路径"},
      {"p1", std::string("a\0b", 3), 1, "Layout ID 不能用于预览路径"},
      {"unknown", "layout-1", 1, "仿真资源不存在"},
  };
  for (const auto& c : cases) {
    SceneDocument document = Document();
    document.project_id = c.project_id;
    document.layout_id = c.layout_id;
    document.revision = c.revision;
    auto persisted = PersistLayoutPreview(store, document);
    ASSERT_FALSE(persisted) << c.layout_id;
    EXPECT_EQ(persisted.error().Message(), c.message);
    EXPECT_TRUE(document.preview.empty());
  }
  // A folder "a" would appear if "a/b" were split at the slash or the id with the NUL were cut
  // short.
  EXPECT_FALSE(fs::exists(dir.path() / "ws" / ".talveron" / "simulation" / "layout-previews" / "a"));
}

TEST(LayoutPreview, RefreshSetsOnlyThePreview) {
  SceneDocument document = Document();
  // Refreshing needs no project, while PersistLayoutPreview would refuse this document.
  document.project_id.clear();
  RefreshLayoutPreview(document);
  EXPECT_EQ(document.preview, LayoutPreviewDataURL(RenderLayoutPreview(document)));
  // The Base64 part decodes to the first twelve characters of the picture, <svg xmlns=" with its
  // opening quote.
  EXPECT_TRUE(document.preview.starts_with("data:image/svg+xml;base64,PHN2ZyB4bWxucz0i"));
  EXPECT_FALSE(document.preview_artifact);
}

}  // namespace layout_preview_test
}  // namespace
}  // namespace talveron::simulation
