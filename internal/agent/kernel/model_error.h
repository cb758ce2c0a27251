// What a model client's failures tell beyond their text.
//
// The clients of the provider APIs attach a ModelRequestFailure to every
// error of a request they could not complete: the HTTP status of a failed
// answer, or that the request broke off in the network and whether it ran
// out of time. The retry wrapper decides by these facts whether a call is
// worth repeating, and the run event stream words a time-out.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace talveron::agent::kernel {

struct ModelRequestFailure {
  std::string component;  // the driver that failed: "openai" or "claude"
  int http_status = 0;    // the status of the provider's answer; 0 when none arrived
  bool network = false;   // the exchange broke off in the network
  bool timeout = false;   // ... because it exceeded its time limit
};

// The HTTP status an error of a model client carries; std::nullopt when the
// error carries none.
inline std::optional<int> ModelHTTPStatus(const core::Error& err) {
  const auto* failure = err.As<ModelRequestFailure>();
  if (failure == nullptr || failure->http_status == 0) return std::nullopt;
  return failure->http_status;
}

// True when the error is, or wraps, a network failure of a model client.
inline bool IsModelNetworkError(const core::Error& err) {
  const auto* failure = err.As<ModelRequestFailure>();
  return failure != nullptr && failure->network;
}

// True when the error is, or wraps, a network failure of a model client that
// ran out of time.
inline bool IsModelNetworkTimeout(const core::Error& err) {
  const auto* failure = err.As<ModelRequestFailure>();
  return failure != nullptr && failure->network && failure->timeout;
}

}  // namespace talveron::agent::kernel
