// Cancellation, deadlines and request-scoped values for blocking calls.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels
// every context derived from it. Err() reports "context canceled" or
// "context deadline exceeded" (sentinels ErrCanceled, ErrDeadlineExceeded).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The never-cancelled root.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  // A context that keeps the values of parent but not its cancellation.
  static Context WithoutCancel(const Context& parent);

  // A derived context carrying key=value; values are looked up by key,
  // nearest first.
  template <typename T>
  Context WithValue(std::string key, T value) const {
    return WithAnyValue(std::move(key), std::any(std::move(value)));
  }
  template <typename T>
  const T* Value(std::string_view key) const {
    const std::any* a = FindValue(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Requested stop when the context is cancelled or its deadline passes.
  std::stop_token StopToken() const;
  bool Done() const;
  // Empty while the context is live.
  std::optional<Error> Err() const;
  std::optional<Time> Deadline() const;

  // Waits for d or until the context ends; true when the full time elapsed.
  bool SleepFor(Duration d) const;
  // Waits until the context ends (forever for Background).
  void Wait() const;

  // Registers fn to run once when the context ends (at once if it already
  // has). The returned handle unregisters it when destroyed.
  std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  struct ValueNode;
  Context WithAnyValue(std::string key, std::any value) const;
  const std::any* FindValue(std::string_view key) const;

  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace talveron::core
