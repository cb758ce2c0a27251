// Hands log entries to a caller's LogFunc on a thread of its own, so that
// code running under a lock (the avahi event loop's) can log without
// calling out while it holds it.
#pragma once

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/dnssd/announcer.h"

namespace talveron::dnssd {

class LogQueue {
 public:
  explicit LogQueue(LogFunc fn);
  // Close().
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues an entry; never blocks on the LogFunc. Dropped after Close().
  void Post(log::Level level, std::string msg, std::vector<log::Field> fields) EXCLUDES(mu_);
  // Delivers what is queued, then stops the thread. Never call it from the
  // LogFunc.
  void Close() EXCLUDES(mu_);

 private:
  struct Entry {
    log::Level level;
    std::string msg;
    std::vector<log::Field> fields;
  };
  void Run() EXCLUDES(mu_);

  const LogFunc fn_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started by the constructor, joined by Close
};

}  // namespace talveron::dnssd
