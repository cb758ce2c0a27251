/*
 * Builds cancellation as a tree of shared states, where a child listens to its parent's stop
 * source and takes over the parent's reason when it fires. Deadlines go to one timer thread, so a
 * cancel function and a passed deadline both end in State::Cancel. Values live in a separate
 * linked list, which lets a context drop its cancellation and keep its values. The error and
 * deadline of a state are guarded by its mutex.
 */
#include "pkg/core/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"

namespace talveron::core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  core::Mutex mu;
  std::condition_variable_any cv;
  std::stop_source source;
  std::optional<Error> err;
  std::optional<Time> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's callback registration valid
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  bool cancellable = true;

  // The first reason wins: a later call finds err set and returns, so a cancel after a deadline
  // does not change what Err() reports.
  void Cancel(const Error& why) {
    {
      core::MutexLock lock(mu);
      if (err) return;
      err = why;
    }
    // Runs the registered callbacks on this thread, and a child's callback locks this mu to read
    // err, so the lock must be released first. As err is set before the stop, whoever sees Done()
    // also finds Err() filled.
    source.request_stop();
    core::MutexLock lock(mu);
    cv.notify_all();
  }
};

struct Context::ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

namespace {

// One thread fires all deadlines, started on first use and joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Time when, std::weak_ptr<Context::State> state) {
    core::MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    queue_.emplace(when, std::move(state));
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      {
        core::MutexLock lock(mu_);
        cv_.notify_all();
      }
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token st) {
    core::MutexLock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      Time now = Time::Now();
      if (it->first > now) {
        auto wait = it->first.ToTimePoint();
        // Wakes early for a stop or when Add queues an earlier deadline; the loop then picks the
        // front entry again. The iterator stays valid meanwhile because only this thread erases.
        cv_.wait_until(lock, st, wait,
                       [&]() REQUIRES(mu_) { return !queue_.empty() && queue_.begin()->first < it->first; });
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // Cancel runs callbacks on this thread, and one that sets a new deadline would lock mu_
      // again in Add. A slow callback delays the deadlines behind it.
      lock.Unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.Lock();
    }
  }

  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Time, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

std::shared_ptr<Context::State> NewChildState(const std::shared_ptr<Context::State>& parent) {
  auto st = std::make_shared<Context::State>();
  if (parent) {
    st->parent = parent;
    std::weak_ptr<Context::State> weak = st;
    std::weak_ptr<Context::State> weak_parent = parent;
    // If the parent has already ended, the callback runs inside this constructor and locks
    // parent->mu, so that lock is taken here only afterwards. A strong child pointer in the
    // callback would keep the child alive through its own parent_link.
    st->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->source.get_token(), std::function<void()>([weak, weak_parent] {
          auto child = weak.lock();
          auto p = weak_parent.lock();
          if (!child) return;
          Error why = ErrCanceled;
          if (p) {
            core::MutexLock lock(p->mu);
            if (p->err) why = *p->err;
          }
          child->Cancel(why);
        }));
    core::MutexLock lock(parent->mu);
    st->deadline = parent->deadline;
  }
  return st;
}

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  Context c;
  c.state_ = root;
  return c;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  c.state_ = NewChildState(parent.state_);
  std::weak_ptr<State> weak = c.state_;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Time deadline) {
  auto [c, cancel] = WithCancel(parent);
  {
    core::MutexLock lock(c.state_->mu);
    // An inherited deadline that is no later stays in force: with the parent due in 5s and 10s
    // asked for here, the parent's end cancels the child at 5s.
    if (c.state_->deadline && *c.state_->deadline <= deadline) return {c, cancel};
    c.state_->deadline = deadline;
  }
  if (deadline <= Time::Now()) {
    c.state_->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, c.state_);
  }
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Time::Now().Add(timeout));
}

Context Context::WithoutCancel(const Context& parent) {
  Context c = Background();
  c.values_ = parent.values_;
  return c;
}

Context Context::WithAnyValue(std::string key, std::any value) const {
  Context c = *this;
  auto node = std::make_shared<ValueNode>();
  node->key = std::move(key);
  node->value = std::move(value);
  node->next = values_;
  c.values_ = std::move(node);
  return c;
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const ValueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  core::MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Time> Context::Deadline() const {
  core::MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::SleepFor(Duration d) const {
  core::MutexLock lock(state_->mu);
  auto token = state_->source.get_token();
  // The predicate is false throughout, so only the timeout or a stop ends the wait, and the token
  // tells the two apart.
  return !state_->cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

void Context::Wait() const {
  core::MutexLock lock(state_->mu);
  auto token = state_->source.get_token();
  state_->cv.wait(lock, token, [] { return false; });
}

// fn runs on the cancelling thread, or on the caller's if the context has already ended.
std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  return std::make_shared<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
}

}  // namespace talveron::core
