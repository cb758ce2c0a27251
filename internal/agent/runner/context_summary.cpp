/*
 * Stores the summaries a run makes of its history, guided by a record that travels in the run's
 * context. WithSummaryPersistence puts a shared, locked holder into a child context; the finaliser
 * finds it there, saves the summary at the expected revision and writes the new revision back, and
 * SummaryPersistenceOf reads the current record. The context must be prepared before the finaliser
 * runs, or the summary is used but not stored.
 */
#include "internal/agent/runner/context_summary.h"

#include <memory>
#include <utility>

#include "internal/store/contexts.h"
#include "internal/store/errors.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace {

constexpr std::string_view kPersistenceKey = "talveron.agent.summary_persistence";

// The per-run holder WithSummaryPersistence puts into the context.
struct SummaryPersistenceState {
  core::Mutex mu;
  SummaryPersistence value GUARDED_BY(mu);
};

// Hands out a share in the holder itself, not a copy of the record, so all contexts derived from
// one WithSummaryPersistence call see the same revision. Null when there is none.
std::shared_ptr<SummaryPersistenceState> StateOf(const core::Context& ctx) {
  const auto* state = ctx.Value<std::shared_ptr<SummaryPersistenceState>>(kPersistenceKey);
  return state ? *state : nullptr;
}

enum class SaveOutcome { kNothing, kSaved, kConflict, kFailed };

}  // namespace

core::Context WithSummaryPersistence(const core::Context& ctx, SummaryPersistence persistence) {
  auto state = std::make_shared<SummaryPersistenceState>();
  {
    // No other thread can know this new holder yet; the lock is there because value is declared as
    // guarded by mu.
    core::MutexLock lock(state->mu);
    state->value = std::move(persistence);
  }
  return ctx.WithValue(std::string(kPersistenceKey), std::move(state));
}

std::optional<SummaryPersistence> SummaryPersistenceOf(const core::Context& ctx) {
  auto state = StateOf(ctx);
  if (!state) return std::nullopt;
  core::MutexLock lock(state->mu);
  return state->value;
}

framework::SummaryFinalizer PersistentSummaryFinalizer(store::Contexts& contexts, const log::Logger& logger) {
  return [&contexts, logger](const core::Context& ctx, const std::vector<kernel::Message>& summarised,
                             const kernel::Message& summary) -> core::Result<std::vector<kernel::Message>> {
    auto final_list = framework::DefaultSummaryFinalize(summarised, summary);
    if (!final_list) return final_list;
    auto state = StateOf(ctx);
    // Only the last message of the list is stored, so that is the one tested for blanks.
    if (!state || final_list->empty() || core::TrimSpace(final_list->back().content).empty()) return final_list;

    SaveOutcome outcome = SaveOutcome::kNothing;
    std::optional<core::Error> err;
    std::string context_id, session_id;
    {
      // The run's own holder stays locked across the save, so that reading
      // the expected revision, saving and advancing it are one step. The
      // store never calls back into it.
      core::MutexLock lock(state->mu);
      SummaryPersistence& value = state->value;
      // Copied out so that the log lines below can be written after the lock is released.
      context_id = value.context_id;
      session_id = value.session_id;
      if (!value.session_id.empty() && !value.covered_through_message_id.empty()) {
        store::ContextSummary record;
        record.context_id = value.context_id;
        record.project_id = value.project_id;
        record.conversation_id = value.session_id;
        record.task_id = value.task_id;
        record.summary = final_list->back().content;
        record.covered_through_message_id = value.covered_through_message_id;
        auto saved = contexts.SaveContextSummary(record, value.expected_revision);
        if (saved) {
          // The run's next summary must build on this one: if a save at revision 3 returns 4, the
          // next save expects 4. Left at 3, it would conflict with the run's own work.
          value.expected_revision = saved->revision;
          outcome = SaveOutcome::kSaved;
        } else if (core::Is(saved.error(), store::ErrRevisionConflict)) {
          outcome = SaveOutcome::kConflict;
        } else {
          outcome = SaveOutcome::kFailed;
          err = saved.error();
        }
      }
    }
    if (outcome == SaveOutcome::kConflict) {
      logger.Info("Context 摘要已有更新，本轮沿用已保存版本",
                  {{"context_id", context_id}, {"conversation_id", session_id}});
    } else if (outcome == SaveOutcome::kFailed) {
      logger.Warn("Context 摘要保存失败，本轮继续执行",
                  {{"error", *err}, {"context_id", context_id}, {"conversation_id", session_id}});
    }
    return final_list;
  };
}

}  // namespace talveron::agent::runner
