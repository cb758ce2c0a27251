/*
 * Brings a runtime to the point where it answers as its configured profile says, and ends the
 * processes launched for that purpose. ProbeRuntime asks for health, profiles and runtime details
 * in turn, and Record hands a matched profile to the registry even when the probe fails
 * afterwards. Ensure probes first, launches if that fails and a launcher exists, then probes in a
 * loop until success, the deadline or the end of the caller's context. Ensure and StopManaged take
 * the slot's hold before they use its process, while Probe reads it without the hold.
 */
#include "internal/simulation/supervisor.h"

#include <optional>
#include <utility>

#include "internal/simulation/errors.h"
#include "pkg/core/mutex.h"

namespace talveron::simulation {

namespace {

core::Error Unavailable(const std::string& detail) { return WrapSentinel(ErrRuntimeUnavailable, detail); }

// "<unavailable>: <detail>", keeping cause as well as the sentinel.
core::Error UnavailableBecause(const std::string& detail, const core::Error& cause) {
  return core::Error::WrapText(ErrRuntimeUnavailable.Message() + ": " + detail,
                               std::vector<core::Error>{ErrRuntimeUnavailable, cause});
}

core::Error JoinCleanup(core::Error err, const core::Status& cleanup) {
  if (cleanup) return err;
  return core::Error::Join({std::move(err), cleanup.error()});
}

core::Status CheckProfileField(const std::string& profile_id, const char* field, const std::string& configured,
                               const std::string& reported) {
  // An empty configured value accepts whatever was reported. With "v1" configured and "v2"
  // reported the check fails and the message names both.
  if (configured.empty() || configured == reported) return core::Ok();
  return core::Fail(
      Unavailable("profile " + profile_id + " " + field + " 配置为 " + configured + "，Runtime 报告为 " + reported));
}

}  // namespace

// The state of one binding: mu guards held and process for short reads and writes, while held
// itself marks a whole Ensure or StopManaged in progress. Keeping the two apart lets Probe look at
// process during a start that may take seconds.
struct RuntimeSupervisor::Slot {
  std::shared_ptr<RuntimeLauncher> launcher;  // null: the server does not start this runtime

  core::Mutex mu;
  std::condition_variable_any released;
  bool held GUARDED_BY(mu) = false;
  std::shared_ptr<RuntimeProcess> process GUARDED_BY(mu);

  std::shared_ptr<RuntimeProcess> Process() {
    core::MutexLock lock(mu);
    return process;
  }
  void Set(std::shared_ptr<RuntimeProcess> p) {
    core::MutexLock lock(mu);
    process = std::move(p);
  }
  // Clears the slot only if it still holds p, so a process put there since the caller read it is
  // not dropped.
  void ForgetIf(const std::shared_ptr<RuntimeProcess>& p) {
    core::MutexLock lock(mu);
    if (process == p) process.reset();
  }
};

// Holds a slot for one Ensure or StopManaged; waiting for it ends with the
// caller's context.
class RuntimeSupervisor::SlotHold {
 public:
  SlotHold(Slot& slot, const core::Context& ctx) : slot_(slot) {
    core::MutexLock lock(slot_.mu);
    // The wait gives up mu while blocked and returns when the slot is free or the stop token
    // fires. Reading held again tells the two apart: still true means the context ended first, so
    // this object holds nothing and carries the error.
    slot_.released.wait(lock, ctx.StopToken(), [&]() REQUIRES(slot_.mu) { return !slot_.held; });
    if (slot_.held) {
      err_ = ctx.Err().value_or(core::ErrCanceled);
      return;
    }
    slot_.held = true;
  }
  ~SlotHold() {
    // After a failed wait, held belongs to another call, and clearing it here would let a third
    // one in beside that call.
    if (err_) return;
    {
      core::MutexLock lock(slot_.mu);
      slot_.held = false;
    }
    slot_.released.notify_all();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  const std::optional<core::Error>& error() const { return err_; }

 private:
  Slot& slot_;
  std::optional<core::Error> err_;
};

struct RuntimeSupervisor::Probed {
  core::Result<RuntimeInfo> info;
  std::optional<RuntimeProfile> profile;  // the matched report, also on failure
};

RuntimeSupervisor::RuntimeSupervisor(RuntimeRegistry* registry, const core::Clock& clock,
                                     RuntimeSupervisorOptions options)
    : registry_(registry), options_(std::move(options)), clock_(clock) {
  for (const auto& key : registry_->BindingIDs()) {
    auto slot = std::make_shared<Slot>();
    auto binding = registry_->ConfiguredBinding(key);
    if (binding && binding->launch) {
      slot->launcher = options_.make_launcher ? options_.make_launcher(*binding->launch)
                                              : std::make_shared<ExecLauncher>(*binding->launch);
    }
    slots_.emplace(key, std::move(slot));
  }
}

RuntimeSupervisor::~RuntimeSupervisor() = default;

std::shared_ptr<RuntimeSupervisor::Slot> RuntimeSupervisor::FindSlot(const std::string& identity) const {
  auto it = slots_.find(identity);
  return it == slots_.end() ? nullptr : it->second;
}

bool RuntimeSupervisor::Closed() const {
  core::MutexLock lock(mu_);
  return closed_;
}

core::Result<RuntimeProfile> MatchRuntimeProfile(const RuntimeProfile& configured,
                                                 const std::vector<RuntimeProfile>& reported) {
  const std::string& id = configured.runtime_profile_id;
  const RuntimeProfile* match = nullptr;
  // The loop runs on after a match so that a second entry with the same id is found and refused,
  // instead of the first one winning.
  for (const auto& p : reported) {
    if (p.runtime_profile_id != id) continue;
    if (match) return core::Fail(Unavailable("endpoint 重复声明 profile " + id));
    match = &p;
  }
  if (!match) return core::Fail(Unavailable("endpoint 未提供 profile " + id));
  // These must be reported even where nothing is configured. The check comes before the
  // comparisons, so an empty loader is named as missing rather than as a mismatch.
  if (match->engine.empty() || match->loader.empty() || match->api_version.empty()) {
    return core::Fail(Unavailable("profile " + id + " 缺少 engine、loader 或 api_version"));
  }
  if (auto st = CheckProfileField(id, "engine", configured.engine, match->engine); !st) return core::Fail(st.error());
  if (auto st = CheckProfileField(id, "loader", configured.loader, match->loader); !st) return core::Fail(st.error());
  if (auto st = CheckProfileField(id, "api_version", configured.api_version, match->api_version); !st) {
    return core::Fail(st.error());
  }
  return *match;
}

RuntimeSupervisor::Probed RuntimeSupervisor::ProbeRuntime(const core::Context& ctx,
                                                          const RuntimeBinding& binding) const {
  const RuntimeClient& client = *binding.client;
  if (auto st = client.Health(ctx); !st) return {core::Fail(st.error()), std::nullopt};
  auto reported = client.RuntimeProfiles(ctx);
  if (!reported) return {core::Fail(reported.error()), std::nullopt};
  auto match = MatchRuntimeProfile(binding.profile, *reported);
  if (!match) return {core::Fail(match.error()), std::nullopt};

  Probed out{core::Fail(ErrRuntimeUnavailable), *match};
  const std::string& id = binding.profile.runtime_profile_id;
  if (!match->available || !match->environment_ready) {
    std::string reason = match->unavailable_reason.empty() ? "Runtime 环境尚未准备完成" : match->unavailable_reason;
    out.info = core::Fail(Unavailable("profile " + id + " 不可用: " + reason));
    return out;
  }
  auto info = client.Runtime(ctx);
  if (!info) {
    out.info = core::Fail(info.error());
    return out;
  }
  // An empty field in the runtime's answer counts as not stated and passes; a filled one must
  // agree with the matched profile.
  if (!info->runtime_profile_id.empty() && info->runtime_profile_id != id) {
    out.info = core::Fail(Unavailable("runtime 响应的 profile 为 " + info->runtime_profile_id + "，期望 " + id));
    return out;
  }
  if (!info->engine.empty() && info->engine != match->engine) {
    out.info = core::Fail(Unavailable("runtime engine 为 " + info->engine + "，profile 声明为 " + match->engine));
    return out;
  }
  if (!info->api_version.empty() && info->api_version != match->api_version) {
    out.info =
        core::Fail(Unavailable("runtime API 为 " + info->api_version + "，profile 声明为 " + match->api_version));
    return out;
  }
  info->runtime_profile_id = match->runtime_profile_id;
  info->engine = match->engine;
  info->api_version = match->api_version;
  info->capabilities = match->capabilities;
  info->runtime_installation_id = binding.installation_id;
  out.info = std::move(*info);
  return out;
}

void RuntimeSupervisor::Record(const std::string& identity, const Probed& probed) {
  if (probed.profile && !probed.profile->runtime_profile_id.empty()) registry_->Observe(identity, *probed.profile);
}

core::Status RuntimeSupervisor::StopStartedRuntime(Slot& slot, bool started_here) const {
  if (!started_here) return core::Ok();
  auto process = slot.Process();
  if (!process) return core::Ok();
  // A fresh limit: the caller's context may already have ended.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), options_.cleanup_stop_limit);
  auto st = process->Stop(ctx);
  cancel();
  // An error from Stop does not settle whether the process is gone. One that still lives stays in
  // the slot, where a later StopManaged can try again.
  if (st || !process->Alive()) slot.ForgetIf(process);
  if (!st) return core::Fail(core::Error::Wrap("清理启动失败的 Runtime 进程失败", st.error()));
  return core::Ok();
}

core::Result<RuntimeInfo> RuntimeSupervisor::Ensure(const core::Context& ctx, const std::string& identity) {
  auto binding = registry_->ConfiguredBinding(identity);
  if (!binding) return core::Fail(binding.error());
  auto slot = FindSlot(identity);
  if (!slot) return core::Fail(WrapSentinel(ErrNotFound, "Runtime profile 未装配 Supervisor"));
  SlotHold hold(*slot, ctx);
  if (hold.error()) return core::Fail(*hold.error());

  Probed first = ProbeRuntime(ctx, *binding);
  Record(identity, first);
  if (first.info) {
    // A runtime that answers correctly is used, whoever started it.
    bool managed = false;
    // Something may answer at the endpoint although the held process has died, so managed depends
    // on that process being alive, not on the answer.
    if (auto process = slot->Process()) {
      managed = process->Alive();
      if (!managed) slot->ForgetIf(process);
    }
    first.info->managed = managed;
    return first.info;
  }
  if (!slot->launcher) {
    return core::Fail(
        UnavailableBecause("profile " + identity + " 探测失败: " + first.info.error().Message(), first.info.error()));
  }

  bool started_here = false;
  auto process = slot->Process();
  // A live process from an earlier call is not started a second time. started_here then stays
  // false, so a timeout below leaves it running.
  if (!process || !process->Alive()) {
    // Checked while holding the slot. Close sets closed_ before it asks for this slot, so a start
    // that got past this check has stored its process by the time Close gets in.
    if (Closed()) return core::Fail(Unavailable("Runtime Supervisor 已关闭，不再启动 " + identity));
    auto started = slot->launcher->Start(ctx);
    if (!started) {
      slot->Set(nullptr);
      // An error already marked unavailable goes out as it is, which keeps the sentinel's text
      // from appearing twice.
      if (core::Is(started.error(), ErrRuntimeUnavailable)) return core::Fail(started.error());
      return core::Fail(UnavailableBecause(started.error().Message(), started.error()));
    }
    slot->Set(*started);
    started_here = true;
  }

  core::Error last = first.info.error();
  // Taken after Start returns, so launching does not use up start_timeout.
  const core::Time deadline = clock_.Now().Add(options_.start_timeout);
  while (true) {
    // The deadline is looked at between probes, so a probe begun just before it may still succeed.
    // last carries the most recent probe error into the timeout message.
    if (!clock_.Now().Before(deadline)) {
      auto cleanup = StopStartedRuntime(*slot, started_here);
      return core::Fail(
          JoinCleanup(UnavailableBecause("profile " + identity + " 启动超时: " + last.Message(), last), cleanup));
    }
    auto [probe_ctx, cancel] = core::Context::WithTimeout(ctx, options_.probe_limit);
    Probed probed = ProbeRuntime(probe_ctx, *binding);
    cancel();
    Record(identity, probed);
    if (probed.info) {
      probed.info->managed = true;
      return probed.info;
    }
    last = probed.info.error();
    // SleepFor is false once the caller's context has ended. That error is returned rather than
    // last, so callers see their own cancellation or deadline.
    if (!ctx.SleepFor(options_.poll_interval)) {
      auto cleanup = StopStartedRuntime(*slot, started_here);
      return core::Fail(JoinCleanup(ctx.Err().value_or(core::ErrCanceled), cleanup));
    }
  }
}

core::Result<RuntimeInfo> RuntimeSupervisor::Probe(const core::Context& ctx, const std::string& identity) {
  auto binding = registry_->ConfiguredBinding(identity);
  if (!binding) return core::Fail(binding.error());
  Probed probed = ProbeRuntime(ctx, *binding);
  Record(identity, probed);
  if (!probed.info) return probed.info;
  bool managed = false;
  // A binding can be found without a slot, for example when identity is a profile id; managed is
  // then false. No hold is taken, so a probe can answer during a start.
  if (auto slot = FindSlot(identity)) {
    if (auto process = slot->Process()) managed = process->Alive();
  }
  probed.info->managed = managed;
  return probed.info;
}

core::Result<bool> RuntimeSupervisor::StopManaged(const core::Context& ctx, const std::string& identity) {
  auto slot = FindSlot(identity);
  if (!slot) return core::Fail(WrapSentinel(ErrNotFound, "Runtime profile 未装配 Supervisor"));
  SlotHold hold(*slot, ctx);
  if (hold.error()) return core::Fail(*hold.error());
  auto process = slot->Process();
  if (!process) return false;
  if (!process->Alive()) {
    slot->ForgetIf(process);
    return true;
  }
  auto st = process->Stop(ctx);
  if (st || !process->Alive()) slot->ForgetIf(process);
  if (!st) return core::Fail(core::Error::Wrap("停止受管 Runtime profile " + identity + " 失败", st.error()));
  return true;
}

core::Status RuntimeSupervisor::Close(const core::Context& ctx) {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  std::vector<core::Error> failures;
  for (const auto& [key, slot] : slots_) {
    // A failed stop does not end the walk. The stops share ctx, which also limits the wait for a
    // slot that a start is holding.
    auto stopped = StopManaged(ctx, key);
    if (!stopped) failures.push_back(stopped.error());
  }
  if (failures.empty()) return core::Ok();
  if (failures.size() == 1) return core::Fail(failures.front());
  return core::Fail(core::Error::Join(std::move(failures)));
}

core::Result<bool> RuntimeSupervisor::StopRuntimeInstallation(const core::Context& ctx,
                                                              const std::string& installation_id) {
  if (!FindSlot(installation_id)) return false;
  return StopManaged(ctx, installation_id);
}

}  // namespace talveron::simulation
