// A file an execution published as a pilot-local artifact; also the JSON
// form of its metadata file.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"

namespace talveron::pilot::artifacts {

// The sync states of a local artifact; after an upload it holds whatever
// the server's reply names ("synced").
inline constexpr const char* kSyncPending = "pending";
inline constexpr const char* kSyncFailed = "failed";

struct LocalArtifact {
  std::string local_artifact_id;  // "pla-" + UUID
  std::string execution_id;       // the skill execution that published it
  std::string path;               // absolute, every symbolic link resolved
  std::string media_type;         // never empty
  std::string summary;            // the publisher's text
  int64_t size_bytes = 0;         // the file's size when it was published
  std::string server_ref;         // "artifact://" + id after the upload; left out when empty
  std::string sync_status;        // kSync* or the upload reply's status
};

inline constexpr auto kLocalArtifactFields = core::Fields<LocalArtifact>(
    "LocalArtifact", core::Field("local_artifact_id", &LocalArtifact::local_artifact_id),
    core::Field("execution_id", &LocalArtifact::execution_id), core::Field("path", &LocalArtifact::path),
    core::Field("media_type", &LocalArtifact::media_type), core::Field("summary", &LocalArtifact::summary),
    core::Field("size_bytes", &LocalArtifact::size_bytes),
    core::Field("server_ref", &LocalArtifact::server_ref).OmitEmpty(),
    core::Field("sync_status", &LocalArtifact::sync_status));
core::Json ToJson(const LocalArtifact& artifact);

}  // namespace talveron::pilot::artifacts
