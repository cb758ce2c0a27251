/*
 * Turns JSON arguments written by the model into FileBackend requests, and the backend's answers
 * into text the model can read. NewFilesystemMiddleware checks the configuration, MakeTools builds
 * one FileTool per enabled operation, and FilesystemMiddleware hands them to the agent and adds
 * the prompt section. A call enters FileTool::InvokableRun, which parses the arguments and passes
 * them to a lambda that fills the request, calls the backend and formats the answer. The argument
 * readers share one convention: the request's initial values are the defaults, and a reader
 * overwrites one only with a value of the right type.
 */
#include "internal/agent/framework/filesystem.h"

#include <functional>
#include <utility>

#include "internal/agent/kernel/message.h"
#include "pkg/core/json.h"

namespace talveron::agent::framework {
namespace {

std::string ToolError(std::string_view message) { return "错误: " + std::string(message); }

// The arguments read as a JSON object; an empty text counts as {}.
core::Result<core::Json> Arguments(std::string_view tool, std::string_view text) {
  auto args = core::Parse(text.empty() ? std::string_view("{}") : text);
  // Valid JSON is not enough: "[1]" and "3" parse, but the readers below look arguments up by key
  // and need an object.
  if (!args || !args->is_object()) return core::Fail(std::string(tool) + " 的参数必须是 JSON 对象");
  return args;
}

// Reads key as text into out; absent and null keep out.
core::Status Text(const core::Json& args, const char* key, std::string& out) {
  // A missing key leaves the request's initial value in place, but a wrong type is an error, so
  // {"path":5} is refused instead of being handled as if no path had been given.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(std::string("参数 ") + key + " 必须是字符串");
  out = it->get<std::string>();
  return core::Ok();
}

core::Status RequiredText(const core::Json& args, const char* key, std::string& out) {
  // contains is tested first so that the const lookup runs only for a key that is present. Null
  // counts as absent, while "" passes, so an empty new_string or content reaches the backend.
  if (!args.contains(key) || args[key].is_null()) return core::Fail(std::string("缺少参数 ") + key);
  return Text(args, key, out);
}

// Reads an optional count; T is the type of the request field. 0 passes, -1 is refused as
// negative, and 2.0 is refused because the parser holds it as a floating-point number.
template <typename T>
core::Status Integer(const core::Json& args, const char* key, T& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return core::Ok();
  if (!it->is_number_integer()) return core::Fail(std::string("参数 ") + key + " 必须是整数");
  const int64_t value = it->get<int64_t>();
  if (value < 0) return core::Fail(std::string("参数 ") + key + " 不能为负数");
  out = static_cast<T>(value);
  return core::Ok();
}

core::Status Flag(const core::Json& args, const char* key, bool& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return core::Ok();
  if (!it->is_boolean()) return core::Fail(std::string("参数 ") + key + " 必须是布尔值");
  out = it->get<bool>();
  return core::Ok();
}

// The separator is written before an entry once out holds text, so the answer has no closing line
// feed. A folder src and a file a.txt give the lines "src/" and "a.txt". An empty list answers
// with the caller's text, so the model does not receive a blank result.
std::string FileInfoLines(const std::vector<FileInfo>& infos, std::string_view empty) {
  if (infos.empty()) return std::string(empty);
  std::string out;
  for (const auto& info : infos) {
    if (!out.empty()) out += '\n';
    out += info.path;
    if (info.is_dir) out += '/';
  }
  return out;
}

std::string GrepLines(const std::vector<GrepMatch>& matches) {
  if (matches.empty()) return "没有匹配";
  std::string out;
  // This caps the text sent to the model, not the search: the backend has already returned its
  // whole list. With 503 matches, 500 lines are written and the closing line reports the other 3.
  const std::size_t shown = std::min(matches.size(), kMaxGrepMatchesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (!out.empty()) out += '\n';
    out += matches[i].path + ":" + std::to_string(matches[i].line) + ": " + matches[i].content;
  }
  if (shown < matches.size()) {
    out += "\n（另有 " + std::to_string(matches.size() - shown) + " 处匹配未显示，请缩小搜索范围）";
  }
  return out;
}

using Run = std::function<core::Result<std::string>(const core::Context&, const core::Json&)>;

// One file tool: reads the arguments, runs, and answers failures as results.
class FileTool final : public Tool {
 public:
  FileTool(kernel::ToolInfo info, Run run) : info_(std::move(info)), run_(std::move(run)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return info_;
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    // Checked before the arguments, so a run that has ended fails here even if its arguments are
    // malformed, instead of getting a tool result.
    if (auto done = ctx.Err()) return core::Fail(*done);
    auto args = Arguments(info_.name, arguments);
    if (!args) return ToolError(args.error().Message());
    auto result = run_(ctx, *args);
    if (!result) {
      // The context is asked again because the backend may have failed only since the run ended.
      // Without this step a cancellation would become an ordinary error text and look like
      // something the model could react to.
      if (auto done = ctx.Err()) return core::Fail(*done);
      return ToolError(result.error().Message());
    }
    return result;
  }

 private:
  // Both members are const, and the lambdas MakeTools passes in capture only the shared backend,
  // so simultaneous calls need no lock here. Coordinating their effects is left to the backend.
  const kernel::ToolInfo info_;
  const Run run_;
};

// The property names in these schemas must agree with the keys read by the lambdas in MakeTools; a
// key renamed on one side only would be ignored or reported as absent. path is in no required
// list, so ls, glob and grep can be called without it.
constexpr std::string_view kPathSchema = R"({"type":"object","properties":{"path":{"type":"string"}}})";
constexpr std::string_view kReadSchema =
    R"({"type":"object","properties":{"file_path":{"type":"string"},"offset":{"type":"integer","description":"first line, from 0"},"limit":{"type":"integer","description":"most lines"}},"required":["file_path"]})";
constexpr std::string_view kWriteSchema =
    R"({"type":"object","properties":{"file_path":{"type":"string"},"content":{"type":"string"}},"required":["file_path","content"]})";
constexpr std::string_view kEditSchema =
    R"({"type":"object","properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["file_path","old_string","new_string"]})";
constexpr std::string_view kGlobSchema =
    R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]})";
constexpr std::string_view kGrepSchema =
    R"({"type":"object","properties":{"pattern":{"type":"string","description":"RE2 regular expression"},"path":{"type":"string"},"glob":{"type":"string"},"type":{"type":"string","description":"file extension, e.g. py"},"-i":{"type":"boolean"},"multiline":{"type":"boolean"},"-A":{"type":"integer"},"-B":{"type":"integer"}},"required":["pattern"]})";

// Configuration can change only the description. Name and schema stay fixed because MakeTools
// pairs them with a lambda that reads exactly those keys.
kernel::ToolInfo InfoOf(std::string_view name, const FileToolSetting& setting, std::string_view fallback,
                        std::string_view schema) {
  return {std::string(name), setting.description.empty() ? std::string(fallback) : setting.description,
          std::string(schema)};
}

// Builds the enabled tools in a fixed order, from ls to grep. Each lambda holds its own copy of
// the shared backend pointer, which keeps the backend alive as long as one of the tools exists.
// config is only read, so the caller can still move its prompt out afterwards.
std::vector<std::shared_ptr<Tool>> MakeTools(const FilesystemConfig& config) {
  std::shared_ptr<FileBackend> backend = config.backend;
  std::vector<std::shared_ptr<Tool>> tools;
  if (!config.ls.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("ls", config.ls, "列出目录中的条目。", kPathSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          LsInfoRequest request;
          if (auto s = Text(args, "path", request.path); !s) return core::Fail(s.error());
          auto infos = backend->LsInfo(ctx, request);
          if (!infos) return core::Fail(infos.error());
          return FileInfoLines(*infos, "（空目录）");
        }));
  }
  if (!config.read_file.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("read_file", config.read_file, "分页读取文本文件。", kReadSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          ReadRequest request;
          if (auto s = RequiredText(args, "file_path", request.file_path); !s) return core::Fail(s.error());
          if (auto s = Integer(args, "offset", request.offset); !s) return core::Fail(s.error());
          // An absent limit and an explicit 0 both arrive as 0, so the backend cannot tell them
          // apart.
          if (auto s = Integer(args, "limit", request.limit); !s) return core::Fail(s.error());
          auto content = backend->Read(ctx, request);
          if (!content) return core::Fail(content.error());
          return content->content;
        }));
  }
  if (!config.write_file.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("write_file", config.write_file, "写入文件。", kWriteSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          WriteRequest request;
          if (auto s = RequiredText(args, "file_path", request.file_path); !s) return core::Fail(s.error());
          if (auto s = RequiredText(args, "content", request.content); !s) return core::Fail(s.error());
          if (auto s = backend->Write(ctx, request); !s) return core::Fail(s.error());
          return std::string("已写入");
        }));
  }
  if (!config.edit_file.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("edit_file", config.edit_file, "替换文件中的文本。", kEditSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          EditRequest request;
          if (auto s = RequiredText(args, "file_path", request.file_path); !s) return core::Fail(s.error());
          if (auto s = RequiredText(args, "old_string", request.old_string); !s) return core::Fail(s.error());
          if (auto s = RequiredText(args, "new_string", request.new_string); !s) return core::Fail(s.error());
          // replace_all stays false unless the model sets it; how a repeated old_string is then
          // treated is up to the backend.
          if (auto s = Flag(args, "replace_all", request.replace_all); !s) return core::Fail(s.error());
          if (auto s = backend->Edit(ctx, request); !s) return core::Fail(s.error());
          return std::string("已修改");
        }));
  }
  if (!config.glob.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("glob", config.glob, "按 glob 模式查找文件。", kGlobSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          GlobInfoRequest request;
          if (auto s = RequiredText(args, "pattern", request.pattern); !s) return core::Fail(s.error());
          if (auto s = Text(args, "path", request.path); !s) return core::Fail(s.error());
          auto infos = backend->GlobInfo(ctx, request);
          if (!infos) return core::Fail(infos.error());
          return FileInfoLines(*infos, "没有匹配的文件");
        }));
  }
  if (!config.grep.disabled) {
    tools.push_back(std::make_shared<FileTool>(
        InfoOf("grep", config.grep, "用正则表达式搜索文本。", kGrepSchema),
        [backend](const core::Context& ctx, const core::Json& args) -> core::Result<std::string> {
          GrepRequest request;
          if (auto s = RequiredText(args, "pattern", request.pattern); !s) return core::Fail(s.error());
          if (auto s = Text(args, "path", request.path); !s) return core::Fail(s.error());
          if (auto s = Text(args, "glob", request.glob); !s) return core::Fail(s.error());
          if (auto s = Text(args, "type", request.file_type); !s) return core::Fail(s.error());
          if (auto s = Flag(args, "-i", request.case_insensitive); !s) return core::Fail(s.error());
          if (auto s = Flag(args, "multiline", request.enable_multiline); !s) return core::Fail(s.error());
          if (auto s = Integer(args, "-A", request.after_lines); !s) return core::Fail(s.error());
          if (auto s = Integer(args, "-B", request.before_lines); !s) return core::Fail(s.error());
          auto matches = backend->GrepRaw(ctx, request);
          if (!matches) return core::Fail(matches.error());
          return GrepLines(*matches);
        }));
  }
  return tools;
}

// Offers the finished tools and adds the prompt section. It keeps no record of a run: whether the
// section is already present is read from the messages themselves.
class FilesystemMiddleware final : public Middleware {
 public:
  FilesystemMiddleware(std::vector<std::shared_ptr<Tool>> tools, std::string system_prompt)
      : tools_(std::move(tools)), system_prompt_(std::move(system_prompt)) {}

  std::vector<std::shared_ptr<Tool>> Tools() const override { return tools_; }

  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    (void)ctx;
    // Repeating this before later model calls adds nothing, because AddSystemSection returns when
    // it meets an equal leading message.
    AddSystemSection(state.messages, system_prompt_);
    return core::Ok();
  }

 private:
  const std::vector<std::shared_ptr<Tool>> tools_;
  const std::string system_prompt_;
};

}  // namespace

void AddSystemSection(std::vector<kernel::Message>& messages, std::string_view section) {
  if (section.empty()) return;
  // Ends as the number of system messages at the front. For [system A, user] and section B it
  // reaches 1, which gives [system A, system B, user]; the next call meets B at index 1 and
  // returns. A system message behind the user message is not looked at.
  std::size_t leading = 0;
  while (leading < messages.size() && messages[leading].role == kernel::kRoleSystem) {
    if (messages[leading].content == section) return;
    ++leading;
  }
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(leading), kernel::SystemMessage(std::string(section)));
}

core::Result<std::shared_ptr<Middleware>> NewFilesystemMiddleware(FilesystemConfig config) {
  // The tool lambdas use the backend pointer without testing it, so a null one has to be refused
  // before the tools are built.
  if (!config.backend) return core::Fail("文件系统中间件缺少后端");
  auto tools = MakeTools(config);
  if (tools.empty()) return core::Fail("文件系统中间件至少需要一个工具");
  return std::shared_ptr<Middleware>(
      std::make_shared<FilesystemMiddleware>(std::move(tools), std::move(config.system_prompt)));
}

}  // namespace talveron::agent::framework
