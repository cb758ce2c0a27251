/*
 * Serves chat images and artifacts over HTTP: upload, download, registering a workspace file,
 * listing and deleting. ArtifactRoutes binds the paths to an ArtifactHandler, whose handlers take
 * the user id from the request context, pass it to app::Artifacts and turn the result into JSON,
 * raw bytes or an error. In upload, registration and deletion, a switch maps the expected
 * ArtifactRefusal values to a status and message, and its default logs the error and answers an
 * internal one. The user id has to be in the context already, so authentication must run before
 * these handlers.
 */
#include "internal/server/chatapi/artifact_handler.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/app/artifacts.h"
#include "internal/server/auth/context.h"
#include "internal/server/chatapi/attachment_upload.h"
#include "internal/server/http/body.h"
#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/multipart.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::server::chatapi {

namespace {

// Shared by the 404 answers for images, artifacts and Projects, so only the message tells them
// apart.
constexpr std::string_view kNotFoundCode = "CHAT_SESSION_NOT_FOUND";
constexpr std::string_view kBadRequest = "BAD_REQUEST";
constexpr std::string_view kChooseImage = kChooseImageMessage;
constexpr std::string_view kRegisterFieldsMissing = "project_id 和 path 不能为空";

// project_id and path are required, which the handler checks after decoding; media_type and
// summary may stay empty.
struct RegisterWorkspaceArtifactRequest {
  std::string project_id;
  std::string path;
  std::string media_type;
  std::string summary;
};

// Keys the request does not know are ignored; a key matches exactly or,
// failing that, without regard to case.
core::Status FromJson(const core::Json& value, RegisterWorkspaceArtifactRequest& out) {
  core::JsonFields f(value, "registerWorkspaceArtifactRequest",
                     core::JsonFields::Options{.refuse_unknown_keys = false, .match_keys_ignoring_case = true});
  f.Text("project_id", out.project_id).Text("path", out.path).Text("media_type", out.media_type);
  f.Text("summary", out.summary);
  return f.Done();
}

// A query flag's truth as the API reads it.
bool QueryTrue(std::string_view value) {
  // These six spellings are the whole set: "yes", "tRUE" and an empty value count as false.
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True";
}

// Whether a browser may show the content inline: the four chat image types
// only (parameters and letter case aside).
bool ShownInline(std::string_view media_type) {
  // Without a ';' find returns npos and substr keeps the whole text. "Image/PNG; q=1" is cut to
  // "Image/PNG" and lowered to "image/png", which is shown inline; "image/svg+xml" is not in the
  // list and becomes a download.
  std::string base(core::TrimSpace(media_type.substr(0, media_type.find(';'))));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return base == "image/jpeg" || base == "image/png" || base == "image/gif" || base == "image/webp";
}

}  // namespace

// The name is a separate argument because the upload result carries it beside the artifact, not
// inside it.
core::Json AttachmentView(const app::Artifact& artifact, const std::string& name) {
  core::Json view = core::Json::object();
  view["id"] = artifact.id;
  view["name"] = name;
  view["media_type"] = artifact.media_type;
  view["size"] = artifact.size;
  view["content_url"] = "/api/v1/chat/attachments/" + artifact.id;
  return view;
}

// content_url uses the artifacts path, which ArtifactRoutes binds to the same download handler as
// the attachments path.
core::Json ArtifactView(const app::Artifact& artifact) {
  core::Json view = core::Json::object();
  view["id"] = artifact.id;
  view["uri"] = artifact.uri;
  view["media_type"] = artifact.media_type;
  view["summary"] = artifact.summary;
  view["size"] = artifact.size;
  view["metadata"] = http::handlers::RawJSONOr(artifact.metadata, "{}");
  view["content_url"] = "/api/v1/chat/artifacts/" + artifact.id;
  view["created_at"] = artifact.created_at.FormatRFC3339Nano();
  return view;
}

ArtifactHandler::ArtifactHandler(app::Artifacts& artifacts, log::Logger logger, int64_t max_request_bytes)
    : artifacts_(artifacts),
      logger_(std::move(logger)),
      max_request_bytes_(max_request_bytes),
      upload_route_(std::make_unique<AttachmentUploadRoute>(*this)) {}

// Defined in this file because destroying upload_route_ needs the complete AttachmentUploadRoute
// type, which is known here.
ArtifactHandler::~ArtifactHandler() = default;

void ArtifactHandler::HandleUploadAttachment(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  // The limit covers the whole body, multipart framing included, so it has to leave room above the
  // largest permitted image. Exceeding it gives 400; the 413 below comes from UploadImage refusing
  // the image itself.
  if (static_cast<int64_t>(r.body.size()) > max_request_bytes_) {
    http::WriteError(w, 400, kBadRequest, kChooseImage);
    return;
  }
  auto form = http::ParseMultipartForm(r.headers.Get("Content-Type"), r.body);
  // A body that cannot be parsed as a form and a form without a "file" part both end as null and
  // get the same answer.
  const http::FormPart* file = form ? http::FindFormFile(*form, "file") : nullptr;
  if (file == nullptr) {
    http::WriteError(w, 400, kBadRequest, kChooseImage);
    return;
  }
  auto stored = artifacts_.UploadImage(user_id, *file->filename, file->content);
  if (!stored) {
    switch (stored.error().refusal) {
      case app::ArtifactRefusal::kImageTooLarge:
        http::WriteError(w, 413, kBadRequest, "图片不能超过 20MB");
        return;
      case app::ArtifactRefusal::kNotAnImage:
        http::WriteError(w, 400, kBadRequest, "仅支持 JPEG、PNG、GIF、WebP 图片");
        return;
      case app::ArtifactRefusal::kNoFile:
        http::WriteError(w, 400, kBadRequest, kChooseImage);
        return;
      default:
        logger_.Error("上传对话图片失败", {{"user_id", user_id}, {"error", stored.error().error}});
        http::WriteInternalError(w);
        return;
    }
  }
  core::Json body = core::Json::object();
  body["attachment"] = AttachmentView(stored->artifact, stored->name);
  http::WriteJSON(w, 201, body);
}

void ArtifactHandler::HandleGetAttachment(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  // Serves the attachments path and the artifacts path alike. Any failure of Content is answered
  // with this one 404.
  auto found = artifacts_.Content(user_id, r.Param("id"));
  if (!found) {
    http::WriteError(w, 404, kNotFoundCode, "图片不存在");
    return;
  }
  // A reference into found, which therefore has to stay alive and unchanged until the answer is
  // written.
  const std::string& media_type = found->meta.media_type;
  http::Headers& h = w.Header();
  // An empty media type is sent as a plain byte stream and, since ShownInline is false for it,
  // also as a download.
  h.Set("Content-Type", media_type.empty() ? "application/octet-stream" : media_type);
  h.Set("Content-Length", std::to_string(found->content.size()));
  // A browser may reuse the bytes for 3600 s, one hour, without asking again, so a deleted image
  // can still appear there for that long. "private" keeps shared caches from storing a user's
  // content.
  h.Set("Cache-Control", "private, max-age=3600");
  // Holds the browser to the declared type, which is what ShownInline decides on; a guessed type
  // would bypass that decision.
  h.Set("X-Content-Type-Options", "nosniff");
  if (!ShownInline(media_type)) h.Set("Content-Disposition", "attachment");
  w.WriteHeader(200);
  w.Write(found->content);
}

void ArtifactHandler::HandleRegisterWorkspaceArtifact(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  RegisterWorkspaceArtifactRequest req;
  auto value = http::ReadJSONBody(r);
  // The order matters: FromJson runs only on a parsed body and fills req before its fields are
  // tested. A path of white space alone is refused, but an accepted path is passed on untrimmed.
  if (!value || !FromJson(*value, req) || req.project_id.empty() || core::TrimSpace(req.path).empty()) {
    http::WriteError(w, 400, kBadRequest, kRegisterFieldsMissing);
    return;
  }
  app::WorkspaceFileRequest request{req.project_id, req.path, req.media_type, req.summary};
  auto stored = artifacts_.RegisterWorkspaceFile(user_id, request);
  if (!stored) {
    const app::ArtifactFailure& failure = stored.error();
    switch (failure.refusal) {
      case app::ArtifactRefusal::kProjectNotFound:
        http::WriteError(w, 404, kNotFoundCode, "Project 不存在");
        return;
      case app::ArtifactRefusal::kPathRefused:
        // The only case in this switch that sends the failure's own message to the client; the
        // others answer with fixed texts.
        http::WriteError(w, 400, kBadRequest, failure.error.Message());
        return;
      case app::ArtifactRefusal::kNotRegularFile:
        http::WriteError(w, 400, kBadRequest, "只能登记 Project workspace 内的普通文件");
        return;
      case app::ArtifactRefusal::kFileTooLarge:
        http::WriteError(w, 413, kBadRequest, "Artifact 文件不能超过 100MB");
        return;
      case app::ArtifactRefusal::kReadFailed:
        // The workspace path and the cause go to the log, while the client gets a general message.
        logger_.Warn("读取工作区文件失败",
                     {{"project_id", req.project_id}, {"path", failure.workspace_path}, {"error", failure.error}});
        http::WriteError(w, 400, kBadRequest, "读取工作区文件失败");
        return;
      default:
        logger_.Error("登记工作区 Artifact 失败",
                      {{"project_id", req.project_id}, {"path", failure.workspace_path}, {"error", failure.error}});
        http::WriteInternalError(w);
        return;
    }
  }
  core::Json body = core::Json::object();
  body["artifact"] = ArtifactView(*stored);
  http::WriteJSON(w, 201, body);
}

void ArtifactHandler::HandleListArtifacts(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  http::handlers::Page page = http::handlers::ParsePageLimit(r, http::handlers::kMaxPageSize);
  auto listed = artifacts_.ListOwned(user_id, page.size, page.Offset());
  if (!listed) {
    http::WriteInternalError(w);
    return;
  }
  // Created as an array so that a user without artifacts gets [] and not null.
  core::Json artifacts = core::Json::array();
  for (const auto& artifact : *listed) artifacts.push_back(ArtifactView(artifact));
  core::Json body = core::Json::object();
  body["artifacts"] = std::move(artifacts);
  // These are the parsed values that the listing used, not the raw query text. The answer carries
  // no total count.
  body["page"] = page.page;
  body["page_size"] = page.size;
  http::WriteJSON(w, 200, body);
}

void ArtifactHandler::HandleDeleteArtifact(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string artifact_id = r.Param("id");
  // Without force, an artifact that messages still refer to can be refused as kReferenced. The 409
  // then gives the number of messages, and the client can repeat the request with force=true once
  // the user has confirmed.
  auto deleted = artifacts_.Delete(user_id, artifact_id, QueryTrue(r.query.Get("force")));
  if (!deleted) {
    const app::ArtifactFailure& failure = deleted.error();
    switch (failure.refusal) {
      case app::ArtifactRefusal::kNotFound:
        http::WriteError(w, 404, kNotFoundCode, "Artifact 不存在");
        return;
      case app::ArtifactRefusal::kReferenced:
        http::WriteError(
            w, 409, "ARTIFACT_REFERENCED",
            "Artifact 仍被 " + std::to_string(failure.references) + " 条消息引用；确认强制删除后历史将显示缺失");
        return;
      default:
        logger_.Error("删除 Artifact 失败", {{"artifact_id", artifact_id}, {"error", failure.error}});
        http::WriteInternalError(w);
        return;
    }
  }
  w.WriteHeader(204);
}

// The returned function and its route lambdas hold h by reference, so the handler must outlive the
// router that uses them. The first group is not used.
api::RouteModule ArtifactRoutes(ArtifactHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group chat = api.Sub("/chat");
    // The upload is bound as a stream to the AttachmentUploadRoute object that h owns, unlike the
    // plain handlers below.
    chat.Stream("/attachments", *h.upload_route_);
    chat.Get("/attachments/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetAttachment(w, r); });
    // Does not clash with "/artifacts/{id}" below: this path is bound for POST, the {id} path only
    // for GET and DELETE.
    chat.Post("/artifacts/register",
              [&h](http::ResponseWriter& w, http::Request& r) { h.HandleRegisterWorkspaceArtifact(w, r); });
    chat.Get("/artifacts", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListArtifacts(w, r); });
    chat.Get("/artifacts/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetAttachment(w, r); });
    chat.Delete("/artifacts/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDeleteArtifact(w, r); });
  };
}

}  // namespace talveron::server::chatapi
