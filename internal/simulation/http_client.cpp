#include "internal/simulation/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/simulation/errors.h"
#include "internal/simulation/raw_json.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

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

core::Error DecodeError(const core::Error& cause) { return core::Error::Wrap("解析 Runtime 响应失败", cause); }

core::Result<core::Json> DecodeFirstValue(std::string_view body) {
  if (core::TrimSpace(body).empty()) return core::Fail(DecodeError(core::Error::New("响应体为空")));
  auto value = core::Parse(body.substr(0, RawValueEnd(body)));
  if (!value) return core::Fail(DecodeError(value.error()));
  return std::move(*value);
}

// A Content-Type value's media type in lower case, without parameters;
// empty when it is not "type/subtype".
std::string MediaType(std::string_view header) {
  std::string type = Lower(core::TrimSpace(header.substr(0, header.find(';'))));
  size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return "";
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

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The connection cache shared by the client's requests.
struct HTTPRuntimeClient::Shared {
  Shared() {
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 8;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
};

struct HTTPRuntimeClient::Answer {
  long status = 0;
  std::string status_line;  // "500 Internal Server Error"
  std::string content_type;
  std::string body;
  bool cut = false;  // the body went on beyond the limit
};

namespace {

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  size_t ok_limit = 0;
  std::string reason;
  std::string content_type;
  std::string body;
  bool cut = false;
  std::mutex mu;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }

  static size_t OnHeader(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->content_type.clear();
      t->reason.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) t->reason = std::string(core::TrimSpace(line.substr(sp2 + 1)));
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (Lower(line.substr(0, colon)) == "content-type") {
        t->content_type = std::string(core::TrimSpace(line.substr(colon + 1)));
      }
    }
    return size * n;
  }

  static size_t OnBody(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    size_t limit = (status >= 200 && status <= 299) ? t->ok_limit : HTTPRuntimeClient::kMaxErrorBytes;
    size_t len = size * n;
    size_t room = limit > t->body.size() ? limit - t->body.size() : 0;
    if (len > room) {
      t->body.append(buf, room);
      t->cut = true;
      return 0;  // ends the transfer; what was read is used
    }
    t->body.append(buf, len);
    return len;
  }
};

}  // namespace

HTTPRuntimeClient::HTTPRuntimeClient(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout), shared_(std::make_unique<Shared>()) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

HTTPRuntimeClient::~HTTPRuntimeClient() = default;

core::Result<HTTPRuntimeClient::Answer> HTTPRuntimeClient::Send(const core::Context& ctx, const char* method,
                                                                const std::string& path, const std::string* body_json,
                                                                size_t ok_limit, const char* build_error) const {
  const std::string url = endpoint_ + path;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) {
    return core::Fail(core::Error::Wrap(build_error, core::Error::New(fmt::format("无效的 URL {}", core::Quote(url)))));
  }
  auto unavailable = [&](std::string_view detail) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, fmt::format("{} {}: {}", method, url, detail)));
  };
  if (auto err = ctx.Err()) return unavailable(err->Message());

  auto limit = timeout_;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->Sub(core::Time::Now()));
    if (left.count() <= 0) return unavailable("context deadline exceeded");
    limit = std::min(limit, left);
  }

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return core::Fail(core::Error::Wrap(build_error, core::Error::New("libcurl 初始化失败")));
  }
  Transfer t;
  t.easy = easy;
  t.ok_limit = ok_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  if (body_json) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  if (shared_->share) curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    const std::string& data = body_json ? *body_json : std::string();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, data.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(t.mu);
    t.multi = multi;
  }
  bool aborted = false;
  CURLcode result = CURLE_OK;
  {
    auto wake = ctx.OnDone([&t] { t.Wake(); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  {
    std::lock_guard lock(t.mu);
    t.multi = nullptr;
  }
  Answer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (aborted) return unavailable(ctx.Err() ? ctx.Err()->Message() : "context canceled");
  if (result == CURLE_WRITE_ERROR && t.cut) result = CURLE_OK;  // stopped at the read limit
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT && limit < timeout_) return unavailable("context deadline exceeded");
    return unavailable(errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(result)));
  }
  std::string reason = t.reason.empty() ? std::string(ReasonPhrase(answer.status)) : t.reason;
  answer.status_line = reason.empty() ? std::to_string(answer.status) : fmt::format("{} {}", answer.status, reason);
  answer.content_type = std::move(t.content_type);
  answer.body = std::move(t.body);
  answer.cut = t.cut;
  return answer;
}

core::Result<core::Json> HTTPRuntimeClient::Exchange(const core::Context& ctx, const char* method,
                                                     const std::string& path, const core::Json* body) const {
  std::string encoded;
  if (body) {
    auto text = core::MarshalChecked(*body);
    if (!text) return core::Fail(core::Error::Wrap("编码 Runtime 请求失败", text.error()));
    encoded = std::move(*text);
  }
  auto answer = Send(ctx, method, path, body ? &encoded : nullptr, kMaxAnswerBytes, "创建 Runtime 请求失败");
  if (!answer) return core::Fail(answer.error());
  return JsonAnswer(*answer);
}

core::Result<core::Json> HTTPRuntimeClient::JsonAnswer(const Answer& answer) const {
  if (answer.status >= 200 && answer.status <= 299) {
    if (answer.status == 204) return core::Json(nullptr);
    return DecodeFirstValue(answer.body);
  }
  if (answer.status == 400 || answer.status == 409 || answer.status == 422) {
    return core::Fail(WrapSentinel(ErrConflict, answer.body));
  }
  if (answer.status == 404) return core::Fail(WrapSentinel(ErrNotFound, answer.body));
  return core::Fail(fmt::format("Runtime 请求失败 {}: {}", answer.status_line, answer.body));
}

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
    if (!item.is_null()) {
      if (auto s = FromJson(item, rec); !s) return core::Fail(DecodeError(s.error()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

core::Status HTTPRuntimeClient::Health(const core::Context& ctx) const {
  auto value = Exchange(ctx, "GET", "/healthz", nullptr);
  if (!value) return core::Fail(value.error());
  return core::Ok();
}

core::Result<RuntimeInfo> HTTPRuntimeClient::Runtime(const core::Context& ctx) const {
  auto info = ExchangeRecord<RuntimeInfo>(ctx, "GET", "/api/v1/runtime", nullptr);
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

core::Result<SceneInstance> HTTPRuntimeClient::StartScene(const core::Context& ctx, const std::string& scene_key,
                                                          SceneStartRequest request) const {
  request.runtime_installation_id.clear();
  if (core::TrimUnicodeSpace(request.render_backend).empty()) request.render_backend = "auto";
  core::Json body = ToJson(request);
  return ExchangeRecord<SceneInstance>(ctx, "POST", "/api/v1/scenes/" + EscapePathSegment(scene_key) + "/instances",
                                       &body);
}

core::Result<SceneInstance> HTTPRuntimeClient::Scene(const core::Context& ctx, const std::string& instance_id) const {
  return ExchangeRecord<SceneInstance>(ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id),
                                       nullptr);
}

core::Result<SceneInstance> HTTPRuntimeClient::SceneOperation(const core::Context& ctx, const std::string& instance_id,
                                                              const std::string& operation,
                                                              const core::Json* body) const {
  return ExchangeRecord<SceneInstance>(
      ctx, "POST", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/" + operation, body);
}

core::Result<SceneSnapshot> HTTPRuntimeClient::GetSceneSnapshot(const core::Context& ctx,
                                                                const std::string& instance_id) const {
  auto answer = Send(ctx, "GET", "/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/snapshot", nullptr,
                     kMaxAnswerBytes, "创建 Runtime 请求失败");
  if (!answer) return core::Fail(answer.error());
  auto value = JsonAnswer(*answer);
  if (!value) return core::Fail(value.error());
  if (value->is_null()) return SceneSnapshot{};
  auto snapshot = DecodeSceneSnapshot(answer->body.substr(0, RawValueEnd(answer->body)));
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

core::Result<RobotStateSnapshot> HTTPRuntimeClient::RobotState(const core::Context& ctx,
                                                               const std::string& robot_id) const {
  return ExchangeRecord<RobotStateSnapshot>(ctx, "GET", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/state",
                                            nullptr);
}

core::Result<std::vector<SensorDescriptor>> HTTPRuntimeClient::RobotSensors(const core::Context& ctx,
                                                                            const std::string& robot_id) const {
  return ExchangeList<SensorDescriptor>(ctx, "GET", "/api/v1/robots/" + EscapePathSegment(robot_id) + "/sensors");
}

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
  core::Json body = core::Json::object();
  return ExchangeRecord<RobotCommandRecord>(
      ctx, "POST",
      "/api/v1/robots/" + EscapePathSegment(robot_id) + "/commands/" + EscapePathSegment(command_id) + "/stop", &body);
}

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

core::Result<ViewerSceneContent> HTTPRuntimeClient::GetViewerSceneContent(const core::Context& ctx,
                                                                          const std::string& instance_id) const {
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
  if (bytes.size() < 12 || bytes.size() > kMaxViewerBytes || answer->cut || !bytes.starts_with("glTF")) {
    return core::Fail("Runtime Viewer Scene 不是有效的受限 GLB");
  }
  return ViewerSceneContent{std::move(answer->body), "model/gltf-binary"};
}

core::Result<VisualAssetFile> HTTPRuntimeClient::VisualAsset(const core::Context& ctx, const std::string& visual_id,
                                                             const std::string& version) const {
  if (auto tokens = CheckVisualTokens(visual_id, version); !tokens) return core::Fail(tokens.error());
  auto answer = Send(
      ctx, "GET", "/api/v1/visual-assets/" + EscapePathSegment(visual_id) + "/" + EscapePathSegment(version) + ".glb",
      nullptr, kMaxVisualAssetBytes + 1, "创建 Runtime 视觉资源请求失败");
  if (!answer) return core::Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (answer->status == 404) return core::Fail(WrapSentinel(ErrNotFound, answer->body));
    return core::Fail(fmt::format("Runtime 视觉资源请求失败 {}: {}", answer->status_line, answer->body));
  }
  if (MediaType(answer->content_type) != "model/gltf-binary") {
    return core::Fail(fmt::format("Runtime 视觉资源 Content-Type 无效: {}", core::Quote(answer->content_type)));
  }
  const std::string& bytes = answer->body;
  if (bytes.size() > kMaxVisualAssetBytes || answer->cut) {
    return core::Fail(fmt::format("Runtime 视觉资源超过 {} bytes", kMaxVisualAssetBytes));
  }
  if (bytes.size() < 12 || !bytes.starts_with("glTF")) return core::Fail("Runtime 返回的视觉资源不是 GLB");
  return VisualAssetFile{std::move(answer->body), "model/gltf-binary"};
}

std::string HTTPRuntimeClient::StreamURL(const std::string& path) const {
  auto parsed = boost::urls::parse_uri_reference(endpoint_);
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  u.set_scheme(Lower(u.scheme()) == "https" ? "wss" : "ws");
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::string HTTPRuntimeClient::SensorFramesURL(const std::string& robot_id, const std::string& sensor_id) const {
  return StreamURL("/api/v1/robots/" + EscapePathSegment(robot_id) + "/sensors/" + EscapePathSegment(sensor_id) +
                   "/stream");
}

std::string HTTPRuntimeClient::ScenePoseURL(const std::string& instance_id) const {
  return StreamURL("/api/v1/scene-instances/" + EscapePathSegment(instance_id) + "/pose-stream");
}

}  // namespace talveron::simulation
