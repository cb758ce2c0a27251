/*
 * Serves file transfers between pilots and the server under one-token URLs, as coroutines that
 * hand their blocking work to worker threads. ServeTransfer checks the token's form, looks it up
 * for the calling pilot and then goes to Download or Upload by method. Each of these first runs a
 * blocking step that returns a plain struct, either what is needed to go on or the reason to
 * refuse, and only the coroutine writes the answer. An upload then stores the body and, last,
 * records the transfer as complete.
 */
#include "internal/server/robotapi/transfer_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "internal/app/robots.h"
#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/robot/transfer.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/run_blocking.h"
#include "internal/server/http/static_file.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kEmptyToken = "404 page not found";
constexpr std::string_view kMethodNotAllowed = "method not allowed";
// Sent when the Content-Length alone shows that the body is too large, before any of it is read;
// kUploadFailed is for a failure while storing it.
constexpr std::string_view kDeclaredTooLarge = "Artifact 超过大小限制";
constexpr std::string_view kUploadFailed = "Artifact 上传失败或超过限制";
constexpr std::string_view kFileGone = "文件不存在";

// A plain-text answer; a write that fails ends the connection, nothing
// more to do.
asio::awaitable<void> Plain(http::StreamExchange& ex, int status, std::string_view text) {
  ex.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type for the text, which may come from an error
  // message.
  ex.Header().Set("X-Content-Type-Options", "nosniff");
  core::Status sent = co_await ex.Reply(status, text);
  (void)sent;
}

// What a download sends: an open file, or why it cannot.
struct DownloadSource {
  // Checked before failure: the blocking step sets one of the two at most, and neither when file
  // is open.
  bool unavailable = false;  // the token is no longer good for a download
  std::string failure;       // 404 with this text
  // Selects how the file is sent: a package through ServeFile, an artifact with its reference in a
  // header.
  bool package = false;
  app::ArtifactFile file;
  std::string media_type;
  std::string artifact_ref;
};

// What an upload needs before its body: the transfer and the owner of the
// artifact, or the answer that refuses it.
struct UploadTarget {
  // 0 means go on; any other value is the HTTP status to refuse with, and failure is its text.
  int status = 0;
  std::string failure;
  robot::Transfer transfer;
  std::string owner_id;
};

asio::awaitable<void> Download(robot::Service& service, app::Robots& robots, http::StreamExchange& ex,
                               const std::string& token, const std::string& pilot_instance_id);
asio::awaitable<void> Upload(robot::Service& service, app::Robots& robots, http::StreamExchange& ex,
                             const std::string& token);

asio::awaitable<void> ServeTransfer(robot::Service& service, app::Robots& robots, http::StreamExchange& ex) {
  http::Request& r = ex.request();
  // Pilot and token are copies in this coroutine's frame. Download and Upload take them by
  // reference, which holds because this frame waits for them to finish.
  const std::string pilot = auth::PilotIDFromContext(r.ctx);
  const std::string token = r.Param("*");
  const std::string& unavailable = robot::ErrTransferUnavailable.Message();
  if (token.empty()) {
    co_await Plain(ex, 404, kEmptyToken);
    co_return;
  }
  // Extra path segments or other characters: no such token.
  if (!robot::ValidTransferToken(token)) {
    co_await Plain(ex, 404, unavailable);
    co_return;
  }
  // The pilot id is part of the lookup, and every failure gets the same 404 as a malformed token,
  // so an answer does not tell whether a token exists.
  auto find = [&] { return service.FindTransfer(token, pilot); };
  core::Result<robot::Transfer> found = co_await http::RunBlocking(ex.workers(), find);
  if (!found) {
    co_await Plain(ex, 404, unavailable);
    co_return;
  }
  if (r.method == "GET") {
    co_await Download(service, robots, ex, token, pilot);
    co_return;
  }
  if (r.method == "PUT") {
    co_await Upload(service, robots, ex, token);
    co_return;
  }
  // Reached only with a token that was found: for an unknown one, any method gets the 404 above.
  ex.Header().Set("Allow", "GET, PUT");
  co_await Plain(ex, 405, kMethodNotAllowed);
}

asio::awaitable<void> Download(robot::Service& service, app::Robots& robots, http::StreamExchange& ex,
                               const std::string& token, const std::string& pilot_instance_id) {
  // Looks the transfer up again in the same blocking step that opens the file, so the download
  // rests on its state now and not on the earlier check in ServeTransfer.
  auto open = [&] {
    DownloadSource out;
    auto transfer = service.FindTransfer(token, pilot_instance_id);
    if (!transfer) {
      out.unavailable = true;
      return out;
    }
    if (transfer->mode == robot::kTransferPackageDownload) {
      out.package = true;
      // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread
      // meanwhile.
      int fd = ::open(transfer->package_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        out.failure = kFileGone;
        return out;
      }
      out.file = app::ArtifactFile(fd);
      out.media_type = http::MediaTypeForName(transfer->package_path);
      return out;
    }
    // A token granted for something else, such as an upload, is answered like an unknown one.
    if (transfer->mode != robot::kTransferArtifactDownload) {
      out.unavailable = true;
      return out;
    }
    auto opened = robots.OpenArtifact(transfer->artifact_id);
    if (!opened) {
      out.failure = opened.error().Message();
      return out;
    }
    out.file = std::move(opened->file);
    out.media_type = opened->meta.media_type;
    out.artifact_ref = std::string(app::kArtifactRefPrefix) + transfer->artifact_id;
    return out;
  };
  DownloadSource download = co_await http::RunBlocking(ex.workers(), open);
  if (download.unavailable) {
    co_await Plain(ex, 404, robot::ErrTransferUnavailable.Message());
    co_return;
  }
  if (!download.failure.empty()) {
    co_await Plain(ex, 404, download.failure);
    co_return;
  }
  if (download.package) {
    core::Status sent = co_await http::ServeFile(ex, download.file.fd(), download.media_type);
    (void)sent;  // a failed answer ends the connection
    co_return;
  }
  struct stat st{};
  // Asks the open descriptor and not a path, so the size belongs to the very file that is sent,
  // even if its name was removed or reused since.
  if (::fstat(download.file.fd(), &st) != 0) {
    co_await Plain(ex, 404, kFileGone);
    co_return;
  }
  ex.Header().Set("Content-Type", download.media_type);
  ex.Header().Set("X-Artifact-Ref", download.artifact_ref);
  // Sends the whole file: from offset 0, with the size just read.
  core::Status sent = co_await http::ReplyFileRange(ex, 200, download.file.fd(), 0, static_cast<uint64_t>(st.st_size));
  (void)sent;  // a failed answer ends the connection
}

asio::awaitable<void> Upload(robot::Service& service, app::Robots& robots, http::StreamExchange& ex,
                             const std::string& token) {
  // From the take on the token is used up, whatever follows.
  auto begin = [&] {
    UploadTarget out;
    auto taken = service.TakeTransfer(token, robot::kTransferArtifactUpload);
    if (!taken) {
      out.status = 404;
      out.failure = taken.error().Message();
      return out;
    }
    out.transfer = std::move(*taken);
    // The transfer names only its execution, so the owner is reached in two steps: execution to
    // project, project to owner. The artifact is stored under that owner.
    auto execution = robots.Execution(out.transfer.execution_id);
    if (!execution) {
      out.status = 404;
      out.failure = execution.error().Message();
      return out;
    }
    auto project = robots.ProjectOf(execution->project_id);
    if (!project) {
      out.status = 400;
      out.failure = project.error().Message();
      return out;
    }
    out.owner_id = project->owner_id;
    return out;
  };
  UploadTarget target = co_await http::RunBlocking(ex.workers(), begin);
  if (target.status != 0) {
    co_await Plain(ex, target.status, target.failure);
    co_return;
  }
  // A body of exactly the limit passes. Without a declared length, as in a chunked upload, this
  // check is skipped and the limit given to PutArtifact has to hold.
  if (auto declared = ex.ContentLength(); declared && *declared > static_cast<uint64_t>(robot::kMaxUploadBytes)) {
    co_await Plain(ex, 413, kDeclaredTooLarge);
    co_return;
  }

  // PutArtifact pulls the body through this source with blocking reads, so it must run on a worker
  // thread; on the connection's own thread it would wait for data that this thread has to deliver.
  http::BodySource body = ex.BlockingBody();
  auto put = [&] {
    return robots.PutArtifact(target.owner_id, target.transfer.media_type, target.transfer.summary,
                              std::string(kPilotArtifactMetadata), body, robot::kMaxUploadBytes);
  };
  core::Result<app::Artifact> artifact = co_await http::RunBlocking(ex.workers(), put);
  if (!artifact) {
    co_await Plain(ex, 413, kUploadFailed);
    co_return;
  }

  // Comes after the store step because it needs the id and size of the stored artifact. Success is
  // reported to the pilot only once this has been recorded.
  auto complete = [&] { return service.CompleteArtifactUpload(target.transfer, artifact->id, artifact->size); };
  core::Status completed = co_await http::RunBlocking(ex.workers(), complete);
  if (!completed) {
    co_await Plain(ex, 500, completed.error().Message());
    co_return;
  }
  const std::string reply =
      core::Marshal(core::Json{{"local_ref", "pilot-artifact://" + target.transfer.pilot_instance_id + "/" +
                                                 target.transfer.local_artifact_id},
                               {"server_ref", std::string(app::kArtifactRefPrefix) + artifact->id},
                               {"sync_status", std::string(app::kArtifactSynced)}}) +
      "\n";
  ex.Header().Set("Content-Type", "application/json");
  core::Status sent = co_await ex.Reply(200, reply);
  (void)sent;  // a failed answer ends the connection
}

}  // namespace

// Not a coroutine itself: the frames belong to the functions above.
asio::awaitable<void> TransferHandler::Serve(http::StreamExchange& ex) { return ServeTransfer(service_, robots_, ex); }

api::RouteModule TransferRoutes(TransferHandler& handler) {
  return [&handler](const http::Group& root, const http::Group&) {
    root.Sub(std::string(robot::kTransferPathPrefix.substr(0, robot::kTransferPathPrefix.size() - 1)))
        .Stream("/*", handler);
  };
}

}  // namespace talveron::server::robotapi
