/*
 * Turns stored session data and artifacts into the messages a model receives. LoadContextHistory
 * lines up project memory, the context summary and the messages after it, and uses
 * ArtifactInputParts for user rows that refer to artifacts. ResolveAttachments loads the images of
 * a new message, and AttachmentReferenceMessage writes such attachments as text without image
 * data. History tolerates a missing artifact by putting a marker in its place, whereas a new
 * message is rejected.
 */
#include "internal/agent/runtime/conversation_context.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/kernel/message_json.h"
#include "internal/store/artifacts.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

// Label for an image passed as a reference: it tells the model that it cannot read the image
// itself and may delegate to a vision agent.
constexpr std::string_view kImageRefKind = "图片 ArtifactRef；当前 Agent 不直接读取图片，可委派给视觉 Agent";

// Standard Base64 with padding: three bytes become four characters of six bits each. The two bytes
// "Ma" give "TWE=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, which is the exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise extend its sign
    // over the higher bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over gives two characters and "=="; two bytes give three characters and "=".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool IsImage(std::string_view media_type) { return media_type.starts_with("image/"); }

kernel::ContentPart TextPart(std::string text) {
  return kernel::ContentPart{std::string(kernel::kPartText), std::move(text), std::nullopt};
}

kernel::ContentPart ImagePart(std::string_view content, std::string media_type) {
  kernel::ImagePart image;
  image.base64_data = Base64(content);
  image.mime_type = std::move(media_type);
  return kernel::ContentPart{std::string(kernel::kPartImageURL), "", std::move(image)};
}

kernel::ContentPart MissingArtifact(const std::string& id) {
  return TextPart("[ArtifactRef 已缺失: artifact://" + id + "]");
}

}  // namespace

// Puts the text first, unless it is empty, then one part for each id in the order given. Repeated
// ids are kept, unlike in ResolveAttachments.
core::Result<std::vector<kernel::ContentPart>> ConversationContext::ArtifactInputParts(
    const std::string& text, const std::vector<std::string>& artifact_ids, bool include_images) const {
  std::vector<kernel::ContentPart> parts;
  if (!text.empty()) parts.push_back(TextPart(text));
  store::Artifacts& artifacts = artifacts_;
  for (const std::string& id : artifact_ids) {
    // The metadata decides the form of the part, so the content is fetched just for images that
    // are sent as data.
    auto meta = artifacts.GetArtifactMeta(id);
    if (!meta) {
      if (core::Is(meta.error(), store::ErrNotFound)) {
        parts.push_back(MissingArtifact(id));
        continue;
      }
      return core::Fail(core::Error::Wrap("读取历史 Artifact " + core::Quote(id) + " 失败", meta.error()));
    }
    if (IsImage(meta->media_type) && include_images) {
      auto full = artifacts.GetArtifact(id);
      if (!full) {
        // The artifact can vanish between the two reads, so a miss is handled here as well.
        if (core::Is(full.error(), store::ErrNotFound)) {
          parts.push_back(MissingArtifact(id));
          continue;
        }
        return core::Fail(core::Error::Wrap("读取历史 Artifact " + core::Quote(id) + " 失败", full.error()));
      }
      parts.push_back(ImagePart(full->content, meta->media_type));
      continue;
    }
    std::string_view kind = IsImage(meta->media_type) ? kImageRefKind : "ArtifactRef";
    parts.push_back(
        TextPart(fmt::format("[{}: {}, 类型: {}, 摘要: {}]", kind, meta->uri, meta->media_type, meta->summary)));
  }
  return parts;
}

core::Result<ContextHistory> ConversationContext::LoadContextHistory(const std::string& session_id, bool include_images,
                                                                     const std::string& recipient) const {
  auto session = conversations_.GetChatSession(session_id);
  if (!session) return core::Fail(session.error());
  store::Contexts& contexts = contexts_;
  auto memory = contexts.GetProjectMemory(session->project_id);
  if (!memory) return core::Fail(memory.error());
  ContextHistory out;
  // Having no summary yet is normal and leaves out.summary at its defaults; any other error ends
  // the load.
  auto summary = contexts.GetContextSummaryBySession(session_id);
  if (summary) {
    out.summary = std::move(*summary);
  } else if (!core::Is(summary.error(), store::ErrNotFound)) {
    return core::Fail(summary.error());
  }
  // Needs the summary read above: its last covered message id is where the list starts, so
  // messages it already covers are not sent twice.
  auto rows = contexts.ListChatMessagesAfter(session_id, out.summary.covered_through_message_id, 0);
  if (!rows) return core::Fail(rows.error());

  std::string memory_text(core::TrimUnicodeSpace(memory->content));
  if (!memory_text.empty()) {
    // Memory goes in as a system message, the summary below as a user message; either is left out
    // if it holds nothing but white space.
    out.messages.push_back(kernel::SystemMessage("Project Memory（由用户在 Studio 中维护）：\n\n" + memory_text));
  }
  std::string summary_text(core::TrimUnicodeSpace(out.summary.summary));
  if (!summary_text.empty()) out.messages.push_back(kernel::UserMessage(summary_text));
  for (const store::ChatMessage& row : *rows) {
    kernel::Message msg;
    // One unreadable row fails the whole load, so no message is silently dropped from the
    // conversation.
    if (!row.message || !kernel::MessageFromJson(*row.message, msg)) {
      return core::Fail("会话 " + core::Quote(session_id) + " 的消息 " + core::Quote(row.id) + " 缺少 schema.Message");
    }
    if (msg.role == kernel::kRoleUser) {
      if (!row.artifact_refs.empty()) {
        auto parts = ArtifactInputParts(msg.content, row.artifact_refs, include_images);
        if (!parts) return core::Fail(parts.error());
        // ArtifactInputParts has already put the text in the first part, so leaving it in content
        // would carry it twice.
        msg.content.clear();
        msg.user_input_multi_content = std::move(*parts);
      }
    } else if (msg.role == kernel::kRoleAssistant) {
      // An assistant row with neither text nor tool calls has nothing to say to the model and is
      // skipped.
      if (core::TrimUnicodeSpace(msg.content).empty() && msg.tool_calls.empty()) continue;
      // A reply by another agent becomes a user message naming its author, so the recipient does
      // not take it for its own words. For recipient "leader", a row by "writer" starts with
      // "[Agent writer 的公开回复]". The new message takes over the text alone, without tool calls.
      if (!recipient.empty() && !row.agent_id.empty() && row.agent_id != recipient) {
        msg = kernel::UserMessage("[Agent " + row.agent_id + " 的公开回复]\n" + msg.content);
      }
    } else {
      return core::Fail("会话 " + core::Quote(session_id) + " 的消息 " + core::Quote(row.id) + " 角色 " +
                        core::Quote(msg.role) + " 非法");
    }
    out.messages.push_back(std::move(msg));
  }
  return out;
}

core::Result<ResolvedMessage> ConversationContext::ResolveAttachments(
    const std::string& user_id, const std::string& text, const std::vector<std::string>& artifact_ids) const {
  // Counts the ids before duplicates are dropped, so five copies of one id are refused too.
  if (artifact_ids.size() > kMaxAttachments) return core::Fail("每条消息最多发送 4 张图片");
  std::vector<kernel::ContentPart> parts;
  if (!text.empty()) parts.push_back(TextPart(text));
  ResolvedMessage out;
  std::set<std::string> seen;
  store::Artifacts& artifacts = artifacts_;
  for (const std::string& id : artifact_ids) {
    // A repeated id is skipped without an error and the first place it had is kept.
    if (!seen.insert(id).second) continue;
    auto artifact = artifacts.GetArtifact(id);
    // A failed read, another user's artifact and a file that is not an image give the same
    // message, so the caller cannot tell which it was.
    if (!artifact || artifact->meta.owner_id != user_id || !IsImage(artifact->meta.media_type)) {
      return core::Fail("图片 " + core::Quote(id) + " 不存在或不属于当前用户");
    }
    parts.push_back(ImagePart(artifact->content, artifact->meta.media_type));
    // Keeps metadata and a link for clients; the image bytes go into the message part alone.
    out.attachments.push_back(MessageAttachment{id, artifact->meta.summary, artifact->meta.media_type,
                                                artifact->meta.size, "/api/v1/chat/attachments/" + id});
  }
  // Without images the text is plain content. With images it is the first part, and content stays
  // empty.
  if (out.attachments.empty()) {
    out.message = kernel::UserMessage(text);
  } else {
    out.message.role = kernel::kRoleUser;
    out.message.user_input_multi_content = std::move(parts);
  }
  return out;
}

// Needs no store access: each line is written from the attachment's own fields, where name holds
// the artifact's summary.
kernel::Message AttachmentReferenceMessage(const std::string& text, const std::vector<MessageAttachment>& attachments) {
  kernel::Message msg;
  msg.role = kernel::kRoleUser;
  if (!text.empty()) msg.user_input_multi_content.push_back(TextPart(text));
  for (const MessageAttachment& a : attachments) {
    msg.user_input_multi_content.push_back(
        TextPart(fmt::format("[{}: artifact://{}, 类型: {}, 摘要: {}]", kImageRefKind, a.id, a.media_type, a.name)));
  }
  return msg;
}

}  // namespace talveron::agent::runtime
