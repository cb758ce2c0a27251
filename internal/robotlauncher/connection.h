// The server connection of a robot instance started by hand
// (<data>/connection.yaml, mode 0600): where the server is and the pilot
// credential that the one-time join code was exchanged for. The first start
// claims the credential and saves the file; every later start reuses it
// without asking the server or the network again.
//
//   server_http_url: http://192.0.2.10:8080
//   server_websocket_url: ws://192.0.2.10:8081/ws/pilot
//   pilot_id: pilot-arm-1
//   credential: pilot_0123…
//   enrolled_at: "2026-03-01T08:00:00.5Z"
#pragma once

#include <string>
#include <string_view>

#include "internal/robotlauncher/command.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotlauncher {

// The file name in the instance directory.
inline constexpr std::string_view kConnectionFile = "connection.yaml";
// The public route that exchanges a join code for a pilot credential.
inline constexpr std::string_view kClaimPath = "/api/v1/pilot-enrollments/claim";
// The longest a claim may take (the stop context ends it sooner).
inline constexpr core::Duration kClaimTimeout = std::chrono::seconds(30);
// The largest claim answer read; a larger one is refused.
inline constexpr std::uint64_t kMaxClaimAnswerBytes = 1024 * 1024;

// connection.yaml; every key is always written.
struct ConnectionConfig {
  std::string server_http_url;       // server_http_url: without a trailing "/"
  std::string server_websocket_url;  // server_websocket_url: as given
  std::string pilot_id;              // pilot_id: the pilot the credential belongs to
  std::string credential;            // credential: the pilot credential of the claim
  core::Time enrolled_at;            // enrolled_at: time of the claim, RFC 3339 in UTC
};

// The document as YAML, keys in the order above.
core::Result<std::string> EncodeConnection(const ConnectionConfig& connection);
// Reads the document leniently: keys it does not define are passed over; a
// text that is not YAML, a value of the wrong type or an enrolled_at that is
// not an RFC 3339 time fails.
core::Result<ConnectionConfig> DecodeConnection(std::string_view data);

// Writes the document to path atomically with mode 0600.
core::Status SaveConnection(const std::string& path, const ConnectionConfig& connection);

// Whether a credential can travel in an Authorization header: not empty, no
// white space and no control characters.
bool UsableCredential(std::string_view credential);

// How a claim is sent.
struct ClaimOptions {
  core::Duration timeout = kClaimTimeout;
};

// The connection of the pilot pilot_id.
//
// A file at path that can be read is used as it is when it decodes, names
// pilot_id exactly and holds a credential; otherwise "connection.yaml
// 无效或不属于当前 Pilot". The server flags are not consulted then.
//
// Without a readable file the join code is claimed: join_code,
// server_http_url and server_ws_url of options must all be set ("首次启动需要
// --join-code、--server-http 和 --server-ws"), then POST
// <server_http_url without trailing "/">/api/v1/pilot-enrollments/claim with
// {"join_code", "pilot_id"} as JSON, for at most the claim timeout and while
// ctx lasts. A request that cannot be built fails with the client's own text,
// one that cannot be sent with "claim Pilot 加入码: <cause>"; an answer other
// than 200 with a JSON object whose "credential" is a usable credential, or
// one over 1 MiB, fails "claim Pilot 加入码失败: HTTP <status>". The claimed
// connection is returned, not saved; clock stamps its enrolled_at.
core::Result<ConnectionConfig> LoadOrClaimConnection(const core::Context& ctx, const std::string& path,
                                                     const std::string& pilot_id, const StartOptions& options,
                                                     const ClaimOptions& claim, const core::Clock& clock);

}  // namespace talveron::robotlauncher
