// The open connections of a listener, kept so that its Shutdown can close
// the idle ones and wait for the requests in progress. The Asio side, shared
// by the API listener and the web host; only their sources include this
// header.
#pragma once

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::server::http {

// Conn is the listener's connection: its `stream` (a beast::tcp_stream), the
// `executor` of its I/O context, and the flags `idle` (waiting for the first
// byte of a request) and `handed_over` (given to another protocol, no longer
// waited for), touched on that context's one thread only.
//
// Marking a connection busy or idle takes no lock: the lock is taken only
// to wake a waiting Shutdown.
template <class Conn>
class OpenConns {
 public:
  // Once Shutdown has begun; connections serve no further request.
  bool ShuttingDown() const { return shutting_down_.load(); }

  void Add(std::shared_ptr<Conn> c) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    const Conn* key = c.get();
    conns_.emplace(key, std::move(c));
  }

  void Remove(const Conn& c) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    conns_.erase(&c);
    cv_.NotifyAll();
  }

  // On the connection's I/O thread: it is in the middle of a request
  // (busy_now) or waits for the next one.
  void MarkBusy(Conn& c, bool busy_now) EXCLUDES(mu_) {
    if (c.idle == !busy_now) return;
    c.idle = !busy_now;
    if (busy_now) {
      busy_.fetch_add(1);
      return;
    }
    if (busy_.fetch_sub(1) == 1 && shutting_down_) {
      core::MutexLock lock(mu_);
      cv_.NotifyAll();
    }
  }

  // On the connection's I/O thread: the connection is another protocol's
  // from here on; Shutdown neither closes nor waits for it.
  void HandOver(Conn& c) EXCLUDES(mu_) {
    MarkBusy(c, false);
    c.handed_over = true;
    Remove(c);
  }

  // The connections open now.
  std::vector<std::shared_ptr<Conn>> Snapshot() const EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Conn>> open;
    core::MutexLock lock(mu_);
    open.reserve(conns_.size());
    for (const auto& [key, c] : conns_) open.push_back(c);
    return open;
  }

  // Marks the listener shutting down, calls close_acceptor (which closes the
  // acceptor on its executor), cancels every idle connection not handed
  // over and waits until no request is in progress or the deadline passes
  // (then ErrDeadlineExceeded).
  template <class CloseAcceptor>
  core::Status Shutdown(std::chrono::steady_clock::time_point deadline, CloseAcceptor close_acceptor) EXCLUDES(mu_) {
    shutting_down_ = true;
    close_acceptor();
    for (auto& c : Snapshot()) {
      boost::asio::post(c->executor, [c] {
        if (c->idle && !c->handed_over) c->stream.cancel();
      });
    }
    core::MutexLock lock(mu_);
    if (!cv_.WaitUntil(lock, deadline, [this]() REQUIRES(mu_) { return busy_.load() == 0; })) {
      return core::Fail(core::ErrDeadlineExceeded);
    }
    return core::Ok();
  }

 private:
  mutable core::Mutex mu_;
  core::CondVar cv_;
  // By address, so that a connection is found from a reference to it.
  std::map<const Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // Connections in the middle of a request; changed without the lock.
  std::atomic<int> busy_{0};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace talveron::server::http
