// POST /api/v1/chat/attachments as a streaming route: the request body is
// read through its cap (the handler's max_request_bytes()) before anything else,
// so a longer body is refused as soon as its declared length or its bytes
// pass the cap, and never more than the cap and one byte is held. The form
// is then handled by ArtifactHandler::HandleUploadAttachment on a worker.
#pragma once

#include "internal/server/http/stream.h"

namespace talveron::server::chatapi {

class ArtifactHandler;

class AttachmentUploadRoute final : public http::StreamHandler {
 public:
  // handler must outlive the route.
  explicit AttachmentUploadRoute(ArtifactHandler& handler) : handler_(handler) {}

  boost::asio::awaitable<void> Serve(http::StreamExchange& exchange) override;

 private:
  ArtifactHandler& handler_;
};

}  // namespace talveron::server::chatapi
