#include "internal/agent/framework/runner.h"

#include <stop_token>
#include <utility>

#include "internal/agent/kernel/stream_pipe.h"

namespace talveron::agent::framework {
namespace {

// Events waiting between the producer and the reader.
constexpr std::size_t kEventBuffer = 8;

using Start = std::function<RunOutcome(const core::Context&, const EventSink&)>;

AgentEvent ErrorEvent(const std::string& agent, core::Error err) {
  AgentEvent event;
  event.agent_name = agent;
  event.err = std::move(err);
  return event;
}

kernel::StreamReader<AgentEvent> Produce(const core::Context& parent, std::string agent, RunOptions options,
                                         std::shared_ptr<CheckpointStore> store, Start start) {
  return kernel::StartStreamTask<AgentEvent>(
      kEventBuffer, [parent, agent = std::move(agent), options = std::move(options), store = std::move(store),
                     start = std::move(start)](kernel::StreamWriter<AgentEvent>& writer) {
        // The reader leaving ends the run: the agent's context is cancelled.
        auto [ctx, cancel] = core::Context::WithCancel(parent);
        std::stop_callback on_close(writer.StopToken(), cancel);
        core::Context run_ctx = kernel::WithCallbackHandlers(ctx, options.handlers);
        EventSink sink = [&writer](AgentEvent event) { return writer.Send(std::move(event)); };

        RunOutcome out = start(run_ctx, sink);
        switch (out.kind) {
          case RunOutcome::Kind::kDone:
            break;
          case RunOutcome::Kind::kFailed:
            (void)writer.Send(ErrorEvent(agent, *out.err));  // nobody may be reading any more
            break;
          case RunOutcome::Kind::kInterrupted: {
            if (store && !options.checkpoint_id.empty()) {
              auto bytes = EncodeCheckpoint(*out.state);
              core::Status saved = bytes ? store->Set(ctx, options.checkpoint_id, *bytes) : core::Fail(bytes.error());
              if (!saved) {
                (void)writer.Send(ErrorEvent(agent, saved.error()));  // as above
                break;
              }
            }
            AgentEvent event;
            event.agent_name = agent;
            event.interrupt = out.state->RootPoints();
            (void)writer.Send(std::move(event));  // as above
            break;
          }
        }
        cancel();
      });
}

}  // namespace

Runner::Runner(std::shared_ptr<const Agent> agent, bool streaming, std::shared_ptr<CheckpointStore> store)
    : agent_(std::move(agent)), streaming_(streaming), store_(std::move(store)) {}

kernel::StreamReader<AgentEvent> Runner::Run(const core::Context& ctx, std::vector<kernel::Message> messages,
                                             RunOptions options) const {
  auto agent = agent_;
  const bool streaming = streaming_;
  return Produce(ctx, agent->Name(), std::move(options), store_,
                 [agent, streaming, messages = std::move(messages)](const core::Context& c, const EventSink& sink) {
                   return agent->Run(c, messages, streaming, sink);
                 });
}

core::Result<kernel::StreamReader<AgentEvent>> Runner::Resume(const core::Context& ctx,
                                                              const std::string& checkpoint_id, ResumeData data,
                                                              RunOptions options) const {
  if (!store_) return core::Fail("没有配置断点存储");
  auto bytes = store_->Get(ctx, checkpoint_id);
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return core::Fail("断点不存在");
  auto state = DecodeCheckpoint(**bytes);
  if (!state) return core::Fail(state.error());
  options.checkpoint_id = checkpoint_id;
  auto agent = agent_;
  const bool streaming = streaming_;
  auto shared = std::make_shared<const ResumeData>(std::move(data));
  return Produce(ctx, agent->Name(), std::move(options), store_,
                 [agent, streaming, state = std::move(*state), shared](const core::Context& c, const EventSink& sink) {
                   return agent->Resume(c, state, shared, streaming, sink);
                 });
}

}  // namespace talveron::agent::framework
