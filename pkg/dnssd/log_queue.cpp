#include "pkg/dnssd/log_queue.h"

#include <utility>

namespace talveron::dnssd {

LogQueue::LogQueue(LogFunc fn) : fn_(std::move(fn)), thread_([this] { Run(); }) {}

LogQueue::~LogQueue() { Close(); }

void LogQueue::Post(log::Level level, std::string msg, std::vector<log::Field> fields) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(Entry{level, std::move(msg), std::move(fields)});
  }
  cv_.notify_one();
}

void LogQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogQueue::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (fn_) fn_(e.level, e.msg, e.fields);
    lock.lock();
  }
}

}  // namespace talveron::dnssd
