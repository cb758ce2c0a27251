/*
 * Keeps, per task, the records a recovery works from, together with the revision of a pause its
 * own question caused. Hold opens an entry, QuestionAsked notes the pause, and QuestionUndone
 * swaps in the records left after it. With records held at revision 5 and a pause at 6, an undo
 * that leaves 7 moves the held revision to 7.
 */
#include "internal/workflow/held_recoveries.h"

#include "pkg/core/mutex.h"

namespace talveron::workflow {

void HeldRecoveries::Hold(const store::Task& task, const store::SubTask& subtask) {
  core::MutexLock lock(mu_);
  entries_.insert_or_assign(task.id, Entry{Held{task, subtask}, 0});
}

void HeldRecoveries::QuestionAsked(const std::string& task_id, int64_t held_revision, const std::string& subtask_id,
                                   int64_t paused_revision) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end() || it->second.held.task.revision != held_revision ||
      it->second.held.subtask.id != subtask_id) {
    return;
  }
  it->second.paused_revision = paused_revision;
}

void HeldRecoveries::QuestionUndone(const std::string& task_id, int64_t paused_revision, const store::Task& task,
                                    const store::SubTask& subtask) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(task_id);
  // Zero marks no recorded pause, so a paused_revision argument of 0 must not match it.
  if (it == entries_.end() || it->second.paused_revision == 0 || it->second.paused_revision != paused_revision ||
      it->second.held.subtask.id != subtask.id) {
    return;
  }
  it->second = Entry{Held{task, subtask}, 0};
}

std::optional<HeldRecoveries::Held> HeldRecoveries::Current(const std::string& task_id) const {
  core::MutexLock lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.held;
}

void HeldRecoveries::Drop(const std::string& task_id) {
  core::MutexLock lock(mu_);
  entries_.erase(task_id);
}

}  // namespace talveron::workflow
