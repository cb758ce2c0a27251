// An image the user attached to a chat message, as the user message's
// metadata keeps it and clients see it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::runtime {

// The placeholder question sent (and stored) for a message with images and
// no text.
inline constexpr std::string_view kImageOnlyQuestion = "请分析这些图片。";
// Most images one message may carry.
inline constexpr size_t kMaxAttachments = 4;

struct MessageAttachment {
  std::string id;           // the artifact id
  std::string name;         // the artifact's summary
  std::string media_type;   // the artifact's media type
  int64_t size = 0;         // bytes
  std::string content_url;  // "/api/v1/chat/attachments/" + id
};

inline constexpr auto kMessageAttachmentFields = core::Fields<MessageAttachment>(
    "MessageAttachment", core::Field("id", &MessageAttachment::id), core::Field("name", &MessageAttachment::name),
    core::Field("media_type", &MessageAttachment::media_type), core::Field("size", &MessageAttachment::size),
    core::Field("content_url", &MessageAttachment::content_url));

core::Json ToJson(const MessageAttachment& attachment);

}  // namespace talveron::agent::runtime
