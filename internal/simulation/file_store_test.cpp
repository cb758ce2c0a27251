/*
 * Runs the file store against real files in a temporary directory and checks the folders, file
 * modes, exact JSON text, error prefixes and the treatment of symbolic links. The fixture maps
 * project "p1" to a workspace path that does not exist yet, so the first store call on it has to
 * create the whole chain of folders. Several tests rely on this: a load that is expected to fail
 * is the step that makes the simulation folder before a file is planted in it. Messages that end
 * in a system error are compared by their prefix only.
 */
#include "internal/simulation/file_store.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

class MapResolver final : public WorkspaceResolver {
 public:
  // An id missing from roots gives the same sentinel as a project without saved state.
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    auto it = roots.find(project_id);
    if (it == roots.end()) return core::Fail(ErrNotFound);
    return it->second;
  }
  std::map<std::string, std::string> roots;
};

// Uses lstat, so a link would be judged itself and not its target. The mask keeps the setuid,
// setgid and sticky bits too, so a comparison with 0700 also fails when one of those is set. If
// lstat fails, the zeroed struct makes the result 0.
unsigned FileMode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Looks at the direct entries of dir only. The iterator throws when dir does not exist, so the
// folder has to be there before the call.
std::vector<std::string> StateTempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".talveron-") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // Only the mapping is set; no folder is created here.
  void SetUp() override { resolver_.roots["p1"] = (dir_.path() / "ws" / "p1").string(); }
  fs::path Folder() const { return dir_.path() / "ws" / "p1" / ".talveron" / "simulation"; }

  TempDir dir_;
  MapResolver resolver_;
  // Declared after resolver_ because it keeps a pointer to it: members are destroyed in reverse
  // order, so the resolver outlives the store.
  FileStore store_{&resolver_};
};

TEST_F(FileStoreTest, AProjectThatNeverRanHasNoStateButGetsItsFolder) {
  auto loaded = store_.LoadRuntimeState("p1");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(core::Is(loaded.error(), ErrNotFound));
  // The equal message rules out a wrapped error, which could still match the sentinel but would
  // carry extra text.
  EXPECT_EQ(loaded.error().Message(), ErrNotFound.Message());
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_EQ(FileMode(Folder()), 0700u);
  EXPECT_EQ(FileMode(Folder().parent_path()), 0700u);
  // The resolver's error comes back as it is.
  auto unknown = store_.LoadRuntimeState("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), ErrNotFound.Message());
}

TEST_F(FileStoreTest, SavesTheRecordAsIndentedJsonInKeyOrder) {
  ProjectRuntimeState state;
  state.project_id = "p1";
  state.revision = 1;
  state.updated_at = *core::Time::ParseRFC3339("2026-12-16T12:00:00.5Z");
  ASSERT_TRUE(store_.SaveRuntimeState(state));
  const fs::path file = Folder() / "runtime-state.json";
  // Empty strings and absent optionals are left out, so just the three keys that are always
  // written remain.
  EXPECT_EQ(*core::ReadFile(file),
            "{\n  \"project_id\": \"p1\",\n  \"revision\": 1,\n  \"updated_at\": \"2026-12-16T12:00:00.5Z\"\n}\n");
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_TRUE(StateTempFiles(Folder()).empty());

  state.runtime_installation_id = "lab-1";
  state.runtime_profile_id = "native-mujoco";
  state.catalog_scene_id = "scene";
  state.scene_version = "1.0.0";
  state.variant_id = "v1";
  state.evaluation = EvaluationDescriptor{"native", "task", std::vector<std::string>{"success"}, true, {}};
  state.instance_id = "inst-1";
  state.last_instance = SceneInstance{};
  state.last_instance->instance_id = "inst-1";
  state.revision = 2;
  ASSERT_TRUE(store_.SaveRuntimeState(state));
  auto text = *core::ReadFile(file);
  std::vector<std::string> keys;
  auto parsed = core::Parse(text);
  ASSERT_TRUE(parsed);
  // The expected order is not alphabetical, so the check also depends on the parser handing the
  // keys back in file order.
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("project_id", "runtime_installation_id", "runtime_profile_id",
                                           "catalog_scene_id", "scene_version", "variant_id", "evaluation",
                                           "instance_id", "last_instance", "revision", "updated_at"));
  auto loaded = store_.LoadRuntimeState("p1");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The records are compared in their written form, which covers the fields that ToJson writes.
  EXPECT_EQ(ToJson(*loaded), ToJson(state));
}

TEST_F(FileStoreTest, BadFilesFailLoadsAndAreLeftAsTheyAre) {
  ASSERT_FALSE(store_.LoadRuntimeState("p1"));  // makes the folder
  const fs::path file = Folder() / "runtime-state.json";
  {
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // the load reads it.
    std::ofstream(file) << "{";
  }
  auto broken = store_.LoadRuntimeState("p1");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("解析仿真恢复状态失败: "));
  EXPECT_EQ(*core::ReadFile(file), "{");

  // Another project's id inside is returned unchanged; unknown keys are
  // ignored.
  {
    std::ofstream(file) << R"({"project_id": "p9", "revision": 4, "extra": true})";
  }
  auto other = store_.LoadRuntimeState("p1");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->project_id, "p9");
  EXPECT_EQ(other->revision, 4);

  // A folder in the file's place: neither loaded nor replaced.
  fs::remove(file);
  // A file cannot be renamed over a folder, so the save gets as far as its last step. The
  // temporary file exists by then, which is why the test ends by looking for leftovers.
  fs::create_directory(file);
  auto folder = store_.LoadRuntimeState("p1");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().Message(), StartsWith("读取仿真恢复状态失败: "));
  ProjectRuntimeState state;
  state.project_id = "p1";
  auto saved = store_.SaveRuntimeState(state);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), StartsWith("替换 JSON 文件失败: "));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(StateTempFiles(Folder()).empty());
}

TEST_F(FileStoreTest, ValuesThatCannotBeWrittenTouchNoFile) {
  const fs::path target = dir_.path() / "x.json";
  // NaN has no JSON form, so encoding fails before a temporary file is made.
  auto written = WriteJSONAtomic(target, core::Json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "编码 JSON 文件失败: cannot write NaN as JSON");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(StateTempFiles(dir_.path()).empty());
  // The parent folder is not created on demand; the write fails at its first file operation.
  auto missing = WriteJSONAtomic(dir_.path() / "no-folder" / "x.json", core::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("创建临时文件失败: "));
}

TEST_F(FileStoreTest, SymbolicLinksInTheWorkspaceAreNotFollowed) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // The target already has a "simulation" folder, so a store that followed the first link would
  // find a usable place and write there unnoticed.
  fs::create_directories(elsewhere / "simulation");
  const fs::path root = dir_.path() / "ws" / "p1";
  ProjectRuntimeState state;
  state.project_id = "p1";

  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  } cases[] = {
      {"own folder", root / ".talveron", elsewhere},
      {"simulation folder", root / ".talveron" / "simulation", elsewhere / "simulation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link left by the previous case without touching what it points at.
    fs::remove_all(root);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    auto saved = store_.SaveRuntimeState(state);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().Message(), StartsWith("创建 Project 仿真目录失败: "));
    EXPECT_THAT(saved.error().Message(), HasSubstr("符号链接"));
    auto loaded = store_.LoadRuntimeState("p1");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Message(), StartsWith("创建 Project 仿真目录失败: "));
    EXPECT_TRUE(fs::is_empty(elsewhere / "simulation"));
    EXPECT_FALSE(fs::exists(elsewhere / "simulation" / "simulation"));
  }

  // A link in the state file's place is no state, and a save replaces the
  // link, not what it points at.
  fs::remove_all(root);
  // This failing load recreates the real folders for the link planted below.
  ASSERT_FALSE(store_.LoadRuntimeState("p1"));
  const fs::path secret = elsewhere / "secret.json";
  {
    // The target holds a valid state, so a load that followed the link would succeed with revision
    // 7 instead of failing.
    std::ofstream(secret) << R"({"project_id": "p1", "revision": 7})";
  }
  fs::create_symlink(secret, Folder() / "runtime-state.json");
  auto linked = store_.LoadRuntimeState("p1");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Message(), StartsWith("读取仿真恢复状态失败: "));
  ASSERT_TRUE(store_.SaveRuntimeState(state));
  EXPECT_FALSE(fs::is_symlink(Folder() / "runtime-state.json"));
  EXPECT_EQ(*core::ReadFile(secret), R"({"project_id": "p1", "revision": 7})");
}

TEST_F(FileStoreTest, AFolderSwappedForALinkAfterOpeningIsNotWrittenThrough) {
  auto folder = store_.OpenSimulationRoot("p1");
  ASSERT_TRUE(folder) << folder.error().Message();
  // Between the check of the path and the write, the simulation folder is
  // moved away and a link to another place put in its stead.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path moved = dir_.path() / "moved";
  // The open descriptor stays with the folder itself, not with its path, so it now refers to
  // "moved".
  fs::rename(Folder(), moved);
  fs::create_directory_symlink(elsewhere, Folder());

  ASSERT_TRUE(WriteJSONAtomicAt(*folder, "runtime-state.json", core::Json{{"project_id", "p1"}}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The file arrives in the folder that was opened, under its new path.
  EXPECT_EQ(*core::ReadFile(moved / "runtime-state.json"), "{\n  \"project_id\": \"p1\"\n}\n");
  EXPECT_TRUE(StateTempFiles(moved).empty());
}

}  // namespace
}  // namespace talveron::simulation
