// What the avahi announcer and browser share: the daemon's error texts,
// TXT string lists in record order, and the threaded event loop they run
// their daemon connection on.
#pragma once

#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::dnssd::avahi {

// The daemon's text for an avahi error code ("Daemon not running").
std::string ErrorText(int code);
// "<what>: <the daemon's text for code>".
core::Error DaemonError(std::string_view what, int code);

// The message of a failed connection to the daemon.
inline constexpr std::string_view kConnectFailed = "连接 mDNS 守护进程 (avahi) 失败";

struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// An avahi string list holding txt in record order.
StringList TxtToList(const std::vector<std::string>& txt);
// The strings of a TXT record the daemon reported, in record order.
std::vector<std::string> TxtFromList(AvahiStringList* list);

// A threaded avahi event loop. Callbacks of the objects made on it run on
// its thread with its lock held; other threads take the lock (Guard) before
// they touch those objects, once the loop runs.
class ThreadedPoll {
 public:
  static core::Result<std::unique_ptr<ThreadedPoll>> New();
  // Stops the loop if it runs and frees it.
  ~ThreadedPoll();
  ThreadedPoll(const ThreadedPoll&) = delete;
  ThreadedPoll& operator=(const ThreadedPoll&) = delete;

  const AvahiPoll* Api() const { return avahi_threaded_poll_get(poll_); }
  core::Status Start();
  // Waits until the loop has stopped; never call it on the loop's thread.
  void Stop();

  // Holds the loop's lock (not on the loop's thread: callbacks already hold it).
  class Guard {
   public:
    explicit Guard(ThreadedPoll& p) : p_(p) { avahi_threaded_poll_lock(p_.poll_); }
    ~Guard() { avahi_threaded_poll_unlock(p_.poll_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ThreadedPoll& p_;
  };

 private:
  explicit ThreadedPoll(AvahiThreadedPoll* p) : poll_(p) {}
  AvahiThreadedPoll* poll_;
  bool running_ = false;
};

}  // namespace talveron::dnssd::avahi
