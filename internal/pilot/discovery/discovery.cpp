/*
 * Runs discovery passes against the ability framework and publishes what they find. Refresh
 * fetches the heartbeat list, then one manifest per usable entry, and collects everything in local
 * records; only when the whole pass is through does it hand out task types and bindings and update
 * the snapshot. RefreshAndRecord adds the offline bookkeeping, and Run repeats it on a ticker. The
 * mutex guards the snapshot fields alone, so it is not held during a request.
 */
#include "internal/pilot/discovery/discovery.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/pilot/discovery/pass.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::pilot::discovery {

namespace {

// Request paths begin with "/", so a slash left here would double it; a run of several is removed
// as well.
std::string TrimTrailingSlashes(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

}  // namespace

AbilityFrameworkDiscovery::AbilityFrameworkDiscovery(ability::TaskCatalogSink& task_catalogs,
                                                     bindings::Catalog& catalog, std::optional<log::Logger> logger,
                                                     const robotdeploy::RobotDeployment& deployment)
    : endpoint_(TrimTrailingSlashes(deployment.ability_framework.endpoint)),
      robot_id_(deployment.robot.id),
      desired_(robotdeploy::DesiredAbilities(deployment)),
      task_catalogs_(task_catalogs),
      catalog_(catalog),
      logger_(std::move(logger)),
      connections_(std::make_unique<httpstream::ConnectionCache>()),
      status_(kStatusStarting) {}

// Defined here because the header only forward-declares ConnectionCache, and unique_ptr needs the
// complete type to delete it.
AbilityFrameworkDiscovery::~AbilityFrameworkDiscovery() = default;

core::Status AbilityFrameworkDiscovery::GetJSON(const core::Context& ctx, std::string_view path,
                                                const std::function<core::Status(const core::Json&)>& decode) const {
  httpstream::Request req;
  req.method = "GET";
  req.url = endpoint_ + std::string(path);
  req.timeout = kRequestTimeout;
  req.max_body_bytes = kMaxAnswerBytes;
  // An answer over the cap is cut, not reported as such: a JSON list that loses its end then fails
  // in Parse below.
  req.over_cap = httpstream::OverCap::kCut;
  req.max_error_body_bytes = kMaxAnswerBytes;
  req.connections = connections_.get();
  auto answer = httpstream::Send(ctx, req);
  if (!answer) return core::Fail(answer.error());
  if (!answer->ok()) {
    return core::Fail(
        fmt::format("AbilityFramework GET {} HTTP {}: {}", path, answer->status, core::TrimUnicodeSpace(answer->body)));
  }
  // Parse and decode failures leave through one result, so both get the same prefix naming the
  // path.
  auto decoded = [&]() -> core::Status {
    auto parsed = core::Parse(answer->body);
    if (!parsed) return core::Fail(parsed.error());
    return decode(*parsed);
  }();
  if (!decoded)
    return core::Fail(core::Error::Wrap(fmt::format("解析 AbilityFramework GET {} 失败", path), decoded.error()));
  return core::Ok();
}

core::Status AbilityFrameworkDiscovery::Refresh(const core::Context& ctx) {
  std::vector<AbilityHeartbeat> heartbeats;
  auto listed = GetJSON(ctx, kHeartbeatPath, [&](const core::Json& value) -> core::Status {
    auto decoded = DecodeHeartbeats(value);
    if (!decoded) return core::Fail(decoded.error());
    heartbeats = std::move(*decoded);
    return core::Ok();
  });
  if (!listed) return listed;

  std::vector<DiscoveredAbility> records;
  std::vector<ability::AbilityTaskCatalog> task_catalogs;
  std::set<std::string> ids;
  records.reserve(heartbeats.size());
  for (auto& heartbeat : heartbeats) {
    // Appended before the checks, so an entry that fails one still gets a view with its error
    // text.
    DiscoveredAbility& record = records.emplace_back();
    record.heartbeat = std::move(heartbeat);
    const AbilityHeartbeat& beat = record.heartbeat;
    if (beat.id.empty()) {
      record.error_text = "heartbeat 缺少 instance UUID";
      continue;
    }
    // An instance listed twice is taken once: the later entries are
    // neither asked for their manifest nor bound.
    if (!ids.insert(beat.id).second) {
      record.error_text = fmt::format("heartbeat 重复 instance UUID {}", beat.id);
      continue;
    }
    if (beat.ability_name.empty() || beat.version.empty()) {
      record.error_text = "heartbeat 缺少 Ability 名称或版本";
      continue;
    }
    const std::string path = "/api/manifest/" + httpstream::EscapePathSegment(beat.ability_name) + "/" +
                             httpstream::EscapePathSegment(beat.version);
    auto fetched = GetJSON(ctx, path, [&](const core::Json& value) -> core::Status {
      auto manifest = DecodeManifest(value);
      if (!manifest) return core::Fail(manifest.error());
      record.manifest = std::move(*manifest);
      return core::Ok();
    });
    if (!fetched) {
      record.error_text = fetched.error().Message();
      continue;
    }
    // A record may carry an error and still pass here: a manifest with two roles hands on its task
    // types although it cannot be selected.
    if (WalkManifest(record)) task_catalogs.push_back({beat.id, record.tasks});
  }
  // A pass cut short by its context would report every instance it did not
  // reach as broken and drop their bindings: it changes nothing.
  if (auto ended = ctx.Err()) return core::Fail(*ended);

  // Must come before AbilityViews, which is given only the records and has to find the selection
  // already marked in them.
  RoleBindings roles = BindRoles(records, desired_);
  std::vector<pilotproto::AbilityView> views = AbilityViews(records);
  const std::string_view status = roles.ready ? kStatusReady : kStatusDegraded;

  // The task types first, then the bindings: a reader between the two may
  // see new task types with the previous bindings.
  task_catalogs_.ReplaceCatalogs(task_catalogs);
  // Written even when no role was bound: the empty set is what removes the bindings of vanished
  // instances.
  catalog_.Upsert(bindings::RobotProfile{robot_id_, std::move(roles.bindings)});

  core::MutexLock lock(mu_);
  // Compared before the new values are stored. The first good pass leaves "starting" and so gives
  // revision 1; an identical second pass keeps it at 1.
  if (views != abilities_ || status != status_) ++revision_;
  status_ = std::string(status);
  abilities_ = std::move(views);
  last_error_.clear();
  return core::Ok();
}

void AbilityFrameworkDiscovery::RefreshAndRecord(const core::Context& ctx) {
  auto pass = Refresh(ctx);
  if (pass || ctx.Done()) return;
  RecordFailure(pass.error());
  if (logger_) logger_->Warn("AbilityFramework 状态发现失败", {{"error", pass.error().Message()}});
}

void AbilityFrameworkDiscovery::RecordFailure(const core::Error& failure) {
  const std::string text = failure.Message();
  core::MutexLock lock(mu_);
  // A framework that stays down with the same text raises the revision once, not on every tick.
  if (status_ != kStatusOffline || text != last_error_) ++revision_;
  status_ = std::string(kStatusOffline);
  last_error_ = text;
}

void AbilityFrameworkDiscovery::Run(const core::Context& ctx, ticker::WaitClock& clock) {
  // Made before the first pass, so ticks count from the loop's start: a first pass of 5 s is
  // followed by one at once, and the next is due at 6 s.
  ticker::Ticker ticker(clock, kInterval);
  RefreshAndRecord(ctx);
  while (ticker.Wait(ctx)) RefreshAndRecord(ctx);
}

AbilityDiscoverySnapshot AbilityFrameworkDiscovery::Snapshot() const {
  core::ReaderLock lock(mu_);
  return AbilityDiscoverySnapshot{status_, revision_, abilities_, last_error_};
}

}  // namespace talveron::pilot::discovery
