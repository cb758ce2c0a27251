/*
 * Turns a tool's wish to stop into an error and carries resume details to the re-run call through
 * the context. Interrupt and NestedInterrupt both build their error in Signal, and IsInterrupt
 * recognises it by the attached InterruptSignal, not by its text. ToolResumeOf reads what
 * WithCallResume stored under a fixed key; the events pair works the same way.
 */
#include "internal/agent/framework/interrupt.h"

#include <string_view>
#include <utility>

#include "internal/agent/framework/call_context.h"

namespace talveron::agent::framework {
namespace {

constexpr std::string_view kResumeKey = "talveron.agent.framework.call_resume";
constexpr std::string_view kEventsKey = "talveron.agent.framework.call_events";

const core::Error& ErrInterrupted() {
  static const core::Error err = core::Error::New("工具调用已中断，等待恢复");
  return err;
}

core::Error Signal(detail::InterruptSignal signal) {
  return core::Error::WrapText(ErrInterrupted().Message(), ErrInterrupted()).WithData(std::move(signal));
}

}  // namespace

core::Error Interrupt(const core::Context& ctx, std::any info) {
  (void)ctx;
  return Signal(detail::InterruptSignal{std::move(info), nullptr});
}

bool IsInterrupt(const core::Error& err) { return err.As<detail::InterruptSignal>() != nullptr; }

ToolResume ToolResumeOf(const core::Context& ctx) {
  ToolResume out;
  const detail::CallResume* resume = detail::CallResumeOf(ctx);
  if (!resume || !resume->resumed) return out;
  out.was_interrupted = true;
  if (resume->data) {
    // A re-run call whose identifier is not in the map still reports was_interrupted, with
    // is_target false and data null, so a tool must check is_target before it reads data.
    auto it = resume->data->find(resume->interrupt_id);
    if (it != resume->data->end()) {
      out.is_target = true;
      out.data = &it->second;
    }
  }
  return out;
}

namespace detail {

core::Context WithCallResume(const core::Context& ctx, CallResume resume) {
  return ctx.WithValue(std::string(kResumeKey), std::move(resume));
}

const CallResume* CallResumeOf(const core::Context& ctx) { return ctx.Value<CallResume>(kResumeKey); }

core::Context WithCallEvents(const core::Context& ctx, CallEvents events) {
  return ctx.WithValue(std::string(kEventsKey), std::move(events));
}

const CallEvents* CallEventsOf(const core::Context& ctx) { return ctx.Value<CallEvents>(kEventsKey); }

core::Error NestedInterrupt(std::shared_ptr<RunState> nested) {
  // Carries the nested run's state and empty info, the reverse of Interrupt.
  return Signal(InterruptSignal{std::any(), std::move(nested)});
}

}  // namespace detail
}  // namespace talveron::agent::framework
