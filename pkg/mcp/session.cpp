/*
 * Matches answers to requests across threads. Call records a Pending under a new id, sends the
 * message and sleeps on cv_ until a result is stored or its context ends; Deliver stores the
 * answer, while Fail, Closed and Close store an error for everyone waiting. pending_, next_id_ and
 * closed_ are guarded by mu_, which is not held while a message is sent or a handler runs, because
 * both may lead back into the session.
 */
#include "pkg/mcp/session.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/mcp/errors.h"

namespace talveron::mcp {

// An empty result means still waiting; once set it holds either the answer's value or an error.
// Call and the map share ownership, so Call can read it after the entry is erased.
struct Session::Pending {
  std::optional<core::Result<Json>> result;
};

namespace {

// How long the session waits to tell the server about a cancelled request
// or to answer one of the server's requests.
constexpr auto kSideMessageLimit = std::chrono::seconds(1);

// At most max bytes of text, cut at a character boundary.
std::string_view MessageSnippet(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped, and it exists because text is longer than max. While it
  // is a UTF-8 continuation byte the cut moves back: with max 200 and a three-byte character at
  // 199 to 201, end goes from 200 to 199.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

Session::Session(Transport* transport, SessionHandlers handlers)
    : transport_(transport), handlers_(std::move(handlers)) {}

Session::~Session() { Close(); }

core::Error Session::Malformed(std::string_view detail, std::string_view text) {
  std::string_view cut = MessageSnippet(text, 200);
  return core::Error::WrapText(fmt::format("MCP server 发来的消息不合规: {}: {}{}", detail, core::Quote(cut),
                                           cut.size() < text.size() ? "…" : ""),
                               ErrMalformedMessage);
}

core::Result<Json> Session::Call(const core::Context& ctx, std::string_view method, const Json* params) {
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    core::MutexLock lock(mu_);
    // Checked under the same lock that registers the request, so a closing session either refuses
    // it here or finds it in pending_ and fails it.
    if (closed_) return core::Fail(*closed_);
    // Ids rise and are not reused, so a late answer to an abandoned request cannot match a newer
    // one. The entry is made before sending because the answer may arrive while Send still runs.
    id = next_id_++;
    pending_[id] = pending;
  }
  auto forget = [&] {
    core::MutexLock lock(mu_);
    pending_.erase(id);
  };
  // Nothing has been sent yet, so the server needs no cancellation notice.
  if (auto err = ctx.Err()) {
    forget();
    return core::Fail(*err);
  }

  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  if (params) message["params"] = *params;
  // Lets the transport ask during Send whether the result is already there. It takes mu_, so Send
  // must be called without the lock.
  auto answered = [this, pending] {
    core::MutexLock lock(mu_);
    return pending->result.has_value();
  };
  if (auto sent = transport_->Send(ctx, core::Marshal(message), answered); !sent) {
    forget();
    const core::Error& err = sent.error();
    if (IsConnError(err) && handlers_.on_fault) handlers_.on_fault(err);
    // The server may have received the request before the context ended, so it is told. initialize
    // is left out because the protocol does not allow a client to cancel it.
    if (auto ctx_err = ctx.Err(); ctx_err && method != "initialize") SendCancelled(id, *ctx_err);
    return core::Fail(err);
  }

  core::MutexLock lock(mu_);
  // Such a transport delivers answers before Send returns. With no result by now none will follow,
  // and waiting would last until ctx ends.
  if (!pending->result && transport_->AnswersOnSend()) {
    pending_.erase(id);
    lock.Unlock();
    core::Error err = core::Error::WrapText(
        fmt::format("MCP 连接已关闭: server 的应答在请求 {} 的结果之前结束", core::Quote(method)), ErrConnectionClosed);
    if (handlers_.on_fault) handlers_.on_fault(err);
    return core::Fail(err);
  }
  if (!pending->result) {
    // The callback below takes mu_, so the lock is not held while it is registered or
    // unregistered.
    lock.Unlock();
    {
      // Declared in this order so that the lock is released before the
      // callback is unregistered (which waits for a running callback).
      auto wake = ctx.OnDone([this] {
        // Taking the lock keeps the wake-up from falling between a waiter's check of ctx and its
        // sleep, where it would be lost.
        core::MutexLock wake_lock(mu_);
        cv_.NotifyAll();
      });
      core::MutexLock wait_lock(mu_);
      cv_.Wait(wait_lock, [&]() REQUIRES(mu_) { return pending->result.has_value() || ctx.Done(); });
    }
    lock.Lock();
  }
  pending_.erase(id);
  // A result that came in as the context ended still wins over the context's error.
  if (pending->result) return std::move(*pending->result);
  lock.Unlock();
  core::Error err = ctx.Err().value_or(core::ErrCanceled);
  if (method != "initialize") SendCancelled(id, err);
  return core::Fail(err);
}

core::Status Session::Notify(const core::Context& ctx, std::string_view method, const Json* params) {
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail(*closed_);
  }
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  if (params) message["params"] = *params;
  return transport_->Send(ctx, core::Marshal(message), {});
}

void Session::SendCancelled(int64_t id, const core::Error& reason) {
  Json params = Json::object();
  params["requestId"] = id;
  params["reason"] = reason.Message();
  // Starts from Background because the caller's own context has already ended and would stop the
  // notice too.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kSideMessageLimit);
  // The request has already failed; the server not hearing of it changes
  // nothing for the caller.
  (void)Notify(ctx, "notifications/cancelled", &params);
  cancel();
}

void Session::Answer(const Json& id, const Json& result_or_error, bool is_error) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message[is_error ? "error" : "result"] = result_or_error;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kSideMessageLimit);
  // A lost answer to the server's own request is the server's to notice.
  (void)transport_->Send(ctx, core::Marshal(message), {});
  cancel();
}

// Fails only for text that cannot be tied to a waiting request. A bad answer with a usable id
// returns Ok and fails just that request.
core::Status Session::Deliver(std::string_view text) {
  auto parsed = core::Parse(text);
  if (!parsed) {
    core::Error err = Malformed("不是 JSON", text);
    if (handlers_.on_fault) handlers_.on_fault(err);
    return core::Fail(err);
  }
  const Json& msg = *parsed;
  auto malformed = [&](std::string_view detail) {
    core::Error err = Malformed(detail, text);
    if (handlers_.on_fault) handlers_.on_fault(err);
    return core::Fail(err);
  };
  if (!msg.is_object()) return malformed("不是 JSON 对象");
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") return malformed("缺少 \"jsonrpc\": \"2.0\"");

  auto method = msg.find("method");
  auto id = msg.find("id");
  // A message with a method is a request if it has an id and a notification if not; without a
  // method it can only be an answer.
  if (method != msg.end()) {
    if (!method->is_string()) return malformed("method 不是文本");
    std::string name = method->get<std::string>();
    if (id == msg.end()) {
      if (handlers_.on_notification) handlers_.on_notification(name);
      return core::Ok();
    }
    if (!id->is_string() && !id->is_number_integer()) return malformed("请求 id 既不是文本也不是整数");
    // The one server request that gets a result; the others are answered with an error so that the
    // server does not wait for them.
    if (name == "ping") {
      Answer(*id, Json::object(), false);
    } else {
      Json error = Json::object();
      error["code"] = -32601;
      error["message"] = "Method not found";
      Answer(*id, error, true);
    }
    return core::Ok();
  }

  if (id == msg.end()) return malformed("既不是请求、通知也不是应答");
  if (!id->is_number_integer()) {
    // No request of this client has such an id.
    return malformed("应答 id 不是整数");
  }
  // A malformed answer fails the request it answers; the connection is
  // reported faulty, but the answer is not refused here, so that no other
  // request fails with it.
  auto result = msg.find("result");
  auto error = msg.find("error");
  std::optional<core::Result<Json>> outcome;
  std::optional<core::Error> fault;
  if (error != msg.end() && result == msg.end()) {
    // For an error that is not an object both iterators stay at end; the check below tests
    // is_object first, so they are not dereferenced.
    auto code = error->is_object() ? error->find("code") : error->end();
    auto message = error->is_object() ? error->find("message") : error->end();
    if (!error->is_object() || code == error->end() || !code->is_number_integer() || message == error->end() ||
        !message->is_string()) {
      fault = Malformed("错误应答缺少 code 或 message", text);
      outcome = core::Fail(*fault);
    } else {
      RpcError rpc{code->get<int64_t>(), message->get<std::string>()};
      outcome =
          core::Fail(core::Error::New(fmt::format("MCP server 返回错误 {}: {}", rpc.code, rpc.message)).WithData(rpc));
    }
  } else if (result != msg.end() && error == msg.end()) {
    outcome = *result;
  } else {
    fault = Malformed("应答须有 result 或 error 之一", text);
    outcome = core::Fail(*fault);
  }
  // Runs before the result is stored, so on_fault has returned by the time the waiting Call can
  // see this outcome.
  if (fault && handlers_.on_fault) handlers_.on_fault(*fault);

  core::MutexLock lock(mu_);
  auto it = pending_.find(id->get<int64_t>());
  // An answer nobody waits for belongs to a request given up on.
  if (it != pending_.end() && !it->second->result) {
    // Only the first outcome is kept; a second answer with the same id is dropped.
    it->second->result = std::move(outcome);
    // All calls share one condition variable and each checks its own Pending, so waking a single
    // one could pick the wrong caller.
    cv_.NotifyAll();
  }
  return core::Ok();
}

// Results already stored are kept. The entries stay in the map, since each Call erases its own.
void Session::FailAll(const core::Error& err) {
  for (auto& [id, pending] : pending_) {
    if (!pending->result) pending->result = core::Fail(err);
  }
  cv_.NotifyAll();
}

// Fails the requests waiting now but leaves closed_ unset, so later calls may still be sent.
void Session::Fail(const core::Error& err) {
  {
    core::MutexLock lock(mu_);
    FailAll(err);
  }
  if (handlers_.on_fault) handlers_.on_fault(err);
}

// The first reason stays in closed_ and is what later calls get; requests waiting now fail with
// err.
void Session::Closed(const core::Error& err) {
  {
    core::MutexLock lock(mu_);
    if (!closed_) closed_ = err;
    FailAll(err);
  }
  if (handlers_.on_fault) handlers_.on_fault(err);
}

// Unlike Closed it does not call on_fault, since the end comes from this side. Repeating it keeps
// the first reason.
void Session::Close() {
  core::MutexLock lock(mu_);
  if (!closed_) closed_ = core::Error::WrapText("MCP 连接已关闭: 客户端已关闭", ErrConnectionClosed);
  FailAll(*closed_);
}

}  // namespace talveron::mcp
