// The conversation use cases the HTTP routes, the gateways and the agent
// runtime share: creating a conversation (the record, then the runtime's
// set-up of its agents, undone together), reading a user's conversations,
// archiving one from its project and deleting one from the chat routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::app {

class RunControl;

// A conversation and one stored message of it, as the use cases hand them
// to the transports.
using ChatSession = store::ChatSession;
using StoredChatMessage = store::ChatMessage;

// Sets up the agent runtime's state of a new conversation (the model rows
// of its agents); runs while the conversation's write lock is held.
using ConversationSetup = std::function<core::Status(const std::string& conversation_id)>;

struct NewConversation {
  std::string user_id;
  std::string project_id;  // empty: the user's active project (made when missing)
  std::string title;       // stored as given
};

// The step at which a conversation use case failed, so that each caller
// answers it as it must.
enum class ConversationStep {
  kLookup,  // the conversation is unknown, not the caller's or not in the project
  kEvict,   // its run did not end in time
  kWrite,   // the store refused the record's creation or change
  kSetup,   // the runtime's set-up of the new conversation failed (undone)
  kReread,  // the record could not be read back
};

struct ConversationFailure {
  ConversationStep step;
  core::Error error;
  std::string conversation_id;  // the conversation concerned, for logs
};

template <typename T>
using ConversationResult = std::expected<T, ConversationFailure>;

// How long archiving or deleting a conversation waits for its run to end.
inline constexpr auto kEvictionWaitLimit = std::chrono::seconds(10);

class Conversations {
 public:
  // setup may be empty (the runtime sets up nothing); runs may be null (no
  // run is evicted). rows, clock and runs must outlive the service.
  Conversations(store::Conversations& rows, const core::Clock& clock, ConversationSetup setup, RunControl* runs,
                log::Logger logger);

  // The only place a conversation is made: the record at the clock's time,
  // then the set-up inside the conversation's write lock; a failed set-up
  // deletes the record again (kSetup with the set-up's error as it is).
  ConversationResult<store::ChatSession> Create(const NewConversation& request);

  // The conversation when it exists and is the user's (the store's
  // ErrNotFound otherwise).
  core::Result<store::ChatSession> Owned(const std::string& user_id, const std::string& conversation_id);
  // The open conversations of the user, most recently updated first.
  core::Result<std::vector<store::ChatSession>> ListByUser(const std::string& user_id);
  core::Result<std::vector<store::ChatSession>> ListByProject(const std::string& project_id, bool include_archived);
  // A page of the conversation's messages (limit > 0 pages with offset)
  // and their count.
  core::Result<std::vector<store::ChatMessage>> Messages(const std::string& conversation_id, int64_t limit,
                                                         int64_t offset);
  core::Result<int64_t> CountMessages(const std::string& conversation_id);

  // Archives an open conversation of the owner's project (kLookup when
  // there is none), then evicts it from the runtime within
  // kEvictionWaitLimit of ctx; an eviction failure is logged and the
  // archived conversation returned all the same.
  ConversationResult<store::ChatSession> Archive(const core::Context& ctx, const std::string& owner_id,
                                                 const std::string& project_id, const std::string& conversation_id);
  // Evicts the user's conversation from the runtime first, within
  // kEvictionWaitLimit of ctx (kEvict when its run does not end), then
  // archives it; kLookup when it is not the user's.
  ConversationResult<store::ChatSession> Delete(const core::Context& ctx, const std::string& user_id,
                                                const std::string& conversation_id);

 private:
  core::Status Evict(const core::Context& ctx, const std::string& conversation_id);

  store::Conversations& rows_;
  const core::Clock& clock_;
  ConversationSetup setup_;
  RunControl* runs_;
  const log::Logger logger_;
};

}  // namespace talveron::app
