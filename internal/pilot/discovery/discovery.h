// Ability discovery: a loop that asks the robot's ability framework every
// 2 s which ability instances run and what their manifests declare, checks
// every manifest, picks one instance per desired ability role, hands the
// resulting action bindings to the binding catalog and the task types to
// the ability task client, and keeps a status snapshot that the server link
// puts into every registration and heartbeat.
//
// A pass asks GET <endpoint>/api/ability-heartbeat, then GET
// <endpoint>/api/manifest/<ability>/<version> for each entry (each name one
// escaped path segment), one request after the other, each limited to 5 s
// and to 4 MiB of answer. Only a failed heartbeat request fails a pass: the
// status turns "offline" and the bindings, task catalogs and views of the
// last good pass stay in place, so bound actions stay routable. A problem of
// one instance becomes the error of its view and never fails the pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/ability/ability_client.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"
#include "pkg/pilotproto/records.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotdeploy/pilot_view.h"

namespace talveron::httpstream {
class ConnectionCache;
}

namespace talveron::pilot::discovery {

// Status values of the snapshot.
inline constexpr std::string_view kStatusStarting = "starting";  // no pass has ended yet
inline constexpr std::string_view kStatusReady = "ready";        // every desired role is served
inline constexpr std::string_view kStatusDegraded = "degraded";  // a role is not (or none is desired)
inline constexpr std::string_view kStatusOffline = "offline";    // the last pass failed

// The discovery's state as others see it.
struct AbilityDiscoverySnapshot {
  std::string status;
  // Starts at 0 and only grows: on every change of status or of the view
  // list, and on every change of the failure text while offline.
  int64_t revision = 0;
  std::vector<pilotproto::AbilityView> abilities;  // of the last successful pass
  std::string last_error;                          // of the last failed pass; "" after a good one
};

class AbilityFrameworkDiscovery {
 public:
  static constexpr core::Duration kInterval = std::chrono::seconds(2);
  static constexpr core::Duration kRequestTimeout = std::chrono::seconds(5);
  static constexpr uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;
  static constexpr std::string_view kHeartbeatPath = "/api/ability-heartbeat";

  // Discovery for the deployment's robot, framework endpoint (trailing "/"
  // removed) and desired roles. task_catalogs and catalog must outlive it;
  // without a logger nothing is logged. Status "starting", revision 0.
  AbilityFrameworkDiscovery(ability::TaskCatalogSink& task_catalogs, bindings::Catalog& catalog,
                            std::optional<log::Logger> logger, const robotdeploy::RobotDeployment& deployment);
  ~AbilityFrameworkDiscovery();
  AbilityFrameworkDiscovery(const AbilityFrameworkDiscovery&) = delete;
  AbilityFrameworkDiscovery& operator=(const AbilityFrameworkDiscovery&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& robot_id() const { return robot_id_; }

  // One pass. Fails only when the heartbeat list cannot be fetched or
  // decoded (the snapshot is then unchanged), or when ctx ends during the
  // pass (then nothing is changed either). Passes never overlap: Run is the
  // only loop, and a direct call comes before it starts.
  core::Status Refresh(const core::Context& ctx) EXCLUDES(mu_);
  // One pass of the loop: Refresh, and on its failure the status "offline"
  // with the failure's text, logged as a warning. A pass cut short because
  // ctx ended records nothing.
  void RefreshAndRecord(const core::Context& ctx) EXCLUDES(mu_);
  // Records a failed pass without logging it: the status "offline" with
  // the failure's text (the program's first pass logs a warning of its
  // own).
  void RecordFailure(const core::Error& failure) EXCLUDES(mu_);
  // One pass at once, then one per tick of 2 s on clock until ctx ends. A
  // tick that falls during a pass waits for it (one at most), so a long
  // pass is followed by one pass at once.
  void Run(const core::Context& ctx, ticker::WaitClock& clock) EXCLUDES(mu_);

  // A copy of the snapshot.
  AbilityDiscoverySnapshot Snapshot() const EXCLUDES(mu_);

 private:
  // GETs endpoint + path and hands the parsed answer of a 2xx status to
  // decode.
  core::Status GetJSON(const core::Context& ctx, std::string_view path,
                       const std::function<core::Status(const core::Json&)>& decode) const;

  const std::string endpoint_;
  const std::string robot_id_;
  const std::map<std::string, robotdeploy::AbilityDeployment> desired_;
  ability::TaskCatalogSink& task_catalogs_;
  bindings::Catalog& catalog_;
  const std::optional<log::Logger> logger_;
  std::unique_ptr<httpstream::ConnectionCache> connections_;

  mutable core::SharedMutex mu_;
  std::string status_ GUARDED_BY(mu_);
  int64_t revision_ GUARDED_BY(mu_) = 0;
  std::vector<pilotproto::AbilityView> abilities_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace talveron::pilot::discovery
