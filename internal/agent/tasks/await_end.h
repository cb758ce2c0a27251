// The waiting form of a run that is started and calls back when it ends:
// for the callers that have a thread to give while the run works.
#pragma once

#include <future>
#include <utility>

#include "pkg/core/error.h"

namespace talveron::agent::tasks {

// Calls start with a callback and blocks until the callback is handed the
// run's result, which it returns. start must call the callback exactly once.
template <typename T, typename Start>
core::Result<T> AwaitEnd(Start&& start) {
  std::promise<core::Result<T>> ended;
  std::forward<Start>(start)([&ended](core::Result<T>&& result) { ended.set_value(std::move(result)); });
  return ended.get_future().get();
}

}  // namespace talveron::agent::tasks
