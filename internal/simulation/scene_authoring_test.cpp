/*
 * Runs the scene authoring service against a real file store in a temporary folder, with a fake
 * clock and a map in place of the project lookup. Tests call the service, then often read the
 * files under the simulation folder directly, so that what was stored is checked apart from what
 * was returned. States the tests do not reach through the service, such as a published version or
 * a damaged file, are planted on disk first. Two tests start many threads at one latch to show
 * that a revision or a layout name has a single winner. The last test runs the configured catalog
 * documents through validation and layout creation.
 */
#include "internal/simulation/scene_authoring.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/layout_preview.h"
#include "internal/simulation/scene_catalog_load.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace scene_authoring_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the lookup of project workspaces. A project missing from the map fails with
// ErrNotFound, so a test can only use projects whose root was entered in roots beforehand.
class MapResolver final : public WorkspaceResolver {
 public:
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    auto it = roots.find(project_id);
    if (it == roots.end()) return core::Fail(ErrNotFound);
    return it->second;
  }
  std::map<std::string, std::string> roots;
};

// Creates the parent folders first, so a test can plant a file before the service has made the
// documents folder. Binary mode keeps the bytes as given on every platform.
core::Status WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return out ? core::Ok() : core::Fail(core::Error::New("cannot write " + path.string()));
}

// Sets the identity rotation (x, y, z, w = 0, 0, 0, 1) and unit scale explicitly and uses the id
// as the name too. Without an asset_id the node is still accepted in a draft; only the build rule
// asks for a published asset.
SceneNode Node(std::string id, std::string kind, std::string asset_id = "") {
  SceneNode node;
  node.id = id;
  node.name = id;
  node.kind = std::move(kind);
  node.asset_id = std::move(asset_id);
  node.transform.quaternion_xyzw = {0, 0, 0, 1};
  node.transform.scale = {1, 1, 1};
  return node;
}

// Gives each test its own temporary folder, store, clock and service. Projects p1 and p2 are known
// to the resolver; the helpers work in p1 unless told otherwise, and p2 serves to show that
// projects are kept apart.
class SceneAuthoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.roots["p1"] = (dir_.path() / "p1").string();
    resolver_.roots["p2"] = (dir_.path() / "p2").string();
    auto service = SceneAuthoringService::New(&store_, DefaultSceneAssetCatalog(), clock_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
  }

  fs::path Folder(const std::string& project = "p1") const {
    return dir_.path() / project / ".talveron" / "simulation";
  }
  fs::path DocumentFile(const std::string& id, const std::string& project = "p1") const {
    return Folder(project) / "scene-documents" / (id + ".json");
  }

  SceneDocument Create(const std::string& name = "Scene") {
    // Moves the clock before each creation, so that documents made one after another have
    // different updated_at values and the newest-first order of List is fully determined.
    clock_.Advance(std::chrono::seconds(1));
    auto document = service_->Create("p1", name);
    EXPECT_TRUE(document) << document.error().Message();
    // ASSERT macros return without a value and cannot be used in a function that returns a
    // document. A failed creation is therefore recorded as a test failure and an empty document is
    // handed back instead of reading the missing result.
    return document ? *document : SceneDocument{};
  }

  // Stores document as it is (a published version, an old file).
  void Put(SceneDocument document) {
    // Writes through the store but around the service: no lock, no revision check and no new
    // preview. A failed ASSERT here leaves only this helper, and the calling test goes on.
    auto folder = store_.OpenSimulationRoot(document.project_id);
    ASSERT_TRUE(folder);
    auto documents = OpenSubfolder(*folder, kSceneDocumentsFolder);
    ASSERT_TRUE(documents);
    ASSERT_TRUE(WriteJSONAtomicAt(*documents, document.id + ".json", ToJson(document)));
  }

  // Keeps the id and revision of the draft, so the published document replaces the draft's file
  // and does not stand beside it. Unlike Publish it needs no runtime bundle and does not raise the
  // revision: a draft at revision 1 is still at 1 afterwards.
  SceneDocument Published(const SceneDocument& draft, int64_t version) {
    SceneDocument published = draft;
    published.status = "published";
    published.version = version;
    Put(published);
    return published;
  }

  // Checks both the error kind and the whole text, including the conflict prefix, because several
  // rules share ErrConflict and only the message tells which one refused.
  static void ExpectConflict(const core::Status& status, const std::string& message) {
    ASSERT_FALSE(status);
    EXPECT_TRUE(core::Is(status.error(), ErrConflict)) << status.error().Message();
    EXPECT_EQ(status.error().Message(), message);
  }
  template <typename T>
  static void ExpectConflict(const core::Result<T>& result, const std::string& message) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(core::Is(result.error(), ErrConflict)) << result.error().Message();
    EXPECT_EQ(result.error().Message(), message);
  }

  // The order of these members matters. The store points to the resolver, and the service points
  // to the store and refers to the clock; members are destroyed in reverse order, so the service
  // goes before everything it uses.
  testing::TempDir dir_;
  MapResolver resolver_;
  FileStore store_{&resolver_};
  core::FakeClock clock_;
  std::unique_ptr<SceneAuthoringService> service_;
};

TEST_F(SceneAuthoringTest, NewNeedsAStoreAndAValidCatalog) {
  auto no_store = SceneAuthoringService::New(nullptr, DefaultSceneAssetCatalog(), clock_);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "SceneAuthoringService store 不能为空");
  SceneAssetCatalog bad = DefaultSceneAssetCatalog();
  // A single wrong field is enough to make the catalog fail its validation. The expected message
  // has the service's own prefix followed by the reason from the validation.
  bad.schema_version = "2";
  auto invalid = SceneAuthoringService::New(&store_, bad, clock_);
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().Message(),
              StartsWith("初始化 SceneAuthoringService 的 asset catalog 失败: schema_version 必须是"));
  auto catalog = service_->Catalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->catalog_version, "0.4.0-dev.0");
  auto entries = service_->AssetCatalog();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);
}

TEST_F(SceneAuthoringTest, CreateMakesADraftWithItsPreview) {
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks before the
  // name is tested for being empty.
  auto blank = service_->Create("p1", " \u3000 ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "project_id 和 name 不能为空");
  ASSERT_FALSE(service_->Create("", "A"));

  SceneDocument document = Create("  A  ");
  EXPECT_THAT(document.id, StartsWith("scene-doc-"));
  // The prefix "scene-doc-" has 10 characters and the generated part 36, which makes 46 in all.
  EXPECT_EQ(document.id.size(), 10u + 36u);
  EXPECT_THAT(document.scene_id, StartsWith("scene-"));
  EXPECT_THAT(document.layout_id, StartsWith("layout-"));
  EXPECT_EQ(document.name, "A");
  EXPECT_EQ(document.layout_name, "Default");
  EXPECT_EQ(document.created_at, clock_.Now());
  EXPECT_EQ(document.updated_at, clock_.Now());
  EXPECT_TRUE(service_->Validate(document).valid);

  // Reads the raw file and not the result of Get, since reading fills in defaults and could hide a
  // field that was never written.
  auto text = core::ReadFile(DocumentFile(document.id));
  ASSERT_TRUE(text);
  auto stored = core::Parse(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["revision"], 1);
  EXPECT_EQ((*stored)["status"], "draft");
  EXPECT_EQ((*stored)["version"], 0);
  EXPECT_EQ((*stored)["scene_kind"], "scene_document");
  // Empty lists must be stored as [] and not as null or left out, whereas tags that were never set
  // are left out altogether.
  EXPECT_EQ(core::Marshal((*stored)["assets"]), "[]");
  EXPECT_EQ(core::Marshal((*stored)["nodes"]), "[]");
  EXPECT_EQ(core::Marshal((*stored)["regions"]), "[]");
  EXPECT_EQ(core::Marshal((*stored)["physics"]), R"({"gravity_m_s2":[0,0,-9.81],"timestep_seconds":0.002})");
  EXPECT_FALSE(stored->contains("tags"));
  EXPECT_EQ((*stored)["preview_artifact"]["path"], "layout-previews/" + document.layout_id + "/r1.svg");

  // The artifact path is relative to the simulation folder and names the layout and the revision.
  // The preview field holds the same SVG as a data URL, so the file, the returned document and the
  // stored one must agree.
  auto svg = core::ReadFile(Folder() / "layout-previews" / document.layout_id / "r1.svg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(document.preview, LayoutPreviewDataURL(*svg));
  EXPECT_EQ((*stored)["preview"], document.preview);
}

TEST_F(SceneAuthoringTest, GetFindsOnlyTheProjectsOwnDocuments) {
  SceneDocument document = Create();
  auto read = service_->Get("p1", document.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(ToJson(*read), ToJson(document));

  // Each id breaks a different rule: no prefix, nothing after it, a path separator of either kind,
  // an embedded NUL, a file name too long for common file systems, and a prefix in the wrong case.
  // The NUL case passes its length, 13, because a plain C string would end after "scene-doc-a".
  // The last id keeps the real suffix, so a file system that ignores case could otherwise find the
  // document.
  const std::string refused[] = {"x",
                                 "scene-doc-",
                                 "scene-doc-a/b",
                                 "scene-doc-a\\b",
                                 std::string("scene-doc-a\0b", 13),
                                 "scene-doc-" + std::string(250, 'a'),
                                 "SCENE-DOC-" + document.id.substr(10)};
  for (const auto& id : refused) {
    auto missing = service_->Get("p1", id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(core::Is(missing.error(), ErrNotFound)) << missing.error().Message();
  }
  // Another project's file, or a file under another name, is no document.
  fs::create_directories(DocumentFile("x", "p2").parent_path());
  // The copies keep their content, so the first still names p1 as its project and the second still
  // carries the original id. Get must compare both fields with what was asked for, since the file
  // name alone would match.
  fs::copy_file(DocumentFile(document.id), DocumentFile(document.id, "p2"));
  fs::copy_file(DocumentFile(document.id), DocumentFile("scene-doc-copy"));
  EXPECT_TRUE(core::Is(service_->Get("p2", document.id).error(), ErrNotFound));
  EXPECT_TRUE(core::Is(service_->Get("p1", "scene-doc-copy").error(), ErrNotFound));
  // A link planted in place of a document is not followed.
  fs::create_symlink(DocumentFile(document.id), DocumentFile("scene-doc-link"));
  EXPECT_FALSE(service_->Get("p1", "scene-doc-link"));

  // A file that exists but does not parse is reported with the parse failure, so that a damaged
  // draft can be told from a missing one. List passes over such a file instead.
  ASSERT_TRUE(WriteText(DocumentFile("scene-doc-bad"), "{\"id\": 4"));
  auto bad = service_->Get("p1", "scene-doc-bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("解析场景草稿失败: "));
}

// Shows the defaults for a file with few fields. The scene id is derived from the document id, so
// "scene-doc-old" gives "scene-old"; an unknown key is ignored, and tags read as present although
// the file has none.
TEST_F(SceneAuthoringTest, StoredDocumentsWithoutIdentityReadWithDefaults) {
  ASSERT_TRUE(WriteText(DocumentFile("scene-doc-old"),
                        R"({"id":"scene-doc-old","project_id":"p1","name":"Old","unknown":1,"revision":2})"));
  auto read = service_->Get("p1", "scene-doc-old");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->scene_id, "scene-old");
  EXPECT_EQ(read->layout_id, "layout-default");
  EXPECT_EQ(read->layout_name, "Default");
  ASSERT_TRUE(read->tags);
  // Reading must not write the defaults back: the file still lacks the layout id that the returned
  // document has.
  auto text = core::ReadFile(DocumentFile("scene-doc-old"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("layout-default")));
}

TEST_F(SceneAuthoringTest, ListIsNewestFirstAndSkipsWhatIsNoDocument) {
  EXPECT_TRUE(service_->List("p1")->empty());
  SceneDocument a = Create("A");
  SceneDocument b = Create("B");
  SceneDocument c = Create("C");
  // Three things List has to pass over without failing: a document file that is not JSON, a file
  // with another extension, and a folder whose name ends in .json.
  ASSERT_TRUE(WriteText(DocumentFile("scene-doc-bad"), "not json"));
  ASSERT_TRUE(WriteText(DocumentFile("x").parent_path() / "notes.txt", "{}"));
  fs::create_directories(DocumentFile("scene-doc-folder"));
  auto names = [](const std::vector<SceneDocument>& documents) {
    std::vector<std::string> out;
    for (const auto& d : documents) out.push_back(d.name);
    return out;
  };
  EXPECT_THAT(names(*service_->List("p1")), ElementsAre("C", "B", "A"));
  clock_.Advance(std::chrono::seconds(1));
  // The update is stored one second after C was created, which moves A from last place to first.
  // The order follows updated_at, not created_at.
  SceneDocument next = a;
  next.description = "changed";
  ASSERT_TRUE(service_->Update("p1", a.id, 1, next));
  EXPECT_THAT(names(*service_->List("p1")), ElementsAre("A", "C", "B"));
  EXPECT_TRUE(service_->List("p2")->empty());
}

TEST_F(SceneAuthoringTest, UpdateKeepsTheIdentityAndRaisesTheRevision) {
  SceneDocument document = Create("A");
  clock_.Advance(std::chrono::minutes(1));
  // Fills next with a foreign identity, version, status and authoring block beside real content.
  // Update must take the content and ignore the rest, otherwise a caller could move a document to
  // another project or mark it published just by sending those fields.
  SceneDocument next;
  next.id = "scene-doc-other";
  next.project_id = "p2";
  next.scene_id = "scene-other";
  next.layout_id = "layout-other";
  next.layout_name = "Other";
  next.version = 9;
  next.status = "published";
  next.name = "B";
  next.description = "desc";
  next.category = "warehouse";
  next.tags = std::vector<std::string>{"t"};
  next.authoring.emplace().mode = "layout_only";
  next.physics = core::Json{{"timestep_seconds", 0.001}};
  next.nodes = {Node("r", "robot")};
  auto updated = service_->Update("p1", document.id, 1, next);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->id, document.id);
  EXPECT_EQ(updated->project_id, "p1");
  EXPECT_EQ(updated->scene_id, document.scene_id);
  EXPECT_EQ(updated->layout_id, document.layout_id);
  EXPECT_EQ(updated->layout_name, "Default");
  EXPECT_EQ(updated->version, 0);
  EXPECT_EQ(updated->status, "draft");
  EXPECT_FALSE(updated->authoring);
  EXPECT_EQ(updated->scene_kind, "scene_document");
  EXPECT_EQ(updated->name, "B");
  EXPECT_EQ(updated->category, "warehouse");
  EXPECT_EQ(updated->revision, 2);
  EXPECT_EQ(updated->created_at, document.created_at);
  EXPECT_EQ(updated->updated_at, clock_.Now());
  EXPECT_EQ(updated->nodes.size(), 1u);
  // Each revision has a preview file of its own, so the update adds r2.svg and leaves r1.svg in
  // place.
  EXPECT_TRUE(fs::exists(Folder() / "layout-previews" / document.layout_id / "r2.svg"));
  EXPECT_TRUE(fs::exists(Folder() / "layout-previews" / document.layout_id / "r1.svg"));
  EXPECT_EQ(ToJson(*service_->Get("p1", document.id)), ToJson(*updated));

  // scene_kind counts as content and is taken from the caller. The expected revision is now 2,
  // because the first update raised it from 1.
  next.scene_kind = "custom";
  EXPECT_EQ(service_->Update("p1", document.id, 2, next)->scene_kind, "custom");
}

TEST_F(SceneAuthoringTest, UpdateRefusals) {
  SceneDocument document = Create("A");
  SceneDocument next = document;
  ExpectConflict(service_->Update("p1", document.id, 7, next), "仿真状态冲突: 场景草稿 revision 已变化");
  EXPECT_TRUE(core::Is(service_->Update("p1", "scene-doc-none", 1, next).error(), ErrNotFound));

  // Two faults at once, a blank name and an unknown asset, show that validation collects its
  // issues and joins them with "; " instead of stopping at the first.
  next.name = " ";
  next.nodes = {Node("n", "object", "missing")};
  ExpectConflict(service_->Update("p1", document.id, 1, next),
                 "仿真状态冲突: 场景文档无效: 场景名称不能为空; 引用的资产不存在");
  next.name = "A";
  next.nodes.clear();
  // Takes a real catalog asset and changes only its key. An asset that a document carries must
  // agree with the catalog's own description, not merely have a known id.
  next.assets = {DefaultSceneAssetCatalog().entries[1].asset};
  next.assets[0].asset_key = "other.xml";
  ExpectConflict(service_->Update("p1", document.id, 1, next), "仿真状态冲突: 场景文档无效: 资产描述与发布目录不一致");

  // The revision is compared before the status.
  SceneDocument published = Published(document, 1);
  // The stored revision is still 1. Expecting 2 therefore fails as stale although the document is
  // also published, and only the matching 1 gets as far as the status check.
  ExpectConflict(service_->Update("p1", published.id, 2, published), "仿真状态冲突: 场景草稿 revision 已变化");
  ExpectConflict(service_->Update("p1", published.id, 1, published), "仿真状态冲突: 已发布版本不能直接覆盖");
}

TEST_F(SceneAuthoringTest, ParallelUpdatesOfOneRevisionLetExactlyOneWin) {
  SceneDocument document = Create("A");
  constexpr int kWriters = 20;
  // Holds every thread until all have arrived, so the updates really compete for revision 1 and do
  // not run one after another as the threads start.
  std::latch start(kWriters);
  std::atomic<int> won{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    // The other captures are references, which stay valid because all threads are joined before
    // the test ends.
    writers.emplace_back([&, i] {
      SceneDocument next = document;
      next.description = "writer " + std::to_string(i);
      start.arrive_and_wait();
      auto updated = service_->Update("p1", document.id, 1, next);
      if (updated) {
        ++won;
      } else if (updated.error().Message() == "仿真状态冲突: 场景草稿 revision 已变化") {
        // Only the stale revision message is counted. A writer that failed for any other reason
        // would be missing from both counters, and the sum below would fall short of 20.
        ++stale;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(stale, kWriters - 1);
  EXPECT_EQ(service_->Get("p1", document.id)->revision, 2);
}

TEST_F(SceneAuthoringTest, ForkMakesANewDraftOfThePublishedLayout) {
  SceneDocument draft = Create("A");
  ExpectConflict(service_->ForkPublished("p1", draft.id, "F"), "仿真状态冲突: 只有已发布场景需要创建新草稿");
  SceneDocument published = Published(draft, 3);
  clock_.Advance(std::chrono::seconds(5));
  // A blank name falls back to the published name with a suffix, here "A 副本". The fork starts
  // again at revision 1 but keeps version 3 and the layout id, which marks it as a draft of that
  // same layout.
  auto fork = service_->ForkPublished("p1", published.id, "  ");
  ASSERT_TRUE(fork) << fork.error().Message();
  EXPECT_NE(fork->id, published.id);
  EXPECT_EQ(fork->name, "A 副本");
  EXPECT_EQ(fork->status, "draft");
  EXPECT_EQ(fork->revision, 1);
  EXPECT_EQ(fork->version, 3);
  EXPECT_EQ(fork->scene_id, published.scene_id);
  EXPECT_EQ(fork->layout_id, published.layout_id);
  EXPECT_EQ(fork->created_at, clock_.Now());
  EXPECT_EQ(service_->Get("p1", published.id)->status, "published");
  EXPECT_EQ(service_->ForkPublished("p1", published.id, " F ")->name, "F");
}

TEST_F(SceneAuthoringTest, LayoutsOfAScene) {
  SceneDocument first = Create("Scene");
  EXPECT_TRUE(core::Is(service_->ListLayouts("p1", "scene-none").error(), ErrNotFound));
  auto blank = service_->CreateLayout("p1", first.id, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "layout name 不能为空");
  // Differs from the existing "Default" only in case, which counts as the same name.
  ExpectConflict(service_->CreateLayout("p1", first.id, "dEFAULT"), "仿真状态冲突: Layout 名称已存在");

  clock_.Advance(std::chrono::seconds(1));
  auto upper = service_->CreateLayout("p1", first.id, " Zeta ");
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_EQ(upper->layout_name, "Zeta");
  EXPECT_EQ(upper->scene_id, first.scene_id);
  EXPECT_NE(upper->layout_id, first.layout_id);
  EXPECT_EQ(upper->name, "Scene");
  EXPECT_EQ(upper->revision, 1);
  auto lower = service_->CreateLayout("p1", first.id, "alpha");
  ASSERT_TRUE(lower);
  ExpectConflict(service_->CreateLayout("p1", first.id, "ALPHA"), "仿真状态冲突: Layout 名称已存在");

  // Published version 3 of Zeta, with a newer draft fork of it.
  SceneDocument zeta = Published(*upper, 3);
  clock_.Advance(std::chrono::seconds(1));
  auto fork = service_->ForkPublished("p1", zeta.id, "");
  ASSERT_TRUE(fork);
  auto layouts = service_->ListLayouts("p1", first.scene_id);
  ASSERT_TRUE(layouts);
  std::vector<std::string> order;
  for (const auto& layout : *layouts) order.push_back(layout.layout_name + "/" + std::to_string(layout.version));
  // Byte order: upper-case names before lower-case ones; higher version first.
  EXPECT_THAT(order, ElementsAre("Default/0", "Zeta/3", "Zeta/3", "alpha/0"));
  EXPECT_EQ((*layouts)[1].id, fork->id);  // equal versions: newest first

  // A layout copied from a published document is an editable draft at revision 1, yet it carries
  // over version 3 from its source.
  auto copy = service_->CreateLayout("p1", zeta.id, "From published");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->version, 3);
  EXPECT_EQ(copy->status, "draft");
  EXPECT_EQ(copy->revision, 1);
}

TEST_F(SceneAuthoringTest, RenameLayout) {
  SceneDocument first = Create("Scene");
  auto second = service_->CreateLayout("p1", first.id, "Second");
  ASSERT_TRUE(second);
  ExpectConflict(service_->RenameLayout("p1", second->id, 1, "default"), "仿真状态冲突: Layout 名称已存在");
  // "Third" is free, so the refusal can only come from the revision: the stored one is 1, not 2.
  ExpectConflict(service_->RenameLayout("p1", second->id, 2, "Third"), "仿真状态冲突: Layout revision 已变化");
  auto blank = service_->RenameLayout("p1", second->id, 1, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "layout name 不能为空");

  // A layout's own name is left out of the clash check, so changing only its case is allowed. It
  // also shows that the refused calls above stored nothing, as revision 1 is still current.
  auto same = service_->RenameLayout("p1", second->id, 1, "second");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->layout_name, "second");
  EXPECT_EQ(same->revision, 2);
  EXPECT_TRUE(fs::exists(Folder() / "layout-previews" / second->layout_id / "r2.svg"));

  // Other versions of the same layout do not count as a clash.
  SceneDocument published = Published(first, 1);
  // The fork and the published document share one layout id, and the published one still holds
  // "Default". Renaming the fork to "DEFAULT" would be a clash if names were compared by document
  // and not by layout.
  auto fork = service_->ForkPublished("p1", published.id, "");
  ASSERT_TRUE(fork);
  EXPECT_TRUE(service_->RenameLayout("p1", fork->id, 1, "DEFAULT"));
  // Here the status is checked before the revision, the reverse of Update: 99 is stale as well,
  // but the message is the one for published layouts.
  ExpectConflict(service_->RenameLayout("p1", published.id, 99, "New"), "仿真状态冲突: 已发布 Layout 不能重命名");
}

TEST_F(SceneAuthoringTest, DeleteLayoutKeepsOneLayoutPerScene) {
  SceneDocument first = Create("Scene");
  ExpectConflict(service_->DeleteLayout("p1", first.id), "仿真状态冲突: 场景至少保留一个 Layout");
  // Two documents of one layout are still one layout.
  SceneDocument published = Published(first, 1);
  auto fork = service_->ForkPublished("p1", published.id, "");
  ASSERT_TRUE(fork);
  // Two files remain, but both have the same layout id, so the scene still counts one layout and
  // the draft may not go.
  ExpectConflict(service_->DeleteLayout("p1", fork->id), "仿真状态冲突: 场景至少保留一个 Layout");
  ExpectConflict(service_->DeleteLayout("p1", published.id), "仿真状态冲突: 已发布 Layout 不能删除");

  // A second layout lifts the limit, and the fork can now be deleted. Its preview stays on disk,
  // as the published document has the same layout id and revision and therefore uses the same
  // r1.svg.
  auto other = service_->CreateLayout("p1", first.id, "Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(service_->DeleteLayout("p1", fork->id));
  EXPECT_FALSE(fs::exists(DocumentFile(fork->id)));
  EXPECT_TRUE(fs::exists(DocumentFile(published.id)));
  EXPECT_TRUE(fs::exists(Folder() / "layout-previews" / fork->layout_id / "r1.svg"));
  EXPECT_TRUE(core::Is(service_->DeleteLayout("p1", fork->id).error(), ErrNotFound));
}

// Half of the threads ask for "Twin" and half for "twin", so the name check must both ignore case
// and form one step with the save. One new layout beside "Default" gives the expected size of 2.
TEST_F(SceneAuthoringTest, ParallelLayoutsOfOneNameLetExactlyOneIn) {
  SceneDocument first = Create("Scene");
  constexpr int kWriters = 12;
  std::latch start(kWriters);
  std::atomic<int> made{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      if (service_->CreateLayout("p1", first.id, i % 2 == 0 ? "Twin" : "twin")) ++made;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(service_->ListLayouts("p1", first.scene_id)->size(), 2u);
}

// Adds a project layout request that is valid as it stands, so a test can change one field and
// know that any refusal comes from that change.
class ProjectLayoutTest : public SceneAuthoringTest {
 protected:
  ProjectLayoutRequest Request() {
    ProjectLayoutRequest request;
    request.project_id = "p1";
    request.project_scene_id = "ps-1";
    // The name and the variant id both have outer spaces on purpose: the name is trimmed, while
    // the variant id is recorded exactly as it was sent.
    request.name = "  Mine ";
    request.initialization = "copy_variant";
    request.source_variant_id = " layout001";
    request.entry.scene_id = "depalletizing";
    request.entry.name = "Depalletizing";
    request.entry.description = "Boxes";
    request.entry.tags = std::vector<std::string>{"warehouse"};
    request.entry.compatible_runtime_profile = "native-mujoco";
    request.version.version = "1.0.0";
    request.version.authoring.mode = "layout_only";
    request.version.authoring.template_ref = "depalletizing/template.json";
    // Differs from the version of the built-in asset catalog, so the test can tell the source's
    // catalog version from the one the service uses when both appear in the authoring block.
    request.version.authoring.asset_catalog_version = "0.3.0";
    request.version.authoring.allowed_asset_tags = {"native-mujoco"};
    request.version.authoring.locked_nodes = {"robot"};
    request.source.id = "catalog-doc";
    request.source.name = "Template";
    request.source.assets = {DefaultSceneAssetCatalog().entries[0].asset};
    request.source.nodes = {Node("robot", "robot", "robot-r1-pro-chassis-v1")};
    request.source.physics = core::Json{{"timestep_seconds", 0.002}};
    return request;
  }
};

TEST_F(ProjectLayoutTest, CopiesTheCatalogDocumentWithItsAuthoringBlock) {
  auto layout = service_->CreateProjectLayout(Request());
  ASSERT_TRUE(layout) << layout.error().Message();
  EXPECT_THAT(layout->id, StartsWith("scene-doc-"));
  // The scene id is built from the project scene, here "ps-1", so all layouts made for one project
  // scene share a scene and its rule of unique names.
  EXPECT_EQ(layout->scene_id, "project-layouts-ps-1");
  EXPECT_EQ(layout->layout_name, "Mine");
  EXPECT_EQ(layout->name, "Depalletizing · Mine");
  EXPECT_EQ(layout->description, "Boxes");
  EXPECT_EQ(layout->category, "project-layout");
  EXPECT_THAT(*layout->tags, ElementsAre("warehouse"));
  EXPECT_EQ(layout->nodes.size(), 1u);
  EXPECT_EQ(layout->revision, 1);
  ASSERT_TRUE(layout->authoring);
  // Compares the serialized text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(core::Marshal(ToJson(*layout->authoring)),
            R"({"mode":"layout_only","project_scene_id":"ps-1","catalog_scene_id":"depalletizing",)"
            R"("scene_version":"1.0.0","source_variant_id":" layout001","initialization":"copy_variant",)"
            R"("runtime_profile_id":"native-mujoco","template_ref":"depalletizing/template.json",)"
            R"("source_asset_catalog_version":"0.3.0","asset_catalog_version":"0.4.0-dev.0",)"
            R"("allowed_asset_tags":["native-mujoco"],"locked_nodes":["robot"]})");
  EXPECT_EQ(layout->preview_artifact->runtime_profile, "native-mujoco");
  EXPECT_TRUE(fs::exists(DocumentFile(layout->id)));
}

TEST_F(ProjectLayoutTest, Refusals) {
  // Each case changes one thing in a valid request. The conflict flag separates values the caller
  // got wrong from a catalog version or template that does not permit the layout; only the latter
  // are ErrConflict.
  struct Case {
    const char* name;
    void (*change)(ProjectLayoutRequest&);
    const char* message;
    bool conflict;
  } cases[] = {
      {"no project scene", [](ProjectLayoutRequest& r) { r.project_scene_id = ""; },
       "project_id、project_scene_id 和 name 不能为空", false},
      {"blank name", [](ProjectLayoutRequest& r) { r.name = " "; }, "project_id、project_scene_id 和 name 不能为空",
       false},
      {"read-only version", [](ProjectLayoutRequest& r) { r.version.authoring.mode = "none"; },
       "仿真状态冲突: 当前公共场景版本不支持 Layout 编辑", true},
      {"initialization", [](ProjectLayoutRequest& r) { r.initialization = "copy"; },
       "initialization 只允许 copy_variant 或 empty_layout", false},
      {"no variant", [](ProjectLayoutRequest& r) { r.source_variant_id = " "; },
       "复制官方 Layout 时 source_variant_id 不能为空", false},
      {"missing locked node", [](ProjectLayoutRequest& r) { r.version.authoring.locked_nodes = {"robot", "pallet"}; },
       "仿真状态冲突: Layout 模板缺少锁定节点 pallet", true},
      {"invalid template", [](ProjectLayoutRequest& r) { r.version.authoring.allowed_asset_tags = {"depalletizing"}; },
       "仿真状态冲突: 公共 Layout 模板无效: 资产不属于当前公共场景允许的素材集合", true},
  };
  for (const auto& c : cases) {
    ProjectLayoutRequest request = Request();
    c.change(request);
    auto refused = service_->CreateProjectLayout(request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message) << c.name;
    EXPECT_EQ(core::Is(refused.error(), ErrConflict), c.conflict) << c.name;
  }
  // The variant id is required only for "copy_variant". An empty layout starts from the version's
  // template and needs none.
  ProjectLayoutRequest empty = Request();
  empty.initialization = "empty_layout";
  empty.source_variant_id = "";
  EXPECT_TRUE(service_->CreateProjectLayout(empty));
}

}  // namespace scene_authoring_test
}  // namespace
}  // namespace talveron::simulation

namespace talveron::simulation {
namespace {
namespace scene_authoring_test {

// The path is relative, so the test must run from the directory that holds configs/scenes.d.
TEST_F(SceneAuthoringTest, TheBuiltInAuthoringDocumentsPassEveryRule) {
  auto catalog = ConfiguredSceneCatalog("configs/scenes.d");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto version = (*catalog)->Version("depalletizing-r1pro", "1.0.0");
  ASSERT_TRUE(version) << version.error().Message();
  const auto& [entry, scene_version] = *version;
  // The empty id stands for the version's template, which is checked along with the variants: one
  // template and four variants make the five expected below.
  std::vector<std::string> variants = {""};
  for (const auto& variant : scene_version.variants) variants.push_back(variant.variant_id);
  ASSERT_EQ(variants.size(), 5u);
  for (const auto& variant : variants) {
    auto source = (*catalog)->AuthoringDocument(entry.scene_id, scene_version.version, variant);
    ASSERT_TRUE(source) << variant << ": " << source.error().Message();
    // layout_smoke uses a gripper and a tote the built-in asset catalog
    // does not list, and has no camera or light; every other rule holds.
    ValidationResult validation = service_->Validate(*source);
    // Removes just the issue about unlisted assets, and just for layout_smoke. Anything else that
    // validation reports, for this variant or another, still fails the test.
    std::erase_if(validation.issues, [&](const ValidationIssue& issue) {
      return variant == "layout_smoke" && issue.message == "资产不在当前发布目录中";
    });
    EXPECT_THAT(validation.issues, ::testing::IsEmpty()) << variant << ": " << FormatIssues(validation.issues);
    // Creating a layout validates the source as well and would refuse this one for the issues
    // removed above.
    if (variant == "layout_smoke") continue;
    ProjectLayoutRequest request;
    request.project_id = "p1";
    // Gives every variant a project scene of its own, so each layout is the first in its scene and
    // the name check has nothing to clash with.
    request.project_scene_id = "ps-" + variant;
    request.name = "Layout " + variant;
    request.initialization = variant.empty() ? "empty_layout" : "copy_variant";
    request.source_variant_id = variant;
    request.entry = entry;
    request.version = scene_version;
    request.source = *source;
    auto layout = service_->CreateProjectLayout(request);
    EXPECT_TRUE(layout) << variant << ": " << layout.error().Message();
  }
}

}  // namespace scene_authoring_test
}  // namespace
}  // namespace talveron::simulation
