// The program's folder watcher: Linux inotify, on the steady clock.
#pragma once

#include <memory>

#include "pkg/config/watcher.h"
#include "pkg/core/error.h"

namespace talveron::config {

// A watcher over inotify. Fails with the system's text when inotify or its
// wake-up descriptor cannot be created; Add fails with the system's text for
// a folder that cannot be watched ("No such file or directory").
core::Result<std::unique_ptr<Watcher>> NewInotifyWatcher();

}  // namespace talveron::config
