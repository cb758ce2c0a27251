// A file transfer granted to a pilot: a skill package or an input artifact
// to download, or an artifact of an execution to upload.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/robots.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robot {

inline constexpr std::string_view kTransferPackageDownload = "package_download";
inline constexpr std::string_view kTransferArtifactDownload = "artifact_download";
inline constexpr std::string_view kTransferArtifactUpload = "artifact_upload";

// Where pilots present a token ("/pilot/v1/transfers/" + token).
inline constexpr std::string_view kTransferPathPrefix = "/pilot/v1/transfers/";
// How long a grant is valid.
inline constexpr core::Duration kTransferLifetime = std::chrono::minutes(30);
// The largest artifact a pilot may upload.
inline constexpr int64_t kMaxUploadBytes = int64_t{2} * 1024 * 1024 * 1024;

struct Transfer {
  std::string token;  // 48 lower-case hexadecimal digits
  std::string mode;
  std::string pilot_instance_id;
  std::string execution_id;
  std::string local_artifact_id;
  std::string artifact_id;
  std::string package_path;
  std::string media_type;
  std::string summary;
  core::Time expires_at;
};

// A new token from 24 bytes of the cryptographic random source.
std::string TransferToken();

// A token is 48 lower-case hexadecimal digits; anything else is unknown.
bool ValidTransferToken(std::string_view token);

// The view of a mapping in "artifact_sync" events: "ref" only once synced.
core::Json TransferView(const store::RobotArtifactMapping& mapping);

}  // namespace talveron::robot
