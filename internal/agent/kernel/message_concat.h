// Joining the fragments of a streamed answer into one message.
#pragma once

#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

// One message made of the fragments, in order:
// - role, name, tool call identifier and tool name: the value the fragments
//   carry (fragments may leave it empty); two different values fail;
// - content and reasoning content: the fragments' texts joined;
// - multi-part contents: the fragments' parts in order;
// - tool calls: fragments of a call with an index are joined into the call
//   with the same index (identifier, type and function name taken from the
//   fragments that carry them, two different values fail; argument texts
//   joined); a call without index is kept as it is; calls appear in the
//   order their first fragment arrived;
// - response metadata: present when a fragment carries it; the last
//   non-empty finish reason; the token usage with each count the largest
//   any fragment reported (providers report running totals, some the
//   prompt count early and the completion count at the end).
// No fragments fail.
core::Result<Message> ConcatMessages(const std::vector<Message>& fragments);

// Reads the stream to its end, closes it and joins its fragments. An error
// item of the stream is returned as the error.
core::Result<Message> ConcatMessageStream(StreamReader<Message>& stream);

}  // namespace talveron::agent::kernel
