// A counting set of places: at most a given number of holders at once.
#pragma once

#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::mcp {

class Slots {
 public:
  // capacity must be at least 1.
  explicit Slots(int capacity) : free_(capacity) {}

  // A taken place, given back when the holder goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(Slots* slots) : slots_(slots) {}
    Hold(Hold&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (slots_) slots_->Release();
    }

   private:
    Slots* slots_ = nullptr;
  };

  // Waits for a free place. An ended ctx (also one that ended before the
  // call) fails with "等待建连额度时被取消: <context error>".
  core::Result<Hold> Acquire(const core::Context& ctx) EXCLUDES(mu_);

  int Free() const EXCLUDES(mu_);

 private:
  void Release() EXCLUDES(mu_);

  mutable core::Mutex mu_;
  core::CondVar cv_;
  int free_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcp
