#include "internal/agent/model/http_event_stream.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include "internal/agent/kernel/model_error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/httpstream/curl_setup.h"

namespace talveron::agent::model {

namespace {

using httpstream::MediaType;
using httpstream::SafeUrl;

// The most of a failed answer's body that is read.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// The longest wait for network activity before the context is looked at
// again (its end also wakes the wait at once).
constexpr int kPollMillis = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The provider's own words in a failed answer's body: the message of an
// {"error": {"message": …}} or {"error": "…"} or {"message": …} object,
// with the error's type when it names one; otherwise the body itself.
std::string ProviderMessage(std::string_view body) {
  std::string_view trimmed = core::TrimSpace(body);
  auto parsed = core::Parse(trimmed);
  if (parsed && parsed->is_object()) {
    const core::Json& doc = *parsed;
    auto text_at = [](const core::Json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (auto err = doc.find("error"); err != doc.end()) {
      if (err->is_string()) return err->get<std::string>();
      if (err->is_object()) {
        std::string message = text_at(*err, "message");
        std::string type = text_at(*err, "type");
        if (!message.empty() && !type.empty()) return type + ": " + message;
        if (!message.empty()) return message;
      }
    }
    if (std::string message = text_at(doc, "message"); !message.empty()) return message;
  }
  return std::string(trimmed);
}

}  // namespace

std::string ProviderText(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  std::string out(text);
  if (!secret.empty()) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  if (out.size() <= max_bytes) return out;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out + "…";
}

core::Error ModelFailure(const ModelHttpRequest& request, long http_status, std::string text) {
  kernel::ModelRequestFailure failure;
  failure.component = request.component;
  failure.http_status = static_cast<int>(http_status);
  return core::Error::New(ProviderText(text, request.secret, 4096)).WithData(std::move(failure));
}

// Shared with the context's wake-up callback, which may run on another
// thread while the exchange is being torn down.
struct Waker {
  void Wake() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  core::Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
};

struct HttpEventStream::State {
  ModelHttpRequest request;
  DataHandler on_data;
  core::Context ctx;
  std::string proxy;
  std::string no_proxy;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<void> wake_on_done;
  char errbuf[CURL_ERROR_SIZE] = {};

  long status = 0;
  std::string content_type;
  bool headers_done = false;
  bool streaming = false;   // a successful event-stream answer: bytes go to on_data
  std::string failed_body;  // the body of any other answer, up to kMaxErrorBody
  bool body_cut = false;    // failed_body reached its bound and reading stopped
  std::optional<core::Error> data_error;
  // A failure met while Open read the head of a successful answer (the
  // body's first bytes may come with it); Step returns it in its turn.
  std::optional<core::Error> deferred;
  bool polled = false;  // a perform happened, so the next step waits first
  bool finished = false;

  ~State() {
    wake_on_done.reset();  // waits for a wake-up running on another thread
    {
      core::MutexLock lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static size_t OnHeader(char* buf, size_t size, size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    std::string_view line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      st->content_type.clear();  // a new answer after an interim one starts afresh
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        st->status = code;
        st->headers_done = true;
        // A successful answer is an event stream unless it says it is a
        // JSON document (a provider that ignored the stream flag, or a
        // gateway's error); some servers name no type or a plain one.
        st->streaming = code >= 200 && code < 300 && st->content_type != "application/json";
      }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (Lower(line.substr(0, colon)) == "content-type") st->content_type = MediaType(line.substr(colon + 1));
    }
    return size * n;
  }

  static size_t OnBody(char* buf, size_t size, size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    std::string_view data(buf, size * n);
    if (st->streaming) {
      if (auto ok = st->on_data(data); !ok) {
        st->data_error = ok.error();
        return 0;  // ends the transfer
      }
      return size * n;
    }
    std::size_t room = kMaxErrorBody - st->failed_body.size();
    st->failed_body.append(data.substr(0, room));
    if (data.size() > room) {
      st->body_cut = true;
      return 0;
    }
    return size * n;
  }

  core::Error NetworkError(CURLcode code) const {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    kernel::ModelRequestFailure failure;
    failure.component = request.component;
    failure.http_status = static_cast<int>(status);
    failure.network = true;
    failure.timeout = code == CURLE_OPERATION_TIMEDOUT;
    std::string text;
    if (failure.timeout && request.timeout.count() > 0) {
      text = fmt::format("模型端点 {} 的请求 POST {} 超时（时限 {}）: {}", core::Quote(request.endpoint_name),
                         SafeUrl(request.url), core::FormatDuration(request.timeout), detail);
    } else if (failure.timeout) {
      text = fmt::format("模型端点 {} 的请求 POST {} 超时: {}", core::Quote(request.endpoint_name),
                         SafeUrl(request.url), detail);
    } else {
      text = fmt::format("模型端点 {} 的请求 POST {} 失败: {}", core::Quote(request.endpoint_name),
                         SafeUrl(request.url), detail);
    }
    return core::Error::New(ProviderText(text, request.secret, 4096)).WithData(std::move(failure));
  }

  core::Error AnswerError() const {
    std::string message = ProviderText(ProviderMessage(failed_body), request.secret);
    std::string text;
    if (status >= 200 && status < 300) {
      text = fmt::format("模型端点 {} 没有以事件流应答（HTTP {}，{}）", core::Quote(request.endpoint_name), status,
                         content_type);
    } else {
      text = fmt::format("模型端点 {} 应答 HTTP {}", core::Quote(request.endpoint_name), status);
    }
    if (!message.empty()) text += ": " + message;
    return ModelFailure(request, status, std::move(text));
  }

  core::Result<bool> Step() {
    if (deferred) {
      core::Error err = std::move(*deferred);
      deferred.reset();
      return core::Fail(std::move(err));
    }
    if (finished) return false;
    if (polled && !ctx.Done()) curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (auto err = ctx.Err()) {
      finished = true;
      return core::Fail(*err);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    polled = true;
    if (mc != CURLM_OK) {
      finished = true;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return core::Fail(NetworkError(CURLE_FAILED_INIT));
    }
    if (data_error) {
      finished = true;
      return core::Fail(*data_error);
    }
    if (running > 0) return true;
    finished = true;
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body_cut)) return core::Fail(NetworkError(result));
    return false;
  }
};

HttpEventStream::HttpEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpEventStream::~HttpEventStream() = default;

long HttpEventStream::HttpStatus() const { return state_->status; }

core::Result<bool> HttpEventStream::Step() { return state_->Step(); }

core::Result<std::unique_ptr<HttpEventStream>> HttpEventStream::Open(const core::Context& ctx, ModelHttpRequest request,
                                                                     DataHandler on_data) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto st = std::make_unique<State>();
  st->request = std::move(request);
  st->on_data = std::move(on_data);
  st->ctx = ctx;
  st->proxy = httpstream::ProxyFor(st->request.url);
  st->no_proxy = httpstream::NoProxy();
  st->easy = curl_easy_init();
  st->multi = curl_multi_init();
  if (st->easy == nullptr || st->multi == nullptr) {
    std::snprintf(st->errbuf, sizeof st->errbuf, "无法创建 HTTP 请求");
    return core::Fail(st->NetworkError(CURLE_FAILED_INIT));
  }
  for (const auto& line : st->request.headers) st->headers = curl_slist_append(st->headers, line.c_str());
  st->headers = curl_slist_append(st->headers, "Content-Type: application/json");
  st->headers = curl_slist_append(st->headers, "Accept: text/event-stream");
  st->headers = curl_slist_append(st->headers, "Expect:");  // no 100-continue round trip

  CURL* easy = st->easy;
  httpstream::EasySetup setup;
  setup.url = st->request.url.c_str();
  setup.headers = st->headers;
  setup.on_header = &State::OnHeader;
  setup.on_body = &State::OnBody;
  setup.user = st.get();
  setup.errbuf = st->errbuf;
  setup.proxy = st->proxy.c_str();
  setup.no_proxy = st->no_proxy.c_str();
  httpstream::SetUpEasy(easy, setup);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // whatever compression libcurl can undo
  httpstream::SetMethod(easy, "POST", st->request.body);
  if (st->request.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(st->request.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  curl_multi_add_handle(st->multi, easy);
  {
    core::MutexLock lock(st->waker->mu);
    st->waker->multi = st->multi;
  }
  st->wake_on_done = ctx.OnDone([waker = st->waker] { waker->Wake(); });

  while (!st->headers_done) {
    auto more = st->Step();
    if (!more) {
      // Faults in the body of a successful answer belong to the stream,
      // after the fragments that came before them.
      if (!st->headers_done || !st->streaming) return core::Fail(more.error());
      st->deferred = more.error();
      break;
    }
    if (!*more) break;
  }
  if (!st->headers_done) {
    // The transfer ended without a complete answer head.
    return core::Fail(st->NetworkError(CURLE_GOT_NOTHING));
  }
  if (!st->streaming) {
    while (true) {
      auto more = st->Step();
      if (!more) return core::Fail(more.error());
      if (!*more) break;
    }
    return core::Fail(st->AnswerError());
  }
  return std::unique_ptr<HttpEventStream>(new HttpEventStream(std::move(st)));
}

}  // namespace talveron::agent::model
