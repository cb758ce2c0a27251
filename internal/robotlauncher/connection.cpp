/*
 * Turns a pilot's server connection into YAML and back, and obtains a new one by exchanging a join
 * code over HTTP. LoadOrClaimConnection tries the file first, through DecodeConnection; only when
 * the file cannot be read does it post the claim and build the connection from the answer and the
 * start options. The result of a claim exists only in memory, so the caller has to pass it to
 * SaveConnection for a later start to find it. Decoding checks shape and types alone; whether the
 * pilot and the credential fit is decided in LoadOrClaimConnection.
 */
#include "internal/robotlauncher/connection.h"

#include <utility>

#include <fmt/format.h>

#include "internal/robotlauncher/files.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/request.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"
#include "pkg/yamlstrict/writer.h"

namespace talveron::robotlauncher {

namespace {
namespace connection_detail {

// The file is a few hundred bytes.
constexpr size_t kMaxConnectionBytes = 64 * 1024;
// Owner only, because the credential is stored in the file as plain text.
constexpr unsigned kConnectionMode = 0600;
constexpr std::string_view kInvalidConnection = "connection.yaml 无效或不属于当前 Pilot";

using yamlstrict::Node;

class Decoder : public yamlstrict::StrictDecoder {
 public:
  void Document(const Node& n, ConnectionConfig& out) {
    // A key that matches no branch falls through without an error, and a key absent from the
    // document leaves its field in out untouched.
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "server_http_url") return Text(v, path, out.server_http_url);
      if (key == "server_websocket_url") return Text(v, path, out.server_websocket_url);
      if (key == "pilot_id") return Text(v, path, out.pilot_id);
      if (key == "credential") return Text(v, path, out.credential);
      if (key == "enrolled_at") return Time(v, path, out.enrolled_at);
    });
  }

 private:
  void Time(const Node& n, const std::string& path, core::Time& out) {
    std::string text;
    Text(n, path, text);
    // Text reports through error, so that is checked before parsing. An empty text is no failure
    // here: out keeps the value it had.
    if (error || text.empty()) return;
    auto parsed = core::Time::ParseRFC3339(text);
    if (!parsed) return Fail(n, Label(path) + fmt::format("{} 不是 RFC 3339 时间", text));
    out = *parsed;
  }
};

// Removes every trailing slash, so "host//" becomes "host". kClaimPath starts with a slash, so
// joining the two gives exactly one between them.
std::string TrimTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace connection_detail
}  // namespace

core::Result<std::string> EncodeConnection(const ConnectionConfig& c) {
  core::Json doc = core::Json::object();
  doc["server_http_url"] = c.server_http_url;
  doc["server_websocket_url"] = c.server_websocket_url;
  doc["pilot_id"] = c.pilot_id;
  doc["credential"] = c.credential;
  doc["enrolled_at"] = c.enrolled_at.FormatRFC3339Nano();
  return yamlstrict::JsonToYAML(doc);
}

core::Result<ConnectionConfig> DecodeConnection(std::string_view data) {
  auto root = yamlstrict::ParseFirstDocument(data, connection_detail::kMaxConnectionBytes);
  if (!root) return core::Fail(root.error());
  ConnectionConfig connection;
  connection_detail::Decoder decoder;
  // When the parse yields no node, connection keeps its defaults and is returned as a success;
  // LoadOrClaimConnection then refuses it for its empty credential.
  if (*root) decoder.Document(**root, connection);
  // The decoder records a failure instead of returning it, so this check has to come before a
  // half-filled connection is handed out.
  if (decoder.error) return core::Fail(*decoder.error);
  return connection;
}

core::Status SaveConnection(const std::string& path, const ConnectionConfig& connection) {
  auto text = EncodeConnection(connection);
  if (!text) return core::Fail(text.error());
  return AtomicWrite(path, *text, connection_detail::kConnectionMode);
}

bool UsableCredential(std::string_view credential) {
  if (credential.empty()) return false;
  for (const char c : credential) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test against 0x20.
    // As unsigned it is 195 and passes, while tab (0x09), space (0x20) and DEL (0x7f) are refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

core::Result<ConnectionConfig> LoadOrClaimConnection(const core::Context& ctx, const std::string& path,
                                                     const std::string& pilot_id, const StartOptions& options,
                                                     const ClaimOptions& claim, const core::Clock& clock) {
  if (auto data = yamlstrict::ReadDocumentFile(path, connection_detail::kMaxConnectionBytes)) {
    auto saved = DecodeConnection(*data);
    // A file that was read settles the outcome: bad content fails here and does not fall through
    // to a claim. !saved is tested first because the fields exist only after a successful decode.
    if (!saved || saved->pilot_id != pilot_id || saved->credential.empty()) {
      return core::Fail(std::string(connection_detail::kInvalidConnection));
    }
    return *saved;
  }

  if (options.join_code.empty() || options.server_http_url.empty() || options.server_ws_url.empty()) {
    return core::Fail("首次启动需要 --join-code、--server-http 和 --server-ws");
  }
  const std::string server = connection_detail::TrimTrailingSlashes(options.server_http_url);
  core::Json body = core::Json::object();
  body["join_code"] = options.join_code;
  body["pilot_id"] = pilot_id;

  httpstream::Request request;
  request.method = "POST";
  request.url = server + std::string(kClaimPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = core::Marshal(body);
  request.timeout = claim.timeout;
  request.max_body_bytes = kMaxClaimAnswerBytes;
  // An answer over the cap comes back shortened with cut set, not as a send error, so the check
  // below can refuse it and still report its HTTP status.
  request.over_cap = httpstream::OverCap::kCut;
  auto answer = httpstream::Send(ctx, request);
  if (!answer) {
    if (core::Is(answer.error(), httpstream::ErrBadRequest)) return core::Fail(answer.error());
    return core::Fail(core::Error::Wrap("claim Pilot 加入码", answer.error()));
  }

  // Stays empty for another status, a cut body, a body that is not a JSON object, and a missing or
  // non-string value, so the one check below covers them all. A 200 without a credential therefore
  // fails with "HTTP 200".
  std::string credential;
  if (answer->status == 200 && !answer->cut) {
    if (auto parsed = core::Parse(answer->body); parsed && parsed->is_object()) {
      if (auto it = parsed->find("credential"); it != parsed->end() && it->is_string()) {
        credential = it->get<std::string>();
      }
    }
  }
  if (!UsableCredential(credential)) {
    return core::Fail(fmt::format("claim Pilot 加入码失败: HTTP {}", answer->status));
  }

  ConnectionConfig connection;
  connection.server_http_url = server;
  connection.server_websocket_url = options.server_ws_url;
  connection.pilot_id = pilot_id;
  connection.credential = std::move(credential);
  connection.enrolled_at = clock.Now();
  return connection;
}

}  // namespace talveron::robotlauncher
