/*
 * Turns handler results into JSON answers. Errors are built as a small object and go through
 * WriteJSON, so they get the same newline and escaping as other values. The writers keep one
 * order: header first, then status, then body.
 */
#include "internal/server/http/write.h"

#include "pkg/core/json.h"

namespace talveron::server::http {

void WriteJSON(ResponseWriter& w, int status, const core::Json& value) {
  std::string text;
  try {
    // Marshalling is finished before the status goes out, so a throw cannot leave a half-written
    // body.
    text = core::Marshal(value);
    text += '\n';
  } catch (const std::exception&) {
    // The status goes out all the same; the body cannot be written.
    text.clear();
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!text.empty()) w.Write(text);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view json_with_newline) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json_with_newline);
}

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  core::Json inner = core::Json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  core::Json body = core::Json::object();
  body["error"] = std::move(inner);
  WriteJSON(w, status, body);
}

void WriteInternalError(ResponseWriter& w) { WriteError(w, 500, "INTERNAL_ERROR", "服务内部错误"); }

}  // namespace talveron::server::http
