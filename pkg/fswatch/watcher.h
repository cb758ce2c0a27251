// Watching folders for changes of the entries in them.
//
// A reader waits on a Watcher for changes and for the end of its own
// debounce period, so the watcher also owns the clock that waits are
// measured on. Programs use the inotify watcher (inotify_watcher.h); tests
// drive a fake one by hand (watcher_testing.h). To follow a whole tree of
// folders, keep the watched set in line with a WatchedTree (tree.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::fswatch {

// What happened to an entry, as bits of WatchEvent::ops.
enum WatchOp : uint32_t {
  kWatchCreate = 1u << 0,  // created, or moved into the folder
  kWatchWrite = 1u << 1,   // written
  kWatchRemove = 1u << 2,  // removed
  kWatchRename = 1u << 3,  // moved away from its name
  kWatchChmod = 1u << 4,   // attributes changed
};

// A change of one entry directly inside a watched folder, or of the watched
// folder itself: then name is empty and ops is kWatchRemove (the folder was
// removed; its watch has ended) or kWatchRename (it was moved away).
struct WatchEvent {
  std::string folder;  // the folder, as the text it was added under
  std::string name;    // the entry's name inside the folder; empty for the folder itself
  uint32_t ops = 0;    // WatchOp bits
  bool dir = false;    // the entry is a folder
};

// What one wait of a watcher gives.
struct WatchBatch {
  std::vector<WatchEvent> events;
  std::vector<core::Error> errors;  // trouble the watcher met; it goes on
  bool closed = false;              // the watcher was closed: nothing more will come
};

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  virtual ~Watcher() = default;

  // Watches the entries directly inside folder. A folder added under two
  // texts reports each change once under each text.
  virtual core::Status Add(const std::string& folder) = 0;

  // Stops reporting changes under the folder text given to Add. Fails for a
  // text that is not watched (also one whose folder has gone).
  virtual core::Status Remove(const std::string& folder) = 0;

  // Waits until there are events or errors to report, the watcher is closed,
  // or until passes on this watcher's clock; without until it waits without
  // limit. An empty batch means until has passed.
  virtual WatchBatch Next(std::optional<TimePoint> until) = 0;

  // The current time on this watcher's clock, the one Next's until is on.
  virtual TimePoint Now() const = 0;

  // Ends the watch: a Next that waits returns closed, and so does every later
  // one. Safe from any thread, and more than once.
  virtual void Close() = 0;
};

// Makes a watcher; components that watch take one of these, so that the
// program passes NewInotifyWatcher and tests hand in a fake.
using NewWatcherFunc = std::function<core::Result<std::unique_ptr<Watcher>>()>;

}  // namespace talveron::fswatch
