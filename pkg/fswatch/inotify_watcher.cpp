#include "pkg/fswatch/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <thread>

#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::fswatch {
namespace {

using core::Error;
using core::Fail;

// The changes asked of the kernel for every watched folder: those of its
// entries, and the folder's own removal or move.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The ops of an event of an entry inside the folder.
uint32_t EntryOps(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & IN_DELETE) ops |= kWatchRemove;
  if (mask & IN_MOVED_FROM) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

// The ops of an event of the watched folder itself; changes of its own
// attributes are not reported.
uint32_t SelfOps(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & IN_DELETE_SELF) ops |= kWatchRemove;
  if (mask & IN_MOVE_SELF) ops |= kWatchRename;
  return ops;
}

// An inotify instance over whole folders, plus an eventfd that Close sets to
// end a wait.
class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_);
  }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  core::Status Add(const std::string& folder) EXCLUDES(mu_) override {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) return Fail(Error::New(core::ErrnoText(errno)));
    core::MutexLock lock(mu_);
    auto& texts = folders_[wd];
    if (std::find(texts.begin(), texts.end(), folder) == texts.end()) texts.push_back(folder);
    return core::Ok();
  }

  core::Status Remove(const std::string& folder) EXCLUDES(mu_) override {
    core::MutexLock lock(mu_);
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      auto& texts = it->second;
      auto text = std::find(texts.begin(), texts.end(), folder);
      if (text == texts.end()) continue;
      texts.erase(text);
      if (texts.empty()) {
        int wd = it->first;
        folders_.erase(it);
        // The kernel may have ended the watch already (the folder was
        // removed and its end is still queued): nothing is left to undo.
        (void)::inotify_rm_watch(fd_, wd);
      }
      return core::Ok();
    }
    return Fail(Error::New("未监听目录 " + folder));
  }

  WatchBatch Next(std::optional<TimePoint> until) override {
    while (true) {
      int timeout = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        WatchBatch batch;
        batch.errors.push_back(Error::New(core::ErrnoText(errno)));
        // Cannot happen with valid descriptors; do not spin if it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return batch;
      }
      if (fds[1].revents != 0) {
        WatchBatch batch;
        batch.closed = true;
        return batch;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        WatchBatch batch;
        batch.errors.push_back(Error::New("inotify descriptor failed"));
        batch.closed = true;
        return batch;
      }
      if (n == 0) return {};  // until has passed
      if (fds[0].revents & POLLIN) {
        WatchBatch batch = ReadEvents();
        if (!batch.events.empty() || !batch.errors.empty()) return batch;
      }
    }
  }

  TimePoint Now() const override { return Clock::now(); }

  void Close() override {
    uint64_t one = 1;
    // The eventfd counter cannot overflow from these writes; a failed write
    // leaves it readable from an earlier Close, which is all that matters.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  // Everything the kernel has queued, as events of the watched folders.
  WatchBatch ReadEvents() EXCLUDES(mu_) {
    WatchBatch batch;
    alignas(inotify_event) char buf[64 * 1024];
    core::MutexLock lock(mu_);
    while (true) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) batch.errors.push_back(Error::New(core::ErrnoText(errno)));
        break;
      }
      if (len == 0) break;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          batch.errors.push_back(Error::New("inotify event queue overflow"));
          continue;
        }
        auto folders = folders_.find(ev->wd);
        if (folders == folders_.end()) continue;  // a watch removed before its events were read
        if (ev->len == 0) {
          // The folder itself.
          if (uint32_t ops = SelfOps(ev->mask); ops != 0) {
            for (const auto& folder : folders->second) batch.events.push_back({folder, "", ops, true});
          }
          // The watch has ended (folder removed, or Remove): its texts go.
          if (ev->mask & IN_IGNORED) folders_.erase(folders);
          continue;
        }
        uint32_t ops = EntryOps(ev->mask);
        if (ops == 0) continue;
        const bool dir = (ev->mask & IN_ISDIR) != 0;
        // The name is padded with NULs up to ev->len.
        std::string name(ev->name);
        for (const auto& folder : folders->second) batch.events.push_back({folder, name, ops, dir});
      }
    }
    return batch;
  }

  const int fd_;
  const int wake_;
  core::Mutex mu_;
  // Watch descriptor -> the folder texts it was added under. Two texts for
  // one folder (a folder given absolutely and "." for the working folder)
  // share one descriptor; an event is reported under each. An entry goes
  // when its last text is removed or the kernel ends the watch.
  std::map<int, std::vector<std::string>> folders_ GUARDED_BY(mu_);
};

}  // namespace

core::Result<std::unique_ptr<Watcher>> NewInotifyWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::New(core::ErrnoText(errno)));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::New(core::ErrnoText(err)));
  }
  return std::make_unique<InotifyWatcher>(fd, wake);
}

}  // namespace talveron::fswatch
