/*
 * Runs functions on threads of their own and joins each of them. A thread sits in threads_ under
 * its id until someone takes it out, and whoever takes it out joins it; finished_ lists the ids
 * whose function has returned. Both are guarded by mu_, but joins wait with mu_ released, because
 * an ending thread needs mu_ to report its end.
 */
#include "internal/tool/call_threads.h"

#include <string>
#include <system_error>
#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::tool {

CallThreads::~CallThreads() {
  std::map<uint64_t, std::thread> threads;
  {
    core::MutexLock lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
}

core::Result<uint64_t> CallThreads::Start(std::function<void()> fn) {
  core::MutexLock lock(mu_);
  uint64_t id = next_id_++;
  try {
    // The thread reports its end under mu_, which is held until it is
    // entered in threads_.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       core::MutexLock done(mu_);
                       finished_.push_back(id);
                     }));
  } catch (const std::system_error& e) {
    return core::Fail("无法启动工具线程: " + std::string(e.what()));
  }
  return id;
}

void CallThreads::Join(uint64_t id) {
  std::thread thread;
  {
    core::MutexLock lock(mu_);
    auto node = threads_.extract(id);
    if (node.empty()) return;
    thread = std::move(node.mapped());
  }
  thread.join();
}

void CallThreads::ReapFinished() {
  std::vector<std::thread> ended;
  {
    core::MutexLock lock(mu_);
    // Join leaves its id in finished_, so an id listed here may have no thread any more and is
    // skipped.
    for (uint64_t id : finished_) {
      auto node = threads_.extract(id);
      if (!node.empty()) ended.push_back(std::move(node.mapped()));
    }
    finished_.clear();
  }
  for (auto& thread : ended) thread.join();
}

size_t CallThreads::Count() const {
  core::MutexLock lock(mu_);
  return threads_.size();
}

}  // namespace talveron::tool
