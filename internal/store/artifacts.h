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

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

inline constexpr std::string_view kArtifactIDPrefix = "art-";
inline constexpr std::string_view kArtifactURIPrefix = "artifact://";

// One artifact (row of artifacts).
struct Artifact {
  std::string id;         // "art-" + UUID, or the identifier given to PutArtifactWithID
  std::string owner_id;    // owning user; "" for artifacts stored without owner
  std::string media_type;  // from the caller, not validated
  std::string uri;        // "artifact://" + id
  std::string summary;
  std::string metadata;   // JSON text from the caller; "{}" when it gave none
  int64_t size = 0;       // bytes of content
  core::Time created_at;   // stamped by the store
};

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

}  // namespace talveron::store
