// Callback handlers and run information carried in a context, and the
// delivery of a step's notifications to them.
//
// A run attaches its handlers to the context it runs under; every step
// inside sets its RunInfo and reports through the Notify functions, which
// reach each attached handler that wants the notification. Start
// notifications go to the handlers in the order they were attached; end,
// error and end-of-stream notifications in the reverse order, so that the
// first handler sees a step first and last. A streamed output is copied:
// each handler reads a copy of its own and the step's caller reads another.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "internal/agent/kernel/callback_handler.h"
#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

using CallbackHandlers = std::vector<std::shared_ptr<CallbackHandler>>;

// ctx with handlers attached after those it already carries.
core::Context WithCallbackHandlers(const core::Context& ctx, CallbackHandlers handlers);
// The handlers ctx carries, in the order they were attached.
CallbackHandlers CallbackHandlersOf(const core::Context& ctx);

// ctx with info as the reporting step.
core::Context WithRunInfo(const core::Context& ctx, RunInfo info);
// The reporting step of ctx, or nullptr when none is set.
const RunInfo* RunInfoOf(const core::Context& ctx);
// ctx when it carries run information; otherwise ctx with a RunInfo of the
// given type and component (and no name).
core::Context EnsureRunInfo(const core::Context& ctx, std::string type, std::string component);

// The notifications of the step that ctx carries (an empty RunInfo when it
// carries none). Each returns the context for what follows in the step.
core::Context NotifyStart(const core::Context& ctx, const CallbackInput& input);
core::Context NotifyEnd(const core::Context& ctx, const CallbackOutput& output);
core::Context NotifyError(const core::Context& ctx, const core::Error& err);
// Give each interested handler a copy of the stream; the caller gets the
// stream it reads back (the same stream when no handler is interested).
std::pair<core::Context, StreamReader<CallbackInput>> NotifyStartWithStreamInput(const core::Context& ctx,
                                                                                 StreamReader<CallbackInput> input);
std::pair<core::Context, StreamReader<CallbackOutput>> NotifyEndWithStreamOutput(const core::Context& ctx,
                                                                                 StreamReader<CallbackOutput> output);

}  // namespace talveron::agent::kernel
