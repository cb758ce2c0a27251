// JSON-RPC 2.0 over a transport: numbered requests matched with their
// answers, notifications both ways, and the server's own requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/mcp/transport.h"

namespace talveron::mcp {

using Json = nlohmann::ordered_json;

// The error object of a JSON-RPC answer, carried as data of the error that
// Call returns for it.
struct RpcError {
  int64_t code = 0;
  std::string message;
};

struct SessionHandlers {
  // A notification of the server, by method name.
  std::function<void(std::string_view method)> on_notification;
  // The connection showed a fault (ended, or a malformed message).
  std::function<void(const core::Error& err)> on_fault;
};

class Session final : public MessageSink {
 public:
  // transport must outlive the session's use; handlers run on the thread
  // that delivers the message, with no lock of the session held.
  Session(Transport* transport, SessionHandlers handlers);
  ~Session() override;

  // Sends a request and waits for its answer: the result value, or an error
  // for an error answer, a transport failure, a malformed answer or the end
  // of ctx (then the context's own error, and the server is told that the
  // request was cancelled). params may be null (none sent).
  core::Result<Json> Call(const core::Context& ctx, std::string_view method, const Json* params) EXCLUDES(mu_);
  // Sends a notification.
  core::Status Notify(const core::Context& ctx, std::string_view method, const Json* params) EXCLUDES(mu_);

  // Fails waiting requests and refuses new ones.
  void Close() EXCLUDES(mu_);

  core::Status Deliver(std::string_view text) override EXCLUDES(mu_);
  void Fail(const core::Error& err) override EXCLUDES(mu_);
  void Closed(const core::Error& err) override EXCLUDES(mu_);

  struct Pending;

 private:
  void Answer(const Json& id, const Json& result_or_error, bool is_error);
  void SendCancelled(int64_t id, const core::Error& reason);
  void FailAll(const core::Error& err) REQUIRES(mu_);
  core::Error Malformed(std::string_view detail, std::string_view text);

  Transport* const transport_;
  const SessionHandlers handlers_;

  core::Mutex mu_;
  core::CondVar cv_;
  int64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::optional<core::Error> closed_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcp
