/*
 * Creates, reads, archives and deletes conversations, keeping the store's rows in step with the
 * agent runtime's state. Create writes the row, runs the set-up and reads the row back; Archive
 * and Delete both end in an archived row and differ in when the runtime is told. Failures of these
 * three carry the step reached and the conversation's id, while the listings hand on the store's
 * own result. A null runs_ skips the eviction.
 */
#include "internal/app/conversations.h"

#include <utility>

#include "internal/app/run_control.h"
#include "internal/store/errors.h"
#include "pkg/core/ids.h"

namespace talveron::app {

namespace {

std::unexpected<ConversationFailure> Failed(ConversationStep step, core::Error error, std::string conversation_id) {
  return std::unexpected(ConversationFailure{step, std::move(error), std::move(conversation_id)});
}

}  // namespace

Conversations::Conversations(store::Conversations& rows, const core::Clock& clock, ConversationSetup setup,
                             RunControl* runs, log::Logger logger)
    : rows_(rows), clock_(clock), setup_(std::move(setup)), runs_(runs), logger_(std::move(logger)) {}

ConversationResult<store::ChatSession> Conversations::Create(const NewConversation& request) {
  store::ChatSession session;
  session.id = "cs-" + core::NewUUID();
  session.user_id = request.user_id;
  session.project_id = request.project_id;
  session.title = request.title;
  session.created_at = clock_.Now();
  // Copied rather than read from the clock again, so a new conversation starts with equal times.
  session.updated_at = session.created_at;
  if (auto created = rows_.CreateChatSession(session); !created) {
    return Failed(ConversationStep::kWrite, created.error(), session.id);
  }
  if (setup_) {
    const ConversationSetup& setup = setup_;
    auto initialized = rows_.WithWritableConversation(
        session.user_id, session.id,
        [&setup](const store::ChatSession& created, const store::Project&) { return setup(created.id); });
    if (!initialized) {
      (void)rows_.DeleteChatSession(session.id);  // undone; its own failure changes nothing
      return Failed(ConversationStep::kSetup, initialized.error(), session.id);
    }
  }
  // The store may have chosen the project when request.project_id was empty, so the stored row is
  // returned, not the local one. A failure here undoes nothing: the conversation exists and any
  // set-up has run.
  auto stored = rows_.GetChatSession(session.id);
  if (!stored) return Failed(ConversationStep::kReread, stored.error(), session.id);
  return std::move(*stored);
}

core::Result<store::ChatSession> Conversations::Owned(const std::string& user_id, const std::string& conversation_id) {
  auto session = rows_.GetChatSession(conversation_id);
  if (!session) return session;
  // The same error as for an unknown id, so the caller cannot tell that the conversation exists.
  if (session->user_id != user_id) return core::Fail(store::ErrNotFound);
  return session;
}

core::Result<std::vector<store::ChatSession>> Conversations::ListByUser(const std::string& user_id) {
  return rows_.ListChatSessionsByUser(user_id);
}

core::Result<std::vector<store::ChatSession>> Conversations::ListByProject(const std::string& project_id,
                                                                           bool include_archived) {
  return rows_.ListChatSessionsByProjectIncludingArchived(project_id, include_archived);
}

core::Result<std::vector<store::ChatMessage>> Conversations::Messages(const std::string& conversation_id, int64_t limit,
                                                                      int64_t offset) {
  return rows_.ListChatMessages(conversation_id, limit, offset);
}

core::Result<int64_t> Conversations::CountMessages(const std::string& conversation_id) {
  return rows_.CountChatMessages(conversation_id);
}

// Calls through runs_ unchecked, so each caller tests it for null first.
core::Status Conversations::Evict(const core::Context& ctx, const std::string& conversation_id) {
  auto [evict_ctx, cancel] = core::Context::WithTimeout(ctx, kEvictionWaitLimit);
  auto evicted = runs_->EvictSession(evict_ctx, conversation_id);
  cancel();
  return evicted;
}

ConversationResult<store::ChatSession> Conversations::Archive(const core::Context& ctx, const std::string& owner_id,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id) {
  auto current = rows_.GetChatSession(conversation_id);
  // An already archived conversation counts as not found, so archiving twice gives kLookup the
  // second time and writes nothing.
  if (!current || current->project_id != project_id || current->user_id != owner_id || current->archived_at) {
    return Failed(ConversationStep::kLookup, current ? core::Error(store::ErrNotFound) : current.error(),
                  conversation_id);
  }
  auto archived = rows_.ArchiveConversation(owner_id, project_id, conversation_id, clock_.Now());
  if (!archived) return Failed(ConversationStep::kWrite, archived.error(), conversation_id);
  if (runs_ != nullptr) {
    // The row is already archived here, so a failed eviction is not turned into a failure of the
    // call.
    if (auto evicted = Evict(ctx, conversation_id); !evicted) {
      logger_.Warn("Conversation 已归档但运行态缓存清理失败",
                   {{"conversation_id", conversation_id}, {"error", evicted.error()}});
    }
  }
  return std::move(*archived);
}

ConversationResult<store::ChatSession> Conversations::Delete(const core::Context& ctx, const std::string& user_id,
                                                             const std::string& conversation_id) {
  if (auto owned = Owned(user_id, conversation_id); !owned) {
    return Failed(ConversationStep::kLookup, owned.error(), conversation_id);
  }
  if (runs_ != nullptr) {
    // Unlike in Archive, the eviction comes before the write: if the run does not end, the row has
    // not been archived and the call can be repeated.
    if (auto evicted = Evict(ctx, conversation_id); !evicted) {
      return Failed(ConversationStep::kEvict, evicted.error(), conversation_id);
    }
  }
  std::string project_id;
  // Read again after the eviction, which may have waited up to kEvictionWaitLimit, so that the
  // project is the row's present one.
  if (auto current = rows_.GetChatSession(conversation_id)) project_id = current->project_id;
  // Archives the row instead of removing it, which is why it can still be read back below; only a
  // failed set-up in Create uses DeleteChatSession.
  if (auto archived = rows_.ArchiveChatSession(user_id, project_id, conversation_id, clock_.Now()); !archived) {
    return Failed(ConversationStep::kWrite, archived.error(), conversation_id);
  }
  auto stored = rows_.GetChatSession(conversation_id);
  if (!stored) return Failed(ConversationStep::kReread, stored.error(), conversation_id);
  return std::move(*stored);
}

}  // namespace talveron::app
