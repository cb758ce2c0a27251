// What the model is told of a conversation before a run: the project
// memory, the stored summary of the conversation's older part and the
// messages after it; and the images a user attaches to a new message.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/runtime/attachment.h"
#include "internal/store/contexts.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Artifacts;
class Conversations;
}  // namespace talveron::store

namespace talveron::agent::runtime {

struct ContextHistory {
  std::vector<kernel::Message> messages;
  store::ContextSummary summary;  // the summary the history starts from; empty record when none
};

struct ResolvedMessage {
  kernel::Message message;  // the new user message for the model
  std::vector<MessageAttachment> attachments;
};

class ConversationContext {
 public:
  // The areas must outlive this.
  ConversationContext(store::Conversations& conversations, store::Contexts& contexts, store::Artifacts& artifacts)
      : conversations_(conversations), contexts_(contexts), artifacts_(artifacts) {}

  // The history of the conversation, in this order: the project memory as a
  // system message, the summary as a user message, then every chat message
  // after the summary's covered message. With a recipient, an assistant
  // message of another agent becomes a user message
  // "[Agent <id> 的公开回复]\n<text>"; empty assistant messages are left out.
  // Images of older messages are given as image parts only with
  // include_images. Fails "会话 \"<s>\" 的消息 \"<m>\" 缺少 schema.Message" or
  // "会话 \"<s>\" 的消息 \"<m>\" 角色 \"<r>\" 非法", or with the store's error.
  core::Result<ContextHistory> LoadContextHistory(const std::string& session_id, bool include_images,
                                                  const std::string& recipient) const;

  // The new user message with its images, each an image of the user:
  // more than 4 ids fail "每条消息最多发送 4 张图片"; an id that is not an
  // image of the user fails "图片 \"<id>\" 不存在或不属于当前用户"; repeated
  // ids count once.
  core::Result<ResolvedMessage> ResolveAttachments(const std::string& user_id, const std::string& text,
                                                   const std::vector<std::string>& artifact_ids) const;

  // The parts of an older user message with artifact refs.
  core::Result<std::vector<kernel::ContentPart>> ArtifactInputParts(const std::string& text,
                                                                    const std::vector<std::string>& artifact_ids,
                                                                    bool include_images) const;

 private:
  store::Conversations& conversations_;
  store::Contexts& contexts_;  // project memory, summaries, messages
  store::Artifacts& artifacts_;
};

// A text-only user message naming the attachments, for models without
// image input.
kernel::Message AttachmentReferenceMessage(const std::string& text, const std::vector<MessageAttachment>& attachments);

}  // namespace talveron::agent::runtime
