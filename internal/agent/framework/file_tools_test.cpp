// The file-system link, the local backend beneath its root and the skill
// link: what the tools answer, where they refuse to go, and the sections
// and descriptions they put before each model call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/agent/framework/framework.h"

namespace talveron::agent::framework {
namespace file_tools_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A directory of its own for each instance, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "file-tools-XXXXXX").string();
    // canonical resolves links in the temporary path itself, so expected paths do not contain a
    // link that lies above the test's own tree.
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The last two arguments are the lines after a match, then the lines before it.
GrepRequest Grep(std::string pattern, std::string path, std::string glob = "", std::string type = "", bool fold = false,
                 bool multiline = false, int after = 0, int before = 0) {
  GrepRequest r;
  r.pattern = std::move(pattern);
  r.path = std::move(path);
  r.glob = std::move(glob);
  r.file_type = std::move(type);
  r.case_insensitive = fold;
  r.enable_multiline = multiline;
  r.after_lines = after;
  r.before_lines = before;
  return r;
}

SkillDocument Doc(std::string name, std::string content, std::string dir) {
  SkillDocument doc;
  doc.front_matter.name = std::move(name);
  doc.content = std::move(content);
  doc.base_directory = std::move(dir);
  return doc;
}

// Binary mode and the view's length write the bytes exactly as given, NUL bytes included.
void Write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A root with text, binary and non-UTF-8 files, a nested file, and links
// to a file and a folder outside it and to a file inside it.
struct Tree {
  // Declared first because root and outside are computed from it; it is also destroyed last, which
  // removes both.
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";

  Tree() {
    Write(root / "a.txt", "alpha\nbeta word\ngamma\n");
    Write(root / "docs/b.txt", "Word in docs\n");
    Write(root / "docs/deep/c.md", "nothing\n");
    // The explicit length keeps the NUL byte: without it the string would end after "ab" and the
    // file would be plain text.
    Write(root / "bin.dat", std::string("ab\0cd", 5));
    // A lone 0xE9 byte followed by a newline is not valid UTF-8.
    Write(root / "latin1.txt", "caf\xe9\n");
    Write(outside / "secret.txt", "word outside\n");
    fs::create_directory_symlink(outside, root / "out-dir");
    fs::create_symlink(outside / "secret.txt", root / "out-file");
    fs::create_symlink(root / "a.txt", root / "in-file");
  }

  // Uses EXPECT because the ASSERT macros work only in functions that return void.
  std::shared_ptr<FileBackend> Backend() const {
    auto backend = NewLocalBackend(root.string());
    EXPECT_TRUE(backend.has_value());
    return backend ? *backend : nullptr;
  }
  std::string At(std::string_view rel) const { return (root / rel).string(); }
};

// Runs each case once with openat2 and once walking name by name.
class LocalBackendTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { UseNameByNameOpening(GetParam()); }
  // The switch is not tied to a backend object, so it is set back for the tests that run
  // afterwards.
  void TearDown() override { UseNameByNameOpening(false); }
  Tree tree_;
  const core::Context ctx_ = core::Context::Background();
};

// The returned text becomes the end of the test's name, so a failure shows which way of opening
// files was in use.
INSTANTIATE_TEST_SUITE_P(Opening, LocalBackendTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

TEST_P(LocalBackendTest, ReadsPagesOfTextAndRefusesWhatIsNotTextOrLeadsOut) {
  struct Case {
    std::string rel;
    int64_t offset, limit;
    std::string want;  // the content, or the error's words
    bool ok;
  };
  // Offsets count lines from 0 and a limit of 0 reads to the end. The final newline opens no
  // further line: a.txt has three lines, so offset 1 with limit 1 gives "beta word" and offset 3
  // is already past the end. A link to a file inside the root reads like the file.
  const std::vector<Case> cases = {
      {"a.txt", 0, 0, "alpha\nbeta word\ngamma", true},
      {"a.txt", 1, 1, "beta word", true},
      {"in-file", 2, 0, "gamma", true},
      {"a.txt", 3, 0, "超出文件行数（共 3 行）", false},
      {"bin.dat", 0, 0, "文件不是文本", false},
      {"latin1.txt", 0, 0, "文件不是文本", false},
      {"missing.txt", 0, 0, "文件或目录不存在", false},
      {"docs", 0, 0, "目录", false},
  };
  auto backend = tree_.Backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = backend->Read(ctx_, ReadRequest{tree_.At(c.rel), c.offset, c.limit});
    // Stops the test on a mismatch, because the branches below use the content or the error
    // without asking again.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->content : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(got->content, c.want);
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    }
  }
  // Links out of the root fail, and name no host path.
  for (const std::string rel : {"out-file", "out-dir/secret.txt"}) {
    auto got = backend->Read(ctx_, ReadRequest{tree_.At(rel), 0, 0});
    ASSERT_FALSE(got.has_value()) << rel;
    // The directory checked for is the parent of both root and outside, so neither path may show
    // up in the message.
    EXPECT_THAT(got.error().Message(), Not(HasSubstr(tree_.dir.path().string())));
  }
  EXPECT_FALSE(backend->LsInfo(ctx_, LsInfoRequest{tree_.At("out-dir")}).has_value());
  // The same file reached by its plain absolute path, with no link involved, is refused as well.
  EXPECT_FALSE(backend->Read(ctx_, ReadRequest{tree_.outside.string() + "/secret.txt", 0, 0}).has_value());
}

// Searches and listings from the root must not reach outside. The outside file holds "word", so
// following out-file or out-dir would add a match to the list below.
TEST_P(LocalBackendTest, WalksStayInsideAndNeverEnterLinkedFolders) {
  auto backend = tree_.Backend();
  auto grep = backend->GrepRaw(ctx_, Grep("(?i)word", tree_.root.string()));
  ASSERT_TRUE(grep.has_value()) << grep.error().Message();
  std::vector<std::string> found;
  for (const auto& m : *grep) found.push_back(m.path + ":" + std::to_string(m.line) + ":" + m.content);
  // ElementsAre also checks the order, here by path. Line numbers start at 1, and the linked
  // in-file is reported under its own name rather than its target's.
  EXPECT_THAT(found, ElementsAre(tree_.At("a.txt") + ":2:beta word", tree_.At("docs/b.txt") + ":1:Word in docs",
                                 tree_.At("in-file") + ":2:beta word"));

  auto glob = backend->GlobInfo(ctx_, GlobInfoRequest{"**", tree_.root.string()});
  ASSERT_TRUE(glob.has_value()) << glob.error().Message();
  std::vector<std::string> paths;
  for (const auto& info : *glob) paths.push_back(info.path + (info.is_dir ? "/" : ""));
  // Glob results are relative to the searched folder, unlike the full paths of grep. The links out
  // of the root are listed by name, but out-dir carries no slash, so it does not count as a
  // folder, and nothing beneath it appears.
  EXPECT_THAT(paths, ElementsAre("a.txt", "bin.dat", "docs/", "docs/b.txt", "docs/deep/", "docs/deep/c.md", "in-file",
                                 "latin1.txt", "out-dir", "out-file"));

  auto ls = backend->LsInfo(ctx_, LsInfoRequest{tree_.root.string()});
  ASSERT_TRUE(ls.has_value());
  // Only direct children count: four links and files beside a.txt, bin.dat and docs make seven,
  // and nothing from inside docs is included.
  EXPECT_EQ(ls->size(), 7u);
}

TEST(LocalBackend, GrepAndGlobOptions) {
  Tree tree;
  auto backend = tree.Backend();
  const core::Context ctx = core::Context::Background();
  struct Case {
    std::string label;
    GrepRequest request;
    std::vector<std::string> want;  // "rel:line:content"
  };
  const std::vector<Case> cases = {
      {"case sensitive", Grep("Word", ""), {"docs/b.txt:1:Word in docs"}},
      {"ignoring case, one file type",
       Grep("word", "", "", "txt", true),
       {"a.txt:2:beta word", "docs/b.txt:1:Word in docs"}},
      {"glob on the name", Grep(".", "", "*.md"), {"docs/deep/c.md:1:nothing"}},
      {"glob on the path", Grep("(?i)word", "", "docs/*"), {"docs/b.txt:1:Word in docs"}},
      {"context lines",
       Grep("beta", "a.txt", "", "", false, false, 1, 1),
       {"a.txt:1:alpha", "a.txt:2:beta word", "a.txt:3:gamma"}},
      {"across lines", Grep("alpha.beta", "a.txt", "", "", false, true), {"a.txt:1:alpha\nbeta"}},
  };
  // Copied, because the request's path is rewritten for the tree of this run.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    c.request.path = c.request.path.empty() ? tree.root.string() : tree.At(c.request.path);
    auto got = backend->GrepRaw(ctx, c.request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> lines;
    for (const auto& m : *got) {
      // Cuts off the root and the slash after it, which leaves the relative form the table uses.
      lines.push_back(m.path.substr(tree.root.string().size() + 1) + ":" + std::to_string(m.line) + ":" + m.content);
    }
    EXPECT_EQ(lines, c.want);
  }
  // An unclosed group cannot be compiled, and this must come back as an error rather than as an
  // empty result.
  auto bad = backend->GrepRaw(ctx, Grep("(", tree.root.string()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("正则表达式无效: "));

  EXPECT_TRUE(GlobMatch("**/*.txt", "a.txt"));
  EXPECT_TRUE(GlobMatch("**/*.txt", "docs/deep/x.txt"));
  EXPECT_TRUE(GlobMatch("docs/**", "docs/deep/c.md"));
  // A single "*" does not cross a slash. The grep option above is more lenient, since a pattern
  // without a slash is tried on the file name there.
  EXPECT_FALSE(GlobMatch("*.txt", "docs/b.txt"));
  // "?" takes the "o" and the range takes the "b".
  EXPECT_TRUE(GlobMatch("d?cs/[a-c].txt", "docs/b.txt"));
}

// A backend that records what it was asked and fails reads.
class FakeBackend final : public FileBackend {
 public:
  core::Result<std::vector<FileInfo>> LsInfo(const core::Context&, const LsInfoRequest& r) override {
    asked.push_back("ls " + r.path);
    return std::vector<FileInfo>{{"a.txt", false, 1, 0}, {"docs", true, 0, 0}};
  }
  core::Result<FileContent> Read(const core::Context&, const ReadRequest&) override {
    return core::Fail("文件不是文本（二进制或非 UTF-8 内容），无法读取");
  }
  core::Result<std::vector<GrepMatch>> GrepRaw(const core::Context&, const GrepRequest& r) override {
    // The flag and the line count are joined without a space: ignoring case with two lines after
    // gives "12", meaning 1 and 2.
    asked.push_back("grep " + r.pattern + " " + r.glob + " " + std::to_string(r.case_insensitive) +
                    std::to_string(r.after_lines));
    return std::vector<GrepMatch>{{"beta word", "/workspace/a.txt", 2}};
  }
  core::Result<std::vector<FileInfo>> GlobInfo(const core::Context&, const GlobInfoRequest&) override {
    return std::vector<FileInfo>{};
  }
  core::Status Write(const core::Context&, const WriteRequest&) override { return core::Ok(); }
  core::Status Edit(const core::Context&, const EditRequest&) override { return core::Ok(); }
  std::vector<std::string> asked;
};

// Keyed by the name each tool reports, so iteration is alphabetical whatever order the link offers
// them in.
std::map<std::string, std::shared_ptr<Tool>> ToolsOf(const Middleware& link) {
  std::map<std::string, std::shared_ptr<Tool>> tools;
  for (auto& tool : link.Tools()) tools[tool->Info(core::Context::Background()).name] = tool;
  return tools;
}

// Bad arguments and backend failures must come back as result text starting with "错误: ", not as
// errors, because a tool error would end the agent's run while a result lets the model react.
TEST(FilesystemLink, OffersTheChosenToolsAndAnswersFailuresAsResults) {
  auto backend = std::make_shared<FakeBackend>();
  FilesystemConfig config;
  config.backend = backend;
  config.ls.description = "列出";
  config.write_file.disabled = true;
  config.edit_file.disabled = true;
  config.system_prompt = "# 文件";
  auto link = NewFilesystemMiddleware(config);
  ASSERT_TRUE(link.has_value());
  auto tools = ToolsOf(**link);
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools) names.push_back(name);
  // The two disabled tools are absent; the other four need no setting to be offered.
  EXPECT_THAT(names, ElementsAre("glob", "grep", "ls", "read_file"));
  const core::Context ctx = core::Context::Background();
  EXPECT_EQ(tools["ls"]->Info(ctx).description, "列出");

  struct Case {
    std::string tool, args, want;
  };
  const std::vector<Case> cases = {
      {"ls", R"({"path":"/workspace"})", "a.txt\ndocs/"},
      {"read_file", R"({"file_path":"/workspace/bin.dat"})", "错误: 文件不是文本（二进制或非 UTF-8 内容），无法读取"},
      {"read_file", R"({})", "错误: 缺少参数 file_path"},
      {"read_file", R"({"file_path":"x","offset":-1})", "错误: 参数 offset 不能为负数"},
      {"ls", "[1]", "错误: ls 的参数必须是 JSON 对象"},
      {"grep", R"({"pattern":"w","glob":"*.txt","-i":true,"-A":2})", "/workspace/a.txt:2: beta word"},
      {"glob", R"({"pattern":"*"})", "没有匹配的文件"},
  };
  for (const auto& c : cases) {
    auto got = tools[c.tool]->InvokableRun(ctx, c.args);
    ASSERT_TRUE(got.has_value()) << c.tool << " " << c.args;
    EXPECT_EQ(*got, c.want) << c.tool << " " << c.args;
  }
  // Only one ls was recorded: the call with "[1]" was answered before it reached the backend.
  EXPECT_THAT(backend->asked, ElementsAre("ls /workspace", "grep w *.txt 12"));

  // A configuration without a backend is refused when the link is made.
  EXPECT_FALSE(NewFilesystemMiddleware(FilesystemConfig{}).has_value());
}

TEST(FilesystemLink, PutsItsSectionAfterTheLeadingSystemMessagesOnce) {
  FilesystemConfig config;
  config.backend = std::make_shared<FakeBackend>();
  config.system_prompt = "# 文件";
  auto link = NewFilesystemMiddleware(config);
  ASSERT_TRUE(link.has_value());
  ModelState state{{kernel::SystemMessage("memory"), kernel::UserMessage("u")}, {}};
  core::Context ctx = core::Context::Background();
  ASSERT_TRUE((*link)->BeforeModel(ctx, state));
  // The links run before each model call of a run, so a second pass over the same state must not
  // add the section again.
  ASSERT_TRUE((*link)->BeforeModel(ctx, state));
  EXPECT_EQ(state.messages, (std::vector<kernel::Message>{kernel::SystemMessage("memory"),
                                                          kernel::SystemMessage("# 文件"), kernel::UserMessage("u")}));
}

// Skills kept in a map that tests change between calls.
class MapSkills final : public SkillBackend {
 public:
  core::Result<std::vector<SkillFrontMatter>> List(const core::Context&) override {
    std::vector<SkillFrontMatter> out;
    for (const auto& [name, doc] : docs) out.push_back(doc.front_matter);
    return out;
  }
  core::Result<SkillDocument> Get(const core::Context&, std::string_view name) override {
    auto it = docs.find(std::string(name));
    if (it == docs.end()) return core::Fail("没有 " + std::string(name));
    return it->second;
  }
  std::map<std::string, SkillDocument> docs;
};

// The description is built from what the backend lists at the time of asking, so a skill added
// after the link was made appears without making a new one.
TEST(SkillLink, DescribesTheCurrentSkillsAtEveryModelCallAndLoadsThem) {
  auto skills = std::make_shared<MapSkills>();
  skills->docs["x"] = Doc("x", "Guidance X.", "/skills/x");
  SkillConfig config;
  config.backend = skills;
  config.system_prompt = [](std::string_view tool) { return "use `" + std::string(tool) + "`"; };
  config.description = [](const core::Context&, const std::vector<SkillFrontMatter>& list) {
    std::string out = "skills:";
    for (const auto& s : list) out += " " + s.name;
    return out;
  };
  auto link = NewSkillMiddleware(config);
  ASSERT_TRUE(link.has_value());
  auto tool = ToolsOf(**link).at("skill");
  const core::Context background = core::Context::Background();
  EXPECT_EQ(tool->Info(background).description, "skills: x");

  skills->docs["y"] = Doc("y", "Guidance Y.", "/skills/y");
  ModelState state{{kernel::UserMessage("u")}, {tool->Info(background)}};
  core::Context ctx = background;
  ASSERT_TRUE((*link)->BeforeModel(ctx, state));
  EXPECT_EQ(state.tools[0].description, "skills: x y");
  // No system message leads this history, so the section becomes its first message.
  EXPECT_EQ(state.messages.front(), kernel::SystemMessage("use `skill`"));

  // Loading gives the model the skill's folder along with its text, separated by an empty line.
  EXPECT_EQ(*tool->InvokableRun(background, R"({"skill":"x"})"), "技能 x 已加载。\n技能目录: /skills/x\n\nGuidance X.");
  // The backend's own error text is kept at the end, and the failure is still a result the run can
  // go on with.
  EXPECT_EQ(*tool->InvokableRun(background, R"({"skill":"z"})"), "错误: 加载技能 z 失败: 没有 z");
  EXPECT_THAT(*tool->InvokableRun(background, R"({})"), HasSubstr("错误: "));
  EXPECT_FALSE(NewSkillMiddleware(SkillConfig{}).has_value());
}

}  // namespace
}  // namespace file_tools_test
}  // namespace talveron::agent::framework
