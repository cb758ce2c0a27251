/*
 * Builds the skill store in two layers: the inner one hands a creation error back to its caller,
 * the outer one turns that error into a warning and a null pointer so that start-up can go on.
 */
#include "internal/bootstrap/skill_store_wiring.h"

#include <cstdint>

#include "internal/skill/store.h"

namespace talveron::bootstrap {

core::Result<std::shared_ptr<skill::Store>> OpenSkillStore(const std::string& dir, const log::Logger& logger,
                                                           const fswatch::NewWatcherFunc& new_watcher) {
  auto store = skill::NewStore(dir, logger, new_watcher);
  if (!store) return core::Fail(store.error());
  // A failed Start falls through to the return below, so the caller can't tell from the result
  // that watching is off.
  if (auto started = (*store)->Start(); !started) {
    logger.Warn("技能目录热更监听启动失败，技能热更不生效", {{"error", started.error()}, {"skills_dir", dir}});
  }
  return *store;
}

std::shared_ptr<skill::Store> NewSkillStore(const std::string& dir, const log::Logger& logger,
                                            const fswatch::NewWatcherFunc& new_watcher) {
  auto store = OpenSkillStore(dir, logger, new_watcher);
  if (!store) {
    logger.Warn("技能目录不可用，按无技能形态运行", {{"error", store.error()}, {"skills_dir", dir}});
    return nullptr;
  }
  logger.Info("技能存储已加载", {{"skills_dir", dir}, {"skills", static_cast<int64_t>((*store)->List().size())}});
  return *store;
}

}  // namespace talveron::bootstrap
