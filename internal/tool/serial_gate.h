// One-at-a-time admission for the calls of a serial namespace. The gate is
// taken by the caller and given back by whoever finishes the work, which
// may be another thread.
#pragma once

#include <condition_variable>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::tool {

class SerialGate {
 public:
  // Takes the gate, waiting while it is held. False, without taking it,
  // when ctx ends while the gate is held.
  bool Acquire(const core::Context& ctx) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::tool
