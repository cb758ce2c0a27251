/*
 * Serialises a message attachment to JSON through the field table in its header.
 */
#include "internal/agent/runtime/attachment.h"

#include "pkg/core/json.h"

namespace talveron::agent::runtime {

core::Json ToJson(const MessageAttachment& attachment) { return kMessageAttachmentFields.ToJson(attachment); }

}  // namespace talveron::agent::runtime
