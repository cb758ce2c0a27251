// Timers for tests: a timer fires only when the test says so. The
// service's store areas over a test store.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/interaction/service.h"
#include "internal/interaction/timers.h"
#include "internal/store/artifacts.h"
#include "internal/store/conversations.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::interaction {

class ManualTimers final : public Timers {
 public:
  std::shared_ptr<void> Start(core::Duration d, std::function<void()> fire) override EXCLUDES(mu_);

  // Blocks until n timers are running (false after 20 s, so a test that
  // expects a timer that never comes fails instead of hanging).
  bool AwaitRunning(size_t n) EXCLUDES(mu_);
  // Fires every running timer once.
  void FireAll() EXCLUDES(mu_);
  // The durations of the running timers, oldest first.
  std::vector<core::Duration> Running() const EXCLUDES(mu_);

 private:
  struct Entry;

  mutable core::Mutex mu_;
  core::CondVar changed_;
  std::vector<std::shared_ptr<Entry>> running_ GUARDED_BY(mu_);
};

// One object of each area the service uses, over store (which must
// outlive them).
struct TestStoreAreas {
  explicit TestStoreAreas(store::Store& store)
      : interactions(store),
        conversations(store),
        runs(store),
        projects(store),
        workflows(store),
        maps(store),
        artifacts(store) {}
  StoreAreas Areas() { return {&interactions, &conversations, &runs, &projects, &workflows, &maps, &artifacts}; }

  store::Interactions interactions;
  store::Conversations conversations;
  store::Runs runs;
  store::Projects projects;
  store::Workflows workflows;
  store::SemanticMaps maps;
  store::Artifacts artifacts;
};

}  // namespace talveron::interaction
