/*
 * Reads an upload's body on the stream up to the handler's cap, runs the handler on a worker and
 * sends the answer from the coroutine. The handler writes into a held answer, because the stream
 * is only written here, after the worker is done. Any method but POST is refused before the body
 * is read.
 */
#include "internal/server/chatapi/attachment_upload.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/server/chatapi/artifact_handler.h"
#include "internal/server/http/run_blocking.h"
#include "internal/server/http/write.h"

namespace talveron::server::chatapi {

namespace {
namespace attachment_upload_detail {

boost::asio::awaitable<void> ServeUpload(ArtifactHandler& handler, http::StreamExchange& ex) {
  http::Request& r = ex.request();
  if (r.method != "POST") {
    ex.Header().Set("Allow", "POST");
    core::Status sent = co_await ex.Reply(405, "");
    (void)sent;
    co_return;
  }
  http::HeldAnswer answer;
  std::optional<std::string> body =
      co_await http::ReadBodyAtMost(ex, static_cast<uint64_t>(handler.max_request_bytes()));
  if (!body) {
    http::WriteError(answer, 400, "BAD_REQUEST", kChooseImageMessage);
    co_await answer.Send(ex);
    co_return;
  }
  r.body = std::move(*body);
  body.reset();
  auto upload = [&] {
    handler.HandleUploadAttachment(answer, r);
    // Frees the form's bytes, up to the whole cap, before the answer is sent.
    r.body = std::string();
  };
  co_await http::RunBlocking(ex.workers(), upload);
  co_await answer.Send(ex);
}

}  // namespace attachment_upload_detail
}  // namespace

// Not a coroutine itself: the frame belongs to the function above.
boost::asio::awaitable<void> AttachmentUploadRoute::Serve(http::StreamExchange& exchange) {
  return attachment_upload_detail::ServeUpload(handler_, exchange);
}

}  // namespace talveron::server::chatapi
