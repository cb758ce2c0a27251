#include "internal/agent/runtime/session_table.h"

#include <utility>

namespace talveron::agent::runtime {

std::shared_ptr<std::mutex> SessionTable::SessionLock(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[session_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<const SessionRuntime> SessionTable::Cached(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

uint64_t SessionTable::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool SessionTable::CacheIfCurrent(const std::string& session_id, std::shared_ptr<const SessionRuntime> runtime,
                                  uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_ != generation) return false;
  sessions_[session_id] = std::move(runtime);
  return true;
}

void SessionTable::InvalidateAll() {
  std::lock_guard lock(mu_);
  ++generation_;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (BusyLocked(it->first)) {
      stale_.insert(it->first);
      ++it;
    } else {
      stale_.erase(it->first);
      it = sessions_.erase(it);
    }
  }
}

void SessionTable::Drop(const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
  stale_.erase(session_id);
}

void SessionTable::Evict(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ++generation_;
  sessions_.erase(session_id);
  stale_.erase(session_id);
}

void SessionTable::Register(ActiveRun run) {
  std::lock_guard lock(mu_);
  std::string key = run.context_id;
  active_[key] = std::move(run);
}

bool SessionTable::TryRegister(ActiveRun run) {
  std::lock_guard lock(mu_);
  std::string key = run.context_id;
  return active_.try_emplace(std::move(key), std::move(run)).second;
}

void SessionTable::Unregister(const std::string& context_id, const std::string& run_id,
                              const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(context_id); it != active_.end() && it->second.run_id == run_id) active_.erase(it);
    if (stale_.erase(session_id) > 0) sessions_.erase(session_id);
  }
  ended_.notify_all();
}

std::optional<ActiveRun> SessionTable::Find(const std::string& context_id) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(context_id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveRun> SessionTable::ActiveRuns() const {
  std::lock_guard lock(mu_);
  std::vector<ActiveRun> out;
  out.reserve(active_.size());
  for (const auto& [key, run] : active_) out.push_back(run);
  return out;
}

bool SessionTable::WaitEnded(const std::string& context_id, const std::string& run_id, std::stop_token stop,
                             std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  auto ended = [&] {
    auto it = active_.find(context_id);
    return it == active_.end() || it->second.run_id != run_id;
  };
  if (!deadline) return ended_.wait(lock, stop, ended);
  return ended_.wait_until(lock, stop, *deadline, ended);
}

bool SessionTable::BusyLocked(const std::string& session_id) const {
  for (const auto& [key, run] : active_) {
    if (run.session_id == session_id) return true;
  }
  return false;
}

bool SessionTable::Busy(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return BusyLocked(session_id);
}

size_t SessionTable::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

std::string SessionTable::LeaderID() const {
  std::lock_guard lock(mu_);
  return leader_id_.empty() ? "leader" : leader_id_;
}

void SessionTable::SetLeaderID(std::string id) {
  std::lock_guard lock(mu_);
  leader_id_ = std::move(id);
}

}  // namespace talveron::agent::runtime
