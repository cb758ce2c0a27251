/*
 * Runs FileStore on a temporary directory and checks how bundles are saved, loaded, listed and
 * found. The fixture first writes a scene document of project p1, because a bundle can be read
 * back only when its document belongs to the project. A small resolver maps project ids to folders
 * below "ws", and a helper builds bundles that name the fixture's document. One test also puts
 * files into the bundles folder by hand to show what reading leaves out.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace runtime_bundle_store_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Maps a project id to a folder of that name below root, without checking that it exists. The
// store adds ".talveron/simulation" beneath it.
class Workspaces final : public WorkspaceResolver {
 public:
  explicit Workspaces(fs::path root) : root_(std::move(root)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    return (root_ / project_id).string();
  }

 private:
  fs::path root_;
};

class RuntimeBundleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project's document that its bundles name.
    const std::string document = core::Json{{"id", "scene-doc-1"}, {"project_id", "p1"}, {"name", "A"}}.dump();
    // The file name, the id inside and project_id have to agree; if one changes, the bundles below
    // read as ErrNotFound.
    dir_.Write("ws/p1/.talveron/simulation/scene-documents/scene-doc-1.json", document);
  }
  // Spelled out here instead of taken from the store, so a change of the on-disk layout fails the
  // tests.
  fs::path Bundles() const { return dir_.path() / "ws" / "p1" / ".talveron" / "simulation" / "runtime-bundles"; }
  static RuntimeBundle Bundle(const std::string& id, int64_t revision = 1) {
    RuntimeBundle bundle;
    bundle.runtime_bundle_id = id;
    bundle.document_id = "scene-doc-1";
    bundle.scene_key = "scene-doc-1";
    bundle.revision = revision;
    bundle.scene_version = 1;
    bundle.runtime_profile_id = "native-mujoco";
    bundle.document.id = "scene-doc-1";
    bundle.document.physics = core::Json::object();
    bundle.validation.valid = true;
    return bundle;
  }

  // The order of these three matters, as members are built in the order declared: workspaces_ uses
  // the path of dir_, and store_ is given the address of workspaces_.
  TempDir dir_;
  Workspaces workspaces_{dir_.path() / "ws"};
  FileStore store_{&workspaces_};
};

TEST_F(RuntimeBundleStoreTest, SavedBundlesLoadListAndFind) {
  // No bundles folder exists yet, which must give an empty list and an ErrNotFound rather than a
  // failure to open.
  auto none = store_.ListRuntimeBundles("p1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(core::Is(store_.FindRuntimeBundle("p1", "scene-doc-1", 1).error(), ErrNotFound));

  // b is saved before a, so the sorted listing below cannot come from the order of writing.
  ASSERT_TRUE(store_.SaveRuntimeBundle("p1", Bundle("runtime-bundle-b", 2)));
  ASSERT_TRUE(store_.SaveRuntimeBundle("p1", Bundle("runtime-bundle-a", 1)));
  struct stat st{};
  ASSERT_EQ(::stat(Bundles().c_str(), &st), 0);
  // The mask drops the file type bits; what remains says that only the owner may enter the folder
  // the save created.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = store_.LoadRuntimeBundle("p1", "runtime-bundle-a");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Comparing the JSON forms covers the fields that are stored, including the nested document and
  // validation.
  EXPECT_EQ(ToJson(*loaded), ToJson(Bundle("runtime-bundle-a", 1)));
  auto listed = store_.ListRuntimeBundles("p1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].runtime_bundle_id, "runtime-bundle-a");
  EXPECT_EQ((*listed)[1].runtime_bundle_id, "runtime-bundle-b");
  auto found = store_.FindRuntimeBundle("p1", "scene-doc-1", 2);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->runtime_bundle_id, "runtime-bundle-b");
  // The document has bundles for revisions 1 and 2, so a match on the document alone is not
  // enough.
  EXPECT_TRUE(core::Is(store_.FindRuntimeBundle("p1", "scene-doc-1", 3).error(), ErrNotFound));
}

TEST_F(RuntimeBundleStoreTest, IdsOutsideTheAcceptedFormNeverReachTheDisk) {
  // Between them the ids show a bare prefix, a wrong prefix, an underscore, a non-ASCII letter, a
  // slash and a dot.
  for (const char* id : {"runtime-bundle-", "runtime-bundle-a_b", "runtime-bundle-é", "bundle-1", "runtime-bundle-../x",
                         "runtime-bundle-a/b", "runtime-bundle-a.b"}) {
    EXPECT_FALSE(AcceptedRuntimeBundleID(id)) << id;
    auto saved = store_.SaveRuntimeBundle("p1", Bundle(id));
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().Message(), std::string("RuntimeBundle id 不合法: ") + id);
    EXPECT_TRUE(core::Is(store_.LoadRuntimeBundle("p1", id).error(), ErrNotFound)) << id;
  }
  // The refused saves must not even have created the folder, which holds because the id is checked
  // before a folder is opened.
  EXPECT_FALSE(fs::exists(Bundles()));
  // 15 prefix characters and 300 more make 315, beyond a NAME_MAX of 255 even before ".json" is
  // added.
  EXPECT_FALSE(AcceptedRuntimeBundleID("runtime-bundle-" + std::string(300, 'a')));
  EXPECT_TRUE(AcceptedRuntimeBundleID("runtime-bundle-A-9"));
}

TEST_F(RuntimeBundleStoreTest, FilesThatAreNotTheProjectsBundlesAreSkipped) {
  ASSERT_TRUE(store_.SaveRuntimeBundle("p1", Bundle("runtime-bundle-good")));
  RuntimeBundle foreign = Bundle("runtime-bundle-foreign");
  foreign.document_id = "scene-doc-2";  // no document of p1
  // The save succeeds because the document is not checked on writing; the bundle is then hidden on
  // reading.
  ASSERT_TRUE(store_.SaveRuntimeBundle("p1", foreign));
  const std::string prefix = "ws/p1/.talveron/simulation/runtime-bundles/";
  dir_.Write(prefix + "runtime-bundle-broken.json", "{not json");
  // The content is a well-formed bundle, so it is the name, lacking the prefix and holding an
  // underscore, that keeps it out.
  dir_.Write(prefix + "other_name.json", core::Json(ToJson(Bundle("other_name"))).dump());
  dir_.Write(prefix + "runtime-bundle-text.txt", "x");
  // A directory with an otherwise acceptable name must neither be listed nor make the listing
  // fail.
  fs::create_directories(Bundles() / "runtime-bundle-folder.json");

  auto listed = store_.ListRuntimeBundles("p1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].runtime_bundle_id, "runtime-bundle-good");
  // The listing skips both of these silently, while loading by id tells them apart: a foreign
  // bundle is ErrNotFound, a broken one reports the parse error.
  EXPECT_TRUE(core::Is(store_.LoadRuntimeBundle("p1", "runtime-bundle-foreign").error(), ErrNotFound));
  auto broken = store_.LoadRuntimeBundle("p1", "runtime-bundle-broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("解析 RuntimeBundle 失败: "));
}

}  // namespace runtime_bundle_store_test
}  // namespace
}  // namespace talveron::simulation
