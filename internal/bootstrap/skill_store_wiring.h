// The server's skill store: the skills folder (skills.dir) loaded and
// followed by its folder watcher.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/log/log.h"

namespace talveron::skill {
class Store;
}

namespace talveron::bootstrap {

// A store loaded from dir with its folder watcher started (made with
// new_watcher). A watcher that cannot start is logged ("技能目录热更监听启动
// 失败，技能热更不生效" with error and skills_dir) and the store is kept, without
// hot reload. Fails with the store's error when dir cannot be used.
core::Result<std::shared_ptr<skill::Store>> OpenSkillStore(const std::string& dir, const log::Logger& logger,
                                                           const fswatch::NewWatcherFunc& new_watcher);

// The start-up form: an unusable folder is logged ("技能目录不可用，按无技能形态
// 运行" with error and skills_dir) and gives no store, the server then runs
// without skills; a store is logged "技能存储已加载" (skills_dir, skills).
std::shared_ptr<skill::Store> NewSkillStore(const std::string& dir, const log::Logger& logger,
                                            const fswatch::NewWatcherFunc& new_watcher);

}  // namespace talveron::bootstrap
