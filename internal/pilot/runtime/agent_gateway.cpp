/*
 * Parks the asking thread on a waiter of its own until a reply, a cancellation or the end of its
 * context wakes it. A request enters its waiter in the table, sends through the reporter and then
 * blocks. Resolve and CancelExecution take waiters out under the table lock and fill them after
 * releasing it. That lock is not held while sending, waiting or filling, and shared ownership
 * keeps a waiter alive for whichever side finishes last.
 */
#include "internal/pilot/runtime/agent_gateway.h"

#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/mutex.h"

namespace talveron::pilot::runtime {

const core::Error ErrAgentRequestPending = core::Error::New("AgentRequest 已经在等待回复");
const core::Error ErrAgentReporterMissing = core::Error::New("AgentRequest 上报未装配");
const core::Error ErrAgentRequestUnmatched = core::Error::New("没有匹配的 AgentRequest");
const core::Error ErrAgentRequestCancelled = core::Error::New("AgentRequest 因 Robot Execution 停止而取消");

namespace {

std::string WaitingKey(std::string_view execution_id, std::string_view decision_key) {
  std::string key(execution_id);
  key.push_back('\0');
  key.append(decision_key);
  return key;
}

}  // namespace

// Room for exactly one result; the first one put stays, later ones are
// dropped. Waking also on the end of the asking context.
class RemoteAgentGateway::Waiter {
 public:
  void Put(core::Result<records::AgentReply> result) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    cv_.NotifyAll();
  }

  // The result, or ctx's error when ctx ends first.
  core::Result<records::AgentReply> Take(const core::Context& ctx) EXCLUDES(mu_) {
    auto wake = ctx.OnDone([this] {
      {
        // Taking and dropping the lock closes a gap: without it the notification could fall
        // between the waiter's check of ctx and its going to sleep, and be lost.
        core::MutexLock lock(mu_);
      }
      cv_.NotifyAll();
    });
    core::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return result_.has_value() || ctx.Done(); });
    // Looked at before the context, so a reply that is already there wins over a context that
    // ended at the same time.
    if (result_) return std::move(*result_);
    return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  std::optional<core::Result<records::AgentReply>> result_ GUARDED_BY(mu_);
};

void RemoteAgentGateway::SetReporter(AgentRequestReporter report) {
  core::MutexLock lock(mu_);
  report_ = std::move(report);
}

core::Result<records::AgentReply> RemoteAgentGateway::Request(const core::Context& ctx,
                                                              const records::AgentRequest& request) {
  const std::string key = WaitingKey(request.execution_id, request.decision_key);
  auto waiter = std::make_shared<Waiter>();
  AgentRequestReporter report;
  {
    core::MutexLock lock(mu_);
    if (auto err = ctx.Err()) return core::Fail(*err);
    // Check and insertion share one lock, so of two requests racing for the same pair one is
    // refused.
    if (waiters_.contains(key)) return core::Fail(ErrAgentRequestPending);
    waiters_.emplace(key, waiter);
    report = report_;
  }
  // Every way out from here removes this waiter, unless a reply or a
  // cancellation took it out already (or another request now holds the key).
  struct Remove {
    // Refers to locals declared before it, which still exist when the destructor runs.
    RemoteAgentGateway& gateway;
    const std::string& key;
    const std::shared_ptr<Waiter>& waiter;
    ~Remove() {
      core::MutexLock lock(gateway.mu_);
      auto it = gateway.waiters_.find(key);
      if (it != gateway.waiters_.end() && it->second == waiter) gateway.waiters_.erase(it);
    }
  } remove{*this, key, waiter};

  if (!report) return core::Fail(ErrAgentReporterMissing);
  // The waiter is already in the table, so a reply that arrives before this returns is kept and
  // Take finds it at once.
  if (auto sent = report(request); !sent) return core::Fail(sent.error());
  return waiter->Take(ctx);
}

core::Status RemoteAgentGateway::Resolve(const records::AgentReply& reply) {
  std::shared_ptr<Waiter> waiter;
  {
    core::MutexLock lock(mu_);
    auto it = waiters_.find(WaitingKey(reply.execution_id, reply.decision_key));
    if (it == waiters_.end()) return core::Fail(ErrAgentRequestUnmatched);
    waiter = std::move(it->second);
    // Removed before it is filled, so a second reply for the pair finds nothing and fails as
    // unmatched.
    waiters_.erase(it);
  }
  waiter->Put(reply);
  return core::Ok();
}

void RemoteAgentGateway::CancelExecution(std::string_view execution_id) {
  std::string prefix(execution_id);
  prefix.push_back('\0');
  std::vector<std::shared_ptr<Waiter>> cancelled;
  {
    core::MutexLock lock(mu_);
    // The map is ordered, so the keys of one execution lie next to each other. For "ex" the walk
    // begins at "ex", NUL, "k" and stops at "ex2", NUL, "k", which lacks the NUL after "ex".
    for (auto it = waiters_.lower_bound(prefix); it != waiters_.end() && it->first.starts_with(prefix);) {
      cancelled.push_back(std::move(it->second));
      it = waiters_.erase(it);
    }
  }
  for (const auto& waiter : cancelled) waiter->Put(core::Fail(ErrAgentRequestCancelled));
}

size_t RemoteAgentGateway::Waiting() const {
  core::MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace talveron::pilot::runtime
