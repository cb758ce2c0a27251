/*
 * Talks to a simulation runtime over HTTP: it builds the requests, sorts status codes into errors
 * and decodes the answers. The JSON methods mostly go through ExchangeRecord or ExchangeList to
 * Exchange, which encodes the body, calls Send and passes the answer to JsonAnswer. The snapshot
 * method and the two GLB downloads call Send themselves because they need the raw body. Send
 * reports an error only when no answer was obtained, so the status has to be judged after it. All
 * requests of one client share a connection cache, and stream URLs are only composed here, not
 * opened.
 */
#include "internal/simulation/http_client.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/simulation/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::simulation {

namespace {

// Goes through unsigned char because tolower is undefined for negative char values, which bytes
// above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Stands in when the answer carries no reason text, as with HTTP/2. A code not listed gives an
// empty phrase, and Send then uses the bare number as the status line.
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Gives an empty body, malformed JSON and a value that does not fit its record the same prefix.
core::Error DecodeError(const core::Error& cause) { return core::Error::Wrap("解析 Runtime 响应失败", cause); }

// Parses only up to the offset that RawValueEnd reports, so bytes after it cannot make the parse
// fail. A blank body is caught first to get a message of its own.
core::Result<core::Json> DecodeFirstValue(std::string_view body) {
  if (core::TrimSpace(body).empty()) return core::Fail(DecodeError(core::Error::New("响应体为空")));
  auto value = core::Parse(body.substr(0, core::RawValueEnd(body)));
  if (!value) return core::Fail(DecodeError(value.error()));
  return std::move(*value);
}

// A Content-Type value's media type in lower case, without parameters;
// empty when it is not "type/subtype".
std::string MediaType(std::string_view header) {
  // Without a ";" find returns npos and substr takes the whole header. "Model/GLTF-Binary; x=1"
  // becomes "model/gltf-binary".
  std::string type = Lower(core::TrimSpace(header.substr(0, header.find(';'))));
  size_t slash = type.find('/');
  // Refuses a missing slash and an empty half, such as "/gltf" or "model/".
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return "";
  // The characters HTTP allows in a token. The slash is not among them, so in "a/b/c" the second
  // slash makes the result empty.
  auto token = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  };
  for (size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !token(type[i])) return "";
  }
  return type;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) { return httpstream::EscapePathSegment(segment); }

// The connections shared by the client's requests.
struct HTTPRuntimeClient::Shared {
  // Reached through a pointer, so the const request methods can still hand it over to be updated.
  httpstream::ConnectionCache connections;
};

// An answer of whatever status: a 500 is an Answer too, not an error of Send.
struct HTTPRuntimeClient::Answer {
  long status = 0;
  std::string status_line;  // "500 Internal Server Error"
  std::string content_type;
  std::string body;
  bool cut = false;  // the body went on beyond the limit
};

HTTPRuntimeClient::HTTPRuntimeClient(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout), shared_(std::make_unique<Shared>()) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

// Defined here because the unique_ptr can only delete Shared where that type is complete.
HTTPRuntimeClient::~HTTPRuntimeClient() = default;

// Sends one request and returns the answer whatever its status. A null body_json means no body and
// no Content-Type. ok_limit bounds the body of a successful answer. build_error is the prefix for
// requests that could not be formed; other failures to get an answer become ErrRuntimeUnavailable
// with the method and URL, so callers can tell a bad address from a runtime that is down.
core::Result<HTTPRuntimeClient::Answer> HTTPRuntimeClient::Send(const core::Context& ctx, const char* method,
                                                                const std::string& path, const std::string* body_json,
                                                                size_t ok_limit, const char* build_error) const {
  const std::string url = endpoint_ + path;
  auto parsed = boost::urls::parse_uri(url);
  // The authority check is needed because "localhost:80/healthz" parses as a URI with the scheme
  // "localhost" and no host.
  if (!parsed || !parsed->has_authority()) {
    return core::Fail(core::Error::Wrap(build_error, core::Error::New(fmt::format("无效的 URL {}", core::Quote(url)))));
  }
  auto unavailable = [&](std::string_view detail) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, fmt::format("{} {}: {}", method, url, detail)));
  };
  httpstream::Request request;
  request.method = method;
  request.url = url;
  if (body_json) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body_json;
  }
  request.timeout = timeout_;
  request.max_body_bytes = ok_limit;
  // A body beyond the limit is shortened and marked in cut instead of failing the request, which
  // leaves the decision to the caller.
  request.over_cap = httpstream::OverCap::kCut;
  // Error bodies have their own limit, as they end up inside error messages.
  request.max_error_body_bytes = kMaxErrorBytes;
  request.proxy = httpstream::ProxyUse::kNone;
  request.connections = &shared_->connections;
  auto sent = httpstream::Send(ctx, request);
  if (!sent) {
    // The request itself was refused as malformed, which says nothing about the runtime being
    // reachable.
    if (core::Is(sent.error(), httpstream::ErrBadRequest))
      return core::Fail(core::Error::Wrap(build_error, sent.error()));
    return unavailable(sent.error().Message());
  }
  Answer answer;
  answer.status = sent->status;
  // The server's own reason wins. A 503 without one becomes "503 Service Unavailable", and a 599
  // without one just "599".
  std::string reason = sent->reason.empty() ? std::string(ReasonPhrase(answer.status)) : sent->reason;
  answer.status_line = reason.empty() ? std::to_string(answer.status) : fmt::format("{} {}", answer.status, reason);
  // A missing header becomes an empty string, which the GLB downloads later refuse as a wrong
  // media type.
  answer.content_type = sent->HeaderValue("Content-Type").value_or("");
  answer.body = std::move(sent->body);
  answer.cut = sent->cut;
  return answer;
}

// A null body sends none, while an empty object is sent as JSON text. An encoding failure returns
// before anything goes over the network.
core::Result<core::Json> HTTPRuntimeClient::Exchange(const core::Context& ctx, const char* method,
                                                     const std::string& path, const core::Json* body) const {
  std::string encoded;
  if (body) {
    auto text = core::MarshalChecked(*body);
    if (!text) return core::Fail(core::Error::Wrap("编码 Runtime 请求失败", text.error()));
    encoded = std::move(*text);
  }
  // encoded is declared outside the if block because Send receives a pointer to it.
  auto answer = Send(ctx, method, path, body ? &encoded : nullptr, kMaxAnswerBytes, "创建 Runtime 请求失败");
  if (!answer) return core::Fail(answer.error());
  return JsonAnswer(*answer);
}

// Sorts an answer by status. 204 gives JSON null without looking at the body, while any other 2xx
// must carry a value, so an empty 200 is an error. The remaining statuses become errors with the
// runtime's body as their text.
core::Result<core::Json> HTTPRuntimeClient::JsonAnswer(const Answer& answer) const {
  if (answer.status >= 200 && answer.status <= 299) {
    if (answer.status == 204) return core::Json(nullptr);
    return DecodeFirstValue(answer.body);
  }
  // All three refusals share ErrConflict, so a caller that has to tell a 400 from a 409 has only
  // the text to go by.
  if (answer.status == 400 || answer.status == 409 || answer.status == 422) {
    return core::Fail(WrapSentinel(ErrConflict, answer.body));
  }
  if (answer.status == 404) return core::Fail(WrapSentinel(ErrNotFound, answer.body));
  // No sentinel here: a 500 or 401 can be recognized only by its message.
  return core::Fail(fmt::format("Runtime 请求失败 {}: {}", answer.status_line, answer.body));
}

// A null value, from a 204 or a literal null, succeeds with a zero record, so callers must expect
// empty fields even without an error.
template <typename T>
core::Result<T> HTTPRuntimeClient::ExchangeRecord(const core::Context& ctx, const char* method, const std::string& path,
                                                  const core::Json* body) const {
  auto value = Exchange(ctx, method, path, body);
  if (!value) return core::Fail(value.error());
  T out{};
  if (value->is_null()) return out;
  if (auto s = FromJson(*value, out); !s) return core::Fail(DecodeError(s.error()));
  return out;
}

// Null counts as an empty list, and any other value that is not an array is an error. One item
// that does not decode fails the whole list, with no partial result.
template <typename T>
core::Result<std::vector<T>> HTTPRuntimeClient::ExchangeList(const core::Context& ctx, const char* method,
                                                             const std::string& path) const {
  auto value = Exchange(ctx, method, path, nullptr);
  if (!value) return core::Fail(value.error());
  std::vector<T> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return core::Fail(DecodeError(core::Error::New("应为 JSON 列表")));
  for (const auto& item : *value) {
    T rec{};
    // A null item keeps its place as a zero record, so [null, {}] still gives two entries.
    if (!item.is_null()) {
      if (auto s = FromJson(item, rec); !s) return core::Fail(DecodeError(s.error()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The value is dropped, but it must still decode: a 204 passes, while a 200 with an empty body
// counts as unhealthy.
core::Status HTTPRuntimeClient::Health(const core::Context& ctx) const {
  auto value = Exchange(ctx, "GET", "/healthz", nullptr);
  if (!value) return core::Fail(value.error());
  return core::Ok();
}

core::Result<RuntimeInfo> HTTPRuntimeClient::Runtime(const core::Context& ctx) const {
  auto info = ExchangeRecord<RuntimeInfo>(ctx, "GET", "/api/v1/runtime", nullptr);
  // Replaces whatever endpoint the runtime reports with the address this client uses, without
  // trailing slashes.
  if (info) info->endpoint = endpoint_;
  return info;
}

core::Result<std::vector<RuntimeProfile>> HTTPRuntimeClient::RuntimeProfiles(const core::Context& ctx) const {
  return ExchangeList<RuntimeProfile>(ctx, "GET", "/api/v1/runtime-profiles");
}

core::Result<std::vector<SceneDescriptor>> HTTPRuntimeClient::ListScenes(const core::Context& ctx) const {
  return ExchangeList<SceneDescriptor>(ctx, "GET", "/api/v1/scenes");
}

core::Result<RuntimeBundleResult> HTTPRuntimeClient::RegisterRuntimeBundle(const core::Context& ctx,
                                                                           const core::Json& bundle) const {
  return ExchangeRecord<RuntimeBundleResult>(ctx, "POST", "/api/v1/runtime-bundles", &bundle);
}

// Takes the request by value because it is changed before sending.
core::Result<SceneInstance> HTTPRuntimeClient::StartScene(const core::Context& ctx, const std::string& scene_key,
                                                          SceneStartRequest request) const {
  // The installation id is emptied, so the runtime never receives the caller's value.
  request.runtime_installation_id.clear();
  // A backend of only spaces counts as unset too. Any other text is passed on as given, without
  // trimming.
  if (core::TrimUnicodeSpace(request.render_backend).empty()) request.render_backend = "auto";
  core::Json body = ToJson(request);
  return ExchangeRecord<SceneInstance>(ctx, "POST", "/api/v1/scenes/" + EscapePathSegment(scene_key) + "/instances",
                                       &body);
}

core::Result<SceneInstance> HTTPRuntimeClient::Scene(const core::Context& ctx, const std::string& instance_id) const {
  return ExchangeRecord<SceneInstance>(ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id),
                                       nullptr);
}

// operation goes into the path unescaped, unlike the instance id, so it must already be a valid
// path segment. A null body makes a POST without body or Content-Type.
core::Result<SceneInstance> HTTPRuntimeClient::SceneOperation(const core::Context& ctx, const std::string& instance_id,
                                                              const std::string& operation,
                                                              const core::Json* body) const {
  return ExchangeRecord<SceneInstance>(
      ctx, "POST", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/" + operation, body);
}

// Calls Send directly because DecodeSceneSnapshot works on the answer's text, not on a parsed
// value. JsonAnswer still runs first, for the status mapping and the syntax check.
core::Result<SceneSnapshot> HTTPRuntimeClient::GetSceneSnapshot(const core::Context& ctx,
                                                                const std::string& instance_id) const {
  auto answer = Send(ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/snapshot", nullptr,
                     kMaxAnswerBytes, "创建 Runtime 请求失败");
  if (!answer) return core::Fail(answer.error());
  auto value = JsonAnswer(*answer);
  if (!value) return core::Fail(value.error());
  if (value->is_null()) return SceneSnapshot{};
  // Cuts at the same offset as DecodeFirstValue, so both decoders see the same bytes.
  auto snapshot = DecodeSceneSnapshot(answer->body.substr(0, core::RawValueEnd(answer->body)));
  if (!snapshot) return core::Fail(DecodeError(snapshot.error()));
  return snapshot;
}

core::Result<SceneEvaluation> HTTPRuntimeClient::GetSceneEvaluation(const core::Context& ctx,
                                                                    const std::string& instance_id) const {
  return ExchangeRecord<SceneEvaluation>(
      ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/evaluation", nullptr);
}

core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> HTTPRuntimeClient::Robots(
    const core::Context& ctx, const std::string& instance_id) const {
  return ExchangeList<robotruntime::VirtualRobotDescriptor>(
      ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/robots");
}

// Robot routes are addressed by the robot id alone, without the scene instance.
core::Result<RobotStateSnapshot> HTTPRuntimeClient::RobotState(const core::Context& ctx,
                                                               const std::string& robot_id) const {
  return ExchangeRecord<RobotStateSnapshot>(ctx, "GET", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/state",
                                            nullptr);
}

core::Result<std::vector<SensorDescriptor>> HTTPRuntimeClient::RobotSensors(const core::Context& ctx,
                                                                            const std::string& robot_id) const {
  return ExchangeList<SensorDescriptor>(ctx, "GET", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/sensors");
}

// A command refused with 400, 409 or 422 comes back as ErrConflict with the runtime's text.
core::Result<RobotCommandRecord> HTTPRuntimeClient::SubmitRobotCommand(const core::Context& ctx,
                                                                       const std::string& robot_id,
                                                                       const RobotDebugCommand& command) const {
  core::Json body = ToJson(command);
  return ExchangeRecord<RobotCommandRecord>(ctx, "POST", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/commands",
                                            &body);
}

core::Result<RobotCommandRecord> HTTPRuntimeClient::RobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                                 const std::string& command_id) const {
  return ExchangeRecord<RobotCommandRecord>(
      ctx, "GET", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/commands/" + EscapePathSegment(command_id),
      nullptr);
}

core::Result<RobotCommandRecord> HTTPRuntimeClient::StopRobotCommand(const core::Context& ctx,
                                                                     const std::string& robot_id,
                                                                     const std::string& command_id) const {
  // An empty object rather than a null body, so the request carries "{}" and a JSON Content-Type.
  core::Json body = core::Json::object();
  return ExchangeRecord<RobotCommandRecord>(
      ctx, "POST",
      "/api/v1/robots/" + EscapePathSegment(robot_id) + "/commands/" + EscapePathSegment(command_id) + "/stop", &body);
}

// scene_generation is sent as given and not checked here; a 409 from the runtime reaches the
// caller as ErrConflict.
core::Result<RobotCommandRecord> HTTPRuntimeClient::HoldRobot(const core::Context& ctx, const std::string& robot_id,
                                                              int64_t scene_generation) const {
  core::Json body = core::Json::object();
  body["scene_generation"] = scene_generation;
  return ExchangeRecord<RobotCommandRecord>(ctx, "POST", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/hold",
                                            &body);
}

core::Result<ViewerScene> HTTPRuntimeClient::GetViewerScene(const core::Context& ctx,
                                                            const std::string& instance_id) const {
  return ExchangeRecord<ViewerScene>(
      ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/viewer-scene", nullptr);
}

// Does not use JsonAnswer, so every status outside 2xx, 404 included, is a plain error without a
// sentinel.
core::Result<ViewerSceneContent> HTTPRuntimeClient::GetViewerSceneContent(const core::Context& ctx,
                                                                          const std::string& instance_id) const {
  // One byte more than allowed is requested, so that a file of exactly kMaxViewerBytes passes and
  // a longer one shows itself by its size.
  auto answer = Send(ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/viewer-scene/content",
                     nullptr, kMaxViewerBytes + 1, "创建 Viewer Scene 请求失败");
  if (!answer) return core::Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return core::Fail(fmt::format("Runtime Viewer Scene 请求失败 {}: {}", answer->status_line, answer->body));
  }
  if (MediaType(answer->content_type) != "model/gltf-binary") {
    return core::Fail(fmt::format("Runtime Viewer Scene Content-Type 无效: {}", core::Quote(answer->content_type)));
  }
  const std::string& bytes = answer->body;
  // A GLB file starts with a 12-byte header whose first four bytes are "glTF", so anything shorter
  // cannot be one. A body that was cut is refused even if its start looks right.
  if (bytes.size() < 12 || bytes.size() > kMaxViewerBytes || answer->cut || !bytes.starts_with("glTF")) {
    return core::Fail("Runtime Viewer Scene 不是有效的受限 GLB");
  }
  // bytes refers to the string that is moved here and must not be read afterwards.
  return ViewerSceneContent{std::move(answer->body), "model/gltf-binary"};
}

// The id and version are checked before anything is sent, so a refused one costs no request. The
// caller sets the size limit: with max_bytes 1000 the request allows 1001, a body of 1000 passes
// and one of 1001 is refused.
core::Result<VisualAssetFile> HTTPRuntimeClient::VisualAsset(const core::Context& ctx, const std::string& visual_id,
                                                             const std::string& version, size_t max_bytes) const {
  if (auto tokens = CheckVisualTokens(visual_id, version); !tokens) return core::Fail(tokens.error());
  auto answer = Send(
      ctx, "GET", "/api/v1/visual-assets/" + EscapePathSegment(visual_id) + "/" + EscapePathSegment(version) + ".glb",
      nullptr, max_bytes + 1, "创建 Runtime 视觉资源请求失败");
  if (!answer) return core::Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    // Only 404 gets a sentinel here, so callers can tell an asset the runtime does not have from
    // other failures.
    if (answer->status == 404) return core::Fail(WrapSentinel(ErrNotFound, answer->body));
    return core::Fail(fmt::format("Runtime 视觉资源请求失败 {}: {}", answer->status_line, answer->body));
  }
  if (MediaType(answer->content_type) != "model/gltf-binary") {
    return core::Fail(fmt::format("Runtime 视觉资源 Content-Type 无效: {}", core::Quote(answer->content_type)));
  }
  const std::string& bytes = answer->body;
  // Checked before the format, so an oversized body is reported as too large whatever it contains.
  if (bytes.size() > max_bytes || answer->cut) {
    return core::Fail(fmt::format("Runtime 视觉资源超过 {} bytes", max_bytes));
  }
  if (bytes.size() < 12 || !bytes.starts_with("glTF")) return core::Fail("Runtime 返回的视觉资源不是 GLB");
  return VisualAssetFile{std::move(answer->body), "model/gltf-binary"};
}

std::string HTTPRuntimeClient::StreamURL(const std::string& path) const {
  auto parsed = boost::urls::parse_uri_reference(endpoint_);
  if (!parsed) return "";
  // The parse result is only a view into endpoint_, so it is copied into an owning url before
  // being changed.
  boost::urls::url u(*parsed);
  u.set_scheme(Lower(u.scheme()) == "https" ? "wss" : "ws");
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

// Returns an empty string when the endpoint does not parse, so callers must check for it before
// connecting. The same holds for ScenePoseURL.
std::string HTTPRuntimeClient::SensorFramesURL(const std::string& robot_id, const std::string& sensor_id) const {
  return StreamURL("/api/v1/robots/" + EscapePathSegment(robot_id) + "/sensors/" + EscapePathSegment(sensor_id) +
                   "/stream");
}

std::string HTTPRuntimeClient::ScenePoseURL(const std::string& instance_id) const {
  return StreamURL("/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/pose-stream");
}

}  // namespace talveron::simulation
