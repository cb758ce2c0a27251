// The artifact use cases of the chat routes: a user's chat images
// (uploaded attachments), files of a project's workspace registered as
// artifacts, and the user's artifacts listed, read and deleted. Every
// operation acts for one user and never hands out another user's artifact.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/artifact_records.h"
#include "internal/store/artifacts.h"
#include "internal/store/projects.h"
#include "pkg/core/error.h"

namespace talveron::app {

// The largest chat image.
inline constexpr int64_t kMaxImageAttachmentBytes = int64_t{20} << 20;
// The largest registered workspace file.
inline constexpr int64_t kMaxWorkspaceArtifactBytes = int64_t{100} << 20;

// The metadata "source" of uploaded chat images and of registered
// workspace files.
inline constexpr std::string_view kChatUploadSource = "chat_upload";
inline constexpr std::string_view kProjectWorkspaceSource = "project_workspace";

// Why an artifact use case refused or failed; the transports answer each
// with their own status and text.
enum class ArtifactRefusal {
  kNoFile,           // the upload names no file
  kImageTooLarge,    // more than kMaxImageAttachmentBytes
  kNotAnImage,       // the content is no JPEG, PNG, GIF or WebP image
  kNotFound,         // no such artifact of the user (missing, unreadable or another user's)
  kProjectNotFound,  // no such project of the user
  kPathRefused,      // the workspace path was refused; error holds the reason to show
  kNotRegularFile,   // the workspace path is no regular file
  kFileTooLarge,     // more than kMaxWorkspaceArtifactBytes
  kReadFailed,       // the workspace file could not be read
  kReferenced,       // chat messages still reference the artifact; see references
  kStoreFailed,      // the store failed; error holds the cause
};

struct ArtifactFailure {
  ArtifactRefusal refusal;
  core::Error error;
  int64_t references = 0;      // kReferenced: how many messages
  std::string workspace_path;  // register: the path relative to the workspace, once resolved
};

template <typename T>
using ArtifactResult = std::expected<T, ArtifactFailure>;

// A stored chat image and the name it was stored under.
struct ImageAttachment {
  Artifact artifact;
  std::string name;
};

// A workspace file to register.
struct WorkspaceFileRequest {
  std::string project_id;
  std::string path;        // relative to the project's workspace
  std::string media_type;  // empty: by the file's extension, else sniffed
  std::string summary;     // empty: the file's base name
};

// The last element of a client's file name, either separator counting:
// "dir\\a.jpg" and "dir/a.jpg" give "a.jpg"; trailing separators are
// ignored; "" when nothing is left.
std::string ClientFileBaseName(std::string_view filename);

class Artifacts {
 public:
  // The areas must outlive the service. An uploaded image holds at most
  // max_image_bytes.
  Artifacts(store::Artifacts& rows, store::Projects& projects, int64_t max_image_bytes = kMaxImageAttachmentBytes)
      : rows_(rows), projects_(projects), max_image_bytes_(max_image_bytes) {}

  // Stores an uploaded image of the user under the base name of the
  // client's file name (kNoFile when it has none). The media type comes
  // from the content alone (MIME sniffing); only JPEG, PNG, GIF and WebP
  // are stored. Metadata {"filename", "source": "chat_upload"}.
  ArtifactResult<ImageAttachment> UploadImage(const std::string& user_id, std::string_view client_filename,
                                              std::string_view content);
  // The user's artifact with its whole content (kNotFound otherwise).
  ArtifactResult<ArtifactWithContent> Content(const std::string& user_id, const std::string& artifact_id);
  // Copies a file of the user's project's workspace into a new artifact of
  // the user. The project must be the user's (archived and inactive ones
  // too); the path is resolved inside its workspace and read without
  // following any link below it. Metadata {"project_id", "source":
  // "project_workspace", "workspace_path"}.
  ArtifactResult<Artifact> RegisterWorkspaceFile(const std::string& user_id, const WorkspaceFileRequest& request);
  // The user's artifacts, newest first.
  core::Result<std::vector<Artifact>> ListOwned(const std::string& user_id, int64_t limit, int64_t offset);
  // Deletes the user's artifact and its content; while chat messages
  // reference it only when forced (kReferenced otherwise). The messages
  // keep their references.
  ArtifactResult<void> Delete(const std::string& user_id, const std::string& artifact_id, bool force);

 private:
  // The artifact when it exists and is the user's.
  ArtifactResult<Artifact> Owned(const std::string& user_id, const std::string& artifact_id);

  store::Artifacts& rows_;
  store::Projects& projects_;
  int64_t max_image_bytes_;
};

}  // namespace talveron::app
