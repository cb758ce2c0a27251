// Where the service runs the work it starts for a task (preparation,
// launch, execution, robot decisions, recoveries).
//
// The jobs of all tasks share a small fixed set of threads: a task whose
// job is queued holds no thread, only its job. A task waiting for a
// question's answer, a robot's execution or its agent's run has no job at
// all: the event that ends the wait starts the next one (for a run, a job
// promised with Later).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void Go(std::function<void()> job) = 0;
  // A job to be given later, from any thread, by calling the returned
  // function once. Until then a runner that waits for its jobs (Wait, its
  // destructor) waits for this one as if it were queued.
  using Promised = std::function<void(std::function<void()>)>;
  virtual Promised Later() {
    return [this](std::function<void()> job) { Go(std::move(job)); };
  }
  // Whether the caller is itself a job of this runner. A job must not wait
  // for a job it starts when the runner might hold that job back until the
  // caller returns; it runs such work itself instead.
  virtual bool InJob() const { return false; }
};

// Threads the workflow's task jobs run on by default.
inline constexpr int kTaskJobThreads = 8;

// A fixed number of threads (started as jobs first need them) taking the
// jobs in the order they came. The destructor waits until every job,
// queued or running, has returned.
class PoolTaskRunner final : public TaskRunner {
 public:
  explicit PoolTaskRunner(int threads = kTaskJobThreads);
  ~PoolTaskRunner() override;
  PoolTaskRunner(const PoolTaskRunner&) = delete;
  PoolTaskRunner& operator=(const PoolTaskRunner&) = delete;

  void Go(std::function<void()> job) override EXCLUDES(mu_);
  Promised Later() override EXCLUDES(mu_);
  bool InJob() const override;
  // Blocks until no job is queued, promised or runs, also jobs that jobs
  // started meanwhile. Called from a job it would wait for itself: not
  // allowed.
  void Wait() EXCLUDES(mu_);
  // Threads started so far (at most the number given).
  int Threads() const EXCLUDES(mu_);

 private:
  // Queues the job, with a thread for it while the pool has room; the
  // caller notifies work_ once unlocked.
  void Queue(std::function<void()> job) REQUIRES(mu_);
  void Work() EXCLUDES(mu_);

  const int max_threads_;
  mutable core::Mutex mu_;
  core::CondVar work_;  // a job was queued, or stopping
  core::CondVar idle_;  // the last job returned
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;   // jobs taken and not yet returned
  int waiting_ GUARDED_BY(mu_) = 0;   // threads waiting for a job
  int promised_ GUARDED_BY(mu_) = 0;  // jobs promised by Later, not yet given
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace talveron::workflow
