/*
 * Exercises pack loading against real folder trees in temporary directories. Each case starts from
 * a valid pack, changes one thing in the description or on disk, writes the description back and
 * compares LoadRuntimePack's error with the expected text. As loading stops at the first failure,
 * a case must leave the earlier checks satisfied, which is why the helpers keep digests in step
 * with changed bytes. Separate tests cover the valid pack, an empty wheelhouse, a blank root and a
 * direct call of VerifyRuntimePackFile.
 */
#include "internal/simulation/runtime_pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/simulation_testing.h"
#include "pkg/core/ids.h"

namespace talveron::simulation {
namespace {

using testing::Edit;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteRuntimePack;

namespace fs = std::filesystem;

// These paths must agree with the tree that WriteRuntimePack creates: the cases edit the
// description by this text and expect it in messages.
const char* const kWheel = "wheels/plugin_mujoco-1.2.3-py3-none-any.whl";
const char* const kLicense = "licenses/LICENSE";
const char* const kSmoke = "smoke/request.json";

// A pack tree written afresh for one case: yaml is the description that the
// case may edit before it is written; files may be changed directly.
struct Pack {
  // Declared before yaml, because members are initialised in declaration order and yaml's
  // initialiser already writes into this folder.
  TempDir dir;
  // The description is on disk from the start, too, so a test that changes nothing can load at
  // once. Later edits to this string reach the disk only through WriteYAML.
  std::string yaml = WriteRuntimePack(dir.path());

  fs::path Path(const std::string& p) const { return dir.path() / p; }
  // Creates absent parent folders, so a case can add a file anywhere. The stream is a temporary
  // and closes at the end of its statement, so the bytes are written before the pack is loaded.
  void Put(const std::string& p, const std::string& bytes) const {
    fs::create_directories(Path(p).parent_path());
    std::ofstream(Path(p), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Replaces the file's bytes and its digest in the description, so that
  // only what the case is about differs.
  void Rewrite(const std::string& p, const std::string& bytes) {
    // Has to be taken before Put overwrites the bytes, since the old digest is the text to look
    // for in the description.
    std::string old_digest = core::Sha256Hex(ReadAll(Path(p)));
    Put(p, bytes);
    yaml = Edit(yaml, old_digest, core::Sha256Hex(bytes));
  }
  // Changes the string only; a test that uses it must call WriteYAML before loading.
  void Set(std::string_view from, std::string_view to) { yaml = Edit(yaml, from, to); }
  void WriteYAML() const { Put("runtime-pack.yaml", yaml); }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(LoadRuntimePack, ReadsAValidPackWithItsFilesInOrder) {
  Pack pack;
  // The blanks and the trailing slash check that the root is trimmed and cleaned before paths are
  // joined to it.
  auto loaded = LoadRuntimePack("  " + pack.dir.path().string() + "/  ");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->pack_id, "native-mujoco");
  EXPECT_EQ(loaded->pack_version, "1.2.3");
  EXPECT_EQ(loaded->profile.runtime_profile_id, "mujoco-native");
  EXPECT_THAT(loaded->profile.capabilities.viewer_camera_modes, ElementsAre("free"));
  EXPECT_EQ(loaded->python_version, "3.11");
  EXPECT_EQ(loaded->hardware_requirements.at("gpu"), "optional");
  EXPECT_TRUE(loaded->content_requirements.at("mujoco_assets").required);
  std::vector<std::string> order;
  for (const auto& f : loaded->Files()) order.push_back(f.path);
  // Pins the order of Files(): the three single files first, then the lists. The wheel therefore
  // follows the smoke request.
  EXPECT_THAT(order, ElementsAre("requirements.lock", "scenes/catalog.yaml", kSmoke, kWheel,
                                 "wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl", "scenes/models/box.xml", kLicense,
                                 "checks/SHA256SUMS"));
}

// One row of the table below. The change gets a pack of its own and may edit the description, the
// files or both; the loop writes the description afterwards.
struct Case {
  std::string name;
  std::function<void(Pack&)> change;
  std::string message;  // empty: the pack loads
  bool prefix = false;  // message is the beginning of the error
};

TEST(LoadRuntimePack, RefusesEachFaultWithItsMessage) {
  // Digest of the wheel's bytes as the helper writes them, used as the text to replace in the
  // digest cases.
  const std::string wheel_digest = core::Sha256Hex("runtime wheel");
  // Only the description changes and no file is moved, as the path rule answers before files are
  // opened. The two texts differ by quoting: written is YAML source, shown is the path as the
  // error quotes it, where a backslash appears doubled.
  auto path_case = [](std::string name, std::string written, std::string shown) {
    return Case{std::move(name), [written](Pack& p) { p.Set(std::string("path: ") + kWheel, "path: " + written); },
                "Runtime Pack 路径必须是规范相对路径: " + shown};
  };
  // Goes through Rewrite so that the digest fits the new body; with Put alone the load would stop
  // at the digest mismatch and never reach the JSON checks.
  auto smoke_case = [](std::string name, std::string body, std::string message) {
    return Case{std::move(name), [body](Pack& p) { p.Rewrite(kSmoke, body); }, std::move(message)};
  };
  const std::string not_object = "Runtime Pack smoke_request 必须是非空 JSON 对象";
  const std::string no_request_id = "Runtime Pack smoke_request 缺少 request_id";
  const std::string bad_version = "pack_id 或 pack_version 无效";
  const std::string bad_endpoint = "Pack endpoint 必须是带端口的 loopback http URL";
  const std::string missing_files = "Pack 必须包含 wheels、wheelhouse、依赖锁、场景目录、许可证和 smoke_scene_key";

  const std::vector<Case> cases = {
      // The description itself.
      {"no description", [](Pack& p) { fs::remove(p.Path("runtime-pack.yaml")); }, "读取 runtime-pack.yaml 失败: open ",
       true},
      {"misspelt list", [](Pack& p) { p.Set("wheelhouse:", "wheel_house:"); }, "解析 runtime-pack.yaml 失败: ", true},
      {"unknown nested key", [](Pack& p) { p.Set("    scene_step: true", "    scene_steps: true"); },
       "解析 runtime-pack.yaml 失败: ", true},
      {"unknown file entry key", [](Pack& p) { p.Set("sha256: " + core::Sha256Hex("runtime wheel"), "digest: x"); },
       "解析 runtime-pack.yaml 失败: ", true},
      {"duplicate key", [](Pack& p) { p.Set("runner: native-mujoco\n", "runner: native-mujoco\nrunner: x\n"); },
       "解析 runtime-pack.yaml 失败: ", true},
      {"empty file", [](Pack& p) { p.yaml = ""; }, "解析 runtime-pack.yaml 失败: ", true},
      {"empty document", [](Pack& p) { p.yaml = "---\n"; }, "解析 runtime-pack.yaml 失败: 文档为空"},
      {"NUL byte", [](Pack& p) { p.yaml += std::string("# \0\n", 4); }, "解析 runtime-pack.yaml 失败: ", true},
      {"invalid UTF-8", [](Pack& p) { p.yaml += "# \xff\n"; }, "解析 runtime-pack.yaml 失败: ", true},
      {"over 1 MiB", [](Pack& p) { p.yaml += "# " + std::string(1024 * 1024, 'x') + "\n"; },
       "解析 runtime-pack.yaml 失败: ", true},
      {"wrong type", [](Pack& p) { p.Set("schema_version: 1", "schema_version: one"); },
       "解析 runtime-pack.yaml 失败: ", true},
      // Validation, in its order.
      {"missing schema", [](Pack& p) { p.Set("schema_version: 1\n", ""); }, "runtime pack schema_version 必须为 1"},
      {"schema 2", [](Pack& p) { p.Set("schema_version: 1", "schema_version: 2"); },
       "runtime pack schema_version 必须为 1"},
      {"pre-release", [](Pack& p) { p.Set("pack_version: 1.2.3", "pack_version: 1.2.3-rc.1"); }, ""},
      {"leading zero", [](Pack& p) { p.Set("pack_version: 1.2.3", "pack_version: 01.2.3"); }, bad_version},
      {"build suffix", [](Pack& p) { p.Set("pack_version: 1.2.3", "pack_version: 1.2.3+b"); }, bad_version},
      {"two numbers", [](Pack& p) { p.Set("pack_version: 1.2.3", "pack_version: \"1.2\""); }, bad_version},
      {"upper-case id", [](Pack& p) { p.Set("pack_id: native-mujoco", "pack_id: Native"); }, bad_version},
      {"empty engine", [](Pack& p) { p.Set("engine: mujoco", "engine: \"\""); },
       "profile、engine、loader 和 python_version 不能为空"},
      {"no python", [](Pack& p) { p.Set("python_version: \"3.11\"\n", ""); },
       "profile、engine、loader 和 python_version 不能为空"},
      {"unknown runner", [](Pack& p) { p.Set("runner: native-mujoco", "runner: gazebo"); },
       "Runtime runner \"gazebo\" 不受支持"},
      {"blank hardware value", [](Pack& p) { p.Set("gpu: optional", "gpu: \" \""); },
       "hardware_requirements 不能包含空键或空值"},
      {"IPv6 loopback", [](Pack& p) { p.Set("http://127.0.0.1:18090", "http://[::1]:8090/"); }, ""},
      {"localhost", [](Pack& p) { p.Set("http://127.0.0.1:18090", "\" http://localhost:8090/ \""); }, ""},
      {"unspecified address", [](Pack& p) { p.Set("http://127.0.0.1:18090", "http://0.0.0.0:8090"); }, bad_endpoint},
      {"no port", [](Pack& p) { p.Set("http://127.0.0.1:18090", "http://127.0.0.1/"); }, bad_endpoint},
      {"https", [](Pack& p) { p.Set("http://127.0.0.1:18090", "https://127.0.0.1:8090"); }, bad_endpoint},
      {"no endpoint", [](Pack& p) { p.Set("endpoint: http://127.0.0.1:18090\n", ""); }, bad_endpoint},
      {"no smoke scene", [](Pack& p) { p.Set("smoke_scene_key: tabletop", "smoke_scene_key: \"\""); }, missing_files},
      path_case("dot prefix", "./a.whl", "\"./a.whl\""),
      path_case("doubled slash", "wheels//a.whl", "\"wheels//a.whl\""),
      path_case("backslash", "'wheels\\a.whl'", "\"wheels\\\\a.whl\""),
      path_case("leading space", "' wheels/a.whl'", "\" wheels/a.whl\""),
      path_case("trailing slash", "wheels/", "\"wheels/\""),
      path_case("absolute", "/wheels/a.whl", "\"/wheels/a.whl\""),
      path_case("drive letter", "'C:/a.whl'", "\"C:/a.whl\""),
      path_case("parent", "..", "\"..\""),
      path_case("above", "../x", "\"../x\""),
      path_case("inner parent", "wheels/../x", "\"wheels/../x\""),
      {"upper-case digest before any file is read",
       [=](Pack& p) {
         // The wheel is deleted as well, which proves the order: if files were opened before the
         // digests' form was checked, the error would say that the wheel is missing.
         std::string upper = wheel_digest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p.Set(wheel_digest, upper);
         fs::remove(p.Path(kWheel));
       },
       std::string("Runtime Pack 文件 ") + kWheel + " 的 sha256 无效"},
      {"short digest", [=](Pack& p) { p.Set(wheel_digest, wheel_digest.substr(1)); },
       std::string("Runtime Pack 文件 ") + kWheel + " 的 sha256 无效"},
      {"listed twice",
       [](Pack& p) {
         // Path and digest are both right, so the repetition is the only fault. The first entry
         // stands in licenses and this one in verification_files, which shows that duplicates are
         // found across lists.
         std::string license = "{path: licenses/LICENSE, sha256: " + core::Sha256Hex("Apache License 2.0\n") + "}";
         p.Set("verification_files:\n", "verification_files:\n  - " + license + "\n");
       },
       "Runtime Pack 文件重复: licenses/LICENSE"},
      {"letter case differs",
       [](Pack& p) {
         // A second real file with its own correct entry, so the load succeeds only if names that
         // differ in letter case count as different.
         p.Put("licenses/license", "Apache License 2.0\n");
         std::string license = "{path: licenses/license, sha256: " + core::Sha256Hex("Apache License 2.0\n") + "}";
         p.Set("verification_files:\n", "verification_files:\n  - " + license + "\n");
       },
       ""},
      {"unknown content key", [](Pack& p) { p.Set("  mujoco_assets:", "  gazebo_assets:"); },
       "未知 Runtime content_ref: gazebo_assets"},
      {"no constraint", [](Pack& p) { p.Set("required: true", "required: false"); },
       "Runtime content requirement mujoco_assets 没有约束"},
      {"licence only", [](Pack& p) { p.Set("required: true", "license_confirmation: MuJoCo Menagerie"); }, ""},
      {"short revision", [](Pack& p) { p.Set("required: true", "revision: abc123"); },
       "Runtime content requirement mujoco_assets 的 revision 必须是完整 Git commit"},
      {"full revision", [](Pack& p) { p.Set("required: true", "revision: 0123456789abcdef0123456789abcdef01234567"); },
       ""},
      // The files.
      {"missing file", [](Pack& p) { fs::remove(p.Path(kLicense)); },
       std::string("Runtime Pack 缺少 ") + kLicense + ": open ", true},
      {"file is a link",
       [](Pack& p) {
         // The link leads to the original bytes, so following it would give the right digest. The
         // case fails only because links are refused.
         fs::rename(p.Path(kLicense), p.Path("licenses/real"));
         fs::create_symlink("real", p.Path(kLicense));
       },
       std::string("Runtime Pack 文件 ") + kLicense + " 必须是普通文件"},
      {"folder is a link",
       [](Pack& p) {
         // Here the link is one step above the file. The message still names the listed file, not
         // the folder.
         fs::rename(p.Path("licenses"), p.Path("real-licenses"));
         fs::create_directory_symlink("real-licenses", p.Path("licenses"));
       },
       std::string("Runtime Pack 文件 ") + kLicense + " 必须是普通文件"},
      {"file is a folder",
       [](Pack& p) {
         // A folder is accepted as a step on the way but not as the last one.
         fs::remove(p.Path(kLicense));
         fs::create_directory(p.Path(kLicense));
       },
       std::string("Runtime Pack 文件 ") + kLicense + " 必须是普通文件"},
      {"file is a pipe",
       [](Pack& p) {
         fs::remove(p.Path(kLicense));
         // Opening a pipe for reading normally waits for a writer, and there is none here, so a
         // plain open would hang the test. A failed ASSERT leaves only this lambda, not the test
         // around it.
         ASSERT_EQ(::mkfifo(p.Path(kLicense).c_str(), 0600), 0);
       },
       std::string("Runtime Pack 文件 ") + kLicense + " 必须是普通文件"},
      {"folder is a file",
       [](Pack& p) {
         // The walk finds a regular file where it needs a folder, which is reported as a missing
         // file and not as one of the wrong type.
         fs::remove_all(p.Path("licenses"));
         p.Put("licenses", "not a folder");
       },
       std::string("Runtime Pack 缺少 ") + kLicense + ": open ", true},
      {"one changed byte", [](Pack& p) { p.Put(kLicense, "Apache License 2.1\n"); },
       std::string("Runtime Pack 文件 ") + kLicense + " 摘要不匹配"},
      // The smoke request.
      smoke_case("empty object", "{}", not_object),
      smoke_case("array", "[]", not_object),
      smoke_case("not JSON", "{\"request_id\": ", not_object),
      smoke_case("number id", R"({"request_id": 1})", no_request_id),
      smoke_case("blank id", R"({"request_id": " \t"})", no_request_id),
      smoke_case("no id", R"({"headless": true})", no_request_id),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one case's damage cannot reach the next.
    Pack pack;
    c.change(pack);
    // That case has deleted the description, and writing it would bring it back. The row is
    // recognised by its name, so the two texts must change together.
    if (c.name != "no description") pack.WriteYAML();
    auto loaded = LoadRuntimePack(pack.dir.path().string());
    if (c.message.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().Message();
      // Rows without a message expect success and must skip the checks below, which demand an
      // error.
      continue;
    }
    // Stops the whole test and not just this row, so later rows do not run after an unexpected
    // success.
    ASSERT_FALSE(loaded);
    // Used where the text goes on with the temporary folder's path or with details from the parser
    // or system, which the table does not spell out.
    if (c.prefix) {
      EXPECT_THAT(loaded.error().Message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(loaded.error().Message(), c.message);
    }
  }
}

TEST(LoadRuntimePack, AnEmptyWheelhouseIsMissingFilesThoughEveryFileIsPresent) {
  Pack pack;
  // Has to repeat the helper's line exactly, digest and line break included, because it is part of
  // the text being replaced. The wheel itself stays on disk.
  const std::string entry =
      "  - {path: wheelhouse/mujoco-3.1.6-cp311-linux_x86_64.whl, sha256: " + core::Sha256Hex("dependency wheel") +
      "}\n";
  // An explicit empty list is well-formed YAML and decodes, so the refusal comes from Validate.
  // Removing the entry alone would leave the key without a list.
  pack.Set("wheelhouse:\n" + entry, "wheelhouse: []\n");
  pack.WriteYAML();
  auto loaded = LoadRuntimePack(pack.dir.path().string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "Pack 必须包含 wheels、wheelhouse、依赖锁、场景目录、许可证和 smoke_scene_key");
}

TEST(LoadRuntimePack, RefusesAnInvalidRoot) {
  // The second root becomes empty only after trimming, so both take the same way out before the
  // disk is touched.
  for (const char* root : {"", " \t "}) {
    auto loaded = LoadRuntimePack(root);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "Runtime Pack 根目录无效");
  }
}

TEST(VerifyRuntimePackFile, AcceptsTheDigestAndRefusesPathsOutsideThePack) {
  Pack pack;
  // Needs no description: the function takes the path and digest directly, and the digest here is
  // that of the licence's bytes as the helper wrote them.
  EXPECT_TRUE(VerifyRuntimePackFile(pack.dir.path().string(), kLicense, core::Sha256Hex("Apache License 2.0\n")));
  // The path rule answers before anything is opened, so neither the digest nor the existence of
  // such a file plays a part.
  auto outside = VerifyRuntimePackFile(pack.dir.path().string(), "../x", core::Sha256Hex(""));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "Runtime Pack 路径必须是规范相对路径: \"../x\"");
}

}  // namespace
}  // namespace talveron::simulation
