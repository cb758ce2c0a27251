// Runs and resumes an agent on a producer thread of its own.
//
// Run and Resume return the reading end of the run's events. The producer
// thread belongs to that reader: closing or dropping it cancels the run
// (the agent's context ends) and joins the thread. When the run stops at
// interrupts, the runner saves its state under the checkpoint identifier
// (when it has a store and the run has an identifier) and then reports the
// interrupt as the last event; a failure to save is reported as an error
// event instead. An ended run's error is the last event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/agent_event.h"
#include "internal/agent/framework/checkpoint_store.h"
#include "internal/agent/framework/interrupt.h"
#include "internal/agent/kernel/callbacks.h"
#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

struct RunOptions {
  std::string checkpoint_id;          // empty: the run cannot be resumed
  kernel::CallbackHandlers handlers;  // attached to the run's context
};

// A run or resume made ready by a Runner, to be driven on a thread of the
// caller's choosing.
class PreparedRun {
 public:
  // Runs on the calling thread, handing every event to sink, the stop
  // (saved state and interrupt event, or error event) included. A sink
  // that returns false is given no further events that matter; the caller
  // ends the run by ending ctx.
  void Drive(const core::Context& ctx, const EventSink& sink) const;

 private:
  friend class Runner;
  using Start = std::function<RunOutcome(const core::Context&, const EventSink&)>;

  std::string agent_;
  RunOptions options_;
  std::shared_ptr<CheckpointStore> store_;
  Start start_;
};

class Runner {
 public:
  // store may be null: runs are then not saved.
  Runner(std::shared_ptr<const Agent> agent, bool streaming, std::shared_ptr<CheckpointStore> store);

  const Agent& agent() const { return *agent_; }

  kernel::StreamReader<AgentEvent> Run(const core::Context& ctx, std::vector<kernel::Message> messages,
                                       RunOptions options) const;
  // The run alone, for a caller that drives it on its own thread.
  PreparedRun PrepareRun(std::vector<kernel::Message> messages, RunOptions options) const;

  // Reads and decodes the checkpoint first: no store ("没有配置断点存储"),
  // no bytes ("断点不存在") or bad bytes (DecodeCheckpoint) fail here and
  // start nothing. The bytes stay as they are.
  core::Result<kernel::StreamReader<AgentEvent>> Resume(const core::Context& ctx, const std::string& checkpoint_id,
                                                        ResumeData data, RunOptions options) const;
  // The resume alone (checked as Resume does), for a caller that drives it
  // on its own thread.
  core::Result<PreparedRun> PrepareResume(const core::Context& ctx, const std::string& checkpoint_id, ResumeData data,
                                          RunOptions options) const;

 private:
  std::shared_ptr<const Agent> agent_;
  bool streaming_;
  std::shared_ptr<CheckpointStore> store_;
};

}  // namespace talveron::agent::framework
