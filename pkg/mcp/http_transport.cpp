/*
 * Carries MCP messages over HTTP with libcurl. Send posts one message through Perform and hands
 * what comes back, a JSON body or the events of a stream, to the sink. After Initialized a
 * listener thread may hold a GET stream open for messages the server sends unasked. Both share the
 * session id and protocol version under mu_, and each running Perform is listed in active_ so that
 * Close can wake it. Start must come before the first Send, because the sink is used unchecked.
 */
#include "pkg/mcp/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/curl_setup.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/sse.h"

namespace talveron::mcp {

namespace {

using httpstream::MediaType;
using httpstream::SafeUrl;

constexpr auto kDeleteLimit = std::chrono::seconds(1);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(30);

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Cuts to at most max bytes without splitting a UTF-8 character. If a three-byte character
// occupies bytes 299 to 301 and max is 300, the cut moves back over the continuation byte at 300
// and 299 bytes remain.
std::string_view Snippet(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

core::Error ClosedError() { return core::Error::WrapText("MCP 连接已关闭: 客户端已关闭", ErrConnectionClosed); }

}  // namespace

struct HttpTransport::Request {
  const char* method = "POST";
  std::string_view body;
  const char* accept = "application/json, text/event-stream";
  // Each message of an event stream; an error aborts the transfer and is
  // returned by Perform.
  std::function<core::Status(std::string_view)> deliver;
  // Checked after each message; true ends the transfer as complete.
  std::function<bool()> done;
  // The DELETE that ends the session runs while the transport closes.
  bool during_close = false;
};

struct HttpTransport::Outcome {
  long status = 0;
  std::string content_type;  // media type, lower case
  std::string session_id;
  bool event_stream = false;
  std::string body;  // the body unless it was an event stream
};

// The state of one transfer, living on Perform's stack and reached by curl's callbacks through
// their user pointer. Other threads touch it only through Wake, so mu guards just multi.
struct HttpTransport::Exchange {
  explicit Exchange(const Request& r, size_t max) : request(r), max_bytes(max), sse(max) {}

  void Wake() {
    core::MutexLock lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }

  static size_t OnHeader(char* buf, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim one) starts afresh.
      ex->outcome.content_type.clear();
      ex->outcome.session_id.clear();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Lower(line.substr(0, colon));
      std::string_view value = core::TrimSpace(line.substr(colon + 1));
      if (name == "content-type") ex->outcome.content_type = MediaType(value);
      if (name == "mcp-session-id") ex->outcome.session_id = std::string(value);
    }
    return size * n;
  }

  static size_t OnBody(char* buf, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view data(buf, size * n);
    if (!ex->mode_known) {
      // The headers are complete when the first body bytes arrive, so the kind of answer can be
      // settled here once. An event stream with an error status is collected as an ordinary body
      // for the error text.
      curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->outcome.status);
      ex->outcome.event_stream =
          ex->outcome.status >= 200 && ex->outcome.status < 300 && ex->outcome.content_type == "text/event-stream";
      ex->mode_known = true;
    }
    if (!ex->outcome.event_stream) {
      // Checked before appending, so the collected body never grows beyond max_bytes.
      if (ex->outcome.body.size() + data.size() > ex->max_bytes) {
        ex->failure = core::Error::WrapText(fmt::format("MCP server 发来的消息不合规: 应答超过 {} 字节", ex->max_bytes),
                                            ErrMalformedMessage);
        return 0;
      }
      ex->outcome.body.append(data);
      return size * n;
    }
    auto fed = ex->sse.Feed(data, [ex](const SseEvent& ev) -> core::Status {
      if (ev.event != "message") return core::Ok();
      if (ex->request.deliver) {
        if (auto st = ex->request.deliver(ev.data); !st) return st;
      }
      if (ex->request.done && ex->request.done()) {
        ex->finished_early = true;
        return core::Fail("finished");
      }
      return core::Ok();
    });
    if (fed) return size * n;
    // Returning 0 makes curl report a write error in both cases. finished_early marks the wanted
    // end, so that Perform does not take it for a failure.
    if (!ex->finished_early) ex->failure = fed.error();
    return 0;  // ends the transfer
  }

  const Request& request;
  const size_t max_bytes;
  SseParser sse;
  CURL* easy = nullptr;
  Outcome outcome;
  bool mode_known = false;
  bool finished_early = false;
  std::optional<core::Error> failure;
  char errbuf[CURL_ERROR_SIZE] = {};

  core::Mutex mu;
  CURLM* multi = nullptr;  // set while the transfer runs
};

// Members are initialized in the order the class declares them, so endpoint_ must be declared
// before proxy_, which reads it.
HttpTransport::HttpTransport(std::string endpoint, HttpOptions options)
    : endpoint_(std::move(endpoint)),
      options_(options),
      proxy_(httpstream::ProxyFor(endpoint_)),
      no_proxy_(httpstream::NoProxy()) {}

// Close joins the listener; destroying a std::thread that is still joinable would terminate the
// program.
HttpTransport::~HttpTransport() { Close(); }

core::Status HttpTransport::Start(MessageSink* sink) {
  sink_ = sink;
  return core::Ok();
}

std::string HttpTransport::SessionId() const {
  core::MutexLock lock(mu_);
  return session_id_;
}

// Runs one request on the calling thread until it completes, done() is satisfied, the context ends
// or the transport closes. An HTTP error status is not a failure here; it is returned in the
// Outcome for the caller to judge.
core::Result<HttpTransport::Outcome> HttpTransport::Perform(const core::Context& ctx, const Request& request) {
  Exchange ex(request, options_.max_message_bytes);
  std::string session_id, protocol_version;
  {
    core::MutexLock lock(mu_);
    if (closing_.load() && !request.during_close) return core::Fail(ClosedError());
    session_id = session_id_;
    protocol_version = protocol_version_;
  }
  if (auto err = ctx.Err()) return core::Fail(*err);

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return core::Fail(core::Error::WrapText("MCP 网络请求失败: 无法创建 HTTP 请求", ErrNetwork));
  }
  ex.easy = easy;
  curl_slist* headers = nullptr;
  // curl copies the string, so passing temporaries is fine.
  auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
  add(std::string("Accept: ") + request.accept);
  if (std::strcmp(request.method, "POST") == 0) add("Content-Type: application/json");
  add("Expect:");  // no 100-continue round trip before larger bodies
  if (!session_id.empty()) add("Mcp-Session-Id: " + session_id);
  if (!protocol_version.empty()) add("MCP-Protocol-Version: " + protocol_version);

  httpstream::EasySetup setup;
  setup.url = endpoint_.c_str();
  setup.headers = headers;
  setup.on_header = &Exchange::OnHeader;
  setup.on_body = &Exchange::OnBody;
  setup.user = &ex;
  setup.errbuf = ex.errbuf;
  setup.proxy = proxy_.c_str();
  setup.no_proxy = no_proxy_.c_str();
  httpstream::SetUpEasy(easy, setup);
  httpstream::SetMethod(easy, request.method, request.body);
  curl_multi_add_handle(multi, easy);
  {
    core::MutexLock lock(ex.mu);
    ex.multi = multi;
  }
  {
    core::MutexLock lock(mu_);
    // Registered before the loop checks closing_. A Close that came earlier is seen by that check,
    // and a later one finds this exchange and wakes it.
    active_.insert(&ex);
  }

  bool aborted = false;
  CURLcode result = CURLE_OK;
  {
    auto wake = ctx.OnDone([&ex] { ex.Wake(); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        // Any code other than CURLE_OK would do: it leads to the error branch below, which takes
        // its text from errbuf.
        result = CURLE_FAILED_INIT;
        std::snprintf(ex.errbuf, sizeof ex.errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done() || (closing_.load() && !request.during_close)) {
        aborted = true;
        break;
      }
      // Wake ends this wait early, and a wakeup sent just before the call also counts. The 1000 ms
      // only bounds the wait.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  {
    core::MutexLock lock(mu_);
    active_.erase(&ex);
  }
  {
    // After this a late Wake finds null and does not touch the handle that is about to be freed.
    core::MutexLock lock(ex.mu);
    ex.multi = nullptr;
  }
  // OnBody never ran for an answer without a body, such as a 202, so the status is read here while
  // the handle still exists.
  if (!ex.mode_known) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.outcome.status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  // The order matters: a failure or early finish raised in OnBody also shows up as a curl error,
  // so both are handled before result is looked at.
  if (ex.failure) return core::Fail(*ex.failure);
  if (ex.finished_early) return std::move(ex.outcome);
  if (aborted) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(ClosedError());
  }
  if (result != CURLE_OK) {
    std::string detail = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(result));
    return core::Fail(core::Error::WrapText(
        fmt::format("MCP 请求 {} {} 失败: {}", request.method, core::Quote(SafeUrl(endpoint_)), detail), ErrNetwork));
  }
  return std::move(ex.outcome);
}

core::Status HttpTransport::Send(const core::Context& ctx, std::string_view message,
                                 const std::function<bool()>& answered) {
  // Taken before the request, because a 404 means a lost session only if there was one to lose.
  std::string had_session = SessionId();
  Request request;
  request.body = message;
  request.deliver = [this](std::string_view text) { return sink_->Deliver(text); };
  request.done = answered;
  auto out = Perform(ctx, request);
  if (!out) return core::Fail(out.error());
  if (!out->session_id.empty()) {
    core::MutexLock lock(mu_);
    // The first id received is kept; later answers do not replace it.
    if (session_id_.empty()) session_id_ = out->session_id;
  }
  if (out->status == 404 && !had_session.empty()) {
    return core::Fail(
        core::Error::WrapText("MCP 连接已关闭: server 上的会话已不存在（HTTP 404）", ErrConnectionClosed));
  }
  if (out->status < 200 || out->status >= 300) {
    std::string_view body = Snippet(core::TrimSpace(out->body), 300);
    // The body becomes part of the text that IsConnError searches, so a 400 saying "session not
    // found" counts as a connection fault.
    return core::Fail(fmt::format("MCP server 应答 HTTP {}{}{}", out->status, body.empty() ? "" : ": ", body));
  }
  if (out->event_stream || core::TrimSpace(out->body).empty()) return core::Ok();
  if (out->content_type != "application/json") {
    return core::Fail(core::Error::WrapText(
        fmt::format("MCP server 发来的消息不合规: 应答类型 {} 既不是 application/json 也不是 text/event-stream",
                    core::Quote(out->content_type)),
        ErrMalformedMessage));
  }
  return sink_->Deliver(out->body);
}

void HttpTransport::Initialized(std::string_view protocol_version) {
  core::MutexLock lock(mu_);
  protocol_version_ = std::string(protocol_version);
  // Close sets closing_ under the same mutex, so either no listener starts here or Close finds its
  // stop_listening_. The joinable test prevents a second listener.
  if (!options_.listen || closing_.load() || listener_.joinable()) return;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  try {
    listener_ = std::thread([this, ctx] { ListenLoop(ctx); });
    stop_listening_ = cancel;
  } catch (const std::system_error&) {
    // Without the stream the server's notifications arrive only with the
    // answers to requests; everything else works.
    cancel();
  }
}

void HttpTransport::ListenLoop(core::Context ctx) {
  core::Duration retry = kFirstRetry;
  while (!ctx.Done()) {
    Request request;
    request.method = "GET";
    request.accept = "text/event-stream";
    request.deliver = [this](std::string_view text) {
      // A message on this stream answers no request of its own; a bad one
      // is reported to the requests waiting and the stream goes on.
      if (auto st = sink_->Deliver(text); !st) sink_->Fail(st.error());
      return core::Ok();
    };
    auto started = std::chrono::steady_clock::now();
    auto out = Perform(ctx, request);
    if (ctx.Done()) return;
    if (out) {
      // A stream that ended and a server error are worth another try, and so is a failed request,
      // which skips this check.
      bool offered = out->event_stream || out->status >= 500;
      if (!offered) return;  // 405 and the like: the server has no such stream
    }
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(1)) retry = kFirstRetry;
    if (!ctx.SleepFor(retry)) return;
    // The pauses run 1, 2, 4, 8, 16 and then 30 s, and start over after an attempt that lasted
    // more than a minute.
    retry = std::min<core::Duration>(retry * 2, kLastRetry);
  }
}

void HttpTransport::Close() {
  // Held to the end, so a second caller returns only after the first has finished closing.
  core::MutexLock close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  {
    core::MutexLock lock(mu_);
    closing_.store(true);
    // Perform removes its exchange under mu_, so the pointers stay valid while the lock is held
    // here.
    for (Exchange* ex : active_) ex->Wake();
  }
  core::CancelFunc stop;
  {
    core::MutexLock lock(mu_);
    stop = stop_listening_;
  }
  if (stop) stop();
  // Joined without mu_, which the listener's Perform needs to take itself off active_; holding it
  // here would deadlock.
  if (listener_.joinable()) listener_.join();
  if (!SessionId().empty()) {
    Request request;
    request.method = "DELETE";
    request.accept = "application/json, text/event-stream";
    // Without this flag Perform would refuse the request, since closing_ is already set.
    request.during_close = true;
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDeleteLimit);
    // The server forgets the session by itself when this fails.
    (void)Perform(ctx, request);
    cancel();
  }
}

}  // namespace talveron::mcp
