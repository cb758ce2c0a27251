/*
 * Turns an agent's run or resume into a stream of events. Preparing binds the agent, its input and
 * the options into a start function; driving calls that function and turns its outcome into the
 * closing event, saving a checkpoint first where one is wanted. Run and Resume drive the prepared
 * run inside a stream task, while other callers can drive it themselves.
 */
#include "internal/agent/framework/runner.h"

#include <stop_token>
#include <utility>

#include "internal/agent/kernel/stream_pipe.h"

namespace talveron::agent::framework {
namespace {

// Events waiting between the producer and the reader.
constexpr std::size_t kEventBuffer = 8;

AgentEvent ErrorEvent(const std::string& agent, core::Error err) {
  AgentEvent event;
  event.agent_name = agent;
  event.err = std::move(err);
  return event;
}

kernel::StreamReader<AgentEvent> Produce(const core::Context& parent, PreparedRun run) {
  return kernel::StartStreamTask<AgentEvent>(
      kEventBuffer, [parent, run = std::move(run)](kernel::StreamWriter<AgentEvent>& writer) {
        // The reader leaving ends the run: the agent's context is cancelled.
        auto [ctx, cancel] = core::Context::WithCancel(parent);
        // Declared after ctx and cancel, so it is unregistered before they are destroyed. If the
        // stop was requested already, the callback runs right here and the agent starts with a
        // cancelled context.
        std::stop_callback on_close(writer.StopToken(), cancel);
        run.Drive(ctx, [&writer](AgentEvent event) { return writer.Send(std::move(event)); });
        // Ends the derived context on a normal finish too, when no reader has triggered the
        // callback.
        cancel();
      });
}

}  // namespace

void PreparedRun::Drive(const core::Context& ctx, const EventSink& sink) const {
  // The handlers are attached only to the context the agent runs with; the checkpoint is saved
  // under the plain ctx.
  core::Context run_ctx = kernel::WithCallbackHandlers(ctx, options_.handlers);
  RunOutcome out = start_(run_ctx, sink);
  // The outcome's kind decides which field is read: a failed outcome must carry err, an
  // interrupted one must carry state, as both are dereferenced unchecked.
  switch (out.kind) {
    case RunOutcome::Kind::kDone:
      return;
    case RunOutcome::Kind::kFailed:
      (void)sink(ErrorEvent(agent_, *out.err));  // the last event: nothing follows either way
      return;
    case RunOutcome::Kind::kInterrupted:
      break;
  }
  // Saving comes before the interrupt event, so that whoever receives the event can already resume
  // by the identifier.
  if (store_ && !options_.checkpoint_id.empty()) {
    auto bytes = EncodeCheckpoint(*out.state);
    // An encoding error skips the store and is reported in the same way as a failed write.
    core::Status saved = bytes ? store_->Set(ctx, options_.checkpoint_id, *bytes) : core::Fail(bytes.error());
    if (!saved) {
      (void)sink(ErrorEvent(agent_, saved.error()));  // as above
      return;
    }
  }
  AgentEvent event;
  event.agent_name = agent_;
  event.interrupt = out.state->RootPoints();
  (void)sink(std::move(event));  // as above
}

Runner::Runner(std::shared_ptr<const Agent> agent, bool streaming, std::shared_ptr<CheckpointStore> store)
    : agent_(std::move(agent)), streaming_(streaming), store_(std::move(store)) {}

PreparedRun Runner::PrepareRun(std::vector<kernel::Message> messages, RunOptions options) const {
  PreparedRun run;
  run.agent_ = agent_->Name();
  run.options_ = std::move(options);
  run.store_ = store_;
  // Holds its own share of the agent and its own messages, so the prepared run does not depend on
  // the Runner staying alive.
  run.start_ = [agent = agent_, streaming = streaming_, messages = std::move(messages)](
                   const core::Context& c, const EventSink& sink) { return agent->Run(c, messages, streaming, sink); };
  return run;
}

core::Result<PreparedRun> Runner::PrepareResume(const core::Context& ctx, const std::string& checkpoint_id,
                                                ResumeData data, RunOptions options) const {
  if (!store_) return core::Fail("没有配置断点存储");
  auto bytes = store_->Get(ctx, checkpoint_id);
  // Two layers are checked: the read itself may fail, or it may succeed and hold no bytes for this
  // identifier.
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return core::Fail("断点不存在");
  auto state = DecodeCheckpoint(**bytes);
  if (!state) return core::Fail(state.error());
  // Replaces whatever identifier the caller put into the options, so a resumed run that is
  // interrupted again saves under the one it came from.
  options.checkpoint_id = checkpoint_id;
  PreparedRun run;
  run.agent_ = agent_->Name();
  run.options_ = std::move(options);
  run.store_ = store_;
  // The resume data sits behind a shared pointer to const, so copies of the start function share
  // it, whereas the decoded state is copied with each.
  run.start_ = [agent = agent_, streaming = streaming_, state = std::move(*state),
                shared = std::make_shared<const ResumeData>(std::move(data))](const core::Context& c,
                                                                              const EventSink& sink) {
    return agent->Resume(c, state, shared, streaming, sink);
  };
  return run;
}

kernel::StreamReader<AgentEvent> Runner::Run(const core::Context& ctx, std::vector<kernel::Message> messages,
                                             RunOptions options) const {
  return Produce(ctx, PrepareRun(std::move(messages), std::move(options)));
}

core::Result<kernel::StreamReader<AgentEvent>> Runner::Resume(const core::Context& ctx,
                                                              const std::string& checkpoint_id, ResumeData data,
                                                              RunOptions options) const {
  // The checkpoint is read on the calling thread, with the same ctx that later becomes the parent
  // of the run's context.
  auto run = PrepareResume(ctx, checkpoint_id, std::move(data), std::move(options));
  if (!run) return core::Fail(run.error());
  return Produce(ctx, std::move(*run));
}

}  // namespace talveron::agent::framework
