// The program's folder watcher: Linux inotify, on the steady clock.
#pragma once

#include <memory>

#include "pkg/core/error.h"
#include "pkg/fswatch/watcher.h"

namespace talveron::fswatch {

// A watcher over inotify. Fails with the system's text when inotify or its
// wake-up descriptor cannot be created; Add fails with the system's text for
// a folder that cannot be watched ("No such file or directory"). Links are
// followed: a link to a folder watches the folder.
core::Result<std::unique_ptr<Watcher>> NewInotifyWatcher();

}  // namespace talveron::fswatch
