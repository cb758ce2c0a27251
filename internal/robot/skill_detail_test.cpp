// Reading published robot skill packages: the detail, the resource list,
// single files and the version a robot has installed.
#include "internal/robot/skill_detail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/robot/errors.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

using skillarchive::MakeTestZip;
using skillarchive::RobotSkillManifest;
using skillarchive::TestZipEntry;
using skillarchive::WriteTestFile;
using skillarchive::ZipEntry;
using skillarchive::ZipEntryKind;
using skillarchive::ZipFile;
using skillarchive::ZipFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A package whose SKILL.md lies in the top folder "skill".
std::vector<TestZipEntry> SkillInFolder(const std::string& name, const std::string& version) {
  // The entries cover the edges of listing and reading. The tests/ and references/ files sit at
  // the preview limit and one byte above it, and cup.bin holds two bytes that cannot occur in
  // UTF-8. docs/ has no resource kind, and the last two entries lie outside the folder "skill",
  // one of them under a "scripts" segment that must not count.
  return {
      ZipFile("skill/SKILL.md", RobotSkillManifest(name, version,
                                                   "when_to_use: Cups on a table.\n"
                                                   "runtime:\n  model: pick-v2\n",
                                                   "# Pick\nMove slowly.")),
      ZipFolder("skill/scripts"),
      ZipFile("skill/scripts/run.py", "print('pick')\n"),
      ZipFile("skill/requirements.lock", "numpy==2.0\n"),
      ZipFile("skill/docs/guide.md", "# Guide\n"),
      ZipFile("skill/assets/cup.bin", std::string("\xff\xfe", 2)),
      ZipFile("skill/tests/exact.txt", std::string(1'048'576, 'a')),
      ZipFile("skill/references/over.txt", std::string(1'048'577, 'b')),
      ZipFile("outside.txt", "not a resource"),
      ZipFile("other/scripts/x.py", "not a resource"),
  };
}

// Leaves pilot_instance_id empty; ReportSkills fills it in for the pilot it saves.
store::RobotPilotSkill Reported(std::string name, std::string version, bool enabled, std::string status) {
  store::RobotPilotSkill s;
  s.name = std::move(name);
  s.version = std::move(version);
  s.enabled = enabled;
  s.status = std::move(status);
  return s;
}

// Runs the package code against a test store and a temporary directory. Tests publish archives
// built in memory through packages_, then query the same object, and ReportSkills adds the pilot
// side where a test needs installed versions.
class SkillDetailTest : public ::testing::Test {
 protected:
  store::RobotSkillPackage Publish(const std::vector<TestZipEntry>& entries) {
    std::istringstream body(MakeTestZip(entries));
    auto published = packages_.PublishSkillArchive(body);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // publish the test carries on with an empty record.
    EXPECT_TRUE(published) << published.error().Message();
    return published.value_or(store::RobotSkillPackage{});
  }
  // The pilot record ties the skills to a robot. An ASSERT that fails here ends only this helper,
  // not the test that called it.
  void ReportSkills(const std::string& pilot_id, const std::string& robot_id,
                    std::vector<store::RobotPilotSkill> skills) {
    store::RobotPilot pilot;
    pilot.pilot_instance_id = pilot_id;
    pilot.robot_id = robot_id;
    pilot.status = "offline";
    pilot.last_seen_at = clock_.Now();
    ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(pilot));
    // The list is stamped before it is moved into the store, so callers need not repeat the pilot
    // id in each entry.
    for (auto& s : skills) s.pilot_instance_id = pilot_id;
    ASSERT_TRUE(store::RobotPilots(*ts_).ReplaceRobotPilotSkills(pilot_id, std::move(skills)));
  }

  // Declaration order matters: areas_ is built from ts_, and packages_ from areas_, clock_ and
  // temp_. Members are constructed in this order and destroyed in reverse.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir temp_;
  TestStoreAreas areas_{*ts_};
  SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_, temp_.path().string()};
};

TEST_F(SkillDetailTest, TheDetailListsTheResourcesOfTheSkillFolder) {
  const auto published = Publish(SkillInFolder("pick-cup", "1.0.0"));
  auto detail = packages_.GetSkillPackageDetail("pick-cup", "1.0.0");
  ASSERT_TRUE(detail) << detail.error().Message();
  EXPECT_EQ(store::ToJson(detail->package), store::ToJson(published));
  EXPECT_EQ(detail->when_to_use, "Cups on a table.");
  EXPECT_EQ(detail->body, "# Pick\nMove slowly.");
  ASSERT_TRUE(detail->extensions);
  // The version and the nested runtime block come back through the extensions, while when_to_use
  // has a field of its own.
  EXPECT_EQ((*detail->extensions)["version"], "1.0.0");
  EXPECT_EQ((*detail->extensions)["runtime"], core::Parse(R"({"model":"pick-v2"})").value());
  EXPECT_TRUE(detail->extensions->contains("required_actions"));

  // Listing works from names and recorded sizes only, so the oversized over.txt and the non-text
  // cup.bin appear although neither can be previewed. SKILL.md, docs/guide.md and the two entries
  // outside the folder are absent.
  EXPECT_THAT(detail->resources,
              ElementsAre(SkillResource{"assets/cup.bin", "assets", "text/plain", 2},
                          SkillResource{"references/over.txt", "references", "text/plain; charset=utf-8", 1'048'577},
                          SkillResource{"requirements.lock", "runtime", "text/plain", 11},
                          SkillResource{"scripts/run.py", "scripts", "text/x-python; charset=utf-8", 14},
                          SkillResource{"tests/exact.txt", "tests", "text/plain; charset=utf-8", 1'048'576}));

  // The JSON form: the record's keys, then the detail's own.
  core::Json json = ToJson(*detail);
  // Collected in iteration order and compared with ElementsAre, so the order of the keys is part
  // of what is checked, not just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("name", "version", "description", "category", "package_path", "required_actions",
                                "stop_actions", "published_at", "when_to_use", "body", "extensions", "resources"));
  // Index 4 is the last of the five resources, because the array keeps the sorted order.
  EXPECT_EQ(json["resources"][4], core::Parse(R"({"path":"tests/exact.txt","kind":"tests",)"
                                              R"("media_type":"text/plain; charset=utf-8","size":1048576})")
                                      .value());
}

TEST_F(SkillDetailTest, ATopLevelSkillAndTheDetailsFailures) {
  Publish({ZipFile("SKILL.md", RobotSkillManifest("top")), ZipFile("scripts/a.sh", "echo\n")});
  auto detail = packages_.GetSkillPackageDetail("top", "1.0.0");
  ASSERT_TRUE(detail) << detail.error().Message();
  // With SKILL.md at the top the folder is ".", so the entry name is used unchanged as the
  // resource path.
  EXPECT_THAT(detail->resources,
              ElementsAre(SkillResource{"scripts/a.sh", "scripts", "text/x-shellscript; charset=utf-8", 5}));
  core::Json json = ToJson(*detail);
  // This manifest sets no when_to_use, and an empty value is left out of the JSON instead of being
  // written as "".
  EXPECT_FALSE(json.contains("when_to_use"));

  auto missing = packages_.GetSkillPackageDetail("top", "9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), store::ErrNotFound));

  // A record whose archive is gone.
  std::filesystem::remove(detail->package.package_path);
  // The record is still in the store, so the lookup succeeds and the failure comes from opening
  // the archive, which adds the prefix checked below.
  auto gone = packages_.GetSkillPackageDetail("top", "1.0.0");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), StartsWith("打开 Robot Skill 发布包: "));

  // Archives stored by other means: no SKILL.md, two, one that does not parse.
  store::RobotSkillPackage record = detail->package;
  const auto path = temp_.path() / "other.zip";
  struct Case {
    std::vector<TestZipEntry> entries;
    std::string message;
  };
  // Each row stops at a different step. A folder named SKILL.md does not count as a manifest, and
  // two manifests are refused before either is read. The third row is readable text that the
  // parser rejects, hence the prefix; the last fails the UTF-8 check before parsing, so its
  // message has none.
  const Case cases[] = {
      {{ZipFile("a.txt", "x"), ZipFolder("SKILL.md")}, "Robot Skill 发布包缺少 SKILL.md"},
      {{ZipFile("a/SKILL.md", "x"), ZipFile("b/SKILL.md", "y")}, "Robot Skill 发布包包含多个 SKILL.md"},
      {{ZipFile("SKILL.md", "---\nname: x\n---\n")}, "解析发布包 SKILL.md: 缺少必填字段 description"},
      {{ZipFile("SKILL.md", "\xff")}, "robot skill resource is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case overwrites the same path, and the record is passed straight to
    // LoadSkillPackageDetail, so no publishing step is involved.
    WriteTestFile(path, MakeTestZip(c.entries));
    record.package_path = path.string();
    auto loaded = LoadSkillPackageDetail(record);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), c.message);
  }
}

TEST_F(SkillDetailTest, ReadsOneFileOfTheSkillFolder) {
  Publish(SkillInFolder("pick-cup", "1.0.0"));
  // Trimming and cleaning turn the request into "docs/guide.md", and the result reports that form.
  // Its kind is empty because "docs" is no resource kind, yet the file is readable.
  auto guide = packages_.ReadSkillPackageResource("pick-cup", "1.0.0", " docs//./guide.md ");
  ASSERT_TRUE(guide) << guide.error().Message();
  EXPECT_EQ(guide->resource, (SkillResource{"docs/guide.md", "", "text/markdown; charset=utf-8", 8}));
  EXPECT_EQ(guide->content, "# Guide\n");

  // The manifest is left out of the resource list but can be requested by name like any other file
  // of the folder.
  auto manifest = packages_.ReadSkillPackageResource("pick-cup", "1.0.0", "SKILL.md");
  ASSERT_TRUE(manifest);
  EXPECT_THAT(manifest->content, StartsWith("---\nname: pick-cup\n"));

  // Exactly 1,048,576 bytes: the limit itself is still allowed.
  auto exact = packages_.ReadSkillPackageResource("pick-cup", "1.0.0", "tests/exact.txt");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content.size(), 1'048'576u);
  EXPECT_EQ(exact->resource.kind, "tests");

  struct Case {
    const char* path;
    const core::Error& error;
  };
  // The first six rows are refused by the path check, before the archive is opened. The next four
  // pass it but name no file of the archive: "scripts" is a folder, and a backslash is an ordinary
  // character, not a separator. The last two are found and then refused while being read, one for
  // its size and one for its bytes.
  const Case cases[] = {
      {"", ErrSkillResourceInvalid},
      {" ", ErrSkillResourceInvalid},
      {".", ErrSkillResourceInvalid},
      {"../x", ErrSkillResourceInvalid},
      {"scripts/../../x", ErrSkillResourceInvalid},
      {"/x", ErrSkillResourceInvalid},
      {"..", store::ErrNotFound},
      {"scripts", store::ErrNotFound},
      {"nope.txt", store::ErrNotFound},
      {"scripts\\run.py", store::ErrNotFound},
      {"references/over.txt", ErrSkillResourceTooLarge},
      {"assets/cup.bin", ErrSkillResourceNotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = packages_.ReadSkillPackageResource("pick-cup", "1.0.0", c.path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(core::Is(read.error(), c.error)) << read.error().Message();
  }
  // The version itself does not exist here, so the error concerns the package and not a file
  // inside it.
  auto unknown = packages_.ReadSkillPackageResource("pick-cup", "2.0", "SKILL.md");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), store::ErrNotFound));
}

TEST_F(SkillDetailTest, ARecordedSizeThatIsTooSmallChangesNothing) {
  // An archive that records 10 bytes for a file of 1 MiB and 1 byte.
  std::string zip = MakeTestZip(
      {ZipFile("SKILL.md", RobotSkillManifest("liar")), ZipFile("scripts/big.txt", std::string(1'048'577, 'c'))});
  const std::string name = "scripts/big.txt";
  for (size_t at = zip.find(name); at != std::string::npos; at = zip.find(name, at + 1)) {
    // The uncompressed size lies 4 bytes before the two length fields that
    // precede the name in both headers.
    const size_t size_at = at - (at > zip.size() / 2 ? 24 : 8);
    zip[size_at] = 10;
    zip[size_at + 1] = zip[size_at + 2] = zip[size_at + 3] = 0;
  }
  const auto path = temp_.path() / "liar.zip";
  WriteTestFile(path, zip);
  // Only package_path is filled in, because ReadSkillPackageFile uses nothing else of the record.
  store::RobotSkillPackage record;
  record.package_path = path.string();
  auto read = ReadSkillPackageFile(record, "scripts/big.txt");
  ASSERT_FALSE(read);
  EXPECT_TRUE(core::Is(read.error(), ErrSkillResourceTooLarge)) << read.error().Message();
}

TEST_F(SkillDetailTest, TheInstalledVersionOfARobot) {
  Publish(SkillInFolder("pick-cup", "1.0"));
  Publish(SkillInFolder("pick-cup", "2.0"));
  // Two versions of pick-cup count as installed, since the status is compared without regard to
  // case. Version 3.0 is disabled and 4.0 failed, so neither is a candidate.
  ReportSkills("pilot-1", "robot-1",
               {Reported("pick-cup", "1.0", true, "installed"), Reported("pick-cup", "2.0", true, "INSTALLED"),
                Reported("pick-cup", "3.0", false, "installed"), Reported("pick-cup", "4.0", true, "failed"),
                Reported("wave", "1.0", true, "installed")});

  // With no version given, 1.0 and 2.0 both qualify and the call refuses to choose. The name is
  // trimmed first, as the message shows.
  auto ambiguous = packages_.GetInstalledSkillPackageDetail("robot-1", " pick-cup ", "");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(core::Is(ambiguous.error(), ErrSkillVersionRequired));
  EXPECT_EQ(ambiguous.error().Message(), "pick-cup: Robot Skill 有多个已安装启用版本，请指定精确 skill_version");

  // An exact version settles the ambiguity, and surrounding spaces are ignored.
  auto second = packages_.GetInstalledSkillPackageDetail("robot-1", "pick-cup", " 2.0 ");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->package.version, "2.0");
  EXPECT_EQ((*second->extensions)["version"], "2.0");

  struct Case {
    const char* name;
    const char* version;
    const char* message;
  };
  // Versions 3.0 and 4.0 were never published either, yet the error is about installation, so that
  // check comes before the package lookup. The last row shows that names are compared with their
  // case, and that an empty version leaves nothing after the "@".
  const Case unavailable[] = {
      {"pick-cup", "3.0", "pick-cup@3.0: Robot Skill 未在 Pilot 安装并启用"},
      {"pick-cup", "4.0", "pick-cup@4.0: Robot Skill 未在 Pilot 安装并启用"},
      {"Pick-Cup", "", "Pick-Cup@: Robot Skill 未在 Pilot 安装并启用"},
  };
  for (const Case& c : unavailable) {
    auto none = packages_.GetInstalledSkillPackageDetail("robot-1", c.name, c.version);
    ASSERT_FALSE(none);
    EXPECT_TRUE(core::Is(none.error(), ErrSkillUnavailable));
    EXPECT_EQ(none.error().Message(), c.message);
  }

  // Installed but never published: the store's answer.
  auto unpublished = packages_.GetInstalledSkillPackageDetail("robot-1", "wave", "");
  ASSERT_FALSE(unpublished);
  EXPECT_TRUE(core::Is(unpublished.error(), store::ErrNotFound));

  // Version 1.0 is published, but no pilot was saved for robot-2, so there is nothing to look up
  // installed skills from.
  auto no_pilot = packages_.GetInstalledSkillPackageDetail("robot-2", "pick-cup", "1.0");
  ASSERT_FALSE(no_pilot);
  EXPECT_TRUE(core::Is(no_pilot.error(), store::ErrNotFound));
}

TEST(RobotSkillResourceKindTest, ByTheFirstSegment) {
  // Only the first segment decides, so "requirements.lock/x" is "runtime" and a bare "scripts" has
  // a kind too. Case counts: "Scripts" matches no row.
  const std::pair<const char*, const char*> cases[] = {
      {"scripts/run.py", "scripts"},    {"references/a.md", "references"},
      {"assets/x", "assets"},           {"tests/t.py", "tests"},
      {"requirements.lock", "runtime"}, {"requirements.lock/x", "runtime"},
      {"Scripts/run.py", ""},           {"docs/guide.md", ""},
      {"scripts", "scripts"},           {"SKILL.md", ""},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(RobotSkillResourceKind(path), kind) << path;
  // Unlike the kind, the extension is matched without regard to case.
  EXPECT_EQ(RobotSkillMediaType("a/b.PY"), "text/x-python; charset=utf-8");
  EXPECT_EQ(RobotSkillMediaType("a/b"), "text/plain");
  EXPECT_EQ(SkillFolderOf("SKILL.md"), ".");
  // Folders, links and files outside the skill folder are no resources.
  const std::vector<ZipEntry> entries = {
      {0, "s/scripts/", 0, ZipEntryKind::kFolder},   {1, "s/scripts/a.py", 3, ZipEntryKind::kRegular},
      {2, "s/scripts/l.py", 5, ZipEntryKind::kLink}, {3, "x/scripts/b.py", 1, ZipEntryKind::kRegular},
      {4, "s/SKILL.md", 9, ZipEntryKind::kRegular},  {5, "s/assets/Z", 2, ZipEntryKind::kRegular},
  };
  // Two of the six entries remain, and "assets/Z" comes first although it is last in the input.
  EXPECT_THAT(ListSkillResources(entries, "s"),
              ElementsAre(SkillResource{"assets/Z", "assets", "text/plain", 2},
                          SkillResource{"scripts/a.py", "scripts", "text/x-python; charset=utf-8", 3}));
  // Seen from the top, the names keep their "s/" or "x/" segment, and neither is a resource kind.
  EXPECT_THAT(ListSkillResources(entries, "."), ElementsAre());
  // The result has no trailing slash; ListSkillResources adds its own when it builds the prefix.
  EXPECT_EQ(SkillFolderOf("a/b/SKILL.md"), "a/b");
}

}  // namespace
}  // namespace talveron::robot
