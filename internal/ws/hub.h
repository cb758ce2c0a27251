// The open connections of the event WebSocket routes, indexed by
// conversation and by project, and the delivery of stored events to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/event/envelope.h"
#include "internal/ws/conn.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Connections hold sockets of the server's io_context: destroy the hub
// before that context.
class Hub final : public event::EventSink {
 public:
  explicit Hub(log::Logger logger);

  // Registers the connection; under the conversation too when session_id
  // is not empty.
  void Subscribe(const std::string& session_id, std::shared_ptr<Conn> conn) EXCLUDES(mu_);
  // Registers the connection under the project.
  void SubscribeProject(const std::string& project_id, std::shared_ptr<Conn> conn) EXCLUDES(mu_);
  void Unsubscribe(const std::string& session_id, const std::shared_ptr<Conn>& conn) EXCLUDES(mu_);
  void UnsubscribeProject(const std::string& project_id, const std::shared_ptr<Conn>& conn) EXCLUDES(mu_);

  // Queues the envelope on the connections of its conversation and of its
  // project (each once), or on every connection when it names neither.
  // Waits for room on each full queue in turn, except for "trace" events;
  // never call it on an I/O thread.
  void Publish(const event::Envelope& envelope) override EXCLUDES(mu_);
  // Publish for each envelope in turn; the connections' writers are woken
  // once for all of them (and before each wait for room), so that a
  // connection sends the batch in one write.
  void PublishAll(std::span<const event::Envelope> envelopes) override EXCLUDES(mu_);

  size_t ConnCount() const EXCLUDES(mu_);

  // Closes every connection; each gateway unregisters its own when its
  // reader ends.
  void CloseAll() EXCLUDES(mu_);
  // Waits until no connection is registered or deadline passes; true when
  // none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  using ConnSet = std::unordered_set<std::shared_ptr<Conn>>;
  struct Targets;

  // Sets targets to the connections the envelope goes to, each once. They
  // are kept, not found again, when the envelope has the conversation and
  // project of the one before and no connection came or went since.
  void FindTargets(const event::Envelope& envelope, Targets& targets) const EXCLUDES(mu_);

  const log::Logger logger_;
  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, ConnSet> sessions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ConnSet> projects_ GUARDED_BY(mu_);
  ConnSet all_ GUARDED_BY(mu_);
  uint64_t membership_ GUARDED_BY(mu_) = 0;  // counts the registrations and removals
  std::condition_variable_any emptied_;      // all_ became empty
};

}  // namespace talveron::ws
