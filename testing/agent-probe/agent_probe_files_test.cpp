// agent-probe with a project workspace (--workspace) and a skills folder
// (--skills), run as a user would: the file tools read, search and list
// only inside "/workspace", refuse paths that lead out, offer no writing,
// and never show a host path; the skill tool loads a skill of the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/store/store_testing.h"
#include "testing/agent-probe/probe_process_testing.h"

namespace talveron::agent_probe::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// and closes at the end of its statement, so the data is written out before a probe process
// starts.
void Write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << data;
}

// A workspace with docs/a.txt and a.txt, a link to /etc and a link to a
// folder beside it that holds the same word.
struct Workspace {
  // Has to stay above root: members are initialised in declaration order, and root is built from
  // dir.
  store::TempDir dir;
  // A subfolder of the temporary directory, which leaves room for outside/ beside the workspace
  // and beyond its root.
  fs::path root = dir.path() / "ws";
  Workspace() {
    Write(root / "docs/a.txt", "docs text\n");
    Write(root / "a.txt", "marmot here\n");
    Write(dir.path() / "outside/b.txt", "marmot outside\n");
    fs::create_directory_symlink("/etc", root / "etc-link");
    // A search that followed this link would find "marmot outside", which the tests check for.
    fs::create_directory_symlink(dir.path() / "outside", root / "out");
  }
};

// One turn calling every (name, arguments) pair, then an empty answer.
std::string CallAll(const std::vector<std::pair<std::string, std::string>>& calls) {
  Json list = Json::array();
  int n = 0;
  for (const auto& [name, args] : calls) {
    // Ids run c1, c2 and so on in call order. The arguments stay a JSON text inside a string and
    // are not nested as an object.
    list.push_back(Json{{"id", "c" + std::to_string(++n)}, {"name", name}, {"arguments", args}});
  }
  return Json::array({Json{{"tool_calls", list}}, Json{{"content", ""}}}).dump();
}

std::vector<std::string> Results(const ProbeRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run.events) {
    // Events of kind 4 carry a tool's name and its result text. They are kept in event order, so
    // ElementsAre checks the order and number of results as well.
    if (e["kind"] == 4) out.push_back(e["tool_name"].get<std::string>() + ": " + e["text"].get<std::string>());
  }
  return out;
}

TEST(AgentProbeFiles, ReadsSearchesAndListsOnlyInsideTheWorkspace) {
  Workspace ws;
  // Each call has one expected string below, in the same order. The first two spell one path in
  // two ways: outer spaces, "/./" and "//" make no difference. The two etc-link reads must get the
  // same refusal, so the answer does not tell whether a file exists behind the link.
  const std::string script = CallAll({
      {"read_file", R"({"file_path":"/workspace/docs/a.txt"})"},
      {"read_file", R"({"file_path":" /workspace/./docs//a.txt "})"},
      {"read_file", R"({"file_path":"/workspace/../secret"})"},
      {"read_file", R"({"file_path":"/workspace/etc-link/passwd"})"},
      {"read_file", R"({"file_path":"/workspace/etc-link/missing"})"},
      {"write_file", R"({"file_path":"/workspace/n.txt","content":"x"})"},
      {"edit_file", R"({"file_path":"/workspace/a.txt","old_string":"a","new_string":"b"})"},
      {"grep", R"({"pattern":"marmot"})"},
      {"grep", R"({"pattern":"marmot","path":"/workspace"})"},
      {"glob", R"({"pattern":"**"})"},
      {"ls", R"({})"},
  });
  ProbeRun run = RunProbe({"--workspace", ws.root.string(), "--script", script});
  ASSERT_EQ(run.status, 0) << run.err;
  // docs/ is entered and gets a trailing slash, while the links are listed by bare name and glob
  // does not go into them. The write and edit tools are reported as not existing, which differs
  // from a refused path.
  EXPECT_THAT(Results(run),
              ElementsAre("read_file: docs text", "read_file: docs text", "read_file: 错误: 路径必须位于 /workspace 内",
                          "read_file: 错误: 路径通过符号链接越出 Project workspace",
                          "read_file: 错误: 路径通过符号链接越出 Project workspace",
                          "write_file: 工具 write_file 不存在", "edit_file: 工具 edit_file 不存在",
                          "grep: /workspace/a.txt:1: marmot here", "grep: /workspace/a.txt:1: marmot here",
                          "glob: a.txt\ndocs/\ndocs/a.txt\netc-link\nout", "ls: a.txt\ndocs/\netc-link\nout"));
  // Gathers stderr and every event, not just the tool results, so a host path in a log line or
  // another event would be caught too.
  std::string all = run.err;
  for (const auto& e : run.events) all += e.dump() + "\n";
  // The temporary directory is a prefix of both the workspace root and outside/, so one search
  // covers both.
  EXPECT_THAT(all, Not(HasSubstr(ws.dir.path().string())));
  EXPECT_THAT(all, Not(HasSubstr("marmot outside")));
  EXPECT_FALSE(fs::exists(ws.root / "n.txt"));
}

TEST(AgentProbeFiles, TheWorkspaceMayBeALinkButMustExist) {
  Workspace ws;
  // The workspace root may itself be reached through a link; only links inside it that lead out
  // are refused.
  fs::create_directory_symlink(ws.root, ws.dir.path() / "ws-link");
  ProbeRun linked = RunProbe({"--workspace", (ws.dir.path() / "ws-link").string(), "--script",
                              CallAll({{"read_file", R"({"file_path":"/workspace/docs/a.txt"})"}})});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_THAT(Results(linked), ElementsAre("read_file: docs text"));

  // No script is passed: the missing folder alone has to end the process with status 1.
  ProbeRun missing = RunProbe({"--workspace", (ws.dir.path() / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("解析 Project workspace 符号链接失败: "));
}

TEST(AgentProbeSkills, LoadsASkillOfTheSkillsFolder) {
  store::TempDir dir;
  // The text between the "---" lines is front matter. The result expected below holds only the
  // guidance after it, without the final line break.
  Write(dir.path() / "x/SKILL.md", "---\nname: x\ndescription: does x\n---\nGuidance X.\n");
  ProbeRun run = RunProbe({"--skills", dir.path().string(), "--script",
                           CallAll({{"skill", R"({"skill":"x"})"}, {"skill", R"({"skill":"nope"})"}})});
  ASSERT_EQ(run.status, 0) << run.err;
  // Unlike the workspace tools, the skill tool does name a host folder, the one the skill lies in.
  // An unknown skill is an error text in the result, and the run still ends with status 0.
  EXPECT_THAT(Results(run),
              ElementsAre("skill: 技能 x 已加载。\n技能目录: " + (dir.path() / "x").string() + "\n\nGuidance X.",
                          "skill: 错误: 加载技能 nope 失败: 技能 \"nope\" 不存在"));
}

}  // namespace
}  // namespace talveron::agent_probe::testing
