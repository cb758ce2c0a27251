// The artifact tools in process: owners, summaries, paging by owner, the
// refusals of "artifact.register" and the media types it infers.
#include "internal/agent/builtin/artifact_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/store/artifacts.h"
#include "internal/store/store_testing.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin::artifact_tools_test {
namespace {

namespace fs = std::filesystem;

// Folds a result into one string, so a test case can compare code and message at once: "ok",
// "CODE: message" for a tool error, or "error: " and the message for other errors.
std::string Outcome(const core::Result<std::string>& result) {
  if (result) return "ok";
  if (const tool::Error* err = tool::AsError(result.error())) return err->code + ": " + err->message;
  return "error: " + result.error().Message();
}

// Unwraps the "data" member of a tool's answer. The result must hold a value, so a test that is
// not sure of success asserts Outcome first. An answer that does not parse gives null.
core::Json Data(const core::Result<std::string>& result) {
  auto parsed = core::Parse(*result);
  return parsed ? (*parsed)["data"] : core::Json();
}

class ArtifactToolsTest : public ::testing::Test {
 protected:
  // A run of owner in project "proj-a" with the test's workspace.
  core::Context Run(const std::string& owner) const {
    // An empty owner still makes a scope, just one without a user. That differs from
    // Context::Background(), which carries no scope at all; register answers the two with
    // different codes.
    tool::ExecutionScope scope;
    scope.run_kind = "conversation";
    scope.session_id = "cs-1";
    scope.project_id = "proj-a";
    scope.owner_id = owner;
    scope.workspace_root = workspace_.path().string();
    return tool::WithExecutionScope(core::Context::Background(), scope);
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    fs::path path = workspace_.path() / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the tool reads it. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << content;
  }

  // The order of these members matters: the store is opened with the clock, artifacts_ refers to
  // the store and the tools to artifacts_. Members are destroyed in reverse, so nothing is left
  // referring to a dead object.
  core::FakeClock clock_{store::kT0};
  store::TestStore st_ = store::OpenTestStore(clock_);
  store::TempDir workspace_;
  store::Artifacts artifacts_{*st_};
  ArtifactPutTool put_{artifacts_};
  ArtifactGetTool get_{artifacts_};
  ArtifactListTool list_{artifacts_};
  ArtifactRegisterTool register_{artifacts_};
};

TEST_F(ArtifactToolsTest, SummariesJoinTheWordsAndCutAtFiftyCharacters) {
  EXPECT_EQ(SummarizeContent("  a   b\nc  "), "a b c");
  // 60 characters are cut to 50 and marked, while exactly 50 stay unmarked in the next line.
  EXPECT_EQ(SummarizeContent(std::string(60, 'x')), std::string(50, 'x') + "…");
  EXPECT_EQ(SummarizeContent(std::string(50, 'y')), std::string(50, 'y'));
  std::string chinese;
  for (int i = 0; i < 51; ++i) chinese += "字";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "字";
  // 51 characters of three bytes each are 153 bytes. The cut falls after byte 150, which shows
  // that characters are counted and not bytes.
  EXPECT_EQ(SummarizeContent(chinese), fifty + "…");
}

TEST_F(ArtifactToolsTest, PutSavesTheRunOwnersTextAndGetReadsItBack) {
  // The content is 7 bytes long once \n is decoded, which is the size expected below. The summary
  // shows the white space joined, while the stored content keeps it.
  auto saved = put_.Run(Run("u-1"), R"({"content":"a   b\nc","metadata":{"tag":"x","n":1}})");
  ASSERT_EQ(Outcome(saved), "ok");
  const std::string id = Data(saved)["artifact_id"];
  EXPECT_EQ(Data(saved), (core::Json{{"artifact_id", id}, {"uri", "artifact://" + id}, {"summary", "a b c"}}));
  // Read from the store directly, since the answer of put shows neither owner, media type nor
  // metadata.
  auto meta = store::Artifacts(*st_).GetArtifactMeta(id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->owner_id, "u-1");
  EXPECT_EQ(meta->media_type, "text/plain");
  EXPECT_EQ(meta->metadata, R"({"tag":"x","n":1})");

  auto got = get_.Run(Run("u-1"), R"({"artifact_id":")" + id + R"("})");
  ASSERT_EQ(Outcome(got), "ok");
  // Compared as text, so the order of the keys is checked as well. The metadata has to come back
  // as an object, not as a quoted string. The clock has not been advanced, so created_at is the
  // start time.
  EXPECT_EQ(core::Marshal(Data(got)),
            R"({"artifact_id":")" + id + R"(","uri":"artifact://)" + id +
                R"(","media_type":"text/plain","summary":"a b c","metadata":{"tag":"x","n":1},)"
                R"("size":7,"created_at":"2026-12-16T12:00:00Z","content":"a   b\nc"})");

  // Another user's artifact reads as a missing one; one without owner is
  // open to every run that knows its id.
  EXPECT_EQ(Outcome(get_.Run(Run("u-2"), R"({"artifact_id":")" + id + R"("})")),
            "ARTIFACT_NOT_FOUND: 产物 \"" + id + "\" 不存在");
  // A context without scope has no owner, so this artifact is saved without one.
  auto ownerless = put_.Run(core::Context::Background(), R"({"content":"公开","media_type":"text/markdown"})");
  ASSERT_EQ(Outcome(ownerless), "ok");
  const std::string open_id = Data(ownerless)["artifact_id"];
  EXPECT_EQ(store::Artifacts(*st_).GetArtifactMeta(open_id)->owner_id, "");
  EXPECT_EQ(Data(get_.Run(Run("u-2"), R"({"artifact_id":")" + open_id + R"("})"))["media_type"], "text/markdown");

  // A record whose content file is gone.
  fs::remove(fs::path(st_.DatabasePath()).parent_path() / "artifacts" / open_id);
  // The record is still there, yet the tool answers as for an unknown id.
  EXPECT_EQ(Outcome(get_.Run(Run("u-2"), R"({"artifact_id":")" + open_id + R"("})")),
            "ARTIFACT_NOT_FOUND: 产物 \"" + open_id + "\" 不存在");
}

TEST_F(ArtifactToolsTest, PutAndGetRefusals) {
  // An empty outcome stands for BAD_ARGUMENTS: the loop then compares just the fixed start of the
  // message, because the rest is the decoder's own wording.
  struct Case {
    const char* name;
    tool::Tool* tool;
    std::string args;
    std::string outcome;
  } cases[] = {
      {"empty content", &put_, R"({"content":""})", "EMPTY_CONTENT: content 不能为空"},
      {"no content", &put_, R"({})", "EMPTY_CONTENT: content 不能为空"},
      {"not JSON", &put_, "{", ""},
      {"metadata not an object", &put_, R"({"content":"x","metadata":[1]})", ""},
      {"unknown id", &get_, R"({"artifact_id":"art-none"})", "ARTIFACT_NOT_FOUND: 产物 \"art-none\" 不存在"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = Outcome(c.tool->Run(Run("u-1"), c.args));
    if (c.outcome.empty()) {
      // rfind from position 0 can match at the very start alone, so this is a test for a prefix.
      EXPECT_EQ(outcome.rfind("BAD_ARGUMENTS: 参数不是合法 JSON: ", 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
  // White space only is content.
  EXPECT_EQ(Outcome(put_.Run(Run("u-1"), R"({"content":"  "})")), "ok");
}

TEST_F(ArtifactToolsTest, ListShowsTheOwnersNewestArtifactsOnly) {
  std::vector<std::string> own;
  for (int i = 0; i < 25; ++i) {
    // One second between the artifacts gives each its own created_at, so "newest first" has a
    // single right answer.
    clock_.Advance(std::chrono::seconds(1));
    own.push_back(store::Artifacts(*st_).PutUserArtifact("u-1", "text/plain", "s", "{}", "x")->id);
  }
  // These are all newer than those of u-1. Were the limit applied before the owner, the newest 20
  // would all be u-2's and u-1 would get none.
  for (int i = 0; i < 100; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store::Artifacts(*st_).PutUserArtifact("u-2", "text/plain", "s", "{}", "y"));
  }
  std::reverse(own.begin(), own.end());  // newest first

  auto listed = list_.Run(Run("u-1"), R"({"limit":20})");
  ASSERT_EQ(Outcome(listed), "ok");
  core::Json data = Data(listed);
  EXPECT_EQ(data["total"], 20);
  ASSERT_EQ(data["items"].size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(data["items"][i]["artifact_id"], own[i]) << i;
  // own[0] is the 25th artifact, made 25 seconds after the start, hence 12:00:25.
  EXPECT_EQ(
      core::Marshal(data["items"][0]),
      R"({"artifact_id":")" + own[0] +
          R"(","media_type":"text/plain","summary":"s","metadata":{},"size":1,"created_at":"2026-12-16T12:00:25Z"})");

  // No limit and 0 both give the default of 20. A limit of 30 gives 25, all that u-1 has, and
  // total follows the items returned.
  struct Case {
    std::string args;
    size_t items;
  } cases[] = {{"{}", 20}, {R"({"limit":0})", 20}, {R"({"limit":30})", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto page = Data(list_.Run(Run("u-1"), c.args));
    EXPECT_EQ(page["items"].size(), c.items);
    EXPECT_EQ(page["total"], c.items);
  }
  // 500 is brought down to 100, which is also the number u-2 owns.
  EXPECT_EQ(Data(list_.Run(Run("u-2"), R"({"limit":500})"))["items"].size(), 100u);
  // Without an owner nothing is listed.
  EXPECT_EQ(Data(list_.Run(core::Context::Background(), "{}"))["total"], 0);
}

TEST_F(ArtifactToolsTest, RegisterRefusesWhatIsNotAnOrdinaryWorkspaceFile) {
  WriteFile("folder/inner.txt", "x");
  const std::string big = (workspace_.path() / "big.bin").string();
  std::ofstream(big).close();
  // Extends the empty file to 104857601 bytes, one more than the limit, without writing 100 MiB of
  // data.
  ASSERT_EQ(::truncate(big.c_str(), kRegisterMaxBytes + 1), 0);
  fs::create_directory_symlink("/etc", workspace_.path() / "outside");
  // The ctx of each case matters as much as its path: the run without owner asks for "/etc/passwd"
  // and is refused for the owner, which fixes the order of the checks.
  struct Case {
    const char* name;
    core::Context ctx;
    std::string args;
    std::string outcome;
  } cases[] = {
      {"no scope", core::Context::Background(), R"({"path":"x"})",
       "EXECUTION_SCOPE_MISSING: artifact.register 只能在已绑定 Project 的会话中运行"},
      {"no owner, before the path", Run(""), R"({"path":"/etc/passwd"})",
       "ARTIFACT_OWNER_MISSING: 当前会话缺少 Artifact 用户归属"},
      {"the workspace itself", Run("u-1"), R"({"path":"."})",
       "WORKSPACE_PATH_INVALID: 路径必须是 Project workspace 内的相对路径"},
      {"absolute", Run("u-1"), R"({"path":"/etc/passwd"})",
       "WORKSPACE_PATH_INVALID: 路径必须是 Project workspace 内的相对路径"},
      {"missing", Run("u-1"), R"({"path":"none.txt"})", "WORKSPACE_PATH_INVALID: 工作区路径不存在"},
      {"link out", Run("u-1"), R"({"path":"outside"})",
       "WORKSPACE_PATH_INVALID: 路径不能通过符号链接越出 Project workspace"},
      {"a folder", Run("u-1"), R"({"path":"folder"})",
       "ARTIFACT_FILE_INVALID: 只能登记 Project workspace 内的普通文件"},
      {"100 MiB + 1", Run("u-1"), R"({"path":"big.bin"})", "ARTIFACT_TOO_LARGE: Artifact 文件不能超过 100MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(register_.Run(c.ctx, c.args)), c.outcome);
  }
  // After all the refusals the store must still be empty: a refused file leaves no artifact
  // behind.
  auto none = store::Artifacts(*st_).ListArtifacts(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ArtifactToolsTest, RegisterCopiesTheFileWithItsInferredType) {
  WriteFile("x.json", R"({"a":1})");
  // The content is plain text, so image/png can come from the extension alone, and its capital
  // letters must not matter.
  WriteFile("sub/图.PNG", "not really a picture");
  // No extension here, so the type has to come from the PNG signature at the start. The closing
  // zeros are digits, not null bytes, so the string is not cut short.
  WriteFile("sub/noext", "\x89PNG\r\n\x1a\n0000");
  WriteFile("plain", "hello\n");
  // The second case also shows that blanks around the path and a leading "./" are gone from
  // workspace_path. The fourth shows that a given type and summary win over the inferred ones,
  // after trimming.
  struct Case {
    std::string args;
    std::string media_type, summary, workspace_path;
  } cases[] = {
      {R"({"path":"x.json"})", "application/json", "x.json", "x.json"},
      {R"({"path":" ./sub/图.PNG "})", "image/png", "图.PNG", "sub/图.PNG"},
      {R"({"path":"sub/noext"})", "image/png", "noext", "sub/noext"},
      {R"({"path":"plain","media_type":" text/x-log ","summary":" 日志 "})", "text/x-log", "日志", "plain"},
      {R"({"path":"plain"})", "text/plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto registered = register_.Run(Run("u-1"), c.args);
    ASSERT_EQ(Outcome(registered), "ok");
    core::Json data = Data(registered);
    const std::string id = data["artifact_id"];
    EXPECT_EQ(data["media_type"], c.media_type);
    EXPECT_EQ(data["summary"], c.summary);
    EXPECT_EQ(data["workspace_path"], c.workspace_path);
    EXPECT_EQ(data["uri"], "artifact://" + id);
    // The stored record is checked next to the answer, because owner and metadata do not appear in
    // the answer.
    auto stored = store::Artifacts(*st_).GetArtifact(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->meta.owner_id, "u-1");
    EXPECT_EQ(data["size"], stored->meta.size);
    EXPECT_EQ(stored->meta.metadata,
              R"({"project_id":"proj-a","source":"project_workspace","workspace_path":")" + c.workspace_path + R"("})");
  }
  // A copy: a later change of the file leaves the artifact as it was.
  auto first = Data(register_.Run(Run("u-1"), R"({"path":"x.json"})"));
  // The same path gets new content after registering; the artifact must still hold the old bytes.
  WriteFile("x.json", "changed");
  EXPECT_EQ(store::Artifacts(*st_).GetArtifact(first["artifact_id"])->content, R"({"a":1})");
}

}  // namespace
}  // namespace talveron::agent::builtin::artifact_tools_test
