/*
 * Tests the package functions against a real file store in a temporary folder, with a fake clock
 * and two projects. Documents are created and published in "p1" and imported into "p2", so
 * counting the files of "p2" shows exactly what an import wrote. Name and selection helpers are
 * tested alone; export is checked down to the bytes of the ZIP directory. Packages that export
 * would not produce are built by hand from crafted entries, whose declared size, encryption flag
 * or compressed stream can disagree with their content.
 */
#include "internal/simulation/scene_package.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/package_zip.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_package_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {
namespace scene_package_test {

namespace fs = std::filesystem;
using testing::CraftedEntry;
using testing::CraftZip;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Gives each project its own root folder; a project that was not registered is ErrNotFound.
class MapResolver final : public WorkspaceResolver {
 public:
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    auto it = roots.find(project_id);
    if (it == roots.end()) return core::Fail(ErrNotFound);
    return it->second;
  }
  std::map<std::string, std::string> roots;
};

// Takes the vector by value so that tests can pass a braced list of entries directly.
std::string Package(std::vector<CraftedEntry> entries) { return CraftZip(entries); }

// Reads a little-endian number: bytes 0x10 0x01 give 0x10 + 0x100 = 272. The cast to uint8_t
// matters because char may be signed, and a byte from 0x80 up would then spread its sign over the
// upper bits.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
// Joins two 16-bit halves, the lower one first.
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

// Per central directory record of an archive: method, DOS time, DOS date,
// the system it was made on, the Unix mode and the extra field's length.
struct RecordedAttributes {
  uint32_t method, time, date, made_on, mode, extra;
  bool operator==(const RecordedAttributes&) const = default;
};
// Reads the raw ZIP records instead of using PackageZipReader, so the writer's attributes are
// checked independently of the reader that belongs to it.
std::vector<RecordedAttributes> DirectoryAttributes(const std::string& zip) {
  // The end record closes the archive, so the search runs from the back; an equal byte sequence
  // inside compressed data further ahead is not taken for it.
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  std::vector<RecordedAttributes> out;
  // The end record holds the start of the central directory at offset 16 and the number of its
  // records at offset 10.
  size_t at = U32(zip, end + 16);
  for (uint32_t i = 0; i < U16(zip, end + 10); ++i) {
    // The upper byte of the "made by" field is the system, and the upper half of the external
    // attributes is the Unix mode, hence the shifts by 8 and 16.
    out.push_back({U16(zip, at + 10), U16(zip, at + 12), U16(zip, at + 14), U16(zip, at + 4) >> 8,
                   U32(zip, at + 38) >> 16, U16(zip, at + 30)});
    // The local header carries the same time fields.
    const size_t local = U32(zip, at + 42);
    EXPECT_EQ(U16(zip, local + 10), 0u);
    EXPECT_EQ(U16(zip, local + 12), 0u);
    // A record is 46 fixed bytes followed by its name, extra field and comment. For "scene.json"
    // with neither of the last two, the next record starts 46 + 10 = 56 bytes on.
    at += 46 + U16(zip, at + 28) + U16(zip, at + 30) + U16(zip, at + 32);
  }
  return out;
}

// Each test gets its own folder, store and services, so bundle numbers and file counts start from
// zero every time.
class ScenePackageTest : public ::testing::Test {
 protected:
  // The roots are registered before anything uses the store, and the package service comes last
  // because it keeps a plain pointer to the authoring service.
  void SetUp() override {
    resolver_.roots["p1"] = (dir_.path() / "p1").string();
    resolver_.roots["p2"] = (dir_.path() / "p2").string();
    auto service = SceneAuthoringService::New(&store_, DefaultSceneAssetCatalog(), clock_);
    ASSERT_TRUE(service) << service.error().Message();
    authoring_ = std::move(*service);
    packages_ = std::make_unique<ScenePackages>(authoring_.get(), &store_, clock_);
  }

  // Stores a bundle of the document's current revision for the profile and
  // publishes the document.
  SceneDocument Publish(const SceneDocument& draft, const std::string& profile = "native-mujoco") {
    RuntimeBundle bundle;
    // The counter is raised first, so the first bundle of a test is "runtime-bundle-1"; one test
    // deletes that file by name.
    bundle.runtime_bundle_id = "runtime-bundle-" + std::to_string(++bundles_);
    bundle.document_id = draft.id;
    // This is the draft's revision before publishing. The published document is one higher, and
    // export subtracts one to find this bundle again.
    bundle.revision = draft.revision;
    bundle.scene_version = draft.version + 1;
    bundle.scene_key = draft.id;
    bundle.runtime_profile_id = profile;
    EXPECT_TRUE(store_.SaveRuntimeBundle("p1", bundle));
    // Moves time on so that every publication is later than the one before it.
    clock_.Advance(std::chrono::seconds(1));
    auto published = authoring_->Publish("p1", draft.id, draft.revision);
    EXPECT_TRUE(published) << published.error().Message();
    // Fatal assertions cannot be used in a function that returns a value, so a failure is recorded
    // and an empty document is returned instead of reading a missing result.
    return published ? *published : SceneDocument{};
  }
  SceneDocument Draft(const std::string& name) {
    auto created = authoring_->Create("p1", name);
    EXPECT_TRUE(created) << created.error().Message();
    return created ? *created : SceneDocument{};
  }
  // Unpacks an archive into content by name. Read failures are not reported here; they would show
  // up as content that differs from what the test expects.
  std::map<std::string, std::string> Read(const std::string& package) {
    std::map<std::string, std::string> out;
    auto reader = PackageZipReader::Open(package);
    EXPECT_TRUE(reader) << reader.error().Message();
    if (!reader) return out;
    for (const auto& entry : reader->Entries()) out[entry.name] = reader->Read(entry, 1 << 20).data;
    return out;
  }
  size_t DocumentFiles(const std::string& project = "p2") const {
    const fs::path folder = dir_.path() / project / ".talveron" / "simulation" / "scene-documents";
    std::error_code ec;
    // The folder is absent until a document has been stored, which counts as zero files and not as
    // an error.
    if (!fs::exists(folder, ec)) return 0;
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
  // Always imports into "p2", never into the project that published.
  core::Result<std::vector<SceneDocument>> Import(const std::string& package,
                                                  const std::string& profile = "native-mujoco") {
    return packages_->ImportScenePackage("p2", profile, package);
  }

  // Members are destroyed in reverse order, so the package service goes before the authoring
  // service, and both go before the store, resolver, folder and clock they were given. Keep the
  // order when adding members.
  core::FakeClock clock_;
  testing::TempDir dir_;
  MapResolver resolver_;
  FileStore store_{&resolver_};
  std::unique_ptr<SceneAuthoringService> authoring_;
  std::unique_ptr<ScenePackages> packages_;
  int bundles_ = 0;
};

TEST(ScenePackageNames, SafePackageFilename) {
  // The literal with the invalid byte is split in two because "b" is a hexadecimal digit and would
  // be read as part of the escape. The row shows that one bad byte gives one hyphen. The rows for
  // "---" and for blank text differ on purpose: the first keeps hyphens and trims them all away,
  // the second has nothing to begin with.
  const std::map<std::string, std::string> cases = {
      {"Warehouse Layout B", "Warehouse-Layout-B"},
      {"My  Scene", "My--Scene"},
      {"  仓库布局  ", "scene"},
      {"---", ""},
      {"   ", "scene"},
      {"", "scene"},
      {"仓库 A_1!", "A_1"},
      {"a\xff"
       "b",
       "a-b"},
      {"a\"b", "a-b"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(SafePackageFilename(name), stem) << name;
}

TEST(ScenePackageNames, ValidScenePackagePath) {
  // The last name begins with two dots but has no part that is exactly "..", so it is allowed.
  for (const char* name : {"scene.json", "layouts/a.json", "previews/README.txt", "a/b/c.json", "..a/b"}) {
    EXPECT_TRUE(ValidScenePackagePath(name)) << name;
  }
  // Strings rather than plain literals, because the name containing NUL needs an explicit length
  // of 3 to reach the function whole.
  const std::vector<std::string> refused = {
      "",         "layouts/",    "./scene.json", "../x.json", "/scene.json",          "layouts//a.json", "a\\b.json",
      "c:x.json", "a/../b.json", "a/./b.json",   "..",        std::string("a\0b", 3), "\xff.json",       "layouts/.."};
  for (const auto& name : refused) EXPECT_FALSE(ValidScenePackagePath(name)) << name;
}

TEST(ScenePackageNames, LatestPublishedLayoutsAndAssets) {
  // Sets just the fields that the selection reads, plus an id to recognise the result by.
  auto doc = [](std::string id, std::string layout, std::string name, std::string status, int64_t version,
                int64_t updated) {
    SceneDocument d;
    d.id = std::move(id);
    d.layout_id = std::move(layout);
    d.layout_name = std::move(name);
    d.status = std::move(status);
    d.version = version;
    d.updated_at = core::Time::FromUnix(updated);
    return d;
  };
  // For l1, d2 wins with version 2 although d1 was updated later, and the draft d3 is ignored
  // despite its version 9. l3 has only a draft and disappears, so two layouts remain, with Alpha
  // sorted ahead of Zeta although it was met second.
  const std::vector<SceneDocument> documents = {
      doc("d1", "l1", "Zeta", "published", 1, 10), doc("d2", "l1", "Zeta", "published", 2, 5),
      doc("d3", "l1", "Zeta", "draft", 9, 50),     doc("d4", "l2", "Alpha", "published", 1, 1),
      doc("d5", "l2", "Alpha", "published", 1, 2), doc("d6", "l2", "Alpha", "published", 1, 2),
      doc("d7", "l3", "Mid", "draft", 1, 1)};
  const auto kept = LatestPublishedLayouts(documents);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "d5");  // equal version: the later one, a tie keeps the first met
  EXPECT_EQ(kept[1].id, "d2");  // the higher version

  SceneDocument a, b;
  // The id "m" occurs in both documents with different keys, so three assets shrink to two; "z"
  // was met first but sorts last.
  a.assets = {{"z", "k1", "object", {}}, {"m", "k2", "object", {}}};
  b.assets = {{"m", "k3", "robot", {}}};
  const auto assets = CollectPackageAssets({a, b});
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].id, "m");
  EXPECT_EQ(assets[0].asset_key, "k3");  // the later one
  EXPECT_EQ(assets[1].id, "z");
}

// Builds a scene of two layouts, one of them published twice, and compares the whole archive:
// entry order, directory attributes and the text of each entry.
TEST_F(ScenePackageTest, ExportWritesTheEntriesInOrderWithFixedAttributes) {
  SceneDocument first = Draft("Warehouse Layout B");
  SceneDocument asset_draft = first;
  const SceneAsset asset = DefaultSceneAssetCatalog().entries[0].asset;
  asset_draft.assets = {asset};
  asset_draft.description = "desc";
  asset_draft.tags = std::vector<std::string>{"t1", "t2"};
  auto updated = authoring_->Update("p1", first.id, first.revision, asset_draft);
  ASSERT_TRUE(updated) << updated.error().Message();
  // Publishes the document returned by Update, since Publish needs the revision that is current
  // after the change.
  const SceneDocument main = Publish(*updated);
  auto second_draft = authoring_->CreateLayout("p1", main.id, "Annex");
  ASSERT_TRUE(second_draft) << second_draft.error().Message();
  const SceneDocument annex = Publish(*second_draft);
  // A newer version of Annex: only it is packaged.
  auto fork = authoring_->ForkPublished("p1", annex.id, "Warehouse Layout B");
  ASSERT_TRUE(fork);
  const SceneDocument annex2 = Publish(*fork);
  // These two checks make sure the fork is a newer version of the same layout; otherwise the
  // export below would not test the choice between versions.
  ASSERT_EQ(annex2.version, annex.version + 1);
  ASSERT_EQ(annex2.layout_id, annex.layout_id);
  (void)Draft("Other scene");

  // The half second is there to show that exported_at is written in whole seconds.
  clock_.Set(core::Time::FromUnix(1797000000, 500000000));
  // The project also holds a scene that is only a draft; the exact list of entries below proves
  // that nothing of it gets in.
  auto package = packages_->ExportScenePackage("p1", main.scene_id);
  ASSERT_TRUE(package) << package.error().Message();
  EXPECT_EQ(package->file_name, "Warehouse-Layout-B.talveron-scene.zip");

  auto reader = PackageZipReader::Open(package->bytes);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::vector<std::string> names;
  for (const auto& entry : reader->Entries()) names.push_back(entry.name);
  // Annex comes before the main layout because layouts are sorted by name, not by the time they
  // were published.
  EXPECT_EQ(names,
            (std::vector<std::string>{"talveron-scene.yaml", "scene.json", "layouts/" + annex2.layout_id + ".json",
                                      "layouts/" + main.layout_id + ".json", "asset-references.json",
                                      "previews/README.txt", "licenses/README.txt"}));
  for (const auto& recorded : DirectoryAttributes(package->bytes)) {
    // The values mean deflate, zero time and date, made on Unix, a regular file with mode 0640,
    // and no extra field. Fixed attributes keep the time of export out of the ZIP headers.
    EXPECT_EQ(recorded, (RecordedAttributes{8, 0, 0, 3, 0100640, 0}));
  }
  // Five fixed entries and two layouts. Without this count, the loop above would also pass on an
  // empty list.
  EXPECT_EQ(DirectoryAttributes(package->bytes).size(), 7u);
  const auto files = Read(package->bytes);
  // The description and tags were set on the main layout's draft, yet they appear although the
  // first document is Annex, so the layout created from it carries them.
  EXPECT_EQ(files.at("talveron-scene.yaml"),
            "schema_version: 1\nscene_id: " + main.scene_id +
                "\nname: Warehouse Layout B\ndescription: desc\ntags:\n  - t1\n  - t2\n"
                "compatible_runtime_profile: native-mujoco\nlayouts:\n  - " +
                annex2.layout_id + "\n  - " + main.layout_id + "\nexported_at: 2026-12-11T14:40:00Z\n");
  // The first packaged document is Annex (layout names in byte order).
  const core::Json metadata = *core::Parse(files.at("scene.json"));
  // Checks that the object keeps the order of insertion; sorted keys would put "name" ahead of
  // "scene_id".
  EXPECT_EQ(metadata.begin().key(), "scene_id");
  EXPECT_EQ(metadata["name"], "Warehouse Layout B");
  EXPECT_EQ(files.at("layouts/" + main.layout_id + ".json"), core::MarshalIndent(ToJson(main)));
  EXPECT_EQ(files.at("layouts/" + annex2.layout_id + ".json"), core::MarshalIndent(ToJson(annex2)));
  EXPECT_EQ(*core::Parse(files.at("asset-references.json")), core::Json::array({ToJson(asset)}));
  // The texts are repeated here instead of using the header's constants, so a change to a constant
  // makes the test fail.
  EXPECT_EQ(files.at("previews/README.txt"),
            "Preview files are referenced by scene.json and are not copied implicitly.\n");
  EXPECT_EQ(files.at("licenses/README.txt"),
            "Asset licenses remain attached to the referenced versioned asset catalog.\n");
  EXPECT_EQ(files.at("previews/README.txt").size(), 74u);
  EXPECT_EQ(files.at("licenses/README.txt").size(), 74u);
}

// Takes one scene through three refusals in turn: no published layout, two profiles, and a bundle
// that is gone.
TEST_F(ScenePackageTest, ExportRefusesScenesWithoutPublishedLayoutsOrTheirBundles) {
  const SceneDocument draft = Draft("Drafts");
  auto drafts = packages_->ExportScenePackage("p1", draft.scene_id);
  ASSERT_FALSE(drafts);
  EXPECT_TRUE(core::Is(drafts.error(), ErrConflict));
  EXPECT_EQ(drafts.error().Message(), "仿真状态冲突: 场景没有可导出的已发布 Layout");
  // The error of the authoring service comes through as it is, so an unknown scene differs from
  // one without published layouts.
  EXPECT_TRUE(core::Is(packages_->ExportScenePackage("p1", "scene-none").error(), ErrNotFound));

  const SceneDocument main = Publish(draft, "native-mujoco");
  auto other = authoring_->CreateLayout("p1", main.id, "Second");
  ASSERT_TRUE(other);
  // The second layout's bundle names another profile, which is enough for a conflict even though
  // each layout has its own bundle.
  Publish(*other, "other-profile");
  auto mixed = packages_->ExportScenePackage("p1", main.scene_id);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "仿真状态冲突: 同一 Scene Package 不能混用 Runtime Profile");

  // Bundle 1 belongs to the main layout, whose name is "Default". It sorts before "Second", so its
  // missing bundle is reported before any profiles are compared.
  fs::remove(dir_.path() / "p1" / ".talveron" / "simulation" / "runtime-bundles" / "runtime-bundle-1.json");
  auto missing = packages_->ExportScenePackage("p1", main.scene_id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrConflict));
  EXPECT_EQ(missing.error().Message(), "仿真状态冲突: Layout Default 缺少已构建 RuntimeBundle");
}

// Round trip: what export writes, import must accept, with new identities throughout.
TEST_F(ScenePackageTest, ImportStoresNewDraftsOfOneNewScene) {
  const SceneDocument main = Publish(Draft("Warehouse"));
  auto annex = authoring_->CreateLayout("p1", main.id, "Annex");
  ASSERT_TRUE(annex);
  Publish(*annex);
  auto package = packages_->ExportScenePackage("p1", main.scene_id);
  ASSERT_TRUE(package) << package.error().Message();

  // Separates the time of import from the time of publication, so the created_at check below
  // cannot pass on a timestamp carried over from the package.
  clock_.Advance(std::chrono::hours(1));
  auto imported = Import(package->bytes);
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_EQ(imported->size(), 2u);
  // Manifest order, which export took from the sorted layout names.
  const std::vector<std::string> layout_names = {"Annex", "Default"};
  for (size_t i = 0; i < 2; ++i) {
    const SceneDocument& d = (*imported)[i];
    EXPECT_EQ(d.layout_name, layout_names[i]);
    EXPECT_EQ(d.project_id, "p2");
    EXPECT_EQ(d.name, "Warehouse");
    EXPECT_EQ(d.status, "draft");
    EXPECT_EQ(d.revision, 1);
    EXPECT_EQ(d.version, 0);
    EXPECT_EQ(d.created_at, clock_.Now());
    EXPECT_EQ(d.scene_id, (*imported)[0].scene_id);
    EXPECT_NE(d.scene_id, main.scene_id);
    EXPECT_NE(d.id, main.id);
    EXPECT_NE(d.layout_id, main.layout_id);
    // Reads the draft back through the service, since the returned list alone would not prove that
    // it was stored.
    auto stored = authoring_->Get("p2", d.id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->scene_id, d.scene_id);
  }
  EXPECT_NE((*imported)[0].layout_id, (*imported)[1].layout_id);
  auto again = Import(package->bytes);
  ASSERT_TRUE(again);
  // Importing the same bytes again makes another scene and does not touch the first; two imports
  // of two layouts leave four files.
  EXPECT_NE((*again)[0].scene_id, (*imported)[0].scene_id);
  EXPECT_EQ(DocumentFiles(), 4u);
}

TEST_F(ScenePackageTest, ImportAcceptsUnlistedLayoutsAndRepeatedLayoutNames) {
  // This first package differs from the accepted one by a folder named with a trailing slash,
  // which the path check refuses before folders are skipped.
  auto imported = Import(Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a, b]")},
                                  {"layouts/a.json", testing::PackageLayout("Same")},
                                  {"layouts/b.json", testing::PackageLayout("Same")},
                                  {"layouts/spare.json", "not even JSON"},
                                  {"scene.json", "{}"},
                                  {"previews/README.txt", "x"},
                                  CraftedEntry::Folder("licenses/")}));
  ASSERT_FALSE(imported) << "a folder entry named with its slash is not a safe path";
  // "spare.json" is not listed in the manifest, so its content is never parsed. The two listed
  // layouts share a layout name, which is no obstacle because only repeated layout ids are
  // refused.
  imported = Import(Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a, b]")},
                             {"layouts/a.json", testing::PackageLayout("Same")},
                             {"layouts/b.json", testing::PackageLayout("Same")},
                             {"layouts/spare.json", "not even JSON"},
                             CraftedEntry::Folder("licenses")}));
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_EQ(imported->size(), 2u);
  EXPECT_EQ((*imported)[0].layout_name, "Same");
  EXPECT_EQ((*imported)[1].layout_name, "Same");
  // The scene's name comes from the manifest and not from the layout files.
  EXPECT_EQ((*imported)[0].name, "Imported");
}

// Paths inside a package can stand in an entry's name, in the manifest's layout ids or in a
// layout's own fields; none of them may decide where something is written.
TEST_F(ScenePackageTest, NothingFromAPackageNamesAFile) {
  core::Json layout = *core::Parse(testing::PackageLayout());
  layout["preview_artifact"] = {{"layout_id", "../../x"},   {"revision", 1},
                                {"runtime_profile", "p"},   {"generator", "g"},
                                {"path", "../../../x.svg"}, {"media_type", "image/svg+xml"}};
  layout["preview"] = "file:///etc/passwd";
  // The manifest id and the entry name would match each other, but entry names are checked before
  // the manifest is read, so the error names the path.
  auto imported = Import(Package({{"talveron-scene.yaml", testing::PackageManifest("", "['../../a']")},
                                  {"layouts/../../a.json", core::MarshalIndent(layout)}}));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(), "Scene Package 包含非法路径: layouts/../../a.json");

  // Now the entry names are fine and only the layout's content holds foreign paths.
  imported = Import(
      Package({{"talveron-scene.yaml", testing::PackageManifest()}, {"layouts/a.json", core::MarshalIndent(layout)}}));
  ASSERT_TRUE(imported) << imported.error().Message();
  const SceneDocument& document = imported->front();
  EXPECT_THAT(document.id, StartsWith("scene-doc-"));
  EXPECT_THAT(document.layout_id, StartsWith("layout-"));
  ASSERT_TRUE(document.preview_artifact);
  // The path from the file is gone: the new one is built from the fresh layout id and from
  // revision 1, the revision of an imported draft.
  EXPECT_EQ(document.preview_artifact->path, "layout-previews/" + document.layout_id + "/r1.svg");
  // The file reference has been replaced by an image embedded in the document.
  EXPECT_THAT(document.preview, StartsWith("data:image/svg+xml;base64,"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.svg"));
  EXPECT_EQ(DocumentFiles(), 1u);
}

// One row per reason for refusal, with the count of stored files checked after each, so a row that
// left something behind is found at once.
TEST_F(ScenePackageTest, RefusedPackagesStoreNothing) {
  const std::string manifest = testing::PackageManifest();
  const std::string layout = testing::PackageLayout();
  std::vector<CraftedEntry> many;
  // One more than the limit of 256. The names themselves are acceptable, so it is the count that
  // is refused.
  for (int i = 0; i < 257; ++i) many.push_back({"layouts/x" + std::to_string(i) + ".json", "{}"});
  CraftedEntry big_a{"layouts/big-a.json", "{}"};
  // The content is two bytes; only the declared size is large. Two such entries declare 80 MiB, so
  // the second is refused on its declaration.
  big_a.declared_size = 40 * kMiB;
  CraftedEntry big_b = big_a;
  big_b.name = "layouts/big-b.json";
  CraftedEntry encrypted{"scene.json", "{}"};
  encrypted.encrypted = true;
  CraftedEntry inflating{"scene.json", std::string(2048, '\0')};
  // The content is twice as long as declared, so reading it runs into the limit set by its own
  // declared size.
  inflating.declared_size = 1024;
  struct Case {
    std::string label;
    std::string package;
    std::string message;  // the whole message, or its beginning when it ends in ": "
    // Set for the rows whose package is well formed but does not fit: another profile, or a layout
    // that fails validation.
    bool conflict = false;
  } cases[] = {
      {"empty", "", "Scene Package 为空或超过 64 MiB"},
      {"one byte over", std::string(kScenePackageMaxBytes + 1, 'x'), "Scene Package 为空或超过 64 MiB"},
      {"exactly 64 MiB passes the size check", std::string(kScenePackageMaxBytes, 'x'), "Scene Package 不是合法 ZIP: "},
      {"no zip", "PK not really", "Scene Package 不是合法 ZIP: "},
      {"no entries", Package({}), "Scene Package 文件数量非法"},
      {"257 entries", Package(many), "Scene Package 文件数量非法"},
      {"folder entry", Package({CraftedEntry::Folder("layouts/"), {"talveron-scene.yaml", manifest}}),
       "Scene Package 包含非法路径: layouts/"},
      {"dot", Package({{"./scene.json", "{}"}}), "Scene Package 包含非法路径: ./scene.json"},
      {"dot dot", Package({{"../x.json", "{}"}}), "Scene Package 包含非法路径: ../x.json"},
      {"absolute", Package({{"/scene.json", "{}"}}), "Scene Package 包含非法路径: /scene.json"},
      {"double slash", Package({{"layouts//a.json", "{}"}}), "Scene Package 包含非法路径: layouts//a.json"},
      {"backslash", Package({{"layouts\\a.json", "{}"}}), "Scene Package 包含非法路径: layouts\\a.json"},
      {"colon", Package({{"c:a.json", "{}"}}), "Scene Package 包含非法路径: c:a.json"},
      {"NUL", Package({{std::string("scene.json\0x", 12), "{}"}}), "Scene Package 包含非法路径: "},
      {"invalid UTF-8", Package({{"layouts/\xff.json", "{}"}}), "Scene Package 包含非法路径: "},
      {"unsupported file", Package({{"talveron-scene.yaml", manifest}, {"notes.txt", "hi"}}),
       "Scene Package 包含不支持的文件: notes.txt"},
      {"declared total", Package({big_a, big_b}), "Scene Package 解压后超过 64 MiB"},
      {"encrypted", Package({encrypted}), "读取 Scene Package 文件失败"},
      {"inflates beyond its size", Package({inflating}), "读取 Scene Package 文件失败"},
      {"no manifest", Package({{"layouts/a.json", layout}}), "解析 talveron-scene.yaml 失败: "},
      {"empty manifest", Package({{"talveron-scene.yaml", ""}}), "解析 talveron-scene.yaml 失败: "},
      {"unknown manifest key",
       Package({{"talveron-scene.yaml", testing::PackageManifest("extra: 1\n")}, {"layouts/a.json", layout}}),
       "解析 talveron-scene.yaml 失败: "},
      {"schema 2",
       Package({{"talveron-scene.yaml", testing::Edit(manifest, "schema_version: 1", "schema_version: 2")}}),
       "talveron-scene.yaml 缺少必要字段"},
      {"no layouts", Package({{"talveron-scene.yaml", testing::PackageManifest("", "[]")}}),
       "talveron-scene.yaml 缺少必要字段"},
      {"another profile",
       Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a]", "other")}, {"layouts/a.json", layout}}),
       "仿真状态冲突: Scene Package 需要 other，Project Runtime 是 native-mujoco", true},
      {"repeated layout",
       Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a, a]")}, {"layouts/a.json", layout}}),
       "Scene Package layout_id 重复: a"},
      {"missing layout",
       Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a, b]")}, {"layouts/a.json", layout}}),
       "Scene Package 缺少 Layout: b"},
      {"unknown layout key",
       Package({{"talveron-scene.yaml", manifest}, {"layouts/a.json", testing::PackageLayout("Main", "surprise")}}),
       "解析 Layout a 失败: "},
      {"invalid layout",
       Package({{"talveron-scene.yaml", testing::PackageManifest("", "[a, b]")},
                {"layouts/a.json", layout},
                {"layouts/b.json", testing::Edit(testing::PackageLayout("Broken"), "\"timestep_seconds\": 0.002",
                                                 "\"timestep_seconds\": -1")}}),
       "仿真状态冲突: 导入 Layout Broken 无效: ", true},
  };
  // The label goes into each assertion because the rows share these lines.
  for (const Case& c : cases) {
    auto imported = Import(c.package);
    ASSERT_FALSE(imported) << c.label;
    const std::string message = imported.error().Message();
    // Such a message ends in a cause or a name that the table does not spell out; the size check
    // below makes sure that something does follow the prefix.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.message)) << c.label;
      EXPECT_GT(message.size(), c.message.size()) << c.label;
    } else {
      EXPECT_EQ(message, c.message) << c.label;
    }
    EXPECT_EQ(core::Is(imported.error(), ErrConflict), c.conflict) << c.label;
    // The row with the invalid layout matters most here: its first layout is valid and would
    // already be on disk if each one were saved as soon as it was checked.
    EXPECT_EQ(DocumentFiles(), 0u) << c.label;
  }
  // A project without a profile takes no package.
  auto unprofiled = Import(Package({{"talveron-scene.yaml", manifest}, {"layouts/a.json", layout}}), "");
  ASSERT_FALSE(unprofiled);
  EXPECT_EQ(unprofiled.error().Message(), "仿真状态冲突: Scene Package 需要 native-mujoco，Project Runtime 是 ");
}

TEST_F(ScenePackageTest, AnEntryIsReadNoFurtherThanItsDeclaredSize) {
  // The stream yields 64 KiB of zeros and then breaks: a reader that went
  // past the declared kilobyte would meet the break and fail otherwise.
  CraftedEntry bomb{"scene.json", std::string(1024, '\0')};
  // Replaces the compressed bytes while the entry still declares the 1024 bytes of its content, so
  // declaration and stream disagree.
  bomb.deflated = testing::DeflatedZeros(64 * 1024, true);
  const std::string package = Package({bomb});
  auto reader = PackageZipReader::Open(package);
  ASSERT_TRUE(reader) << reader.error().Message();
  ASSERT_EQ(reader->Entries().size(), 1u);
  EXPECT_EQ(reader->Entries()[0].declared_size, 1024u);
  // The limit equals the declared size, the same call that import makes.
  auto content = reader->Read(reader->Entries()[0], 1024);
  EXPECT_EQ(content.failure, PackageZipReader::ReadFailure::kTooLong);
  // Bytes unpacked before the limit was hit are not handed out.
  EXPECT_TRUE(content.data.empty());
  // Read with room to spare, the same stream fails where it breaks.
  EXPECT_EQ(reader->Read(reader->Entries()[0], 1 << 20).failure, PackageZipReader::ReadFailure::kRead);

  auto imported = Import(package);
  ASSERT_FALSE(imported);
  // Import reports entries that are too long and entries that are broken with the same general
  // message, so the direct reads above are what tell the two apart.
  EXPECT_EQ(imported.error().Message(), "读取 Scene Package 文件失败");
}

}  // namespace scene_package_test
}  // namespace
}  // namespace talveron::simulation
