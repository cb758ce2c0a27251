// The project-files and skill links of the middleware chain: path
// confinement under "/workspace", the skill tool's description and prompt
// section, loading skills across a hot reload, and which tools the guards
// see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "internal/agent/framework/local_backend.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "internal/agent/runner/middleware_stack.h"
#include "internal/agent/runner/project_filesystem.h"
#include "internal/agent/runner/skill_link.h"
#include "internal/skill/skill_testing.h"
#include "internal/skill/store.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace files_skills_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const core::Context kBackground = core::Context::Background();

// The scripted model, with every call's messages and tools recorded and a
// hook run before each call.
class RecordingModel final : public kernel::ChatModel {
 public:
  // The script is handed over once, to the inner mock; Generate and Stream both draw on that one
  // mock, so a test need not know which of them the agent uses.
  explicit RecordingModel(std::vector<kernel::MockReply> script) : inner_(std::make_shared<kernel::MockChatModel>()) {
    inner_->SetScript(std::move(script));
  }
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override {
    // Recording comes before the inner call, so a call is on record even if the mock then fails,
    // and the hook has finished before the reply exists.
    Record(messages, options);
    return inner_->Generate(ctx, messages, options);
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override {
    Record(messages, options);
    return inner_->Stream(ctx, messages, options);
  }
  std::string GetType() const override { return inner_->GetType(); }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

  // Receives the zero-based index of the call about to be answered; left empty, no hook runs.
  std::function<void(int call)> before_call;
  // messages[i] and tools[i] belong to the same model call, as Record appends to both. There is no
  // lock here: the tests read them once the event stream has been drained.
  std::vector<std::vector<kernel::Message>> messages;
  std::vector<std::vector<kernel::ToolInfo>> tools;

 private:
  void Record(const std::vector<kernel::Message>& m, const kernel::CallOptions& options) {
    // The size is read before the push, so it is the index of the current call: 0 for the first, 1
    // for the second. Pushing first would shift every index by one and make a hook that waits for
    // call 1 fire one call early.
    if (before_call) before_call(static_cast<int>(messages.size()));
    messages.push_back(m);
    tools.push_back(options.tools);
  }
  std::shared_ptr<kernel::MockChatModel> inner_;
};

// An empty text with tool calls makes the agent run the tools and then ask the model again, so a
// script needs a further reply after it.
kernel::MockReply Calls(std::vector<kernel::ToolCall> calls) { return kernel::MockReply{"", std::move(calls)}; }

// Builds the agent, sends the single user message "go" and drains the stream. ASSERT macros need a
// void function, so a failed build or start is noted with EXPECT and gives an empty list; callers
// therefore assert that the list is not empty before they touch events.back().
std::vector<Event> RunAll(const AgentConfig& config) {
  auto runner = BuildAgent(kBackground, config);
  EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().Message());
  std::vector<Event> events;
  if (!runner) return events;
  auto stream = (*runner)->RunMessages(kBackground, {kernel::UserMessage("go")}, RunOptions{});
  EXPECT_TRUE(stream.has_value());
  if (!stream) return events;
  while (auto event = stream->Next()) events.push_back(std::move(*event));
  return events;
}

// Keeps the order of the events and drops the other kinds, so one ElementsAre can check which tool
// answered, with what text and in which order.
std::vector<std::string> ToolResults(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == EventKind::kToolResult) out.push_back(e.tool_name + ": " + e.text);
  }
  return out;
}

// A workspace below a temporary folder: docs/a.txt, a.txt, a file named
// with a backslash, a link to /etc and a link to a folder beside the
// workspace holding the same word.
struct Workspace {
  // Must stay declared before root: members are initialised in declaration order, and root is
  // computed from dir.Path().
  skill::TempDir dir;
  fs::path root = dir.Path() / "ws";

  Workspace() {
    skill::WriteFile(root / "docs/a.txt", "docs text\n");
    skill::WriteFile(root / "a.txt", "marmot here\n");
    // The literal stands for the name ..\..\x. On POSIX a backslash is an ordinary character, so
    // this is one file directly in root and no step upwards.
    skill::WriteFile(root / "..\\..\\x", "backslash name\n");
    skill::WriteFile(dir.Path() / "outside/b.txt", "marmot outside\n");
    // Both links need root to exist, which the writes above see to. "out" leads to a second file
    // with the word marmot, so a search that followed links would show one match too many.
    fs::create_directory_symlink("/etc", root / "etc-link");
    fs::create_directory_symlink(dir.Path() / "outside", root / "out");
  }

  // The root goes in as spelled, not resolved, so tests compare results with
  // fs::canonical(ws.root) or with Root().
  std::shared_ptr<ProjectFilesystemBackend> Backend() const {
    auto backend = NewProjectFilesystemBackend(kBackground, root.string());
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().Message());
    return backend ? *backend : nullptr;
  }
};

TEST(ProjectFiles, ResolveConfinesVirtualPathsToTheWorkspace) {
  Workspace ws;
  auto backend = ws.Backend();
  // The temporary folder may itself lie behind a link, and Root() is the resolved path, so the
  // expected paths must start from the canonical form too.
  const std::string root = fs::canonical(ws.root).string();
  EXPECT_EQ(backend->Root(), root);
  struct Case {
    std::string path;
    std::string want;  // a host path below root ("" for the root), or the error
    bool ok;
  };
  // " /workspace/./docs//a.txt " loses its outer spaces, the "." and the doubled slash, leaving
  // "/docs/a.txt" below root. A missing file still resolves, but etc-link/missing/deeper fails
  // because a link stands on the way to it. "/workspacefoo" only shares letters with the prefix,
  // so it is outside. "/workspace/a.txt/x" gets the error of the path check itself, since a.txt is
  // a file and can have nothing below it.
  const std::vector<Case> cases = {
      {"", "", true},
      {"/workspace", "", true},
      {"/workspace/", "", true},
      {" /workspace/./docs//a.txt ", "/docs/a.txt", true},
      {"/workspace/docs/missing.txt", "/docs/missing.txt", true},
      {"/workspace/..\\..\\x", "/..\\..\\x", true},  // a backslash is part of the name here
      {"/workspace/../secret", "路径必须位于 /workspace 内", false},
      {"/etc/x", "路径必须位于 /workspace 内", false},
      {"workspace/a", "路径必须位于 /workspace 内", false},
      {"/workspacefoo", "路径必须位于 /workspace 内", false},
      {"docs\\a.txt", "路径必须位于 /workspace 内", false},
      {"/workspace/etc-link/passwd", "路径通过符号链接越出 Project workspace", false},
      {"/workspace/etc-link/missing/deeper", "路径通过符号链接越出 Project workspace", false},
      {"/workspace/a.txt/x", "检查文件路径失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = backend->Resolve(c.path);
    // ASSERT rather than EXPECT: the branches below read either *got or got.error(), and only this
    // check makes sure that the one chosen by c.ok is there.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, root + c.want);
    } else {
      // A fragment is compared because one error carries more text after its prefix. The next
      // check keeps the host's folder out of the message, as the text may reach the model.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
      EXPECT_THAT(got.error().Message(), Not(HasSubstr(ws.dir.Path().string())));
    }
  }
}

// Swaps the folder "d" of the workspace for a link to the folder "outside"
// after the path was checked, then lets the local backend read.
class SwappingBackend final : public framework::FileBackend {
 public:
  SwappingBackend(fs::path root, fs::path outside, std::shared_ptr<framework::FileBackend> local)
      : root_(std::move(root)), outside_(std::move(outside)), local_(std::move(local)) {}
  core::Result<std::vector<framework::FileInfo>> LsInfo(const core::Context& ctx,
                                                        const framework::LsInfoRequest& r) override {
    Swap();
    return local_->LsInfo(ctx, r);
  }
  core::Result<framework::FileContent> Read(const core::Context& ctx, const framework::ReadRequest& r) override {
    Swap();
    return local_->Read(ctx, r);
  }
  core::Result<std::vector<framework::GrepMatch>> GrepRaw(const core::Context& ctx,
                                                          const framework::GrepRequest& r) override {
    Swap();
    return local_->GrepRaw(ctx, r);
  }
  core::Result<std::vector<framework::FileInfo>> GlobInfo(const core::Context& ctx,
                                                          const framework::GlobInfoRequest& r) override {
    Swap();
    return local_->GlobInfo(ctx, r);
  }
  // Write and Edit are there to satisfy the interface; the operations of the test below do not use
  // them.
  core::Status Write(const core::Context&, const framework::WriteRequest&) override { return core::Ok(); }
  core::Status Edit(const core::Context&, const framework::EditRequest&) override { return core::Ok(); }

 private:
  void Swap() {
    // The folder has to go first, as a link cannot be created over an existing name. remove_all
    // does not follow links, so when "d" is already one, only the link goes and outside/b.txt
    // survives.
    fs::remove_all(root_ / "d");
    fs::create_directory_symlink(outside_, root_ / "d");
  }
  fs::path root_, outside_;
  std::shared_ptr<framework::FileBackend> local_;
};

// When the outer backend checks the path, "d" is a plain folder, so the path passes; the swap
// happens inside the delegate. The expected error therefore speaks of 根目录 and not of the Project
// workspace, as the error of Resolve does.
TEST(ProjectFiles, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  Workspace ws;
  const std::string root = fs::canonical(ws.root).string();
  auto local = framework::NewLocalBackend(root);
  ASSERT_TRUE(local.has_value());
  ProjectFilesystemBackend backend(root, std::make_shared<SwappingBackend>(ws.root, ws.dir.Path() / "outside", *local));
  // Success becomes an empty string, so an operation that got through fails the HasSubstr check
  // instead of reading an error that is not there. The parameter is auto because the four
  // operations return different result types.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error().Message(); };
  // The operations are stored as functions so that each runs only after the loop has put "d" back.
  const std::vector<std::pair<std::string, std::function<std::string()>>> operations = {
      {"read_file",
       [&] { return error_of(backend.Read(kBackground, framework::ReadRequest{"/workspace/d/b.txt", 0, 0})); }},
      {"ls", [&] { return error_of(backend.LsInfo(kBackground, framework::LsInfoRequest{"/workspace/d"})); }},
      {"grep",
       [&] {
         return error_of(backend.GrepRaw(kBackground,
                                         framework::GrepRequest{"marmot", "/workspace/d", "", "", false, false, 0, 0}));
       }},
      {"glob",
       [&] { return error_of(backend.GlobInfo(kBackground, framework::GlobInfoRequest{"**", "/workspace/d"})); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // The previous operation left "d" as a link. Without a real folder here, the path would
    // already be refused by the first check and the swap would go untested.
    fs::remove_all(ws.root / "d");
    // b.txt exists both here and in the folder outside, so a missing file cannot be the cause of
    // the error.
    skill::WriteFile(ws.root / "d/b.txt", "inside\n");
    EXPECT_THAT(operation(), HasSubstr("路径通过符号链接越出根目录"));
  }
}

TEST(ProjectFiles, PathWithinRootAndVirtualizePath) {
  // The comparison goes by path components, not by text: "..data" is a plain name that happens to
  // start with two dots, and "/wx" is a sibling of "/w". CleanSlashPath works on the text alone,
  // so "/workspace/../x" becomes "/x", and ".." at the top stays at "/".
  EXPECT_TRUE(PathWithinRoot("/w", "/w"));
  EXPECT_TRUE(PathWithinRoot("/w", "/w/..data"));
  EXPECT_FALSE(PathWithinRoot("/w", "/wx"));
  EXPECT_FALSE(PathWithinRoot("/w", "/"));
  EXPECT_EQ(CleanSlashPath("/workspace/../x"), "/x");
  EXPECT_EQ(CleanSlashPath("/.."), "/");

  Workspace ws;
  auto backend = ws.Backend();
  const std::string root = backend->Root();
  // A host path below root is given its virtual name. One outside root shrinks to "/workspace", so
  // it tells nothing of the host, and a relative path comes back as it is.
  EXPECT_EQ(backend->VirtualizePath(root + "/a.txt"), "/workspace/a.txt");
  EXPECT_EQ(backend->VirtualizePath(root), "/workspace");
  EXPECT_EQ(backend->VirtualizePath("/elsewhere/a.txt"), "/workspace");
  EXPECT_EQ(backend->VirtualizePath("docs/a.txt"), "docs/a.txt");
}

TEST(ProjectFiles, TheWorkspaceMayBeALinkAndMustExist) {
  Workspace ws;
  fs::create_directory_symlink(ws.root, ws.dir.Path() / "ws-link");
  // The padding shows that the configured root is trimmed. Root() is then the target of the link,
  // so later paths are compared with the real folder.
  auto linked = NewProjectFilesystemBackend(kBackground, "  " + (ws.dir.Path() / "ws-link").string() + " ");
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ((*linked)->Root(), fs::canonical(ws.root).string());

  // A missing workspace makes the build fail, before a run or a file call could start.
  AgentConfig config;
  config.model = std::make_shared<kernel::MockChatModel>();
  config.workspace_root = (ws.dir.Path() / "missing").string();
  auto agent = BuildChatAgent(kBackground, config);
  ASSERT_FALSE(agent.has_value());
  EXPECT_THAT(agent.error().Message(), testing::StartsWith("解析 Project workspace 符号链接失败: "));
}

TEST(ProjectFiles, TheAgentReadsSearchesAndListsOnlyInsideAndNeverWrites) {
  Workspace ws;
  // All eight calls come in one reply, so their results must appear in this order, and the
  // failures among them must not end the run. c4 and c5 give no path and so cover the whole
  // workspace.
  auto model = std::make_shared<RecordingModel>(std::vector<kernel::MockReply>{
      Calls({kernel::FunctionToolCall("c1", "read_file", R"({"file_path":" /workspace/./docs//a.txt "})"),
             kernel::FunctionToolCall("c2", "read_file", R"({"file_path":"/workspace/../secret"})"),
             kernel::FunctionToolCall("c3", "read_file", R"({"file_path":"/workspace/etc-link/missing"})"),
             kernel::FunctionToolCall("c4", "grep", R"({"pattern":"marmot"})"),
             kernel::FunctionToolCall("c5", "glob", R"({"pattern":"**/*.txt"})"),
             kernel::FunctionToolCall("c6", "ls", R"({"path":"/workspace"})"),
             kernel::FunctionToolCall("c7", "write_file", R"({"file_path":"/workspace/n.txt","content":"x"})"),
             kernel::FunctionToolCall("c8", "edit_file", R"({"file_path":"/workspace/a.txt"})")}),
      kernel::MockReply{"done", {}}});
  AgentConfig config;
  config.model = model;
  config.workspace_root = ws.root.string();
  auto events = RunAll(config);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::kDone);
  EXPECT_THAT(
      ToolResults(events),
      ElementsAre("read_file: docs text", "read_file: 错误: 路径必须位于 /workspace 内",
                  "read_file: 错误: 路径通过符号链接越出 Project workspace", "grep: /workspace/a.txt:1: marmot here",
                  "glob: a.txt\ndocs/a.txt", "ls: ..\\..\\x\na.txt\ndocs/\netc-link\nout",
                  "write_file: 工具 write_file 不存在", "edit_file: 工具 edit_file 不存在"));
  for (const auto& e : events) EXPECT_THAT(e.text, Not(HasSubstr(ws.dir.Path().string())));

  // The four tools carry the catalogue's descriptions, and the prompt its
  // section once.
  std::map<std::string, std::string> offered;
  for (const auto& info : model->tools[0]) offered[info.name] = info.description;
  // operator[] adds an empty entry for a tool that was not offered, which then fails the
  // comparison. The size check catches the opposite case, a tool offered beyond the catalogue.
  for (const auto& tool : FilesystemToolCatalog()) EXPECT_EQ(offered[tool.name], tool.description);
  EXPECT_EQ(offered.size(), 4u);
  // Index 1 is the second model call. A link that added its section again on each call would push
  // "go" out of the second place.
  EXPECT_EQ(model->messages[1][0], kernel::SystemMessage(std::string(kFilesystemPrompt)));
  EXPECT_EQ(model->messages[1][1], kernel::UserMessage("go"));
}

// Reports a failure and returns null. A folder without skills is accepted and gives an empty
// store, which WhatTheGuardsSee relies on.
std::shared_ptr<skill::Store> SkillStoreAt(const fs::path& dir) {
  auto store = skill::NewStore(dir.string(), AgentLogger(AgentConfig{}), {});
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Message());
  return store ? *store : nullptr;
}

// Both texts are compared in full because the model reads them; a change of wording in the
// catalogue has to be made here as well.
TEST(SkillLinkText, DescriptionAndPromptSection) {
  EXPECT_EQ(SkillToolDescription("- x: does x (general)"),
            "加载指定技能的完整指导文档并遵循执行。\n\n<skills_instructions>\n"
            "当用户任务与下方某个技能的描述匹配时，先调用本工具加载该技能（参数 skill 为技能名，无其他参数），"
            "再按返回的完整指导执行。仅可使用 <available_skills> 中列出的技能；不要重复调用已经加载过的技能。\n"
            "</skills_instructions>\n\n<available_skills>\n- x: does x (general)\n</available_skills>");
  // The argument is the name of the tool, and it appears twice between backquotes: once for the
  // list and once in step 1.
  EXPECT_EQ(SkillSystemPrompt("skill"),
            "# Skill 系统\n\n你可以使用一组技能（Skill）：每个技能是\"如何完成一类任务\"的指导文档，遵循渐进披露——\n"
            "当前可见的是技能的名称与描述（见 `skill` 工具描述中的清单），只在需要时加载全文：\n\n"
            "1. 识别适用场景：用户任务与某个技能的描述匹配时，先调用 `skill` 工具（参数为技能名）；\n"
            "2. 阅读完整指导：工具结果即该技能的完整 SKILL.md 指导（工作流程、规范与示例）；\n"
            "3. 遵循指导执行后续步骤；Skill middleware 不会自动执行 scripts，必须按正文明确调用现有工具。\n\n"
            "仅可使用清单中列出的技能；没有匹配的技能时按自身能力自由规划。");
}

TEST(SkillLink, LoadsVisibleSkillsAndFollowsAHotReload) {
  skill::TempDir dir;
  skill::WriteFile(dir.Path() / "x/SKILL.md", skill::SkillText("x", "does x", "", "Guidance X."));
  // y is never loaded. It keeps the store from being empty once x is gone, so there is still a
  // list to offer.
  skill::WriteFile(dir.Path() / "y/SKILL.md", skill::SkillText("y", "does y", "", "Guidance Y."));
  auto store = SkillStoreAt(dir.Path());
  // Taken before the run, as Summary() gives another text after the reload.
  const std::string before = store->Summary();
  auto model = std::make_shared<RecordingModel>(std::vector<kernel::MockReply>{
      Calls({kernel::FunctionToolCall("c1", "skill", R"({"skill":"x"})")}),
      Calls({kernel::FunctionToolCall("c2", "skill", R"({"skill":"x"})")}), kernel::MockReply{"done", {}}});
  // By the time this runs for call 1, the tools of that call are already fixed, but its reply is
  // not yet out. So the load requested as c2 meets the reloaded store, while the new description
  // can show only from call 2 on.
  model->before_call = [&](int call) {
    if (call != 1) return;
    fs::remove_all(dir.Path() / "x");
    // A failed ASSERT leaves only this lambda, not the test, which is allowed because the lambda
    // returns void.
    ASSERT_TRUE(store->Reload(dir.Path().string()));
  };
  AgentConfig config;
  config.model = model;
  config.skill_store = store;
  auto events = RunAll(config);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::kDone);
  const std::string x_dir = (dir.Path() / "x").string();
  // A skill that has vanished is an ordinary tool result starting with "错误: ": the model reads it
  // and the run still ends with kDone.
  EXPECT_THAT(ToolResults(events), ElementsAre("skill: 技能 x 已加载。\n技能目录: " + x_dir + "\n\nGuidance X.",
                                               "skill: 错误: 加载技能 x 失败: 技能 \"x\" 不存在"));

  // Two loads and the closing reply make three calls; the indexes below depend on it.
  ASSERT_EQ(model->tools.size(), 3u);
  EXPECT_EQ(model->tools[0][0].name, "skill");
  EXPECT_EQ(model->tools[0][0].description, SkillToolDescription(before));
  // Shows that x was in the list at first, without which its absence from the third call would
  // prove nothing.
  EXPECT_THAT(model->tools[0][0].description, HasSubstr("- x: does x"));
  // The reload came during the second model call: the third one sees it.
  EXPECT_THAT(model->tools[2][0].description, Not(HasSubstr("- x: does x")));
  EXPECT_EQ(model->tools[2][0].description, SkillToolDescription(store->Summary()));
  EXPECT_EQ(model->messages[0][0], kernel::SystemMessage(SkillSystemPrompt("skill")));
}

// Records the tool names a guard is asked about.
class NameGuard final : public ToolCallGuard {
 public:
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const ToolCallMeta& meta, std::string_view arguments,
                                         const ToolCallEndpoint& next) override {
    {
      // The lock covers the push alone. Holding it across next would make parallel tool calls wait
      // for one another.
      std::lock_guard lock(mu_);
      names_.push_back(meta.name);
    }
    return next(ctx, arguments);
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// A plain tool of the given model-side name.
class PlainTool final : public framework::Tool {
 public:
  // This tool is no ToolNamed, so it has no dotted name to map to, and the guards see it under the
  // name given here.
  explicit PlainTool(std::string name) : name_(std::move(name)) {}
  kernel::ToolInfo Info(const core::Context&) const override { return {name_, "d", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context&, std::string_view) override { return "ran"; }

 private:
  std::string name_;
};

TEST(SkillAndFileLinks, WhatTheGuardsSee) {
  Workspace ws;
  skill::TempDir empty_skills;
  struct Case {
    std::string label;
    bool workspace;
    bool tool_named_skill;
    std::vector<std::string> calls;
    std::vector<std::string> policy, safety;
    // The expected length of the whole chain: 4 without the file link and 5 with it. The empty
    // skill store is set in each case and must not add to the count.
    std::size_t links;
  };
  const std::vector<Case> cases = {
      {"an empty skill store adds nothing; a tool named skill is guarded",
       false,
       true,
       {"skill"},
       {"skill"},
       {"skill"},
       4},
      {"the file tools pass only the policy guard", true, false, {"read_file"}, {"read_file"}, {}, 5},
      {"without the file link a tool named read_file is guarded",
       false,
       false,
       {"read_file"},
       {"read_file"},
       {"read_file"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<kernel::ToolCall> calls;
    // One argument text serves all the cases: the file link reads file_path, while PlainTool
    // ignores what it is given.
    for (const auto& name : c.calls)
      calls.push_back(kernel::FunctionToolCall("id-" + name, name, R"({"file_path":"/workspace/a.txt"})"));
    auto model =
        std::make_shared<RecordingModel>(std::vector<kernel::MockReply>{Calls(calls), kernel::MockReply{"done", {}}});
    auto policy = std::make_shared<NameGuard>();
    auto safety = std::make_shared<NameGuard>();
    AgentConfig config;
    config.model = model;
    config.skill_store = SkillStoreAt(empty_skills.Path());
    if (c.workspace) config.workspace_root = ws.root.string();
    if (c.tool_named_skill) config.tools = {std::make_shared<PlainTool>("skill")};
    // Where the workspace is set, read_file comes from the file link, so no plain tool is added.
    // Here the tool only shares the name, and both guards must see it.
    if (!c.workspace && !c.tool_named_skill) config.tools = {std::make_shared<PlainTool>("read_file")};
    config.tool_policy = policy;
    config.safety = safety;
    // These links are only counted. RunAll builds its own agent from the same config, so the names
    // recorded below come from that run.
    auto links = BuildMiddlewareStack(kBackground, config);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->size(), c.links);
    auto events = RunAll(config);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, EventKind::kDone);
    EXPECT_EQ(policy->Names(), c.policy);
    EXPECT_EQ(safety->Names(), c.safety);
    // The heading of the skill prompt must be missing from the first call, as the empty store
    // brings no section either.
    for (const auto& m : model->messages[0]) EXPECT_THAT(m.content, Not(HasSubstr("Skill 系统")));
  }
}

}  // namespace
}  // namespace files_skills_test
}  // namespace talveron::agent::runner
