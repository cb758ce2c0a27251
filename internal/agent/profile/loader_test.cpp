/*
 * Exercises Loader against real role folders written under a temporary directory. Tests write
 * role.yaml and its documents, call Load or UpdateModels, then check the profile, the refusal text
 * or the file left on disk. Because a Loader keeps what it has loaded, a test that needs a fresh
 * read either builds a new Loader, loads only after failures, or goes through UpdateModels, which
 * drops the role from the cache.
 */
#include "internal/agent/profile/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/store/store_testing.h"
#include "pkg/core/files.h"

namespace talveron::agent::profile {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::WriteFileAtomic(path, text, 0644));
}

// An unreadable file gives a marker text instead of stopping, so the caller's comparison fails and
// shows the marker.
std::string ReadText(const fs::path& path) {
  auto text = core::ReadFile(path);
  return text ? *text : "<unreadable>";
}

// A role folder <dir>/<folder> with role.yaml and AGENT.md.
void WriteRole(const fs::path& dir, const std::string& folder, const std::string& yaml) {
  WriteFile(dir / folder / "role.yaml", yaml);
  // The leading blanks and the final newline are deliberate: a loader that trimmed the document
  // would fail the byte-for-byte check in AppliesDefaultsAndNormalises.
  WriteFile(dir / folder / "AGENT.md", "  instruction of " + folder + "\n");
}

// tmp_ must stay declared before dir_, since members are initialised in declaration order and dir_
// is taken from tmp_. Each test gets its own fixture object, so role folders never carry over
// between tests.
class LoaderTest : public ::testing::Test {
 protected:
  store::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(LoaderTest, RefusesRoleFiles) {
  const std::string path = (dir_ / "r" / "role.yaml").string();
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Messages are compared whole, so a change of wording or of check order shows up here. A case
  // with two faults pins which is reported: worker mode with the tool name ask.query must yield
  // the mode refusal.
  const Case cases[] = {
      {"mode: worker\n", "角色 \"r\" 的 role.yaml 缺少 name"},
      {"name: other\nmode: worker\n", "角色目录 \"r\" 与 role.yaml 的 name \"other\" 不一致"},
      {"name: r\n", "角色 \"r\" 的 role.yaml 缺少 mode（必填：coordinator/worker/service）"},
      {"name: r\nmode: observer\n", "角色 \"r\" 使用 v0.2 已移除的 mode \"observer\"（配置：" + path +
                                        "）；请从 Team members 删除该角色引用，不要把 mode 改成其他值"},
      {"name: r\nmode: Worker\n", "角色 \"r\" 的 mode \"Worker\" 非法：仅支持 coordinator/worker/service"},
      // The mode is checked before the tool name.
      {"name: r\nmode: worker\nsubagent: {enabled: true, tool_name: ask.query}\n",
       "角色 \"r\" 的 mode \"worker\" 不允许启用 subagent（仅 service 模式可作为委派目标）"},
      {"name: r\nmode: service\nsubagent: {enabled: true, tool_name: ask.query, tool_description: d}\n",
       "角色 \"r\" 的 subagent.tool_name \"ask.query\" 非法：必填且仅含 [a-zA-Z0-9_-]"},
      {"name: r\nmode: service\nsubagent: {enabled: true, tool_name: ask_query}\n",
       "角色 \"r\" 启用 subagent 时缺少 tool_description（leader 模型判断委派时机的依据）"},
      {"name: r\nmode: worker\nreasoning_effort: HIGH\n",
       "角色 \"r\" 的 reasoning_effort \"HIGH\" 非法：仅支持 auto/low/medium/high"},
      {"name: r\nmode: worker\nreasoning_visibility: verbose\n",
       "角色 \"r\" 的 reasoning_visibility \"verbose\" 非法：仅支持 auto/show/hide"},
  };
  for (const Case& c : cases) {
    WriteRole(dir_, "r", c.yaml);
    // A new Loader per case keeps the cases independent: if one wrongly loaded, its cached profile
    // could not answer for the next, which reuses the folder name "r".
    Loader loader(dir_);
    auto got = loader.Load("r");
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want) << c.yaml;
  }
}

// Repairs one folder step by step with a single Loader, so each Load gets one stage further than
// the last: no role.yaml, then a wrong value type, then no instruction document, then success.
// Only the prefix is compared, as the cause after it comes from the system or the YAML parser.
TEST_F(LoaderTest, RefusesMissingAndMalformedFiles) {
  Loader loader(dir_);
  const std::string role_path = (dir_ / "r" / "role.yaml").string();
  auto missing = loader.Load("r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("读取角色配置 " + role_path + " 失败: "))
      << missing.error().Message();

  // This is well-formed YAML; it fails because max_turns holds a word where a number is needed,
  // which is reported as a parse failure too.
  WriteFile(dir_ / "r" / "role.yaml", "name: r\nmode: worker\nlimits: {max_turns: many}\n");
  auto bad = loader.Load("r");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析角色配置 " + role_path + " 失败: ")) << bad.error().Message();

  WriteFile(dir_ / "r" / "role.yaml", "name: r\nmode: worker\n");
  auto no_instruction = loader.Load("r");
  ASSERT_FALSE(no_instruction);
  EXPECT_TRUE(
      no_instruction.error().Message().starts_with("读取角色提示词 " + (dir_ / "r" / "AGENT.md").string() + " 失败: "))
      << no_instruction.error().Message();

  // Nothing was cached: the corrected folder loads.
  WriteFile(dir_ / "r" / "AGENT.md", "x");
  auto fixed = loader.Load("r");
  EXPECT_TRUE(fixed) << fixed.error().Message();
}

TEST_F(LoaderTest, RefusesNamesOutsideTheProfilesFolder) {
  // A role.yaml one level up must never be read.
  WriteRole(dir_, "r", "name: r\nmode: worker\n");
  // The loader is rooted inside the role folder itself, so joining "", "." or "../r" to its
  // directory would reach the valid role.yaml written above. Without the name check those loads
  // could succeed.
  Loader loader(dir_ / "r");
  // The explicit length 3 keeps the NUL inside the last name; built from the bare literal, the
  // string would end at "r" and be an acceptable name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../r", "a/b", std::string("r\0x", 3)}) {
    auto got = loader.Load(name);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Message().starts_with("角色名 ")) << got.error().Message();
    EXPECT_TRUE(got.error().Message().ends_with("非法：必须是角色目录下的单层目录名")) << got.error().Message();
    EXPECT_FALSE(loader.UpdateModels(name, "m", "auto", "auto")) << name;
  }
}

TEST_F(LoaderTest, AppliesDefaultsAndNormalises) {
  WriteRole(dir_, "q",
            "# query role\nname: q\nmode: service\ndescription: asks\nunknown_key: 1\n"
            "tools:\n  namespaces: [system.*, artifact.get]\n  pinned: [artifact.get]\n"
            "limits:\n  max_turns: -1\n  context_tokens: 0\n"
            "skills:\n  allowlist: [' a', a, '', 'b ']\n"
            "subagent: {enabled: true, tool_name: ask_q, tool_description: d}\n");
  Loader loader(dir_);
  auto got = loader.Load("q");
  ASSERT_TRUE(got) << got.error().Message();
  const Profile& p = **got;
  EXPECT_EQ(p.name, "q");
  EXPECT_EQ(p.mode, kModeService);
  EXPECT_EQ(p.description, "asks");
  EXPECT_EQ(p.instruction_file, "AGENT.md");
  EXPECT_EQ(p.reasoning_effort, "auto");
  EXPECT_EQ(p.reasoning_visibility, "auto");
  // The file gives -1 turns and 0 tokens; both count as unset and take the defaults.
  EXPECT_EQ(p.limits.max_turns, 10);
  EXPECT_EQ(p.limits.context_tokens, 120000);
  // 120000 * 6 / 10 = 72000, so the threshold follows the defaulted budget and not the 0 in the
  // file.
  EXPECT_EQ(p.SummarizeThreshold(), 72000);
  EXPECT_EQ(p.tools.namespaces, (std::vector<std::string>{"system.*", "artifact.get"}));
  // From [' a', a, '', 'b ']: trimming gives a, a, an empty entry and b; the repeat and the empty
  // entry are dropped.
  EXPECT_EQ(p.skills.allowlist, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.sub_agent.enabled);
  EXPECT_EQ(p.sub_agent.tool_name, "ask_q");
  EXPECT_EQ(p.instruction, "  instruction of q\n");  // byte for byte
  EXPECT_EQ(p.safety_doc, "");                       // no SAFETY.md
  EXPECT_EQ(p.InstructionPath(), dir_ / "q" / "AGENT.md");

  // Cached: a hand edit stays unseen.
  WriteFile(dir_ / "q" / "role.yaml", "name: q\nmode: service\ndescription: changed\n");
  auto again = loader.Load("q");
  ASSERT_TRUE(again);
  // Comparing pointers shows that the very same profile object is handed out, not an equal one
  // read again.
  EXPECT_EQ(again->get(), got->get());
}

TEST_F(LoaderTest, ReadsTheSafetyDocumentAndAnotherInstructionFile) {
  // No AGENT.md exists in this folder, so the load succeeds only if instruction_file replaces the
  // default name and is resolved against the role folder.
  WriteFile(dir_ / "l" / "role.yaml", "name: l\nmode: coordinator\ninstruction_file: docs/LEAD.md\n");
  WriteFile(dir_ / "l" / "docs" / "LEAD.md", "lead");
  WriteFile(dir_ / "l" / "SAFETY.md", "\nsafe\n");
  Loader loader(dir_);
  auto got = loader.Load("l");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->instruction, "lead");
  EXPECT_EQ((*got)->safety_doc, "\nsafe\n");
}

TEST_F(LoaderTest, UpdateModelsEditsTheFileInPlace) {
  // Covers the kinds of edit at once: a model line with a trailing comment, a nested depth_models
  // block, comments between keys, an effort to replace, and no reasoning_visibility, which has to
  // be added.
  const std::string original =
      "# the role\n"
      "name: r\n"
      "model: old-model  # chosen by hand\n"
      "mode: worker\n"
      "depth_models:\n"
      "  planner: x\n"
      "# limits follow\n"
      "limits:\n"
      "  max_turns: 4\n"
      "reasoning_effort: low\n";
  WriteRole(dir_, "r", original);
  Loader loader(dir_);
  // Loading first fills the cache; otherwise the later Load would read the file anyway and prove
  // nothing about the role leaving the cache.
  auto before = loader.Load("r");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ((*before)->model, "old-model");

  // The empty model removes its whole line together with the comment on it. The effort changes
  // where it stands, while the absent visibility is appended at the end.
  ASSERT_TRUE(loader.UpdateModels("r", "", "high", "hide"));
  EXPECT_EQ(ReadText(dir_ / "r" / "role.yaml"),
            "# the role\n"
            "name: r\n"
            "mode: worker\n"
            "# limits follow\n"
            "limits:\n"
            "  max_turns: 4\n"
            "reasoning_effort: high\n"
            "reasoning_visibility: hide\n");
  auto after = loader.Load("r");  // read again, not from the cache
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)->model, "");
  EXPECT_EQ((*after)->reasoning_effort, "high");

  ASSERT_TRUE(loader.UpdateModels("r", "gpt-x", "high", "hide"));
  // The model key was removed by the previous update, so it returns as a new last line and not at
  // its old place.
  EXPECT_TRUE(ReadText(dir_ / "r" / "role.yaml").ends_with("reasoning_visibility: hide\nmodel: gpt-x\n"));
  auto third = loader.Load("r");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->model, "gpt-x");

  // Masked to the permission bits, the mode must be exactly 0644, so the rename must not leave
  // role.yaml with narrower rights of a temporary file.
  EXPECT_EQ(fs::status(dir_ / "r" / "role.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const auto& entry : fs::directory_iterator(dir_ / "r")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".role-")) << entry.path();
  }
}

TEST_F(LoaderTest, UpdateModelsRefusesFilesItCannotEdit) {
  Loader loader(dir_);
  const std::string path = (dir_ / "r" / "role.yaml").string();
  auto missing = loader.UpdateModels("r", "m", "auto", "auto");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("读取角色配置 " + path + " 失败: "));

  // A list is valid YAML, so it passes parsing and is refused at the next step, where the root has
  // to be a mapping.
  WriteRole(dir_, "r", "- a\n- b\n");
  auto list = loader.UpdateModels("r", "m", "auto", "auto");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "角色配置 " + path + " 根节点不是映射");

  WriteRole(dir_, "r", "name: [r\n");
  auto broken = loader.UpdateModels("r", "m", "auto", "auto");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("解析角色配置 " + path + " 失败: "));
  // A refused update must leave the file as it was, even when its content is broken.
  EXPECT_EQ(ReadText(path), "name: [r\n");
}

}  // namespace
}  // namespace talveron::agent::profile
