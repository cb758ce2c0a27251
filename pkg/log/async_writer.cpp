#include "pkg/log/async_writer.h"

#include <set>
#include <utility>

namespace talveron::log {

namespace {

// The writers alive, for FlushAsyncWriters.
struct Registry {
  core::Mutex mu;
  std::set<AsyncWriter*> writers GUARDED_BY(mu);
};

Registry& Writers() {
  static Registry* registry = new Registry();  // never destroyed: a writer may outlive static destruction
  return *registry;
}

}  // namespace

AsyncWriter::AsyncWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {
  thread_ = std::thread([this] { Run(); });
  Registry& registry = Writers();
  core::MutexLock lock(registry.mu);
  registry.writers.insert(this);
}

AsyncWriter::~AsyncWriter() {
  {
    Registry& registry = Writers();
    core::MutexLock lock(registry.mu);
    registry.writers.erase(this);
  }
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  has_lines_.NotifyAll();
  written_.NotifyAll();
  thread_.join();
}

void AsyncWriter::Write(std::string_view line) {
  bool wake = false;
  {
    core::MutexLock lock(mu_);
    // Room for the line: nothing is dropped, the caller waits instead.
    written_.Wait(lock, [&]() REQUIRES(mu_) { return queued_.size() < kMaxQueuedBytes || stopping_; });
    if (queued_.empty()) {
      ++queued_batches_;
      wake = writer_idle_;
    }
    queued_.append(line);
    wake = wake || (writer_gathering_ && queued_.size() >= kBatchBytes);
  }
  if (wake) has_lines_.NotifyOne();
}

void AsyncWriter::Flush() {
  core::MutexLock lock(mu_);
  const uint64_t target = queued_batches_;
  ++flushes_waiting_;
  lock.Unlock();
  has_lines_.NotifyOne();  // no gathering while someone waits
  lock.Lock();
  written_.Wait(lock, [&]() REQUIRES(mu_) { return written_batches_ >= target; });
  --flushes_waiting_;
}

void AsyncWriter::Run() {
  core::MutexLock lock(mu_);
  for (;;) {
    writer_idle_ = true;
    has_lines_.Wait(lock, [&]() REQUIRES(mu_) { return !queued_.empty() || stopping_; });
    writer_idle_ = false;
    if (queued_.empty()) return;  // stopping, and everything written
    // More lines come with this one on a busy server: one write for all.
    writer_gathering_ = true;
    has_lines_.WaitFor(lock, kGather, [&]() REQUIRES(mu_) {
      return queued_.size() >= kBatchBytes || flushes_waiting_ > 0 || stopping_;
    });
    writer_gathering_ = false;
    std::string batch;
    batch.swap(queued_);
    const uint64_t batch_number = queued_batches_;
    lock.Unlock();
    written_.NotifyAll();  // room again for callers that waited
    if (inner_) inner_->Write(batch);
    lock.Lock();
    written_batches_ = batch_number;
    written_.NotifyAll();
  }
}

void FlushAsyncWriters() {
  Registry& registry = Writers();
  // The registry's lock is held through the flushes on purpose: it is what
  // keeps each listed writer alive (its destructor unlists it under this
  // lock first). A flush takes only that writer's own lock after it, the
  // order the destructor uses too, so the two cannot deadlock.
  core::MutexLock lock(registry.mu);
  for (AsyncWriter* writer : registry.writers) writer->Flush();
}

}  // namespace talveron::log
