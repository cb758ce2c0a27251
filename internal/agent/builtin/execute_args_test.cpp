// The arguments and the working folder of "execute" and "execute_host":
// refusals of bad input (before anything is made), the working folder's
// resolution, and symbolic links that would lead out of the workspace.
#include "internal/agent/builtin/execute_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agent/builtin/docker_sandbox.h"
#include "internal/agent/builtin/execute_host_tool.h"
#include "internal/agent/builtin/execute_tool.h"
#include "internal/store/store_testing.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"

namespace talveron::agent::builtin::execute_args_test {
namespace {

namespace fs = std::filesystem;

// Flattens a tool's result into one comparable string. Success gives "ok" whatever the payload, a
// tool::Error gives "CODE: message", and a plain core error gets the prefix "error: ", so it can't
// pass for a coded refusal.
std::string Outcome(const core::Result<std::string>& result) {
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) return err->code + ": " + err->message;
  return "error: " + result.error().Message();
}

// Does the same for a Result of another type, such as the Workdir that ResolveWorkdir gives when
// called without a tool around it.
template <typename T>
std::string Refusal(const core::Result<T>& result) {
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) return err->code + ": " + err->message;
  return "error: " + result.error().Message();
}

// Lists names one level deep in no fixed order, which is enough here because the tests only ask
// whether the list is empty.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Masking with 07777 drops the file type and keeps the permission bits with setuid, setgid and
// sticky, so a folder of st_mode 040700 compares as 0700. When stat fails the expectation records
// it and the zeroed struct gives 0.
mode_t Mode(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ExecuteArgsTest : public ::testing::Test {
 protected:
  // Both host switches are on, so "execute_host" gets past its own switch check and a refusal seen
  // by a test comes from the arguments or the working folder.
  core::Context Scoped() const {
    tool::ExecutionScope scope;
    scope.run_kind = "conversation";
    scope.session_id = "cs-1";
    scope.project_id = "proj-a";
    scope.workspace_root = workspace_.path().string();
    scope.execution_mode = "full";
    scope.host_execution_enabled = true;
    scope.host_execution_allowed = true;
    return tool::WithExecutionScope(core::Context::Background(), scope);
  }

  // The workspace root put into the scope. The second folder serves as a target for links, so
  // finding it empty shows that nothing was made through them.
  store::TempDir workspace_;
  store::TempDir outside_;
};

// Each bad input goes through both tools and must give the same refusal text. An empty want marks
// input that fails while being decoded; its message ends in variable detail, so only its start is
// compared.
TEST_F(ExecuteArgsTest, BadArgumentsAreRefusedByBothToolsBeforeAnythingIsMade) {
  struct Case {
    std::string name, args, want;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", ""},
      {"command of another type", R"({"command":7})", ""},
      {"fractional timeout", R"({"command":"ls","timeout_seconds":1.5})", ""},
      {"NUL in command", R"({"command":"ls\u0000 -l"})", "BAD_ARGUMENTS: command 不能包含 NUL 字符"},
      {"NUL in workdir", R"({"command":"ls","workdir":"sub\u0000x"})", "BAD_ARGUMENTS: workdir 不能包含 NUL 字符"},
      {"no command", R"({})", "EMPTY_COMMAND: command 不能为空"},
      {"white space only", R"({"command":" \t\n　"})", "EMPTY_COMMAND: command 不能为空"},
      {"timeout too large", R"({"command":"ls","timeout_seconds":601})",
       "INVALID_TIMEOUT: timeout_seconds 必须在 1 到 600 之间"},
      {"negative timeout", R"({"command":"ls","timeout_seconds":-1})",
       "INVALID_TIMEOUT: timeout_seconds 必须在 1 到 600 之间"},
      {"climbing out", R"({"command":"ls","workdir":"../x"})",
       "WORKDIR_OUTSIDE_PROJECT: workdir 不能越出 Project workspace"},
      {"climbing out of the virtual root", R"({"command":"ls","workdir":"/workspace/../x"})",
       "WORKDIR_OUTSIDE_PROJECT: workdir 不能越出 Project workspace"},
      {"absolute path", R"({"command":"ls","workdir":"/etc"})",
       "WORKDIR_OUTSIDE_PROJECT: workdir 必须是 Project workspace 内的相对路径或 /workspace 虚拟路径"},
      {"absolute path behind the virtual root", R"({"command":"ls","workdir":"/workspace//etc"})",
       "WORKDIR_OUTSIDE_PROJECT: workdir 必须是 Project workspace 内的相对路径或 /workspace 虚拟路径"},
  };
  // A sandbox factory that must never be reached.
  int sandboxes = 0;
  // Counts its calls, so a refusal that came only after a sandbox was asked for would show up in
  // the check at the end.
  ExecuteTool execute([&](const core::Context&, const SandboxConfig&) -> core::Result<std::unique_ptr<Sandbox>> {
    ++sandboxes;
    return core::Fail("no sandbox in this test");
  });
  ExecuteHostTool host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (tool::Tool* t : std::vector<tool::Tool*>{&execute, &host}) {
      const std::string got = Outcome(t->Run(Scoped(), c.args));
      if (c.want.empty()) {
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test.
        EXPECT_EQ(got.rfind("BAD_ARGUMENTS: 参数不是合法 JSON: ", 0), 0u) << t->Def().name << ": " << got;
      } else {
        EXPECT_EQ(got, c.want) << t->Def().name;
      }
    }
  }
  EXPECT_EQ(sandboxes, 0);
  // The workspace must still be empty: folders are made while the working folder is resolved, so a
  // refused call may not have got that far.
  EXPECT_TRUE(Entries(workspace_.path()).empty());
}

// A timeout left out and one of 0 both give 30 seconds. The values 1 and 600 are the accepted ends
// of the range, next to the -1 and 601 refused in the test above.
TEST_F(ExecuteArgsTest, TimeoutsAndTheTrimmedCommand) {
  struct Case {
    std::string args;
    int64_t seconds;
  };
  for (const auto& c : std::vector<Case>{{R"({"command":" ls "})", 30},
                                         {R"({"command":"ls","timeout_seconds":0})", 30},
                                         {R"({"command":"ls","timeout_seconds":1})", 1},
                                         {R"({"command":"ls","timeout_seconds":600})", 600}}) {
    SCOPED_TRACE(c.args);
    auto parsed = ParseExecuteArgs(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->command, "ls");
    EXPECT_EQ(parsed->limit, std::chrono::seconds(c.seconds));
  }
  // The command is trimmed but the folder is not: ResolveWorkdir does its own trimming, and
  // "execute_host" returns this text unchanged in its result.
  auto kept = ParseExecuteArgs(R"({"command":"ls","workdir":" ./sub "})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->workdir, " ./sub ");
}

TEST_F(ExecuteArgsTest, FoldersInsideTheWorkspaceAreResolvedAndMadeWithModeSevenHundred) {
  // ResolveWorkdir gives paths with links resolved, so the expected ones are built on the
  // canonical root; they would differ if the temporary folder itself lay behind a link.
  const fs::path root = fs::canonical(workspace_.path());
  fs::create_directories(root / "real");
  // One link has an absolute target and the next a relative one, which counts from the folder
  // holding the link.
  fs::create_symlink(root / "real", root / "link-in");
  fs::create_symlink("real", root / "relative-link");
  struct Case {
    std::string requested, host, container;
  };
  // host is the part after the root, so "" means the root itself. For "link-in/x" both expected
  // paths name the target, "/real/x" and "/workspace/real/x", because the container path follows
  // the resolved folder and not the requested text.
  const std::vector<Case> cases = {
      {"", "", "/workspace"},
      {".", "", "/workspace"},
      {"/workspace", "", "/workspace"},
      {"/workspace/", "", "/workspace"},
      {" sub ", "/sub", "/workspace/sub"},
      {"/workspace/a/b/../c", "/a/c", "/workspace/a/c"},
      {"link-in/x", "/real/x", "/workspace/real/x"},
      {"relative-link", "/real", "/workspace/real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto resolved = ResolveWorkdir(workspace_.path().string(), c.requested);
    ASSERT_TRUE(resolved) << resolved.error().Message();
    EXPECT_EQ(resolved->host_path, root.string() + c.host);
    EXPECT_EQ(resolved->container_path, c.container);
    EXPECT_EQ(resolved->real_root, root.string());
  }
  EXPECT_EQ(Mode(root / "sub"), 0700u);
  EXPECT_EQ(Mode(root / "a"), 0700u);
  EXPECT_EQ(Mode(root / "a" / "c"), 0700u);
  // "a/b/../c" is reduced to "a/c" before folders are made, so b never appears on disk.
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  EXPECT_EQ(Mode(root / "real" / "x"), 0700u);

  // A root that does not exist yet is made; a root reached through a link
  // is taken at its target.
  auto fresh = ResolveWorkdir((root / "later" / "ws").string(), "sub");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->host_path, (root / "later" / "ws" / "sub").string());
  // The link lies outside the root it points to. That is accepted for the root itself, whose
  // resolved target becomes the boundary.
  fs::create_symlink(root / "real", outside_.path() / "root-link");
  auto linked = ResolveWorkdir((outside_.path() / "root-link").string(), "");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->real_root, (root / "real").string());
}

// Covers links to a foreign folder, to /tmp and to nothing, and a plain file in the place of a
// folder. Besides the refusal text it checks the disk, since a refusal given after a folder was
// made outside would be too late.
TEST_F(ExecuteArgsTest, LinksLeadingOutOrNowhereAreRefusedAndNothingIsMadeOutside) {
  const fs::path root = workspace_.path();
  fs::create_symlink(outside_.path(), root / "out");
  fs::create_symlink("/tmp", root / "tmp");
  // A link can be created without its target. Resolving it must fail rather than bring "missing"
  // into being.
  fs::create_symlink(root / "missing", root / "dangling");
  std::ofstream(root / "file") << "x";
  struct Case {
    std::string requested, want;
  };
  const std::string link_out = "WORKDIR_OUTSIDE_PROJECT: workdir 不能通过符号链接越出 Project workspace";
  // A name nobody else uses under /tmp.
  const std::string unique = outside_.path().filename().string() + "-made";
  // "out/made/deeper" has to be refused at "out", before "made" is attempted. For "file/made" the
  // error names "file", the component where the walk stops, and not the child below it.
  const std::vector<Case> cases = {
      {"out", link_out},
      {"out/made/deeper", link_out},
      {"/workspace/tmp", link_out},
      {"tmp/" + unique, link_out},
      {"dangling/made",
       "INVALID_WORKDIR: 解析 workdir 失败: realpath " + (root / "dangling").string() + ": No such file or directory"},
      {"file/made",
       "WORKDIR_CREATE_FAILED: 创建 Project 工作目录失败: mkdir " + (root / "file").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(Refusal(ResolveWorkdir(root.string(), c.requested)), c.want);
  }
  EXPECT_TRUE(Entries(outside_.path()).empty());
  EXPECT_FALSE(fs::exists("/tmp/" + unique));
  EXPECT_FALSE(fs::exists(root / "missing"));

  // Both tools refuse a link to /tmp as their working folder.
  int sandboxes = 0;
  ExecuteTool execute([&](const core::Context&, const SandboxConfig&) -> core::Result<std::unique_ptr<Sandbox>> {
    ++sandboxes;
    return core::Fail("no sandbox in this test");
  });
  ExecuteHostTool host;
  for (tool::Tool* t : std::vector<tool::Tool*>{&execute, &host}) {
    // Were a link followed, the folder named by unique would turn up under /tmp and "new" in the
    // outside folder. The checks after the loop look for both.
    EXPECT_EQ(Outcome(t->Run(Scoped(), R"({"command":"touch x","workdir":"tmp/)" + unique + R"("})")), link_out)
        << t->Def().name;
    EXPECT_EQ(Outcome(t->Run(Scoped(), R"({"command":"touch x","workdir":"tmp"})")), link_out) << t->Def().name;
    EXPECT_EQ(Outcome(t->Run(Scoped(), R"({"command":"touch x","workdir":"out/new"})")), link_out) << t->Def().name;
  }
  EXPECT_EQ(sandboxes, 0);
  EXPECT_TRUE(Entries(outside_.path()).empty());
  EXPECT_FALSE(fs::exists("/tmp/" + unique));
}

}  // namespace
}  // namespace talveron::agent::builtin::execute_args_test
