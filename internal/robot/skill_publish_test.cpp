// Publishing robot skill packages: the archive checks, the SKILL.md checks
// in their order, and what is (and is not) left on disk.
#include "internal/robot/skill_publish.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <spanstream>

#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

namespace fs = std::filesystem;
using skillarchive::MakeTestZip;
using skillarchive::RobotSkillManifest;
using skillarchive::TestZipEntry;
using skillarchive::ZipFile;
using skillarchive::ZipFolder;
using skillarchive::ZipLink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected messages are spelled out here rather than taken from the code, so a change of
// wording fails the tests.
constexpr const char* kUnsafe = "Robot Skill 包包含非法路径或文件";
constexpr const char* kTooLarge = "Robot Skill 包超过 100MB";

// lstat looks at the path itself and does not follow a link. The mask drops the file type bits and
// keeps the permissions, so results compare with values like 0640.
unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every path below root, relative to it; empty when root is missing.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing root from throwing: ec is set and the loop does not start.
  // That lets callers check a package folder that was never created.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted to allow exact comparisons.
  std::sort(out.begin(), out.end());
  return out;
}

// A valid package: SKILL.md and a script in the top folder "pick-cup".
std::vector<TestZipEntry> ValidPackage(const std::string& manifest) {
  // The folder entry comes first and SKILL.md second. The unsafe entry test relies on this when it
  // inserts its entries at index 1.
  return {ZipFolder("pick-cup"), ZipFile("pick-cup/SKILL.md", manifest),
          ZipFile("pick-cup/scripts/run.py", "print('pick')\n")};
}

// Publishes through SkillPackages instead of the free function, so the constructor's temporary
// root and default upload limit are exercised too.
class PublishTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has ended the test body early, so the cleanup is checked for
  // refused and accepted uploads alike.
  void TearDown() override {
    // The temporary folder of every publication is gone, whatever it gave.
    EXPECT_THAT(Tree(temp_.path()), ElementsAre());
  }

  core::Result<store::RobotSkillPackage> Publish(const std::string& upload) {
    // Read in place: the uploads of the limit tests are 100 MiB.
    std::ispanstream body(std::span<const char>(upload.data(), upload.size()));
    // The stream only views the caller's string, which therefore has to live until this call
    // returns.
    return packages_.PublishSkillArchive(body);
  }
  core::Result<store::RobotSkillPackage> Publish(const std::vector<TestZipEntry>& entries) {
    return Publish(MakeTestZip(entries));
  }
  // Publishing fails with exactly this text, and leaves no trace.
  void ExpectRefused(const std::vector<TestZipEntry>& entries, const std::string& message) {
    // Tests that need a looser match than the whole message call Publish themselves and, where it
    // matters, ExpectNothingStored.
    auto published = Publish(entries);
    ASSERT_FALSE(published) << "published " << (published ? published->name : "");
    EXPECT_EQ(published.error().Message(), message);
    ExpectNothingStored();
  }
  // Looks at both places a publication can leave something, the package folder and the record
  // table. One alone would miss a written archive without a record.
  void ExpectNothingStored() {
    EXPECT_THAT(Tree(PackageDir()), ElementsAre());
    auto all = store::RobotSkillPackages(*ts_).ListRobotSkillPackages();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
  fs::path PackageDir() { return store::RobotSkillPackages(*ts_).RobotSkillPackageDir(); }

  // Declaration order is construction order: the store needs the clock, the areas need the store,
  // and packages_ needs the areas, the clock and the temporary folder. Moving a member up can make
  // it use one that is not built yet.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir temp_;
  TestStoreAreas areas_{*ts_};
  SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_, temp_.path().string()};
};

TEST_F(PublishTest, StoresTheUploadUnchangedAndSavesItsRecord) {
  // One manifest mixes valid and odd values in every list, so a single publication shows what is
  // kept and what is dropped. The description runs over two lines, which YAML folds into one with
  // a space.
  auto entries = ValidPackage(
      "---\nname: pick-cup\ndescription: Picks a cup\n  from the table.\ncategory: robot_skill\n"
      "version: \"1.0.0\"\napplicable_models: [arm-7, '', 3, {a: b}, arm-9]\n"
      "required_actions:\n  - type: move_arm\n    speed: 0.5\n  - {}\n"
      "stop_actions:\n  - type: stop_arm\n  - plain text\n  - {type: ''}\n  - {type: 5}\n---\n# Pick\n");
  // Built once and kept, since the same bytes are compared with the stored file below.
  const std::string bytes = MakeTestZip(entries);
  auto published = Publish(bytes);
  ASSERT_TRUE(published) << published.error().Message();

  const fs::path stored = PackageDir() / "pick-cup" / "1.0.0" / "package.zip";
  EXPECT_EQ(published->name, "pick-cup");
  EXPECT_EQ(published->version, "1.0.0");
  EXPECT_EQ(published->description, "Picks a cup from the table.");
  EXPECT_EQ(published->category, "robot_skill");
  EXPECT_EQ(published->package_path, stored.string());
  // The number 3 and the mapping {a: b} are dropped, the empty text stays.
  EXPECT_THAT(published->applicable_models, ElementsAre("arm-7", "", "arm-9"));
  // The empty mapping stays because it has no "type" that could be empty text.
  EXPECT_EQ(published->required_actions, core::Parse(R"([{"speed":0.5,"type":"move_arm"},{}])").value());
  // Of four entries two remain: "plain text" is no mapping and {type: ''} has an empty type, while
  // the number 5 as a type is accepted.
  EXPECT_EQ(published->stop_actions, core::Parse(R"([{"type":"stop_arm"},{"type":5}])").value());
  EXPECT_EQ(published->published_at, clock_.Now());

  // Byte for byte the upload, with restrictive modes.
  auto on_disk = core::ReadFile(stored);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, bytes);
  EXPECT_EQ(ModeOf(stored), 0640u);
  EXPECT_EQ(ModeOf(stored.parent_path()), 0750u);
  EXPECT_EQ(ModeOf(stored.parent_path().parent_path()), 0750u);
  EXPECT_EQ(ModeOf(PackageDir()), 0750u);
  // The exact listing also shows that writing the archive left no helper file beside it.
  EXPECT_THAT(Tree(PackageDir()), ElementsAre("pick-cup", "pick-cup/1.0.0", "pick-cup/1.0.0/package.zip"));

  auto saved = store::RobotSkillPackages(*ts_).GetRobotSkillPackage("pick-cup", "1.0.0");
  ASSERT_TRUE(saved);
  // Comparing the JSON forms covers the fields at once and shows that the record survives the trip
  // through the store.
  EXPECT_EQ(store::ToJson(*saved), store::ToJson(*published));
}

TEST_F(PublishTest, PublishingAgainReplacesArchiveAndRecord) {
  ASSERT_TRUE(Publish(ValidPackage(RobotSkillManifest("pick-cup"))));
  // The fake clock moves on, so the publication time checked at the end can only come from the
  // second record.
  clock_.Advance(std::chrono::minutes(5));
  // Same name and version but a different body, which gives other archive bytes for the same
  // stored path.
  auto entries = ValidPackage(RobotSkillManifest("pick-cup", "1.0.0", "", "# Second"));
  const std::string bytes = MakeTestZip(entries);
  auto again = Publish(bytes);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*core::ReadFile(again->package_path), bytes);
  auto saved = store::RobotSkillPackages(*ts_).GetRobotSkillPackage("pick-cup", "1.0.0");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->published_at, clock_.Now());
}

TEST_F(PublishTest, AFailedSaveKeepsTheArchiveAndReturnsTheRecord) {
  {
    // The block limits the raw connection to dropping the table. With the table gone the record
    // cannot be saved, although every check and the archive's write succeed.
    auto conn = ts_.Raw();
    ASSERT_TRUE(conn.ExecScript("DROP TABLE robot_skill_packages"));
  }
  const std::string bytes = MakeTestZip(ValidPackage(RobotSkillManifest("pick-cup")));
  auto published = Publish(bytes);
  ASSERT_FALSE(published);
  // The failed save is told apart from an earlier failure by the record the error carries. The
  // null check comes first because the lines below read through the pointer.
  const auto* record = published.error().As<store::RobotSkillPackage>();
  ASSERT_NE(record, nullptr) << published.error().Message();
  EXPECT_EQ(record->name, "pick-cup");
  EXPECT_EQ(record->published_at, clock_.Now());
  // The archive must still be there after the failure, at the path the record names.
  EXPECT_EQ(*core::ReadFile(record->package_path), bytes);
}

TEST_F(PublishTest, FolderNamesComeFromTrimmedNamesWithoutSlashes) {
  // The C++ literal gives two backslashes, which reading the manifest reduces to one, as the
  // expected version shows. Trimming and replacing then turn that version into folder "2_1", and
  // the name "a/b" into "a_b".
  auto published = Publish({ZipFile("SKILL.md", RobotSkillManifest("a/b", " 2\\\\1 "))});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->name, "a/b");
  EXPECT_EQ(published->version, " 2\\1 ");
  EXPECT_EQ(published->package_path, (PackageDir() / "a_b" / "2_1" / "package.zip").string());
  EXPECT_TRUE(fs::exists(published->package_path));

  EXPECT_EQ(SafeSegment("  x/y\\z \t"), "x_y_z");

  // The inner quotes are YAML's and preserve the spaces. After trimming, the names are "..", "."
  // and empty text, none of which can be a folder name.
  for (const char* name : {"..", "' . '", "' '"}) {
    SCOPED_TRACE(name);
    auto refused = Publish({ZipFile("SKILL.md", RobotSkillManifest(name))});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::Is(refused.error(), ErrUnsafePackage));
  }
}

TEST_F(PublishTest, RefusesAnArchiveWithAnUnsafeEntry) {
  TestZipEntry fifo = ZipFile("pick-cup/pipe", "");
  // The leading octal digits are the Unix file type: 010000 is a FIFO and, below, 020000 a
  // character device. Both carry the ordinary permissions 0644.
  fifo.unix_mode = 010644;
  TestZipEntry device = ZipFile("pick-cup/dev", "");
  device.unix_mode = 020644;
  // The cases cover paths that climb out, absolute paths, a path that names just the top folder,
  // backslash and drive letter forms, links to a file and to a folder, and special files.
  const std::vector<TestZipEntry> cases[] = {
      {ZipFile("../evil.txt", "x")},
      {ZipFile("/abs", "x")},
      {ZipFile("./", "")},
      {ZipFile("..\\x", "x")},
      {ZipFile("C:\\evil.txt", "x")},
      {ZipFile("c:/evil.txt", "x")},
      {ZipFile("pick-cup/../../x", "x")},
      {ZipLink("pick-cup/link", "/etc/passwd")},
      {ZipLink("pick-cup/dir-link/", "/etc")},
      {fifo},
      {device},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad[0].name);
    auto entries = ValidPackage(RobotSkillManifest("pick-cup"));
    // The bad entry goes into an otherwise valid package, ahead of SKILL.md, so nothing but that
    // entry can cause the refusal.
    entries.insert(entries.begin() + 1, bad.begin(), bad.end());
    auto published = Publish(entries);
    ASSERT_FALSE(published);
    EXPECT_TRUE(core::Is(published.error(), ErrUnsafePackage));
    EXPECT_EQ(published.error().Message(), kUnsafe);
    // Checked inside the loop, so a leftover is reported under the case that made it.
    ExpectNothingStored();
  }
}

TEST_F(PublishTest, BackslashesSeparateSegmentsAndDosFoldersAreFolders) {
  TestZipEntry folder = ZipFile("pick-cup\\", "");
  // Host system 0 is DOS in the ZIP format, where bit 0x10 of the attributes marks a folder. The
  // name ends in a backslash instead of a slash, so this entry depends on both being understood.
  folder.opsys = 0;
  folder.dos_attributes = 0x10;
  TestZipEntry manifest = ZipFile("pick-cup\\SKILL.md", RobotSkillManifest("pick-cup"));
  manifest.opsys = 0;
  auto published = Publish({folder, manifest});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->name, "pick-cup");
}

TEST_F(PublishTest, RefusesTooLargeUploadsFilesAndTotals) {
  // Exactly 100 MiB passes the size check (and then is no archive).
  std::string upload;
  upload.reserve(static_cast<size_t>(kSkillPackageMaxBytes) + 1);  // the byte more below copies nothing
  upload.assign(static_cast<size_t>(kSkillPackageMaxBytes), 'z');
  auto at_limit = Publish(upload);
  ASSERT_FALSE(at_limit);
  // The reader's message proves that the upload got past the size check, since an upload over the
  // limit never reaches the reader.
  EXPECT_THAT(at_limit.error().Message(), StartsWith("读取 ZIP 归档 "));
  // One byte more is refused before anything is extracted.
  upload.push_back('z');
  auto over = Publish(upload);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), kTooLarge);
  upload.clear();
  // clear alone keeps the capacity. This asks for the 100 MiB to be released before the larger
  // archives are built.
  upload.shrink_to_fit();
  ExpectNothingStored();

  // A small archive with a file of 101 MiB.
  TestZipEntry big = ZipFile("pick-cup/assets/big.bin", "");
  // 101 * 1048576 = 105906176 bytes, 1 MiB over the limit for a single file. The upload itself
  // stays small, so the refusal comes from the extraction, with the same text as for a large
  // upload.
  big.zeros = int64_t{101} << 20;
  auto entries = ValidPackage(RobotSkillManifest("pick-cup"));
  entries.push_back(big);
  ExpectRefused(entries, kTooLarge);

  // 1 GiB and one byte in all, no file above 100 MiB.
  entries = ValidPackage(RobotSkillManifest("pick-cup"));
  // Ten parts of 104857600 bytes make 1048576000, which is 25165824 short of 1 GiB.
  int64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    TestZipEntry part = ZipFile("pick-cup/assets/part" + std::to_string(i), "");
    part.zeros = kSkillPackageMaxBytes;
    entries.push_back(part);
    total += part.zeros;
  }
  // SKILL.md and the script count towards the total as well, so their sizes are added before the
  // remainder is worked out.
  for (const auto& e : entries) total += static_cast<int64_t>(e.data.size());
  TestZipEntry rest = ZipFile("pick-cup/assets/rest", "");
  // Fills up to exactly one byte over the total: 25165825 less the sizes of the two small files.
  // That is well below 100 MiB, so the limit for a single file cannot be what refuses it.
  rest.zeros = kSkillPackageMaxTotalBytes + 1 - total;
  entries.push_back(rest);
  ExpectRefused(entries, "Robot Skill 包解压后总大小超过 1GB");
}

TEST_F(PublishTest, RefusesMoreThanTenThousandEntries) {
  // Starts with three entries, and the loop adds 9997 folder entries to reach the limit of 10000.
  auto entries = ValidPackage(RobotSkillManifest("pick-cup"));
  // The same folder again and again: entries that cost no disk writes.
  while (entries.size() < kSkillPackageMaxEntries) entries.push_back(ZipFolder("pick-cup"));
  auto at_limit = Publish(entries);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  // Removes the record and the files of the accepted package. Otherwise the check for an empty
  // store after the refusal would find them.
  ASSERT_TRUE(store::RobotSkillPackages(*ts_).DeleteRobotSkillPackage("pick-cup", "1.0.0"));
  fs::remove_all(PackageDir());

  entries.push_back(ZipFolder("pick-cup/one-more"));
  ExpectRefused(entries, "Robot Skill 包条目超过 10000 个");
}

TEST_F(PublishTest, RefusesBadArchivesWithTheReadersText) {
  auto not_zip = Publish(std::string("this is not an archive"));
  ASSERT_FALSE(not_zip);
  EXPECT_THAT(not_zip.error().Message(), StartsWith("读取 ZIP 归档 "));
  // An empty upload is saved without an error as a file of zero bytes, so the refusal comes from
  // the ZIP reader.
  auto empty = Publish(std::string());
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), HasSubstr("不是 ZIP 归档"));

  // An entry in a compression method the reader does not know.
  TestZipEntry odd = ZipFile("pick-cup/scripts/odd.py", "data");
  odd.method = 93;  // Zstandard, which this reader does not decode
  auto entries = ValidPackage(RobotSkillManifest("pick-cup"));
  entries.push_back(odd);
  auto unopened = Publish(entries);
  ASSERT_FALSE(unopened);
  // The message names the entry that could not be opened, so a publisher can find it in the
  // archive. The reader's own reason after the colon is left open.
  EXPECT_THAT(unopened.error().Message(), StartsWith("打开 ZIP 条目 pick-cup/scripts/odd.py 失败: "));

  // Two entries that clean to one file: the host's complaint.
  entries = ValidPackage(RobotSkillManifest("pick-cup"));
  // The doubled slash disappears when the path is cleaned, which gives the script that
  // ValidPackage already holds. The second file is refused instead of replacing the first.
  entries.push_back(ZipFile("pick-cup//scripts/run.py", "again"));
  auto twice = Publish(entries);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Message(), HasSubstr("File exists"));
  ExpectNothingStored();
}

// The SKILL.md checks, in their order.
TEST_F(PublishTest, ChecksTheManifest) {
  // Valid action lists shared by the cases that test another key, so those cannot fail for lack of
  // actions.
  const std::string actions = "required_actions:\n  - type: go\nstop_actions:\n  - type: halt\n";
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
    std::string message;  // empty: accepted
  };
  auto one = [](std::string manifest) { return std::vector<TestZipEntry>{ZipFile("s/SKILL.md", manifest)}; };
  // Cases follow the order of the checks: the number of SKILL.md files, category, version,
  // actions. An unquoted 1.0 is a YAML number and so counts as no version. The last case is
  // accepted, since an action without a type is kept.
  const Case cases[] = {
      {"no SKILL.md", {ZipFile("s/skill.md", RobotSkillManifest("s"))}, "Robot Skill 包缺少 SKILL.md"},
      {"two SKILL.md",
       {ZipFile("a/SKILL.md", RobotSkillManifest("a")), ZipFile("b/SKILL.md", RobotSkillManifest("b"))},
       "Robot Skill 包只能包含一个 SKILL.md"},
      {"category general", one("---\nname: s\ndescription: d\ncategory: general\nversion: '1'\n" + actions + "---\n"),
       "SKILL.md category 必须为 robot_skill"},
      {"no category", one("---\nname: s\ndescription: d\nversion: '1'\n" + actions + "---\n"),
       "SKILL.md category 必须为 robot_skill"},
      {"unquoted version 1.0",
       one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: 1.0\n" + actions + "---\n"),
       "Robot Skill SKILL.md 缺少 version"},
      {"no version", one("---\nname: s\ndescription: d\ncategory: robot_skill\n" + actions + "---\n"),
       "Robot Skill SKILL.md 缺少 version"},
      {"empty version", one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: ''\n" + actions + "---\n"),
       "Robot Skill SKILL.md 缺少 version"},
      {"only actions with an empty type",
       one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: '1'\n"
           "required_actions:\n  - type: ''\n  - just text\nstop_actions:\n  - type: halt\n---\n"),
       "Robot Skill 缺少 required_actions 或 stop_actions"},
      {"required actions as a mapping",
       one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: '1'\n"
           "required_actions:\n  type: go\nstop_actions:\n  - type: halt\n---\n"),
       "Robot Skill 缺少 required_actions 或 stop_actions"},
      {"no stop actions",
       one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: '1'\nrequired_actions: [{type: go}]\n---\n"),
       "Robot Skill 缺少 required_actions 或 stop_actions"},
      {"an action without type is kept",
       one("---\nname: s\ndescription: d\ncategory: robot_skill\nversion: '1'\n"
           "required_actions:\n  - speed: 1\nstop_actions:\n  - type: halt\n---\n"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message.empty()) {
      auto published = Publish(c.entries);
      ASSERT_TRUE(published) << published.error().Message();
      // The accepted package stays in the store, which disturbs nothing because it is the last
      // case and no check for an empty store follows.
      continue;
    }
    auto published = Publish(c.entries);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().Message(), c.message);
  }

  // Failures of the skill loader carry the temporary path of the SKILL.md.
  auto no_description = Publish(one("---\nname: s\ncategory: robot_skill\n---\n"));
  // This manifest also lacks a version and actions, but the loader runs before those checks and
  // reports the description first.
  ASSERT_FALSE(no_description);
  // Only the fixed prefix can be matched, because mkdtemp chooses the rest of the folder name.
  EXPECT_THAT(no_description.error().Message(), HasSubstr("robot-skill-publish-"));
  EXPECT_THAT(no_description.error().Message(), HasSubstr("缺少必填字段 description"));
}

}  // namespace
}  // namespace talveron::robot
