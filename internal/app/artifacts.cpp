/*
 * Stores, reads and deletes artifacts on behalf of one user, and turns each failure into a refusal
 * kind that the transports can answer. An upload or a workspace file is checked first and only
 * then written through rows_, with its metadata as JSON text. Reading content and deleting go
 * through Owned first, so a foreign id ends there. Between calls the object holds no more than its
 * two store references and the image limit.
 */
#include "internal/app/artifacts.h"

#include <utility>

#include "internal/store/errors.h"
#include "internal/tool/workspace.h"
#include "pkg/core/json.h"
#include "pkg/core/media_type.h"
#include "pkg/core/text.h"

namespace talveron::app {

namespace {

// Leaves references at 0 and workspace_path empty; a caller that knows them fills them in on the
// returned failure.
std::unexpected<ArtifactFailure> Refuse(ArtifactRefusal refusal, core::Error error) {
  return std::unexpected(ArtifactFailure{refusal, std::move(error), 0, {}});
}

std::unexpected<ArtifactFailure> Refuse(ArtifactRefusal refusal, std::string_view why) {
  return Refuse(refusal, core::Error::New(std::string(why)));
}

bool IsChatImageType(std::string_view media_type) {
  return media_type == "image/jpeg" || media_type == "image/png" || media_type == "image/gif" ||
         media_type == "image/webp";
}

// The last element of a path whose separator is "/".
std::string BaseName(const std::string& path) {
  // Splits at "/" alone, unlike ClientFileBaseName, so a backslash stays part of the name:
  // "/w/a\b.txt" gives "a\b.txt".
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ClientFileBaseName(std::string_view filename) {
  while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\')) filename.remove_suffix(1);
  // The last character is no separator by now: "up\dir/a.jpg/" has become "up\dir/a.jpg" and gives
  // "a.jpg". A name made only of separators is already empty, finds none here and comes back as
  // "".
  const size_t separator = filename.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? filename : filename.substr(separator + 1));
}

ArtifactResult<ImageAttachment> Artifacts::UploadImage(const std::string& user_id, std::string_view client_filename,
                                                       std::string_view content) {
  std::string name = ClientFileBaseName(client_filename);
  if (name.empty()) return Refuse(ArtifactRefusal::kNoFile, "上传内容没有文件名");
  // Content of exactly the limit passes: by default 20971520 bytes are let through and 20971521
  // refused.
  if (static_cast<int64_t>(content.size()) > max_image_bytes_) {
    return Refuse(ArtifactRefusal::kImageTooLarge, "图片超过大小上限");
  }
  const std::string media_type = core::SniffMediaType(content);
  if (!IsChatImageType(media_type)) return Refuse(ArtifactRefusal::kNotAnImage, "内容类型为 " + media_type);

  core::Json metadata = core::Json::object();
  metadata["filename"] = name;
  metadata["source"] = kChatUploadSource;
  auto stored = rows_.PutUserArtifact(user_id, media_type, name, core::Marshal(metadata), content);
  if (!stored) return Refuse(ArtifactRefusal::kStoreFailed, stored.error());
  return ImageAttachment{std::move(*stored), std::move(name)};
}

ArtifactResult<Artifact> Artifacts::Owned(const std::string& user_id, const std::string& artifact_id) {
  auto meta = rows_.GetArtifactMeta(artifact_id);
  if (!meta) return Refuse(ArtifactRefusal::kNotFound, meta.error());
  // The empty-owner test keeps an artifact without an owner from matching an empty user_id. A
  // foreign artifact gets the same refusal kind as a missing one.
  if (meta->owner_id.empty() || meta->owner_id != user_id) {
    return Refuse(ArtifactRefusal::kNotFound, "Artifact 不属于当前用户");
  }
  return std::move(*meta);
}

ArtifactResult<ArtifactWithContent> Artifacts::Content(const std::string& user_id, const std::string& artifact_id) {
  // The owner is checked before any content is read.
  if (auto owned = Owned(user_id, artifact_id); !owned) return std::unexpected(std::move(owned.error()));
  auto whole = rows_.GetArtifact(artifact_id);
  if (!whole) return Refuse(ArtifactRefusal::kNotFound, whole.error());
  return std::move(*whole);
}

ArtifactResult<Artifact> Artifacts::RegisterWorkspaceFile(const std::string& user_id,
                                                          const WorkspaceFileRequest& request) {
  auto project = projects_.GetProject(request.project_id);
  if (!project) {
    // Only ErrNotFound means a missing project; another store error becomes kStoreFailed, whereas
    // Owned reports every failed lookup as kNotFound.
    if (core::Is(project.error(), store::ErrNotFound)) {
      return Refuse(ArtifactRefusal::kProjectNotFound, project.error());
    }
    return Refuse(ArtifactRefusal::kStoreFailed, project.error());
  }
  if (project->owner_id.empty() || project->owner_id != user_id) {
    return Refuse(ArtifactRefusal::kProjectNotFound, "Project 不属于当前用户");
  }

  auto resolved = tool::ResolveWorkspacePath(project->workspace_root, request.path);
  if (!resolved) return Refuse(ArtifactRefusal::kPathRefused, resolved.error());
  // Used for the failures after this point; the earlier ones have no resolved path to report, so
  // their workspace_path stays empty.
  auto with_path = [&resolved](std::unexpected<ArtifactFailure> failure) {
    failure.error().workspace_path = resolved->relative_path;
    return failure;
  };

  auto content = tool::ReadWorkspaceFile(*resolved, kMaxWorkspaceArtifactBytes);
  if (!content) {
    switch (content.error().problem) {
      case tool::WorkspaceReadProblem::kNotRegularFile:
        return with_path(Refuse(ArtifactRefusal::kNotRegularFile, content.error().error));
      case tool::WorkspaceReadProblem::kTooLarge:
        return with_path(Refuse(ArtifactRefusal::kFileTooLarge, content.error().error));
      case tool::WorkspaceReadProblem::kReadFailed:
        break;
    }
    return with_path(Refuse(ArtifactRefusal::kReadFailed, content.error().error));
  }

  // The first non-empty source wins: the request, the extension, then the bytes. A request of
  // blanks alone is trimmed to empty and so counts as not given. The list of chat image types does
  // not apply here.
  std::string media_type = core::Trimmed(request.media_type);
  if (media_type.empty()) media_type = core::MediaTypeByExtension(resolved->real_path).value_or("");
  if (media_type.empty()) media_type = core::SniffMediaType(*content);
  std::string summary = core::Trimmed(request.summary);
  if (summary.empty()) summary = BaseName(resolved->real_path);

  core::Json metadata = core::Json::object();
  metadata["project_id"] = project->id;
  metadata["source"] = kProjectWorkspaceSource;
  metadata["workspace_path"] = resolved->relative_path;
  auto stored = rows_.PutUserArtifact(user_id, media_type, summary, core::Marshal(metadata), *content);
  if (!stored) return with_path(Refuse(ArtifactRefusal::kStoreFailed, stored.error()));
  return std::move(*stored);
}

core::Result<std::vector<Artifact>> Artifacts::ListOwned(const std::string& user_id, int64_t limit, int64_t offset) {
  return rows_.ListArtifactsByOwner(user_id, limit, offset);
}

ArtifactResult<void> Artifacts::Delete(const std::string& user_id, const std::string& artifact_id, bool force) {
  if (auto owned = Owned(user_id, artifact_id); !owned) return std::unexpected(std::move(owned.error()));
  // Counted even when force is set, so a failed count stops a forced deletion too.
  auto references = rows_.ArtifactReferenceCount(artifact_id);
  if (!references) return Refuse(ArtifactRefusal::kStoreFailed, references.error());
  if (*references > 0 && !force) {
    auto failure = Refuse(ArtifactRefusal::kReferenced, "Artifact 仍被消息引用");
    // With 3 references and no force the caller gets kReferenced with references = 3, and nothing
    // is deleted; with force the 3 messages do not hold the deletion back.
    failure.error().references = *references;
    return failure;
  }
  if (auto deleted = rows_.DeleteArtifact(artifact_id); !deleted) {
    return Refuse(ArtifactRefusal::kStoreFailed, deleted.error());
  }
  return {};
}

}  // namespace talveron::app
