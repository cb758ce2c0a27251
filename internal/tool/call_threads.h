// The threads that run tool calls. Every thread is joined: by the caller
// that waits for it, by a later reap once it has ended, or by the
// destructor. Nothing is detached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::tool {

class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  // Waits for every thread still running.
  ~CallThreads();

  // Runs fn (which must not throw) on a thread of its own and returns the
  // thread's id; fails when the system cannot start a thread.
  core::Result<uint64_t> Start(std::function<void()> fn) EXCLUDES(mu_);
  // Waits for the thread to end and forgets it. Harmless for an id already
  // joined.
  void Join(uint64_t id) EXCLUDES(mu_);
  // Joins the threads whose work has ended.
  void ReapFinished() EXCLUDES(mu_);
  // Threads not joined yet.
  size_t Count() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
};

}  // namespace talveron::tool
