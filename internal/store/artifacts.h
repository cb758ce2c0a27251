// Artifacts: stored files, each one row of artifacts plus one content file
// named by the identifier in the store's artifact folder (the folder
// "artifacts" beside the database file).
//
// The row is written only once its content file is complete, so a row never
// refers to a partial file; Size is the file's length. Other records refer to
// an artifact by its identifier or by its URI "artifact://<id>". The record
// has no JSON form of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

inline constexpr std::string_view kArtifactIDPrefix = "art-";
inline constexpr std::string_view kArtifactURIPrefix = "artifact://";

// One artifact (row of artifacts).
struct Artifact {
  std::string id;          // "art-" + UUID, or the identifier given to PutArtifactWithID
  std::string owner_id;    // owning user; "" for artifacts stored without owner
  std::string media_type;  // from the caller, not validated
  std::string uri;         // "artifact://" + id
  std::string summary;
  std::string metadata;   // JSON text from the caller; "{}" when it gave none
  int64_t size = 0;       // bytes of content
  core::Time created_at;  // stamped by the store
};

// The row of an artifact, columns in this order (the record has no JSON form
// of its own; the names are its columns).
inline constexpr auto kArtifactFields = core::Fields<Artifact>(
    "Artifact", core::Field("id", &Artifact::id), core::Field("media_type", &Artifact::media_type),
    core::Field("uri", &Artifact::uri), core::Field("summary", &Artifact::summary),
    core::Field("metadata", &Artifact::metadata), core::Field("size", &Artifact::size),
    core::Field("created_at", &Artifact::created_at), core::Field("owner_id", &Artifact::owner_id));

// A source of bytes read in order, such as an upload body: fills up to n
// bytes of buf and returns how many it filled, 0 at the end of the data.
using ByteSource = std::function<core::Result<size_t>(char* buf, size_t n)>;

// An artifact's content file opened for reading. Closed on destruction or by
// Close.
class ArtifactFile {
 public:
  ArtifactFile() = default;
  explicit ArtifactFile(int fd) : fd_(fd) {}
  ArtifactFile(ArtifactFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ArtifactFile& operator=(ArtifactFile&& other) noexcept;
  ArtifactFile(const ArtifactFile&) = delete;
  ArtifactFile& operator=(const ArtifactFile&) = delete;
  ~ArtifactFile();

  bool IsOpen() const { return fd_ >= 0; }
  // The file descriptor (for sendfile and the like); -1 when closed.
  int fd() const { return fd_; }
  // Reads up to n bytes into buf; 0 at the end of the file.
  core::Result<size_t> Read(char* buf, size_t n);
  // Closing a closed file is no error.
  core::Status Close();

 private:
  int fd_ = -1;
};

// An artifact with its content file open for reading.
struct OpenedArtifact {
  Artifact meta;
  ArtifactFile file;
};

// An artifact with its whole content.
struct ArtifactWithContent {
  Artifact meta;
  std::string content;
};

// Artifacts: rows and their content files.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Artifacts {
 public:
  explicit Artifacts(Store& store) : store_(store) {}

  // Store content as a new artifact "art-<uuid>" (without owner, or of the
  // owner). The row is written after the content file is complete.
  core::Result<Artifact> PutArtifact(const std::string& media_type, const std::string& summary,
                                     const std::string& metadata, std::string_view content);
  core::Result<Artifact> PutUserArtifact(const std::string& owner_id, const std::string& media_type,
                                         const std::string& summary, const std::string& metadata,
                                         std::string_view content);
  // The same under the caller's identifier, which must be usable as a file
  // name; an identifier that has an artifact already fails the insert and
  // leaves that artifact's content unchanged.
  core::Result<Artifact> PutArtifactWithID(const std::string& id, const std::string& media_type,
                                           const std::string& summary, const std::string& metadata,
                                           std::string_view content);
  // Streams source to disk (never holding it in memory) and stores it as the
  // owner's artifact, refusing more than max_bytes (> 0) bytes without
  // reading further. The content file ends with mode 0640.
  core::Result<Artifact> PutUserArtifactStream(const std::string& owner_id, const std::string& media_type,
                                               const std::string& summary, const std::string& metadata,
                                               const ByteSource& source, int64_t max_bytes);
  // The artifact and its content file opened for reading; ErrNotFound when
  // the row or the file is missing.
  core::Result<OpenedArtifact> OpenArtifactContent(const std::string& id);
  // The artifact and its whole content; ErrNotFound when the row or the
  // file is missing.
  core::Result<ArtifactWithContent> GetArtifact(const std::string& id);
  // The row only; ErrNotFound when missing.
  core::Result<Artifact> GetArtifactMeta(const std::string& id);
  // Newest first (ties by id); limit > 0 pages with offset, otherwise all.
  core::Result<std::vector<Artifact>> ListArtifacts(int64_t limit, int64_t offset);
  core::Result<std::vector<Artifact>> ListArtifactsByOwner(const std::string& owner_id, int64_t limit, int64_t offset);
  // The number of chat messages whose artifact_refs name the artifact.
  core::Result<int64_t> ArtifactReferenceCount(const std::string& id);
  // Deletes the row, then the content file (a failed removal is only
  // logged); ErrNotFound when there is no row. References are not checked.
  core::Status DeleteArtifact(const std::string& id);

 private:
  // The writer of PutArtifact, PutUserArtifact and PutArtifactWithID.
  core::Result<Artifact> putArtifactWithOwner(const std::string& id, const std::string& owner_id,
                                              const std::string& media_type, const std::string& summary,
                                              const std::string& metadata, std::string_view content);

  Store& store_;
};

}  // namespace talveron::store
