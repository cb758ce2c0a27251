// The JSON-RPC 2.0 messages the pilot and a skill worker exchange, one JSON
// object per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::pilot::worker {

// One message. Keys are written in the order jsonrpc, id, method, params,
// result, error, each left out when absent (params also when empty).
struct RpcMessage {
  std::string jsonrpc = "2.0";      // always "2.0"
  core::Json id;                    // null: absent (a notification, or no id)
  std::string method;               // empty: absent (the message is a response)
  core::Json params;                // null: absent; otherwise an object
  core::Json result;                // null: absent
  std::optional<core::Json> error;  // an object when present

  // Never sent. On a request read from the worker: its 1-based arrival
  // number. On a response read from the worker: how many requests the
  // worker had sent before it.
  uint64_t request_sequence = 0;
  uint64_t request_barrier = 0;

  // A message with a method: a request (non-null id) or a notification.
  bool IsCall() const { return !method.empty(); }
};

// The compact JSON line of a message, without its line feed.
std::string EncodeRpcMessage(const RpcMessage& message);

// Reads one line as a message: a JSON object whose "jsonrpc" is exactly
// the text "2.0", "method" (when present and not null) a text, "params" and
// "error" (when present and not null) objects; other keys are ignored.
// Anything else fails with ErrNotJsonRpc.
core::Result<RpcMessage> DecodeRpcMessage(std::string_view line);

// "worker stdout contains non JSON-RPC data".
extern const core::Error ErrNotJsonRpc;

// The text key of a message id: a text as it is, a number in decimal (the
// shortest form for a fraction), null as "<nil>", anything else as its
// JSON text.
std::string RpcIdKey(const core::Json& id);

}  // namespace talveron::pilot::worker
