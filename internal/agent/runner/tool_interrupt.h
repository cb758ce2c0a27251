// The three primitives with which a tool call stops a run for a decision and
// picks the decision up when the run is resumed.
//
// On its first arrival a tool returns InterruptToolCall(ctx, info) as its
// error: the run stops once the other calls of the turn ran, is saved under
// its checkpoint identifier, and its event stream ends with
// EventInterrupted holding this point's identifier and info. When the run
// is resumed (Runner::Resume with a map from interrupt identifier to data),
// the same call runs again: ToolCallWasInterrupted is true there, and
// ToolCallResumed<T> reads the data the resume gave for its point.
#pragma once

#include <any>
#include <tuple>

#include "internal/agent/framework/interrupt.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runner {

// The interrupt signal to return instead of a result. info is kept in the
// checkpoint, so its type must be registered with
// framework::RegisterInfoType (std::string, bool and core::Json are).
core::Error InterruptToolCall(const core::Context& ctx, std::any info);

// True when the current tool call is a re-run of an interrupted call.
bool ToolCallWasInterrupted(const core::Context& ctx);

// (is resume target, has data, data):
//   (false, false, T{}) when the resume gave no data for this call's point;
//   (true, false, T{})  when it gave data of another type;
//   (true, true, data)  when the data is a T.
template <typename T>
std::tuple<bool, bool, T> ToolCallResumed(const core::Context& ctx) {
  const framework::ToolResume resume = framework::ToolResumeOf(ctx);
  if (!resume.is_target) return {false, false, T{}};
  if (const T* value = resume.data ? std::any_cast<T>(resume.data) : nullptr) return {true, true, *value};
  return {true, false, T{}};
}

}  // namespace talveron::agent::runner
