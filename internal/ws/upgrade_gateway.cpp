/*
 * Drives one request from admission to the end of its connection. Handle keeps the stream, request
 * and admission in its coroutine frame, and lends the admission by reference to Prepare and
 * Release until Serve takes it over. Refusals from Admit and Prepare meet in one variable and
 * share one answer path.
 */
#include "internal/ws/upgrade_gateway.h"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

namespace talveron::ws {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Admitted = std::optional<std::expected<Admission, HttpRefusal>>;

// Takes pointers into Handle's frame, which stays suspended until this finishes. Admit therefore
// runs on another executor while the connection's coroutine waits.
asio::awaitable<Admitted> AdmitOn(UpgradeGateway* gateway, const UpgradeRequest* request) {
  co_return gateway->Admit(*request);
}

}  // namespace

asio::awaitable<std::optional<HttpRefusal>> UpgradeGateway::Prepare(Admission&, asio::any_io_executor) {
  co_return std::nullopt;
}

asio::awaitable<void> UpgradeGateway::Release(Admission&) { co_return; }

asio::awaitable<void> UpgradeGateway::Handle(boost::beast::tcp_stream stream, http::request<http::string_body> request,
                                             std::string remote) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  Admitted admitted;
  if (blocking_) {
    auto admitting = AdmitOn(this, &request.base());
    admitted = co_await asio::co_spawn(blocking_, std::move(admitting), asio::use_awaitable);
  } else {
    admitted = Admit(request.base());
  }
  std::optional<HttpRefusal> refused;
  // Both branches above fill the optional, so the first dereference is valid and the second test
  // reads the verdict.
  if (!*admitted) {
    refused = admitted->error();
  } else {
    auto executor = stream.get_executor();
    auto preparing = Prepare(**admitted, executor);
    refused = co_await std::move(preparing);
  }
  if (refused) {
    // The answer announces that the connection closes. Release is not called on this path, so a
    // Prepare that refuses must leave nothing behind that needs it.
    auto response = ErrorResponse(*refused, request.version(), false);
    auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // the client went away: nothing more to do
    boost::beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // The stream moves into the WebSocket here, so a plain HTTP refusal has to be sent before this
  // point.
  WebSocket ws(std::move(stream));
  ApplyUpgradeSettings(ws, (*admitted)->token);
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (!upgrade_failed_log_.empty()) {
      upgrade_logger_.Warn(upgrade_failed_log_, {{"error", ec.message()}, {"remote", remote}});
    }
    auto releasing = Release(**admitted);
    co_await std::move(releasing);
    co_return;
  }
  // Moved out only after a successful accept, because the failure branch still hands the admission
  // to Release.
  Admission admission = std::move(**admitted);
  auto serving = Serve(std::move(ws), std::move(admission), std::move(remote));
  co_await std::move(serving);
}

}  // namespace talveron::ws
