/*
 * Post and Close change the state under mu_ and wake Run, which takes one entry at a time and
 * calls fn_ with mu_ released, so a slow LogFunc delays later entries but not Post.
 */
#include "pkg/dnssd/log_queue.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::dnssd {

LogQueue::LogQueue(LogFunc fn) : fn_(std::move(fn)), thread_([this] { Run(); }) {}

LogQueue::~LogQueue() { Close(); }

void LogQueue::Post(log::Level level, std::string msg, std::vector<log::Field> fields) {
  {
    core::MutexLock lock(mu_);
    if (closed_) return;
    queue_.push_back(Entry{level, std::move(msg), std::move(fields)});
  }
  cv_.NotifyOne();
}

void LogQueue::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

void LogQueue::Run() {
  core::MutexLock lock(mu_);
  while (true) {
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    // The wait has ended, so an empty queue means closed_ is set; entries queued before Close are
    // delivered first.
    if (queue_.empty()) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    if (fn_) fn_(e.level, e.msg, e.fields);
    lock.Lock();
  }
}

}  // namespace talveron::dnssd
