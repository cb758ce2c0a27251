// The agent request gateway: carries a skill's decision request to the
// server's agent and makes the asking task wait for the matching reply.
//
// A request waits under its execution id and decision key until the
// server's "agent.reply" for the same pair arrives (Resolve), the execution
// is stopped (CancelExecution) or the request's context ends. The gateway
// keeps nothing but its table of waiters; the request record is the skill
// runtime's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pilot/records/agent_request.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::runtime {

// What the skill runtime asks decisions through.
class AgentGateway {
 public:
  virtual ~AgentGateway() = default;
  // Sends the request and waits for its reply.
  virtual core::Result<records::AgentReply> Request(const core::Context& ctx, const records::AgentRequest& request) = 0;
};

// A gateway that can also fail every waiting request of one execution; the
// safe stop uses it when the gateway offers it.
class CancellableAgentGateway : public AgentGateway {
 public:
  virtual void CancelExecution(std::string_view execution_id) = 0;
};

// Sends one agent request to the server ("agent.requested"); the send error.
using AgentRequestReporter = std::function<core::Status(const records::AgentRequest& request)>;

class RemoteAgentGateway final : public CancellableAgentGateway {
 public:
  RemoteAgentGateway() = default;
  RemoteAgentGateway(const RemoteAgentGateway&) = delete;
  RemoteAgentGateway& operator=(const RemoteAgentGateway&) = delete;

  // Set by the server link; requests fail "AgentRequest 上报未装配" while
  // none is set.
  void SetReporter(AgentRequestReporter report) EXCLUDES(mu_);

  // Enters a waiter under (execution id, decision key), reports the request
  // and waits for the reply, the cancellation of the execution or the end
  // of ctx. Fails at once, sending nothing, when ctx has already ended or
  // the pair already waits ("AgentRequest 已经在等待回复"). Every way out
  // removes the waiter. There is no time-out but ctx's.
  core::Result<records::AgentReply> Request(const core::Context& ctx, const records::AgentRequest& request) override
      EXCLUDES(mu_);

  // Hands the reply to the waiter of its (execution id, decision key);
  // "没有匹配的 AgentRequest" when none waits. Never blocks.
  core::Status Resolve(const records::AgentReply& reply) EXCLUDES(mu_);

  // Fails every waiter of the execution with "AgentRequest 因 Robot
  // Execution 停止而取消". Never blocks.
  void CancelExecution(std::string_view execution_id) override EXCLUDES(mu_);

  // The number of requests waiting now (for tests and diagnostics).
  size_t Waiting() const EXCLUDES(mu_);

 private:
  class Waiter;

  mutable core::Mutex mu_;
  AgentRequestReporter report_ GUARDED_BY(mu_);
  // By execution id, NUL, decision key: the NUL keeps one execution's id
  // from being taken for the beginning of another's.
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiters_ GUARDED_BY(mu_);
};

extern const core::Error ErrAgentRequestPending;    // "AgentRequest 已经在等待回复"
extern const core::Error ErrAgentReporterMissing;   // "AgentRequest 上报未装配"
extern const core::Error ErrAgentRequestUnmatched;  // "没有匹配的 AgentRequest"
extern const core::Error ErrAgentRequestCancelled;  // "AgentRequest 因 Robot Execution 停止而取消"

}  // namespace talveron::pilot::runtime
