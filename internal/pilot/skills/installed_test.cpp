// Installing, enabling, disabling, uninstalling and listing robot skill
// packages in the skill storage.
#include "internal/pilot/skills/installed.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/skillarchive/extract.h"
#include "internal/skillarchive/skill_zip_testing.h"

namespace talveron::pilot::skills {
namespace {

namespace fs = std::filesystem;
using skillarchive::MakeTestZip;
using skillarchive::TestZipEntry;
using skillarchive::ZipFile;
using skillarchive::ZipLink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Wires a manager to a real catalog and a RecordingInstaller, which notes its calls instead of
// building environments. Tests drive it through manager_ and then look at the folders, at catalog_
// and at installer_. The in_use callback captures this fixture, so copies of manager_ made in a
// test still consult busy_.
class InstalledTest : public ::testing::Test {
 protected:
  InstalledTest() {
    manager_.base_directory = (root_.path() / "storage").string();
    manager_.catalog = catalog_;
    manager_.installer = installer_;
    manager_.in_use = [this](const std::string& name, const std::string& version) {
      return busy_ == name + "@" + version;
    };
  }

  fs::path Storage() const { return manager_.base_directory; }

  // Each download gets its own numbered file, kept beside the storage rather than in it, so the
  // tree checks see only what the manager wrote.
  std::string Archive(const std::string& bytes) {
    const fs::path path = root_.path() / ("download-" + std::to_string(++downloads_) + ".zip");
    skillarchive::WriteTestFile(path, bytes);
    return path.string();
  }

  core::Result<SkillDefinition> Install(const std::string& bytes, const std::string& name, const std::string& version) {
    return manager_.Install(core::Context::Background(), Archive(bytes), name, version);
  }

  // After a refusal, neither folder may hold an entry, not even an empty folder for the skill's
  // name. Either folder may also be absent.
  void ExpectNothingInstalled() {
    EXPECT_THAT(TreeOf(Storage() / "staging"), IsEmpty());
    EXPECT_THAT(TreeOf(Storage() / "packages"), IsEmpty());
  }

  TestFolder root_;
  std::shared_ptr<SkillCatalog> catalog_ = std::make_shared<SkillCatalog>();
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  InstalledSkillManager manager_;
  // The skill reported as running, written name@version. The empty default matches nothing, since
  // the compared text always contains "@".
  std::string busy_;
  int downloads_ = 0;
};

TEST_F(InstalledTest, InstallAndEnableWriteThePackageAndTheReferenceTheNextScanReads) {
  // The slash in the name tests the folder mapping to my_skill, and the my-skill/ prefix in the
  // archive shows that the package's own top folder does not decide the installed path.
  auto installed = Install(SkillPackageZip(ValidSkillFiles("my/skill", "1.0.0"), "my-skill/"), "my/skill", "1.0.0");
  ASSERT_TRUE(installed) << installed.error().Message();
  const fs::path package = Storage() / "packages/my_skill/1.0.0";
  EXPECT_EQ(installed->directory, package.string());
  EXPECT_TRUE(fs::is_regular_file(package / "SKILL.md"));
  EXPECT_THAT(TreeOf(Storage() / "staging"), IsEmpty());
  // The environment was prepared from the staged copy; nothing is enabled yet.
  ASSERT_EQ(installer_->Calls().size(), 1u);
  // The recorded directory is the staged one, which proves that preparation ran before the move
  // into packages/.
  EXPECT_THAT(installer_->Calls()[0].directory, StartsWith((Storage() / "staging/install-").string()));
  EXPECT_FALSE(catalog_->Resolve("my/skill", ""));
  EXPECT_FALSE(fs::exists(Storage() / "active"));

  auto enabled = manager_.Enable("my/skill", "1.0.0");
  ASSERT_TRUE(enabled) << enabled.error().Message();
  // The file holds the version inside double quotes, not the bare text.
  EXPECT_EQ(ReadTestFile(Storage() / "active/my_skill.skill-ref"), "\"1.0.0\"");
  EXPECT_TRUE(catalog_->Resolve("my/skill", "1.0.0"));

  // Builds a second catalog from the active folder alone, as a restart would, and asks it with an
  // empty version to get whichever one is enabled. Its directory must lead back to the installed
  // package.
  auto scanned = ScanSkillCatalog((Storage() / "active").string());
  ASSERT_TRUE(scanned) << scanned.error().Message();
  auto resolved = (*scanned)->Resolve("my/skill", "");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->version, "1.0.0");
  EXPECT_EQ(resolved->directory, package.string());
}

// skill/x/../flow/extra.py is cleaned to skill/flow/extra.py and stays inside the package, so it
// is accepted and no x folder appears. README.md lies outside the folder of SKILL.md and is left
// behind.
TEST_F(InstalledTest, OnlyTheFolderOfSkillMdIsInstalledAndPathsAreCleaned) {
  std::vector<TestZipEntry> entries = {ZipFile("README.md", "beside the skill"),
                                       ZipFile("skill/x/../flow/extra.py", "cleaned")};
  for (const auto& [path, content] : ValidSkillFiles("pick", "1")) entries.push_back(ZipFile("skill/" + path, content));
  ASSERT_TRUE(Install(MakeTestZip(entries), "pick", "1"));
  EXPECT_THAT(TreeOf(Storage() / "packages"),
              ElementsAre("pick", "pick/1", "pick/1/SKILL.md", "pick/1/flow", "pick/1/flow/extra.py",
                          "pick/1/flow/pick.py", "pick/1/models.py", "pick/1/requirements.lock"));
  EXPECT_EQ(ReadTestFile(Storage() / "packages/pick/1/flow/extra.py"), "cleaned");
}

TEST_F(InstalledTest, RefusedPackagesLeaveNothingBehind) {
  // Adds the extra entries to a skill that is valid by itself, so a refusal can only come from
  // them.
  auto with = [](std::vector<TestZipEntry> extra) {
    std::vector<TestZipEntry> entries;
    for (const auto& [path, content] : ValidSkillFiles("pick", "1")) entries.push_back(ZipFile(path, content));
    entries.insert(entries.end(), extra.begin(), extra.end());
    return MakeTestZip(entries);
  };
  TestZipEntry fifo = ZipFile("pipe", "");
  // The octal 010000 part marks the entry as a named pipe and 0644 are its permissions; the
  // extractor has to look at the type, not just the name.
  fifo.unix_mode = 010644;
  // 1 GiB and one byte in all, no file above 100 MiB.
  std::vector<TestZipEntry> inflating;
  for (int i = 0; i < 11; ++i) {
    TestZipEntry part = ZipFile("assets/part" + std::to_string(i), "");
    // Ten parts of exactly 100 MiB make 1000 MiB, and the eleventh gets the remaining 24 MiB plus
    // one byte. Each part passes the limit for a single file, so only the total can be refused.
    part.zeros = i < 10 ? skillarchive::kSkillPackageMaxBytes
                        : skillarchive::kSkillPackageMaxTotalBytes + 1 - 10 * skillarchive::kSkillPackageMaxBytes;
    inflating.push_back(part);
  }
  TestZipEntry big = ZipFile("assets/big", "");
  // One byte over the limit for a file, while the total stays far below 1 GiB, so the file limit
  // must be the one reported.
  big.zeros = skillarchive::kSkillPackageMaxBytes + 1;
  SkillFiles lower = ValidSkillFiles("pick", "1");
  // Copied under the lower-case name before the original key is erased, so the content is valid
  // and only the spelling of the file name is wrong.
  lower["skill.md"] = lower["SKILL.md"];
  lower.erase("SKILL.md");
  struct Case {
    std::string label;
    std::string zip;
    std::string want;
  };
  // Every package is installed as pick@1. The second manifest in docs/ would not load as a
  // definition, but the search counts files before anything is parsed. Version "1.0" is refused
  // for "1" because versions are compared as text.
  const Case cases[] = {
      {"parent", with({ZipFile("../evil.py", "x")}), "robot skill package is invalid"},
      {"drive", with({ZipFile("C:\\evil.py", "x")}), "robot skill package is invalid"},
      {"absolute", with({ZipFile("/tmp/evil.py", "x")}), "robot skill package is invalid"},
      {"link", with({ZipLink("flow/link.py", "/etc/passwd")}), "robot skill package is invalid"},
      {"fifo", with({fifo}), "robot skill package is invalid"},
      {"inflating past 1 GiB", with(inflating), "robot skill package is invalid: 解压后总大小超过 1 GiB"},
      {"file past 100 MiB", with({big}), "robot skill package is invalid: 文件超过 100 MiB"},
      {"two manifests", with({ZipFile("docs/SKILL.md", "---\n")}), "robot skill package is invalid: 包含多个 SKILL.md"},
      {"lower-case manifest", SkillPackageZip(lower), "robot skill package is invalid: 缺少 SKILL.md"},
      {"other name", SkillPackageZip(ValidSkillFiles("place", "1")), "下载包的 name/version 与安装命令不一致"},
      {"other version", SkillPackageZip(ValidSkillFiles("pick", "1.0")), "下载包的 name/version 与安装命令不一致"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto installed = Install(c.zip, "pick", "1");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), c.want);
    // The sentinel's text begins with "robot"; the two mismatch messages do not and are checked by
    // their text alone.
    if (c.want.starts_with("robot")) {
      EXPECT_TRUE(core::Is(installed.error(), ErrSkillInvalid));
    }
    ExpectNothingInstalled();
  }
  // None of these packages may reach Prepare, since all the checks above come before it.
  EXPECT_THAT(installer_->Calls(), IsEmpty());

  // An archive that cannot be read is not reported as a bad skill package; the extractor's own
  // message comes through unchanged.
  auto not_zip = Install("not a zip", "pick", "1");
  ASSERT_FALSE(not_zip);
  EXPECT_THAT(not_zip.error().Message(), StartsWith("读取 ZIP 归档 "));
  auto twice = Install(MakeTestZip({ZipFile("SKILL.md", "a"), ZipFile("./SKILL.md", "b")}), "pick", "1");
  ASSERT_FALSE(twice);  // the exclusive create of the second copy fails
  ExpectNothingInstalled();
}

// The package itself is valid, so the install gets as far as Prepare. The installer's error must
// come back word for word, and the staged copy must be gone although it passed every check.
TEST_F(InstalledTest, AFailedPreparationInstallsNothing) {
  installer_->FailWith(core::Error::New("create skill venv: exit status 1: no python"));
  auto installed = Install(SkillPackageZip(ValidSkillFiles("pick", "1")), "pick", "1");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), "create skill venv: exit status 1: no python");
  ExpectNothingInstalled();
}

TEST_F(InstalledTest, AnInstalledVersionIsKept) {
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "1")), "pick", "1"));
  // Marks the installed copy on disk, so that it can be told apart from both the first download
  // and the second.
  skillarchive::WriteTestFile(Storage() / "packages/pick/1/models.py", "kept\n");
  SkillFiles again = ValidSkillFiles("pick", "1");
  again["models.py"] = "new\n";
  auto reinstalled = Install(SkillPackageZip(again), "pick", "1");
  ASSERT_TRUE(reinstalled) << reinstalled.error().Message();
  EXPECT_EQ(ReadTestFile(Storage() / "packages/pick/1/models.py"), "kept\n");
  // The second download is prepared too, because the manager looks for an installed folder only
  // after Prepare.
  EXPECT_EQ(installer_->Calls().size(), 2u);
  EXPECT_THAT(TreeOf(Storage() / "staging"), IsEmpty());
}

TEST_F(InstalledTest, AManagerWithoutItsPartsRefuses) {
  for (auto strip : std::vector<std::function<void(InstalledSkillManager&)>>{
           [](InstalledSkillManager& m) { m.base_directory.clear(); },
           [](InstalledSkillManager& m) { m.catalog.reset(); },
           [](InstalledSkillManager& m) { m.installer.reset(); }}) {
    // A copy, so that clearing a part leaves the fixture's manager whole for the next turn.
    // Resetting a pointer drops only this copy's share of the catalog or installer.
    InstalledSkillManager m = manager_;
    strip(m);
    auto installed =
        m.Install(core::Context::Background(), Archive(SkillPackageZip(ValidSkillFiles("pick", "1"))), "pick", "1");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), "Skill 安装器未完整装配");
  }
}

TEST_F(InstalledTest, EnablingAnotherVersionReplacesTheFirstAndDisableTakesOnlyTheEnabledOne) {
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "1")), "pick", "1"));
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "2")), "pick", "2"));
  ASSERT_TRUE(manager_.Enable("pick", "1"));
  ASSERT_TRUE(manager_.Enable("pick", "2"));
  EXPECT_EQ(ReadTestFile(Storage() / "active/pick.skill-ref"), "\"2\"");
  EXPECT_EQ(catalog_->Resolve("pick", "")->version, "2");
  // The exact listing also shows that the atomic write left no temporary file behind.
  EXPECT_THAT(TreeOf(Storage() / "active"), ElementsAre("pick.skill-ref"));

  ASSERT_TRUE(manager_.Disable("pick", "1"));  // not the enabled one: nothing changes
  EXPECT_EQ(ReadTestFile(Storage() / "active/pick.skill-ref"), "\"2\"");
  EXPECT_TRUE(catalog_->Resolve("pick", "2"));

  // Makes in_use answer true for pick@2. Disable and Uninstall must both refuse with ErrRobotBusy
  // and leave the catalog entry in place.
  busy_ = "pick@2";
  auto busy = manager_.Disable("pick", "2");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::Is(busy.error(), robotslots::ErrRobotBusy));
  auto busy_uninstall = manager_.Uninstall("pick", "2");
  ASSERT_FALSE(busy_uninstall);
  EXPECT_TRUE(core::Is(busy_uninstall.error(), robotslots::ErrRobotBusy));
  EXPECT_TRUE(catalog_->Resolve("pick", "2"));
  busy_.clear();

  ASSERT_TRUE(manager_.Disable("pick", "2"));
  EXPECT_FALSE(fs::exists(Storage() / "active/pick.skill-ref"));
  EXPECT_FALSE(catalog_->Resolve("pick", ""));
  // The reference is already gone and the catalog has no such entry, so a repeated Disable
  // succeeds without changing anything.
  ASSERT_TRUE(manager_.Disable("pick", "2"));  // no reference: nothing to do

  // Version 3 was never installed, so loading its definition fails on opening the file, before a
  // reference could be written.
  auto missing = manager_.Enable("pick", "3");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("open "));
}

TEST_F(InstalledTest, UninstallRemovesThePackageAndItsReference) {
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "1")), "pick", "1"));
  ASSERT_TRUE(manager_.Enable("pick", "1"));
  ASSERT_TRUE(manager_.Uninstall("pick", "1"));
  // The folder of the name stays, empty, and only the version below it is deleted.
  EXPECT_THAT(TreeOf(Storage() / "packages"), ElementsAre("pick"));
  EXPECT_FALSE(fs::exists(Storage() / "active/pick.skill-ref"));
  EXPECT_FALSE(catalog_->Resolve("pick", ""));
  ASSERT_TRUE(manager_.Uninstall("pick", "1"));  // not installed: no failure
}

TEST_F(InstalledTest, NamesAndVersionsThatCannotNameAFolderAreRefused) {
  // A file beside the storage that "..", "..", made a path, would reach.
  skillarchive::WriteTestFile(root_.path() / "precious.txt", "keep");
  // The folder has to exist for the system to resolve "..": storage/packages/../.. is then the
  // folder that holds precious.txt, so an unchecked Uninstall would really delete it.
  fs::create_directories(Storage() / "packages");
  // Covers dot names, a trailing dot, a trailing space, a colon and empty text, on either side.
  // These are refused outright, unlike a slash, which is rewritten to an underscore.
  const std::pair<std::string, std::string> cases[] = {
      {"..", ".."},   {".", "1"},     {"pick", ".."}, {"pick", "1.0."},
      {"pick", "1 "}, {"pi:ck", "1"}, {"", "1"},      {"pick", ""},
  };
  for (const auto& [name, version] : cases) {
    SCOPED_TRACE(name + "@" + version);
    auto uninstalled = manager_.Uninstall(name, version);
    ASSERT_FALSE(uninstalled);
    EXPECT_TRUE(core::Is(uninstalled.error(), ErrSkillInvalid)) << uninstalled.error().Message();
    auto disabled = manager_.Disable(name, version);
    ASSERT_FALSE(disabled);
    EXPECT_TRUE(core::Is(disabled.error(), ErrSkillInvalid));
    auto enabled = manager_.Enable(name, version);
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(core::Is(enabled.error(), ErrSkillInvalid));
    // The archive carries the same unusual name and version, so the name check is what refuses it,
    // not a mismatch with the command.
    auto installed = Install(SkillPackageZip(ValidSkillFiles(name, version)), name, version);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(core::Is(installed.error(), ErrSkillInvalid));
  }
  EXPECT_EQ(ReadTestFile(root_.path() / "precious.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(Storage() / "packages"));
  auto uninstalled = manager_.Uninstall("..", "..");
  EXPECT_EQ(uninstalled.error().Message(),
            "robot skill package is invalid: name \"..\" or version \"..\" cannot name a folder");

  // A version with a slash has a folder, but an activation reference could
  // not hold it for the next start.
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "1/2")), "pick", "1/2"));
  EXPECT_TRUE(fs::is_directory(Storage() / "packages/pick/1_2"));
  auto enabled = manager_.Enable("pick", "1/2");
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(core::Is(enabled.error(), ErrSkillInvalid));
  // The refusal comes before ActivateSkill, which would have created this folder.
  EXPECT_FALSE(fs::exists(Storage() / "active"));
}

// Both names map to packages/my_skill/1, and whichever was installed first owns it.
TEST_F(InstalledTest, TwoNamesSharingAFolderDoNotStandForEachOther) {
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("my/skill", "1")), "my/skill", "1"));
  auto enabled = manager_.Enable("my_skill", "1");
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(core::Is(enabled.error(), ErrSkillInvalid));
  EXPECT_FALSE(catalog_->Resolve("my/skill", ""));
  // The folder exists already, so the new package is not moved. The final load then finds my/skill
  // there and fails instead of returning a skill that was not asked for.
  auto installed = Install(SkillPackageZip(ValidSkillFiles("my_skill", "1")), "my_skill", "1");
  ASSERT_FALSE(installed);
  EXPECT_TRUE(core::Is(installed.error(), ErrSkillInvalid));
}

TEST_F(InstalledTest, ListInstalledShowsWhatLoadsAndWhatIsEnabled) {
  EXPECT_THAT(manager_.ListInstalled(), IsEmpty());  // no packages folder yet
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "1")), "pick", "1"));
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("pick", "2")), "pick", "2"));
  ASSERT_TRUE(Install(SkillPackageZip(ValidSkillFiles("place", "1")), "place", "1"));
  ASSERT_TRUE(manager_.Enable("pick", "2"));
  // A folder at the right depth whose SKILL.md has no front matter. It is left out of the list
  // without hiding the other skills.
  WriteSkillFiles(Storage() / "packages/broken/1", {{"SKILL.md", "nothing"}});
  // A plain file among the name folders must be passed over, not opened as a folder.
  skillarchive::WriteTestFile(Storage() / "packages/stray.txt", "");

  std::vector<std::string> listed;
  for (const auto& s : manager_.ListInstalled()) {
    listed.push_back(s.definition.name + "@" + s.definition.version + (s.enabled ? " enabled" : ""));
  }
  EXPECT_THAT(listed, ElementsAre("pick@1", "pick@2 enabled", "place@1"));

  InstalledSkillManager blank = manager_;
  // Two spaces rather than an empty string, to show that the base directory is trimmed before it
  // is tested.
  blank.base_directory = "  ";
  EXPECT_THAT(blank.ListInstalled(), IsEmpty());
  // Restores the good base directory, so the empty list that follows can only come from the absent
  // catalog.
  blank = manager_;
  blank.catalog.reset();
  EXPECT_THAT(blank.ListInstalled(), IsEmpty());
}

}  // namespace
}  // namespace talveron::pilot::skills
