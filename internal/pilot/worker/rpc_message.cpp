/*
 * Converts messages to and from one line of JSON and turns their ids into text keys. Decoding
 * checks the shape member by member and gives the same error for broken JSON and for a wrong type,
 * so a caller gets a whole message or none.
 */
#include "internal/pilot/worker/rpc_message.h"

namespace talveron::pilot::worker {

const core::Error ErrNotJsonRpc = core::Error::New("worker stdout contains non JSON-RPC data");

std::string EncodeRpcMessage(const RpcMessage& message) {
  core::Json out = core::Json::object();
  out["jsonrpc"] = message.jsonrpc;
  if (!message.id.is_null()) out["id"] = message.id;
  if (!message.method.empty()) out["method"] = message.method;
  if (message.params.is_object() && !message.params.empty()) out["params"] = message.params;
  // A null result is left out, so an answer with a null result and no error goes out with neither
  // member.
  if (!message.result.is_null()) out["result"] = message.result;
  if (message.error) out["error"] = *message.error;
  return core::Marshal(out);
}

core::Result<RpcMessage> DecodeRpcMessage(std::string_view line) {
  auto parsed = core::Parse(line);
  if (!parsed || !parsed->is_object()) return core::Fail(ErrNotJsonRpc);
  const core::Json& value = *parsed;
  RpcMessage message;
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return core::Fail(ErrNotJsonRpc);
  }
  if (auto id = value.find("id"); id != value.end()) message.id = *id;
  // An explicit null counts as absent: the method stays empty and IsCall() then takes the message
  // for a response.
  if (auto method = value.find("method"); method != value.end() && !method->is_null()) {
    if (!method->is_string()) return core::Fail(ErrNotJsonRpc);
    message.method = method->get<std::string>();
  }
  if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
    if (!params->is_object()) return core::Fail(ErrNotJsonRpc);
    message.params = *params;
  }
  if (auto result = value.find("result"); result != value.end()) message.result = *result;
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (!error->is_object()) return core::Fail(ErrNotJsonRpc);
    message.error = *error;
  }
  return message;
}

// The text "7" and the number 7 both give the key 7, so an id matches its call even when it comes
// back as the other type.
std::string RpcIdKey(const core::Json& id) {
  if (id.is_null()) return "<nil>";
  if (id.is_string()) return id.get<std::string>();
  return core::Marshal(id);
}

}  // namespace talveron::pilot::worker
