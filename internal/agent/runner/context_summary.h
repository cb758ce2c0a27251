// Persistent history summaries: where a run's history summaries are stored,
// and the finaliser of the summarisation link (framework/summarization.h)
// that stores them as the rolling summary of a conversation or a task
// context, so that later runs can start from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/agent/framework/summarization.h"
#include "pkg/core/context.h"

namespace talveron::log {
class Logger;
}
namespace talveron::store {
class Contexts;
}

namespace talveron::agent::runner {

// Where one run's summaries go (a ContextSummary of the store).
struct SummaryPersistence {
  std::string context_id;  // empty: the store uses "leader:" + session_id
  std::string project_id;  // empty: the conversation's project
  std::string session_id;  // the conversation; required for storing
  std::string task_id;     // the workflow task of a task context, else empty
  // The last message the summary covers; required for storing.
  std::string covered_through_message_id;
  // The revision of the stored summary the run started from; 0 when there
  // is none yet. Advanced by every summary the run stores.
  int64_t expected_revision = 0;
};

// A child context carrying a new per-run holder of a copy of persistence.
// Summaries made under it (and under contexts derived from it) are stored
// one after another, each at the revision the previous one left.
core::Context WithSummaryPersistence(const core::Context& ctx, SummaryPersistence persistence);

// The record ctx carries now, with the revision its last stored summary
// left; nothing when it carries none.
std::optional<SummaryPersistence> SummaryPersistenceOf(const core::Context& ctx);

// The finaliser that stores summaries. It applies the default finalisation
// (framework::DefaultSummaryFinalize; its error is returned and nothing is
// stored) and returns its list. When the context carries a persistence
// record with session_id and covered_through_message_id, and the list's
// last message is not blank, that message's content is saved as the
// context's summary at the expected revision:
//   - saved: the record's expected revision becomes the saved revision;
//   - another writer moved the summary first (store::ErrRevisionConflict):
//     info "Context 摘要已有更新，本轮沿用已保存版本" with "context_id" and
//     "conversation_id", and the record stays as it was;
//   - any other failure: warn "Context 摘要保存失败，本轮继续执行" with
//     "error", "context_id" and "conversation_id".
// A failed save never fails the run, which goes on with its summary.
// contexts must outlive the finaliser.
framework::SummaryFinalizer PersistentSummaryFinalizer(store::Contexts& contexts, const log::Logger& logger);

}  // namespace talveron::agent::runner
