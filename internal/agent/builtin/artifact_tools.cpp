/*
 * Each tool's Run parses its arguments, checks the decoder's verdict, applies defaults or
 * refusals, calls the artifacts store and wraps the answer as result JSON. The owner comes from
 * the execution scope in the context and not from the arguments, so a model cannot name another
 * user. Without an owner, put saves an ownerless artifact, get reads ownerless ones, list answers
 * empty and register refuses.
 */
#include "internal/agent/builtin/artifact_tools.h"

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/arguments.h"
#include "internal/store/artifacts.h"
#include "internal/store/errors.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "internal/tool/workspace.h"
#include "pkg/core/json.h"
#include "pkg/core/media_type.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

// Counted in UTF-8 characters, not bytes. The "…" comes on top, so a cut summary has 51
// characters.
constexpr size_t kSummaryChars = 50;
constexpr int kDefaultListLimit = 20;
constexpr int kMaxListLimit = 100;

// The tools that write pass idempotent as false, since a repeated call stores a further artifact;
// the two that read pass true.
tool::Definition ArtifactDefinition(std::string name, std::string risk, bool idempotent, std::string description,
                                    std::string parameters) {
  tool::Definition def;
  def.name = std::move(name);
  def.namespace_name = "artifact";
  def.description = std::move(description);
  def.parameters_json = std::move(parameters);
  def.annotations.risk = std::move(risk);
  def.annotations.idempotent = idempotent;
  return def;
}

// The run's owner: the user of the call's execution scope, "" without one.
std::string OwnerOf(const core::Context& ctx) {
  auto scope = tool::ExecutionScopeFromContext(ctx);
  return scope ? scope->owner_id : "";
}

// A stored metadata text as JSON; a text that is not JSON stays a string.
nlohmann::ordered_json EmbeddedMetadata(const std::string& text) {
  // The false turns exceptions off: bad text gives a discarded value, which is tested below, so
  // one odd record cannot fail a whole list.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return text;
  return parsed;
}

// The first n UTF-8 characters of s (a character starts at every byte that
// is not a continuation byte).
std::string_view PrefixChars(std::string_view s, size_t n, bool& cut) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx. "字" is E5 AD 97: E5 is counted, AD and 97 are
    // skipped, so its three bytes make one character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut is decided when character n + 1 starts, so i is a character boundary and no
    // character is split. A text of exactly n characters never gets here and comes back whole.
    if (count == n) {
      cut = true;
      return s.substr(0, i);
    }
    ++count;
  }
  cut = false;
  return s;
}

}  // namespace

std::string SummarizeContent(std::string_view content) {
  std::string joined;
  // "  a   b\nc  " gives the pieces a, b and c and so "a b c". Content of white space alone gives
  // an empty summary.
  for (std::string_view piece : core::SplitUnicodeSpace(content)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  bool cut = false;
  std::string summary(PrefixChars(joined, kSummaryChars, cut));
  if (cut) summary += "…";
  return summary;
}

tool::Definition ArtifactPutTool::Def() const {
  return ArtifactDefinition(
      "artifact.put", "high", false,
      "把文本内容保存为产物（artifact），返回产物引用。需要保存报告、导出结果、留存文件时使用。",
      R"({"type":"object","properties":{"content":{"type":"string","description":"要保存的内容本体"},)"
      R"("media_type":{"type":"string","description":"内容的媒体类型，默认 text/plain"},)"
      R"("summary":{"type":"string","description":"内容的一句话摘要；缺省时自动截取内容开头"},)"
      R"("metadata":{"type":"object","description":"附加元数据（如来源、标签）"}},)"
      R"("required":["content"],"additionalProperties":false})");
}

core::Result<std::string> ArtifactPutTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  std::string content, media_type, summary;
  core::Json metadata;
  core::JsonFields fields(*args, kArgumentsRecord);
  fields.Text("content", content).Text("media_type", media_type).Text("summary", summary).Object("metadata", metadata);
  // The reads above report nothing themselves; a value of the wrong type, such as an array for
  // metadata, surfaces here as BAD_ARGUMENTS. The variables must not be used before this check.
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());

  // The schema's "required" is not relied on: a missing key leaves content empty and ends here
  // too. White space counts as content.
  if (content.empty()) return core::Fail(tool::NewError("EMPTY_CONTENT", "content 不能为空", false));
  if (media_type.empty()) media_type = "text/plain";
  if (summary.empty()) summary = SummarizeContent(content);
  std::string metadata_text = "{}";
  // Null means that no object was given, and the stored text stays "{}".
  if (!metadata.is_null()) {
    try {
      // With the strict handler, dump throws on a string that is not valid UTF-8 instead of
      // replacing the bytes. The catch turns that into a refusal, so the exception does not leave
      // Run.
      metadata_text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(tool::NewError("BAD_METADATA", std::string("metadata 无法序列化: ") + e.what(), false));
    }
  }

  const std::string owner = OwnerOf(ctx);
  // An empty owner means either no scope or a scope without a user; both save an artifact without
  // owner.
  auto saved = owner.empty() ? artifacts_.PutArtifact(media_type, summary, metadata_text, content)
                             : artifacts_.PutUserArtifact(owner, media_type, summary, metadata_text, content);
  if (!saved) return core::Fail(saved.error());
  return tool::OKResult(
      nlohmann::ordered_json{{"artifact_id", saved->id}, {"uri", saved->uri}, {"summary", saved->summary}});
}

tool::Definition ArtifactGetTool::Def() const {
  return ArtifactDefinition(
      "artifact.get", "medium", true, "按产物 ID 读取产物的元数据与内容本体。需要查看已保存产物的详细内容时使用。",
      R"({"type":"object","properties":{"artifact_id":{"type":"string","description":"产物 ID（art- 前缀）"}},)"
      R"("required":["artifact_id"],"additionalProperties":false})");
}

core::Result<std::string> ArtifactGetTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  std::string id;
  core::JsonFields fields(*args, kArgumentsRecord);
  fields.Text("artifact_id", id);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());

  // One refusal serves both the unknown id and another user's artifact, so the answer does not
  // reveal that someone else's artifact exists.
  const auto not_found = [&] {
    return core::Fail(tool::NewError("ARTIFACT_NOT_FOUND", "产物 " + core::Quote(id) + " 不存在", false));
  };
  auto found = artifacts_.GetArtifact(id);
  if (!found) {
    // Other store failures pass through unchanged, so a failing store is not mistaken for a
    // missing artifact.
    if (core::Is(found.error(), store::ErrNotFound)) return not_found();
    return core::Fail(found.error());
  }
  // A reference into found. It stays good while the answer is built, because just the content is
  // moved out.
  const store::Artifact& meta = found->meta;
  // A run without owner compares as "", which differs from every owner that reaches the
  // comparison, so it can read ownerless artifacts alone.
  if (!meta.owner_id.empty() && meta.owner_id != OwnerOf(ctx)) return not_found();
  return tool::OKResult(nlohmann::ordered_json{{"artifact_id", meta.id},
                                               {"uri", meta.uri},
                                               {"media_type", meta.media_type},
                                               {"summary", meta.summary},
                                               {"metadata", EmbeddedMetadata(meta.metadata)},
                                               {"size", meta.size},
                                               {"created_at", meta.created_at.FormatRFC3339()},
                                               {"content", std::move(found->content)}});
}

// The schema tells the model the range 1 to 100, but Run does not refuse a number outside it; it
// brings the number into range.
tool::Definition ArtifactListTool::Def() const {
  return ArtifactDefinition(
      "artifact.list", "low", true,
      "列举当前已保存的产物清单（ID/类型/摘要/大小/时间，按创建时间倒序）。询问「有哪些产物/产物列表」时使用；要读具体"
      "产物内容再用 artifact.get。",
      R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":100,)"
      R"("description":"返回条数上限（默认 20，最大 100）"}},"additionalProperties":false})");
}

core::Result<std::string> ArtifactListTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  int64_t limit = 0;
  core::JsonFields fields(*args, kArgumentsRecord);
  fields.Int("limit", limit);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());
  // A missing limit is still 0 here and takes the default, as do 0 and negative numbers: -5
  // becomes 20, while 500 becomes 100 on the next line.
  if (limit <= 0) limit = kDefaultListLimit;
  if (limit > kMaxListLimit) limit = kMaxListLimit;

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  const std::string owner = OwnerOf(ctx);
  // Without an owner the store is not asked and the list is empty. That is a success, not an
  // error, and ownerless artifacts stay unlisted.
  if (!owner.empty()) {
    auto listed = artifacts_.ListArtifactsByOwner(owner, limit, 0);
    if (!listed) return core::Fail(listed.error());
    for (const auto& a : *listed) {
      items.push_back(nlohmann::ordered_json{{"artifact_id", a.id},
                                             {"media_type", a.media_type},
                                             {"summary", a.summary},
                                             {"metadata", EmbeddedMetadata(a.metadata)},
                                             {"size", a.size},
                                             {"created_at", a.created_at.FormatRFC3339()}});
    }
  }
  // The number of items in this answer, not of all the owner has: with 25 artifacts and a limit of
  // 20 it is 20. It is taken before items is moved away.
  const auto total = static_cast<int64_t>(items.size());
  return tool::OKResult(nlohmann::ordered_json{{"total", total}, {"items", std::move(items)}});
}

tool::Definition ArtifactRegisterTool::Def() const {
  return ArtifactDefinition(
      "artifact.register", "high", false,
      "把当前 Project workspace 内的既有文件显式登记为 ArtifactRef。仅在结果需要进入对话、跨 Agent/会话引用或长期保存时"
      "使用。",
      R"({"type":"object","properties":{"path":{"type":"string","minLength":1,"description":"Project workspace 内相对文件路径"},)"
      R"("media_type":{"type":"string","description":"可选媒体类型，缺省自动推断"},)"
      R"("summary":{"type":"string","description":"可选的一句话摘要"}},)"
      R"("required":["path"],"additionalProperties":false})");
}

core::Result<std::string> ArtifactRegisterTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  std::string path, media_type, summary;
  core::JsonFields fields(*args, kArgumentsRecord);
  fields.Text("path", path).Text("media_type", media_type).Text("summary", summary);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());

  // Scope and owner are checked before the path, so a run that may not register learns nothing
  // about the files.
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope) {
    return core::Fail(
        tool::NewError("EXECUTION_SCOPE_MISSING", "artifact.register 只能在已绑定 Project 的会话中运行", false));
  }
  if (scope->owner_id.empty()) {
    return core::Fail(tool::NewError("ARTIFACT_OWNER_MISSING", "当前会话缺少 Artifact 用户归属", false));
  }
  auto resolved = tool::ResolveWorkspacePath(scope->workspace_root, path);
  // Every way a path can be refused shares this code; the resolver's message tells them apart.
  if (!resolved) return core::Fail(tool::NewError("WORKSPACE_PATH_INVALID", resolved.error().Message(), false));

  // Read without following a link swapped in after the resolve, and never
  // more than the limit, however the file changes meanwhile.
  auto read = tool::ReadWorkspaceFile(*resolved, kRegisterMaxBytes);
  if (!read) {
    // The first two problems are about the file chosen and get codes of their own. A failed read
    // leaves the switch and is reported below with its cause.
    switch (read.error().problem) {
      case tool::WorkspaceReadProblem::kNotRegularFile:
        return core::Fail(tool::NewError("ARTIFACT_FILE_INVALID", "只能登记 Project workspace 内的普通文件", false));
      case tool::WorkspaceReadProblem::kTooLarge:
        return core::Fail(tool::NewError("ARTIFACT_TOO_LARGE", "Artifact 文件不能超过 100MB", false));
      case tool::WorkspaceReadProblem::kReadFailed:
        break;
    }
    return core::Fail(
        tool::NewError("ARTIFACT_READ_FAILED", "读取工作区文件失败: " + read.error().error.Message(), false));
  }
  // The type is sniffed from the same bytes that are stored, so a file changed meanwhile cannot
  // make the two disagree.
  const std::string& content = *read;

  // Trimmed before the test, so a blank type counts as left out. The order is: the type given,
  // then the file extension, then the content. A text file named "a.png" is thus image/png, and
  // the content matters when the extension yields nothing.
  media_type = core::Trimmed(media_type);
  if (media_type.empty()) media_type = core::MediaTypeByExtension(resolved->real_path).value_or("");
  if (media_type.empty()) media_type = core::SniffMediaType(content);
  summary = core::Trimmed(summary);
  if (summary.empty()) {
    const std::string& real = resolved->real_path;
    // The default summary is the file name: "/w/sub/noext" gives "noext", and a path without slash
    // is used whole.
    const size_t slash = real.find_last_of('/');
    summary = slash == std::string::npos ? real : real.substr(slash + 1);
  }
  // Keeps where the copy came from. The path is the one relative to the workspace, so the absolute
  // root is not stored.
  const std::string metadata = core::Marshal(core::Json{
      {"project_id", scope->project_id}, {"source", "project_workspace"}, {"workspace_path", resolved->relative_path}});
  auto saved = artifacts_.PutUserArtifact(scope->owner_id, media_type, summary, metadata, content);
  // Unlike in the other tools, a store failure is given a tool code of its own here, with the
  // store's message kept.
  if (!saved) return core::Fail(tool::NewError("ARTIFACT_REGISTER_FAILED", saved.error().Message(), false));
  return tool::OKResult(nlohmann::ordered_json{{"artifact_id", saved->id},
                                               {"uri", saved->uri},
                                               {"media_type", saved->media_type},
                                               {"summary", saved->summary},
                                               {"size", saved->size},
                                               {"workspace_path", resolved->relative_path}});
}

}  // namespace talveron::agent::builtin
