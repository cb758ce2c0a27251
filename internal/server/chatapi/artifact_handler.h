// The HTTP routes of a user's artifacts under /api/v1/chat: chat images
// uploaded as attachments, files of a project workspace registered as
// artifacts, the user's artifact list, downloads and deletes. Every "not
// found" answers CHAT_SESSION_NOT_FOUND and every refused request
// BAD_REQUEST (status 400 or 413), as the conversation routes do; only the
// message tells the cases apart, apart from ARTIFACT_REFERENCED.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/app/artifact_records.h"
#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"
#include "pkg/log/log.h"

namespace talveron::app {
class Artifacts;
}

namespace talveron::server::chatapi {

// The largest upload request: the largest image and 1 MiB for the rest of
// the form.
inline constexpr int64_t kMaxAttachmentRequestBytes = (int64_t{20} << 20) + (int64_t{1} << 20);
// The refusal of an upload without an image file: no file part, a
// malformed form or a body over the cap.
inline constexpr std::string_view kChooseImageMessage = "请选择图片文件";

// The attachment view: id, name, media_type, size, content_url
// ("/api/v1/chat/attachments/<id>").
core::Json AttachmentView(const app::Artifact& artifact, const std::string& name);
// The artifact view: id, uri, media_type, summary, size, metadata (the
// stored JSON, {} when empty or broken), content_url
// ("/api/v1/chat/artifacts/<id>"), created_at. The owner is not shown.
core::Json ArtifactView(const app::Artifact& artifact);

class AttachmentUploadRoute;

class ArtifactHandler {
 public:
  // artifacts must outlive the handler. An upload request holds at most
  // max_request_bytes.
  ArtifactHandler(app::Artifacts& artifacts, log::Logger logger,
                  int64_t max_request_bytes = kMaxAttachmentRequestBytes);
  ~ArtifactHandler();
  ArtifactHandler(const ArtifactHandler&) = delete;
  ArtifactHandler& operator=(const ArtifactHandler&) = delete;

  // POST /chat/attachments, a multipart form with the file part "file":
  // 201 {"attachment": view}. The route is the streaming
  // AttachmentUploadRoute (attachment_upload.h), which reads the body
  // through its cap and then calls this with it.
  void HandleUploadAttachment(http::ResponseWriter& w, http::Request& r);
  // GET /chat/attachments/{id} and /chat/artifacts/{id}: 200 with the raw
  // content, cached privately for an hour. Never sniffed by the browser,
  // and anything but a JPEG, PNG, GIF or WebP image is a download
  // ("Content-Disposition: attachment"): a registered page or SVG file
  // never runs as a page of the API's origin.
  void HandleGetAttachment(http::ResponseWriter& w, http::Request& r);
  // POST /chat/artifacts/register {"project_id", "path", "media_type",
  // "summary"}: 201 {"artifact": view}.
  void HandleRegisterWorkspaceArtifact(http::ResponseWriter& w, http::Request& r);
  // GET /chat/artifacts?page&page_size (at most 200): 200 {"artifacts",
  // "page", "page_size"}, newest first, without a total.
  void HandleListArtifacts(http::ResponseWriter& w, http::Request& r);
  // DELETE /chat/artifacts/{id}?force: 204; 409 ARTIFACT_REFERENCED while
  // messages reference it, unless force is true ("1", "t", "T", "TRUE",
  // "true", "True").
  void HandleDeleteArtifact(http::ResponseWriter& w, http::Request& r);

  // The most bytes of an upload request.
  int64_t max_request_bytes() const { return max_request_bytes_; }

 private:
  friend api::RouteModule ArtifactRoutes(ArtifactHandler& handler);

  app::Artifacts& artifacts_;
  log::Logger logger_;
  int64_t max_request_bytes_;
  std::unique_ptr<AttachmentUploadRoute> upload_route_;
};

// The route module of these routes under "/api/v1/chat".
api::RouteModule ArtifactRoutes(ArtifactHandler& handler);

}  // namespace talveron::server::chatapi
