/*
 * Delivers a step's notifications to the handlers its context carries. The With functions derive
 * contexts that hold the handler list and the step's run info; the Notify functions read both,
 * keep the handlers that want the notification, and pass each one the context the previous one
 * returned. Starts go out in the order of attachment, ends and errors in reverse, so handlers nest
 * around a step. The caller must go on with the returned context, or what the handlers put there
 * is lost.
 */
#include "internal/agent/kernel/callbacks.h"

#include <algorithm>
#include <string_view>

#include "internal/agent/kernel/stream_copy.h"

namespace talveron::agent::kernel {
namespace {

// SharedHandlers is the type stored under this key and the type CallbackHandlersOf asks for;
// change both sides together.
constexpr std::string_view kHandlersKey = "talveron.agent.kernel.callback_handlers";
constexpr std::string_view kRunInfoKey = "talveron.agent.kernel.run_info";

using SharedHandlers = std::shared_ptr<const CallbackHandlers>;

// A context without run info yields an empty RunInfo, so the notification still goes out.
RunInfo InfoOf(const core::Context& ctx) {
  const RunInfo* info = RunInfoOf(ctx);
  return info ? *info : RunInfo{};
}

// The handlers that want the notification, in delivery order.
CallbackHandlers Interested(const core::Context& ctx, const RunInfo& info, CallbackTiming timing, bool reversed) {
  // This list is a copy, so moving handlers out of it below leaves the context's own list intact.
  CallbackHandlers all = CallbackHandlersOf(ctx);
  CallbackHandlers out;
  out.reserve(all.size());
  for (auto& handler : all) {
    // Needed sees the context as it was before this round, without anything the other handlers add
    // during it.
    if (handler && handler->Needed(ctx, info, timing)) out.push_back(std::move(handler));
  }
  // With A attached before B, a start reaches A then B, and an end reaches B then A.
  if (reversed) std::reverse(out.begin(), out.end());
  return out;
}

template <typename T, typename Deliver>
std::pair<core::Context, StreamReader<T>> NotifyStream(const core::Context& ctx, StreamReader<T> stream,
                                                       CallbackTiming timing, bool reversed, Deliver deliver) {
  const RunInfo info = InfoOf(ctx);
  CallbackHandlers handlers = Interested(ctx, info, timing, reversed);
  // With nobody listening the stream goes back uncopied.
  if (handlers.empty()) return {ctx, std::move(stream)};
  // One copy for each handler and one for the step: two handlers make three copies, 0 and 1 for
  // them and the last for the caller. The original is moved away here, so the caller must read the
  // returned stream instead.
  auto copies = CopyStream(std::move(stream), handlers.size() + 1);
  core::Context out = ctx;
  for (std::size_t i = 0; i < handlers.size(); ++i) out = deliver(*handlers[i], out, info, std::move(copies[i]));
  return {out, std::move(copies.back())};
}

}  // namespace

// Adds to the inherited handlers instead of replacing them: attaching B where A is present gives
// A, B in the derived context, while ctx keeps A alone. Null handlers are dropped.
core::Context WithCallbackHandlers(const core::Context& ctx, CallbackHandlers handlers) {
  CallbackHandlers all = CallbackHandlersOf(ctx);
  for (auto& handler : handlers) {
    if (handler) all.push_back(std::move(handler));
  }
  return ctx.WithValue(std::string(kHandlersKey),
                       SharedHandlers(std::make_shared<const CallbackHandlers>(std::move(all))));
}

CallbackHandlers CallbackHandlersOf(const core::Context& ctx) {
  const SharedHandlers* handlers = ctx.Value<SharedHandlers>(kHandlersKey);
  if (!handlers || !*handlers) return {};
  return **handlers;
}

core::Context WithRunInfo(const core::Context& ctx, RunInfo info) {
  return ctx.WithValue(std::string(kRunInfoKey), std::move(info));
}

const RunInfo* RunInfoOf(const core::Context& ctx) { return ctx.Value<RunInfo>(kRunInfoKey); }

core::Context EnsureRunInfo(const core::Context& ctx, std::string type, std::string component) {
  // Run info that is already present wins, even if its type or component differs from the
  // arguments; info made here has an empty name.
  if (RunInfoOf(ctx)) return ctx;
  RunInfo info;
  info.type = std::move(type);
  info.component = std::move(component);
  return WithRunInfo(ctx, std::move(info));
}

core::Context NotifyStart(const core::Context& ctx, const CallbackInput& input) {
  const RunInfo info = InfoOf(ctx);
  core::Context out = ctx;
  // The handler list is fixed before the first delivery, so handlers that one of them attaches to
  // the context are reached only by later notifications.
  for (auto& handler : Interested(ctx, info, CallbackTiming::kStart, false)) out = handler->OnStart(out, info, input);
  return out;
}

core::Context NotifyEnd(const core::Context& ctx, const CallbackOutput& output) {
  const RunInfo info = InfoOf(ctx);
  core::Context out = ctx;
  for (auto& handler : Interested(ctx, info, CallbackTiming::kEnd, true)) out = handler->OnEnd(out, info, output);
  return out;
}

core::Context NotifyError(const core::Context& ctx, const core::Error& err) {
  const RunInfo info = InfoOf(ctx);
  core::Context out = ctx;
  for (auto& handler : Interested(ctx, info, CallbackTiming::kError, true)) out = handler->OnError(out, info, err);
  return out;
}

std::pair<core::Context, StreamReader<CallbackInput>> NotifyStartWithStreamInput(const core::Context& ctx,
                                                                                 StreamReader<CallbackInput> input) {
  return NotifyStream(
      ctx, std::move(input), CallbackTiming::kStartWithStreamInput, false,
      [](CallbackHandler& handler, const core::Context& c, const RunInfo& info, StreamReader<CallbackInput> copy) {
        return handler.OnStartWithStreamInput(c, info, std::move(copy));
      });
}

std::pair<core::Context, StreamReader<CallbackOutput>> NotifyEndWithStreamOutput(const core::Context& ctx,
                                                                                 StreamReader<CallbackOutput> output) {
  // The flag true selects the reverse order, matching NotifyEnd; the start counterpart passes
  // false.
  return NotifyStream(
      ctx, std::move(output), CallbackTiming::kEndWithStreamOutput, true,
      [](CallbackHandler& handler, const core::Context& c, const RunInfo& info, StreamReader<CallbackOutput> copy) {
        return handler.OnEndWithStreamOutput(c, info, std::move(copy));
      });
}

}  // namespace talveron::agent::kernel
