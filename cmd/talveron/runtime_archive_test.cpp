// The pieces of a pack installation run in-process: entry names, the two
// archive forms with their refusals and limits, the archive digest, the
// registry download over TLS, content requirements and the permanent pack
// folder.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/program_testing.h"
#include "cmd/talveron/runtime_acquire.h"
#include "cmd/talveron/runtime_activate.h"
#include "cmd/talveron/runtime_archive.h"
#include "cmd/talveron/runtime_content.h"
#include "cmd/talveron/runtime_pack_testing.h"
#include "cmd/talveron/runtime_sandbox_testing.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/context.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/request_testing.h"
#include "testing/serverproc/sandbox_testing.h"

namespace talveron::cli::runtime_archive_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Mode;
using testing::Names;
using ::testing::StartsWith;
using testing::Write;

// Runs a tool to its end in dir.
testing::RunResult RunIn(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                         const fs::path& dir) {
  testing::ProgramOptions o;
  o.binary = binary;
  o.args = std::move(args);
  o.env = std::move(env);
  o.dir = dir.string();
  return testing::Run(o);
}

// An empty revision or licence switches that check off in ValidateContentRequirements, so
// Requirement(true) demands the folder's presence and nothing more.
simulation::RuntimeContentRequirement Requirement(bool required, std::string revision = "", std::string licence = "") {
  simulation::RuntimeContentRequirement r;
  r.required = required;
  r.revision = std::move(revision);
  r.license_confirmation = std::move(licence);
  return r;
}

httpstream::httptest::Reply Answer(int status, std::string reason, std::vector<std::string> chunks = {}) {
  httpstream::httptest::Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.chunks = std::move(chunks);
  return r;
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The constructor saves the values but changes none of the variables, so it has to run before
  // the test's first Set.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    // Saved in the order of names_, so index i means the same variable in both vectors when the
    // destructor walks them.
    for (const auto& n : names_) saved_.push_back(core::env::Lookup(n));
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      // A variable that was not set before is unset again; putting back an empty string would
      // leave it defined.
      if (saved_[i]) {
        (void)core::env::Set(names_[i], *saved_[i]);
      } else {
        (void)core::env::Unset(names_[i]);
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // nullopt records that the variable was not set, which is not the same as set to an empty value.
  std::vector<std::optional<std::string>> saved_;
};

TEST(RuntimeArchiveEntryTest, NamesMustBeCleanAndRelative) {
  // " wheels/a.whl " passes because outer white space is trimmed first. "a/.. b" passes because
  // its second part is the ordinary name ".. b", not "..".
  for (const char* good : {"runtime-pack.yaml", "wheels/", "wheels/a.whl", " wheels/a.whl ", "a/.. b", "a b/c"}) {
    EXPECT_TRUE(ValidateRuntimeArchiveEntry(good)) << good;
  }
  // One trailing "/" is dropped before the checks, and no more than one: "/" becomes empty and
  // reads "空路径", while "a//" becomes "a/", which is still not clean and reads "路径不安全".
  const struct {
    const char* name;
    const char* error;
  } bad[] = {
      {"", "空路径"},           {"  ", "空路径"},
      {".", "空路径"},          {"./", "空路径"},
      {"/", "空路径"},          {"./a", "路径不安全"},
      {"/etc/x", "路径不安全"}, {"..", "路径不安全"},
      {"../x", "路径不安全"},   {"a/../../x", "路径不安全"},
      {"a//b", "路径不安全"},   {"a/./b", "路径不安全"},
      {"a\\b", "路径不安全"},   {"C:/x", "路径不安全"},
      {"a:b", "路径不安全"},    {"a//", "路径不安全"},
  };
  for (const auto& c : bad) {
    auto r = ValidateRuntimeArchiveEntry(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// The arguments are the bytes received, the total and the elapsed seconds. A total of 0 leaves out
// the " / total" part, and 0 seconds leaves out the rate.
TEST(RuntimeArchiveEntryTest, DownloadProgressText) {
  EXPECT_EQ(DownloadProgressText(0, 0, 0), "下载 Runtime Pack 0 B");
  // Units step by 1024: 1536 / 1024 gives 1.5 KiB, and 3 << 20 bytes are 3.0 MiB.
  EXPECT_EQ(DownloadProgressText(1536, 3 << 20, 0), "下载 Runtime Pack 1.5 KiB / 3.0 MiB");
  // 3 GiB in 2 seconds gives 1.5 GiB/s. The operand is uint64_t because 3 << 30 does not fit a
  // 32-bit int.
  EXPECT_EQ(DownloadProgressText(uint64_t{3} << 30, 0, 2), "下载 Runtime Pack 3.0 GiB（1.5 GiB/s）");
}

class RuntimeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    dir_ = box_->dir();
    pack_ = dir_ / "pack";
    testing::WriteTestRuntimePack(pack_);
    // Holds nothing but staging folders, so an empty listing of parent_ after a call proves that
    // no stage was left behind.
    parent_ = dir_ / "runtime-packs";
    fs::create_directories(parent_);
  }

  // An archive of entries (pack_archive.py's form) holding the whole test
  // pack first, then more.
  fs::path Archive(const std::string& name, const std::string& form, json more = json::array(), bool with_pack = true) {
    // Name and form are independent: the form sets the compression that is written, while the end
    // of the name decides which reader ExtractRuntimePackArchive picks. A test that wants a
    // matching pair must give both.
    const fs::path out = dir_ / name;
    auto written = testing::WritePackArchive(Layout(form, std::move(more), with_pack), out);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(written) << written.error().Message();
    return out;
  }
  // The writer's layout of such an archive.
  std::string Layout(const std::string& form, json more = json::array(), bool with_pack = true) {
    json entries = json::array();
    if (with_pack) {
      // The iterator yields what lies below pack_, not pack_ itself, so no entry for the root
      // arises. A folder comes before its own contents; the order among siblings is not fixed.
      for (const auto& e : fs::recursive_directory_iterator(pack_)) {
        const std::string rel = e.path().lexically_relative(pack_).generic_string();
        if (e.is_directory()) {
          // Folder names carry a trailing "/", the one form of unclean ending that the entry check
          // accepts.
          entries.push_back({{"name", rel + "/"}, {"type", "dir"}});
        } else {
          entries.push_back({{"name", rel}, {"file", e.path().string()}});
        }
      }
    }
    // Added after the pack's own entries, so a repeated name in more meets an entry that was
    // already seen.
    for (auto& e : more) entries.push_back(e);
    return json{{"form", form}, {"entries", entries}}.dump();
  }

  core::Result<TemporaryTree> Extract(const fs::path& archive, RuntimeArchiveLimits limits = {}) {
    return ExtractRuntimePackArchive(core::Context::Background(), parent_.string(), archive.string(), limits);
  }

  std::unique_ptr<serverproc::Sandbox> box_;
  fs::path dir_, pack_, parent_;
};

TEST_F(RuntimeArchiveTest, BothFormsUnpackIntoAPrivateStagingFolder) {
  const fs::path made_by_tar = dir_ / "p.runtime.tar.zst";
  ASSERT_TRUE(testing::ZstdPackArchive(pack_, made_by_tar));
  // "notes/extra.txt" comes without an entry for "notes", so the unpacking has to create that
  // parent itself. The file is also not listed by the pack, and LoadRuntimePack still accepts the
  // tree.
  for (const fs::path& archive :
       {made_by_tar, Archive("p.tar.gz", "gz", json::array({{{"name", "notes/extra.txt"}, {"data", "x"}}}))}) {
    SCOPED_TRACE(archive.filename().string());
    auto staged = Extract(archive);
    ASSERT_TRUE(staged) << staged.error().Message();
    const fs::path stage = staged->path();
    // The stage lies directly in the given parent, not in the system's temporary folder.
    EXPECT_EQ(stage.parent_path(), parent_);
    EXPECT_THAT(stage.filename().string(), StartsWith(".runtime-pack-extract-"));
    EXPECT_EQ(Mode(stage), 0700u);
    EXPECT_EQ(Mode(stage / "wheels"), 0700u);
    EXPECT_EQ(Mode(stage / "runtime-pack.yaml"), 0600u);
    EXPECT_EQ(Mode(stage / "scenes" / "models" / "box.xml"), 0600u);
    EXPECT_TRUE(simulation::LoadRuntimePack(stage.string()));
    // The clean-up removes the folder, also when called twice.
    staged->Remove();
    staged->Remove();
    EXPECT_FALSE(fs::exists(stage));
    // The parent itself stays; just the stage inside it is gone.
    EXPECT_THAT(Names(parent_), IsEmpty());
  }
}

TEST_F(RuntimeArchiveTest, EntriesAreRefusedBeforeAnythingIsWritten) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The first entry makes "links" point at the outside folder and the second writes "links/a". If
  // the link were created and followed, the file would land in outside, which is why that folder
  // is listed after each case.
  const json link_then_file = json::array(
      {{{"name", "links"}, {"type", "symlink"}, {"target", outside.string()}}, {{"name", "links/a"}, {"data", "x"}}});
  // The two forms word the same refusal differently. For a bad name the zstd form quotes the name
  // as it stands in the archive, while the gzip form gives the bare reason. For links and special
  // entries the gzip form uses the message it also has for repeats. The last case shows that
  // "runtime-pack.yaml/" and "runtime-pack.yaml" count as the same entry once the slash is
  // dropped, though the message keeps the slash.
  const struct {
    std::string name;
    std::string form;
    json entries;
    std::string zstd_error;  // the zstd form's message
    std::string gzip_error;  // the gzip form's message
  } cases[] = {
      {"dot prefix", "", json::array({{{"name", "./runtime-pack.yaml"}, {"data", "x"}}}),
       "Runtime Pack 包含不安全路径: \"./runtime-pack.yaml\"", "路径不安全"},
      {"bare dot", "", json::array({{{"name", "./"}, {"type", "dir"}}}), "Runtime Pack 包含不安全路径: \"./\"",
       "空路径"},
      {"absolute", "", json::array({{{"name", "/tmp/evil"}, {"data", "x"}}}),
       "Runtime Pack 包含不安全路径: \"/tmp/evil\"", "路径不安全"},
      {"parent", "", json::array({{{"name", "../evil"}, {"data", "x"}}}), "Runtime Pack 包含不安全路径: \"../evil\"",
       "路径不安全"},
      {"link then a file through it", "", link_then_file, "Runtime Pack 只能包含目录和普通文件: links",
       "unsupported or duplicate Runtime Pack entry: links"},
      {"hard link", "", json::array({{{"name", "b"}, {"type", "hardlink"}, {"target", "runtime-pack.yaml"}}}),
       "Runtime Pack 只能包含目录和普通文件: b", "unsupported or duplicate Runtime Pack entry: b"},
      {"fifo", "", json::array({{{"name", "p"}, {"type", "fifo"}}}), "Runtime Pack 只能包含目录和普通文件: p",
       "unsupported or duplicate Runtime Pack entry: p"},
      {"device", "", json::array({{{"name", "d"}, {"type", "chr"}}}), "Runtime Pack 只能包含目录和普通文件: d",
       "unsupported or duplicate Runtime Pack entry: d"},
      {"repeated file", "", json::array({{{"name", "runtime-pack.yaml"}, {"data", "again"}}}),
       "unsupported or duplicate Runtime Pack entry: runtime-pack.yaml",
       "unsupported or duplicate Runtime Pack entry: runtime-pack.yaml"},
      {"folder named like a file", "", json::array({{{"name", "runtime-pack.yaml/"}, {"type", "dir"}}}),
       "unsupported or duplicate Runtime Pack entry: runtime-pack.yaml/",
       "unsupported or duplicate Runtime Pack entry: runtime-pack.yaml/"},
  };
  // The bad entries come after the whole pack, so that a writing pass
  // would already have written everything else. Every archive is written
  // first, by one run of the writer.
  std::vector<std::pair<std::string, fs::path>> archives;
  // Case i fills index 2i with its zstd archive and 2i + 1 with its gzip archive; the checking
  // loops below rely on this order.
  for (const auto& c : cases) {
    for (const std::string form : {"zst", "gz"}) {
      // The current size makes the names unique: the first case gets bad-0 and bad-1, the second
      // bad-2 and bad-3.
      const std::string name = "bad-" + std::to_string(archives.size());
      // The suffix has to agree with the form, or the archive would reach the other reader and
      // fail on its compression instead of its entry.
      archives.emplace_back(Layout(form, c.entries), dir_ / (name + (form == "gz" ? ".tar.gz" : ".runtime.tar.zst")));
    }
  }
  auto written = testing::WritePackArchives(archives);
  ASSERT_TRUE(written) << written.error().Message();
  // Advances once per case and form, in the same nesting as the loops that filled archives;
  // reordering one pair of loops without the other would compare the wrong messages.
  size_t next = 0;
  for (const auto& c : cases) {
    for (const std::string form : {"zst", "gz"}) {
      SCOPED_TRACE(c.name + " " + form);
      auto staged = Extract(archives[next++].second);
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().Message(), form == "gz" ? c.gzip_error : c.zstd_error);
      // Also catches a stage that was created and then left behind empty.
      EXPECT_THAT(Names(parent_), IsEmpty());
      EXPECT_THAT(Names(outside), IsEmpty());
    }
  }
}

TEST_F(RuntimeArchiveTest, LimitsBindBothForms) {
  // The test pack has 16 entries (9 files, 7 folders) of more than 100
  // bytes; one more file makes 17.
  const json one_more = json::array({{{"name", "more/a"}, {"data", "0123456789"}}});
  for (const std::string form : {"zst", "gz"}) {
    SCOPED_TRACE(form);
    const fs::path archive = Archive(form == "gz" ? "l.tar.gz" : "l.runtime.tar.zst", form, one_more);
    // Exactly 17 entries under a limit of 17: the limit itself is still allowed.
    auto within = Extract(archive, {.max_entries = 17, .max_total_bytes = 1 << 20});
    ASSERT_TRUE(within) << within.error().Message();
    // Removed here so that the listing of parent_ in the refusals below starts out empty.
    within->Remove();
    // Each pair breaks one limit alone. The first has room for the bytes but is one entry short;
    // the second has room for 100 entries but not for the bytes.
    for (RuntimeArchiveLimits limits : {RuntimeArchiveLimits{.max_entries = 16, .max_total_bytes = 1 << 20},
                                        RuntimeArchiveLimits{.max_entries = 100, .max_total_bytes = 100}}) {
      auto refused = Extract(archive, limits);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(), "Runtime Pack size limit exceeded");
      EXPECT_THAT(Names(parent_), IsEmpty());
    }
  }
}

TEST_F(RuntimeArchiveTest, DamagedStreamsAndWrongFormsAreRefused) {
  const fs::path zst = dir_ / "p.runtime.tar.zst";
  ASSERT_TRUE(testing::ZstdPackArchive(pack_, zst));
  const fs::path gz = Archive("p.tar.gz", "gz");
  for (const fs::path& archive : {zst, gz}) {
    SCOPED_TRACE(archive.filename().string());
    // Cut after the last tar entry: only the end of the compressed stream
    // is missing.
    const fs::path cut = dir_ / ("cut-" + archive.filename().string());
    fs::copy_file(archive, cut, fs::copy_options::overwrite_existing);
    // A gzip stream ends in an 8-byte trailer, a checksum and then the length, so losing 4 bytes
    // leaves the tar data whole and cuts the length. Reading that stopped at the last tar entry
    // would not notice.
    fs::resize_file(cut, fs::file_size(cut) - 4);
    auto truncated = Extract(cut);
    ASSERT_FALSE(truncated);
    EXPECT_THAT(truncated.error().Message(), HasSubstr("数据不完整")) << truncated.error().Message();
    // The gzip form returns read failures as they are, without this prefix, so the start of the
    // message is checked for zstd alone.
    if (archive == zst) {
      EXPECT_THAT(truncated.error().Message(), StartsWith("读取 Runtime Pack 目录失败: "));
    }
    EXPECT_THAT(Names(parent_), IsEmpty());
  }

  // A gzip file under another name goes to the zstd form, which cannot read it.
  for (const char* name : {"p.tgz", "p.TAR.GZ"}) {
    // Neither name ends in exactly ".tar.gz": ".tgz" is not taken as short for it, and the
    // comparison minds upper and lower case.
    fs::copy_file(gz, dir_ / name);
    auto refused = Extract(dir_ / name);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), StartsWith("读取 Runtime Pack 目录失败: 解压 zstd 失败: ")) << name;
  }
  // A zstd file named .tar.gz fails in the gzip reader, unchanged.
  fs::copy_file(zst, dir_ / "z.tar.gz");
  auto not_gzip = Extract(dir_ / "z.tar.gz");
  ASSERT_FALSE(not_gzip);
  EXPECT_THAT(not_gzip.error().Message(), StartsWith("解压 gzip 失败: "));
  // Not a tar inside the compression.
  Write(dir_ / "plain.txt", "not a tar archive at all, just some text that is long enough\n");
  auto packed =
      RunIn("/usr/bin/zstd", {"-q", (dir_ / "plain.txt").string(), "-o", (dir_ / "plain.runtime.tar.zst").string()},
            {"PATH=/usr/bin:/bin"}, dir_);
  // The text must really be compressed, so that the next failure comes from the tar layer and not
  // from zstd.
  ASSERT_EQ(packed.status, 0) << packed.err;
  auto not_tar = Extract(dir_ / "plain.runtime.tar.zst");
  ASSERT_FALSE(not_tar);
  // Decompression succeeds here, so the cause after the common prefix names tar instead of zstd.
  EXPECT_THAT(not_tar.error().Message(), StartsWith("读取 Runtime Pack 目录失败: 读取 tar 失败: "));
  EXPECT_THAT(Names(parent_), IsEmpty());

  // A missing archive.
  auto missing = Extract(dir_ / "missing.runtime.tar.zst");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported under the same prefix as one that cannot be read.
  EXPECT_THAT(missing.error().Message(), StartsWith("读取 Runtime Pack 目录失败: open "));
}

TEST_F(RuntimeArchiveTest, TheTreeMustLoadAsAPack) {
  // Removed before packing, so each entry of the archive is acceptable and the refusal comes from
  // loading the unpacked tree. By then the files have been written, so the empty parent_ below
  // shows that the finished stage is removed too.
  fs::remove(pack_ / "licenses" / "LICENSE");
  auto staged = Extract(Archive("p.runtime.tar.zst", "zst"));
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error().Message(), StartsWith("Runtime Pack 缺少 licenses/LICENSE"));
  EXPECT_THAT(Names(parent_), IsEmpty());

  // The tree check on its own: links and special files by their place.
  const fs::path tree = dir_ / "tree";
  // No pack is needed here: this check looks at the kind of each entry and not at what a pack must
  // contain.
  Write(tree / "a" / "b.txt", "x");
  EXPECT_TRUE(ValidateExtractedRuntimePackTree(tree.string()));
  // The link leads to a regular file in the same folder. Following it would find nothing wrong, so
  // the refusal shows that the link itself is examined.
  fs::create_symlink("b.txt", tree / "a" / "c");
  auto linked = ValidateExtractedRuntimePackTree(tree.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "Runtime Pack 只能包含目录和普通文件: a/c");
}

TEST_F(RuntimeArchiveTest, CancellationStopsTheUnpacking) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, so the result does not depend on how far the unpacking would get.
  cancel();
  auto staged = ExtractRuntimePackArchive(ctx, parent_.string(), Archive("p.tar.gz", "gz").string());
  ASSERT_FALSE(staged);
  // Compares the error's identity rather than its text, since callers tell a cancellation from a
  // bad archive this way.
  EXPECT_TRUE(core::Is(staged.error(), core::ErrCanceled));
  EXPECT_THAT(Names(parent_), IsEmpty());
}

TEST_F(RuntimeArchiveTest, ArchiveDigests) {
  const fs::path archive = dir_ / "p.runtime.tar.zst";
  ASSERT_TRUE(testing::ZstdPackArchive(pack_, archive));
  // Computed by the test helper, so the expected value does not come from the function under test.
  const std::string digest = testing::FileSha256(archive);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // expected stands for the value of --sha256, and a sidecar of nullopt means that no file is
  // written. In "the flag wins" the sidecar's "0000" would be a format error if it were read. The
  // 64 letters "g" have the right length but are not hex, while 64 zeros are well formed and fail
  // only at the comparison.
  const struct {
    std::string name;
    std::string expected;
    std::optional<std::string> sidecar;
    std::string error;  // empty: accepted
  } cases[] = {
      {"flag", digest, std::nullopt, ""},
      {"flag upper case with spaces", "  " + upper + "\n", std::nullopt, ""},
      {"sidecar line", "", digest + "  p.runtime.tar.zst\n", ""},
      {"sidecar upper case", "", upper + "\n", ""},
      {"the flag wins", digest, "0000\n", ""},
      {"nothing", "", std::nullopt, "离线 Pack 必须提供 --sha256 或同名 .sha256 文件"},
      {"empty sidecar", "", " \n\t", "Pack checksum 文件为空"},
      {"short", "abc", std::nullopt, "Pack SHA256 格式无效"},
      {"not hex", std::string(64, 'g'), std::nullopt, "Pack SHA256 格式无效"},
      {"another digest", std::string(64, '0'), std::nullopt, "Runtime Pack 制品 SHA256 不匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the sidecar of the case before, which would otherwise answer for "nothing"; removing
    // a file that is not there is no error.
    fs::remove(archive.string() + ".sha256");
    // The suffix is appended to the whole archive name, giving p.runtime.tar.zst.sha256.
    if (c.sidecar) Write(archive.string() + ".sha256", *c.sidecar);
    auto verified = VerifyArchiveSHA256(archive.string(), c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().Message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().Message(), c.error);
    }
  }
}

TEST_F(RuntimeArchiveTest, ThePermanentFolderHoldsTheListedFilesAlone) {
  Write(pack_ / "notes" / "unlisted.txt", "not part of the pack");
  const fs::path target = dir_ / "packs" / "mujoco-native" / "1.2.3";
  // Neither "packs" nor "mujoco-native" exists yet, so the call has to create the parents of the
  // target as well.
  ASSERT_TRUE(MaterializeRuntimePack(pack_.string(), target.string()));
  EXPECT_FALSE(fs::exists(target / "notes"));
  EXPECT_EQ(Mode(target / "wheels" / "plugin_mujoco-1.2.3-py3-none-any.whl"), 0600u);
  EXPECT_EQ(Mode(target / "wheels"), 0700u);
  EXPECT_TRUE(simulation::LoadRuntimePack(target.string()));
  EXPECT_THAT(Names(target.parent_path()), ElementsAre("1.2.3"));  // no stage left

  // An intact folder is reused as it is; a damaged one is refused and kept.
  Write(pack_ / "licenses" / "LICENSE", "changed in the source");
  // The source no longer matches its own listed digest, yet the call succeeds, because the folder
  // already at the target is intact.
  ASSERT_TRUE(MaterializeRuntimePack(pack_.string(), target.string()));
  Write(target / "licenses" / "LICENSE", "damaged");
  auto damaged = MaterializeRuntimePack(pack_.string(), target.string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "Runtime Pack 文件 licenses/LICENSE 摘要不匹配");
  // The damaged bytes are still there: the folder is neither repaired from the source nor deleted.
  EXPECT_EQ(serverproc::ReadFile(target / "licenses" / "LICENSE"), "damaged");

  // A listed file that is a link in the source is not copied.
  const fs::path other = dir_ / "packs" / "other" / "1.0.0";
  testing::WriteTestRuntimePack(dir_ / "linked");
  // The file is moved away and linked back, so its bytes are unchanged. The refusal is therefore
  // due to the link and not to a digest.
  fs::rename(dir_ / "linked" / "checks" / "SHA256SUMS", dir_ / "sums");
  fs::create_symlink(dir_ / "sums", dir_ / "linked" / "checks" / "SHA256SUMS");
  auto linked = MaterializeRuntimePack((dir_ / "linked").string(), other.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "Runtime Pack 文件 checks/SHA256SUMS 必须是普通文件");
  EXPECT_FALSE(fs::exists(other));
  // The failed copy leaves no stage next to the target either.
  EXPECT_THAT(Names(other.parent_path()), IsEmpty());
}

TEST_F(RuntimeArchiveTest, CopyPackFileTakesRegularFilesOnly) {
  Write(dir_ / "src" / "a" / "f", "bytes");
  fs::create_symlink(dir_ / "src" / "a" / "f", dir_ / "src" / "a" / "link");
  // "dst" does not exist beforehand; the copy creates it together with the folder "a".
  ASSERT_TRUE(CopyPackFile((dir_ / "src").string(), (dir_ / "dst").string(), "a/f"));
  EXPECT_EQ(serverproc::ReadFile(dir_ / "dst" / "a" / "f"), "bytes");
  EXPECT_EQ(Mode(dir_ / "dst" / "a" / "f"), 0600u);
  EXPECT_EQ(Mode(dir_ / "dst" / "a"), 0700u);
  // The link leads to a regular file and is refused all the same, as is a folder; the message
  // gives the path relative to the pack.
  for (const char* path : {"a/link", "a"}) {
    auto refused = CopyPackFile((dir_ / "src").string(), (dir_ / "dst").string(), path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), std::string("Pack 文件不是普通文件: ") + path);
  }
  auto again = CopyPackFile((dir_ / "src").string(), (dir_ / "dst").string(), "a/f");
  ASSERT_FALSE(again);  // never over an existing file
  EXPECT_THAT(again.error().Message(), HasSubstr("File exists"));
}

// --- content requirements ----------------------------------------------------------------------

class ContentRequirementsTest : public RuntimeArchiveTest {
 protected:
  // A git work tree with one commit; its id.
  std::string GitRepo(const fs::path& dir) {
    fs::create_directories(dir);
    Write(dir / "README", "assets\n");
    // The order matters: init makes the repository, add stages the file, and commit gives HEAD
    // something to name. Without a commit, the rev-parse below would have no id to print.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q"}, {"add", "README"}, {"commit", "-q", "-m", "assets"}}) {
      auto r =
          RunIn("/usr/bin/git", args,
                {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "GIT_AUTHOR_NAME=t",
                 "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"},
                dir);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    // Asks the same question as ValidateContentRequirements does, so both see the id in the same
    // form; the line break that git prints is trimmed.
    auto r = RunIn("/usr/bin/git", {"rev-parse", "HEAD"}, {"PATH=/usr/bin:/bin"}, dir);
    return std::string(core::TrimSpace(r.out));
  }
};

TEST_F(ContentRequirementsTest, PresenceLicenceAndRevision) {
  const std::string head = GitRepo(dir_ / "assets");
  // GitRepo reports its failures without stopping the test, so this halts it when no full 40-digit
  // id came back.
  ASSERT_EQ(head.size(), 40u);
  fs::create_directories(dir_ / "plain");
  // Has the length and digits of a commit id but names another commit, so the comparison and not
  // the format decides.
  const std::string other(40, 'a');
  // A folder that is no work tree gives the same message as a wrong commit. Licence names are
  // compared exactly, so neither another case nor a space for the hyphen is accepted. The last
  // case passes with a path that does not exist, because the check walks the requirements and not
  // the folders given.
  const struct {
    std::string name;
    RuntimeContentMap content;
    std::map<std::string, simulation::RuntimeContentRequirement> requirements;
    std::vector<std::string> accepted;
    std::string error;  // empty: satisfied
  } cases[] = {
      {"required and given",
       {{"mujoco_assets", (dir_ / "plain").string()}},
       {{"mujoco_assets", Requirement(true)}},
       {},
       ""},
      {"required and missing",
       {},
       {{"mujoco_assets", Requirement(true)}},
       {},
       "Runtime Pack 需要内容 mujoco_assets，请在安装时提供路径"},
      {"optional and missing, revision not looked at", {}, {{"r1pro_model", Requirement(false, other)}}, {}, ""},
      {"optional and given: its revision is checked",
       {{"r1pro_model", (dir_ / "assets").string()}},
       {{"r1pro_model", Requirement(false, other)}},
       {},
       "内容 r1pro_model Git revision 不符合 Pack 要求 " + other},
      {"the right commit",
       {{"r1pro_model", (dir_ / "assets").string()}},
       {{"r1pro_model", Requirement(false, head)}},
       {},
       ""},
      {"not a work tree",
       {{"r1pro_model", (dir_ / "plain").string()}},
       {{"r1pro_model", Requirement(false, head)}},
       {},
       "内容 r1pro_model Git revision 不符合 Pack 要求 " + head},
      {"licence accepted",
       {{"mujoco_assets", (dir_ / "plain").string()}},
       {{"mujoco_assets", Requirement(true, "", "MuJoCo-Menagerie")}},
       {"MuJoCo-Menagerie"},
       ""},
      {"licence differing in case",
       {{"mujoco_assets", (dir_ / "plain").string()}},
       {{"mujoco_assets", Requirement(true, "", "MuJoCo-Menagerie")}},
       {"mujoco-menagerie", "MuJoCo Menagerie"},
       "内容 mujoco_assets 需要 --accept-license MuJoCo-Menagerie"},
      {"folders without a requirement are not looked at", {{"r1pro_model", "/nowhere"}}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ValidateContentRequirements(core::Context::Background(), c.content, c.requirements, c.accepted);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

// --- registry downloads ------------------------------------------------------------------------

class RegistryDownloadTest : public RuntimeArchiveTest {
 protected:
  void SetUp() override {
    // Runs first because it sets dir_, where the certificate is written below.
    RuntimeArchiveTest::SetUp();
    auto certs = httpstream::httptest::MakeCertificates();
    ASSERT_TRUE(certs) << certs.error().Message();
    auto server = httpstream::httptest::TestServer::Start(certs->server);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    Write(dir_ / "ca.pem", certs->ca_pem);
    // Makes the client trust the test's own authority; the server's certificate would otherwise
    // fail verification.
    ASSERT_TRUE(core::env::Set("SSL_CERT_FILE", (dir_ / "ca.pem").string()));
    // The spaces around the token must not reach the header; the first request below expects
    // "Bearer tok-1".
    ASSERT_TRUE(core::env::Set("TALVERON_RUNTIME_REGISTRY_TOKEN", "  tok-1  "));
  }
  std::string Url(const std::string& path) const { return server_->BaseURL() + path; }

  // As a member it is built before SetUp runs, so it saves the values from before the Set calls
  // there and restores them when the fixture is destroyed.
  EnvGuard env_{{"SSL_CERT_FILE", "SSL_CERT_DIR", "TALVERON_RUNTIME_REGISTRY_TOKEN", "https_proxy", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY"}};
  std::unique_ptr<httpstream::httptest::TestServer> server_;
};

TEST_F(RegistryDownloadTest, AnswersLimitsAndThePartialFile) {
  using httpstream::httptest::Reply;
  const auto ctx = core::Context::Background();
  const std::string target = (dir_ / "download").string();

  Reply body;
  // 4 + 6 = 10 bytes in two chunks: a limit of 10 is just enough, and the limit of 9 further down
  // is one byte short.
  body.chunks = {"0123", "456789"};
  server_->Enqueue(body);
  // With an empty target the body comes back as the result instead of going to a file.
  auto in_memory = DownloadRuntimeFile(ctx, Url("/c.sha256"), "", 10);
  ASSERT_TRUE(in_memory) << in_memory.error().Message();
  EXPECT_EQ(*in_memory, "0123456789");
  EXPECT_EQ(server_->Requests().back().HeaderValue("Authorization"), "Bearer tok-1");

  // A leftover partial file is replaced; the target appears whole.
  Write(target + ".partial", "leftover from a crash");
  std::vector<uint64_t> seen;
  auto to_file = DownloadRuntimeFile(ctx, Url("/a"), target, 10, [&](uint64_t got, uint64_t) { seen.push_back(got); });
  ASSERT_TRUE(to_file) << to_file.error().Message();
  // With a target the bytes are in the file, and the returned string stays empty.
  EXPECT_EQ(*to_file, "");
  EXPECT_EQ(serverproc::ReadFile(target), "0123456789");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_FALSE(fs::exists(target + ".partial"));
  ASSERT_FALSE(seen.empty());
  // The last progress call reports the full 10 bytes, so a display fed by it ends at the complete
  // size.
  EXPECT_EQ(seen.back(), 10u);

  // 203 is a success status too, yet it is refused like the 404.
  const struct {
    std::string name;
    Reply reply;
    int64_t limit;
    std::string error;
  } cases[] = {
      {"over the limit", body, 9, "Runtime Pack 下载超过上限 9 bytes"},
      {"not found", Answer(404, "Not Found"), 10, "下载 Runtime Pack 返回 HTTP 404"},
      {"another success", Answer(203, "Non-Authoritative", {"x"}), 10, "下载 Runtime Pack 返回 HTTP 203"},
      {"no limit", body, 0, "下载大小上限无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the successful download above, so that its absence afterwards says
    // something about this call.
    fs::remove(target);
    // A queued reply that no request collects would answer the next request instead and shift the
    // replies that follow.
    if (c.limit > 0) server_->Enqueue(c.reply);  // no request is sent without a limit
    auto failed = DownloadRuntimeFile(ctx, Url("/a"), target, c.limit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.error);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".partial"));
  }

  // Redirects: to https on another host without the token; never to http.
  Reply moved = Answer(302, "Found");
  // The port is that of the same server; just the host name differs. Both requests therefore
  // arrive here and can be compared.
  moved.headers = {{"Location", "https://localhost:" + std::to_string(server_->Port()) + "/moved"}};
  server_->Enqueue(moved);
  server_->Enqueue(body);
  auto redirected = DownloadRuntimeFile(ctx, Url("/r"), "", 10);
  ASSERT_TRUE(redirected) << redirected.error().Message();
  auto requests = server_->Requests();
  EXPECT_EQ(requests.back().target, "/moved");
  EXPECT_EQ(requests.back().HeaderValue("Authorization"), std::nullopt);
  // The first of the two requests, to the original host, did carry the token.
  EXPECT_EQ(requests[requests.size() - 2].HeaderValue("Authorization"), "Bearer tok-1");
  // One reply is queued and no second one, because the client must stop at the redirect and not
  // ask the http address.
  moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server_->Port()) + "/plain"}};
  server_->Enqueue(moved);
  auto to_http = DownloadRuntimeFile(ctx, Url("/r"), "", 10);
  ASSERT_FALSE(to_http);
  EXPECT_THAT(to_http.error().Message(), StartsWith("下载 Runtime Pack 失败: "));

  // Nothing listens: a transport failure.
  auto refused = DownloadRuntimeFile(ctx, "https://127.0.0.1:1/x", target, 10);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("下载 Runtime Pack 失败: "));
  EXPECT_FALSE(fs::exists(target + ".partial"));

  // The installation ends while the body arrives.
  Reply stalls = body;
  // Promises 100 bytes while the chunks hold 10, so the download cannot finish and has to be ended
  // from outside. The limit of 1000 below keeps the size check out of it.
  stalls.content_length = 100;
  stalls.stall = true;
  server_->Enqueue(stalls);
  auto [short_ctx, cancel] = core::Context::WithCancel(ctx);
  // Cancelling from the progress callback makes sure that the body has begun to arrive, so a
  // partial file may already exist when the download ends.
  auto late = DownloadRuntimeFile(short_ctx, Url("/slow"), target, 1000, [&](uint64_t, uint64_t) { cancel(); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "下载 Runtime Pack 失败: context canceled");
  EXPECT_FALSE(fs::exists(target + ".partial"));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace talveron::cli::runtime_archive_test
