#include "internal/ws/hub.h"

#include <utility>
#include <vector>

#include "internal/ws/fanout.h"
#include "pkg/core/mutex.h"

namespace talveron::ws {
namespace {

template <typename Map>
void RemoveFrom(Map& sets, const std::string& key, const std::shared_ptr<Conn>& conn) {
  auto it = sets.find(key);
  if (it == sets.end()) return;
  it->second.erase(conn);
  if (it->second.empty()) sets.erase(it);
}

}  // namespace

Hub::Hub(log::Logger logger) : logger_(std::move(logger)) {}

void Hub::Subscribe(const std::string& session_id, std::shared_ptr<Conn> conn) {
  core::MutexLock lock(mu_);
  ++membership_;
  all_.insert(conn);
  if (!session_id.empty()) sessions_[session_id].insert(std::move(conn));
}

void Hub::SubscribeProject(const std::string& project_id, std::shared_ptr<Conn> conn) {
  core::MutexLock lock(mu_);
  ++membership_;
  all_.insert(conn);
  projects_[project_id].insert(std::move(conn));
}

void Hub::Unsubscribe(const std::string& session_id, const std::shared_ptr<Conn>& conn) {
  core::MutexLock lock(mu_);
  ++membership_;
  all_.erase(conn);
  RemoveFrom(sessions_, session_id, conn);
  if (all_.empty()) emptied_.notify_all();
}

void Hub::UnsubscribeProject(const std::string& project_id, const std::shared_ptr<Conn>& conn) {
  core::MutexLock lock(mu_);
  ++membership_;
  all_.erase(conn);
  RemoveFrom(projects_, project_id, conn);
  if (all_.empty()) emptied_.notify_all();
}

void Hub::Publish(const event::Envelope& envelope) { PublishAll({&envelope, 1}); }

// The connections an envelope goes to, and what they were found for.
struct Hub::Targets {
  std::vector<std::shared_ptr<Conn>> conns;
  bool found = false;
  uint64_t membership = 0;
  std::string session_id;
  std::string project_id;
};

void Hub::PublishAll(std::span<const event::Envelope> envelopes) {
  // The writers are woken once the whole batch is queued (or before the
  // hub waits for room), so that each connection sends it in one write.
  Fanout fanout;
  Targets targets;
  std::vector<Conn*> full;
  for (const event::Envelope& envelope : envelopes) {
    FindTargets(envelope, targets);
    if (targets.conns.empty()) continue;
    auto shared = MakeEventFrame(envelope);  // its message is made once for all targets
    // Every connection with room gets the event at once; only then does
    // the hub wait, in turn, for the full queues. No connection gets the
    // next event before this one, so each one's order is the publish
    // order.
    full.clear();
    fanout.Queue(targets.conns, shared, full);
    if (full.empty()) continue;
    fanout.Wake();
    for (Conn* conn : full) conn->Enqueue(shared);
  }
}

void Hub::FindTargets(const event::Envelope& envelope, Targets& targets) const {
  core::ReaderLock lock(mu_);
  if (targets.found && targets.membership == membership_ && targets.session_id == envelope.session_id &&
      targets.project_id == envelope.project_id) {
    return;
  }
  targets.found = true;
  targets.membership = membership_;
  targets.session_id = envelope.session_id;
  targets.project_id = envelope.project_id;
  auto& conns = targets.conns;
  conns.clear();
  if (envelope.session_id.empty() && envelope.project_id.empty()) {
    conns.assign(all_.begin(), all_.end());
    return;
  }
  const ConnSet* by_session = nullptr;
  if (auto it = sessions_.find(envelope.session_id); !envelope.session_id.empty() && it != sessions_.end()) {
    by_session = &it->second;
    conns.assign(by_session->begin(), by_session->end());
  }
  if (auto it = projects_.find(envelope.project_id); !envelope.project_id.empty() && it != projects_.end()) {
    for (const auto& conn : it->second) {
      if (by_session == nullptr || !by_session->contains(conn)) conns.push_back(conn);  // each once
    }
  }
}

size_t Hub::ConnCount() const {
  core::ReaderLock lock(mu_);
  return all_.size();
}

void Hub::CloseAll() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    core::ReaderLock lock(mu_);
    conns.assign(all_.begin(), all_.end());
  }
  for (const auto& conn : conns) conn->Close();
}

bool Hub::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  return emptied_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return all_.empty(); });
}

}  // namespace talveron::ws
