// The replaceable steps of the runtime, named without their records so
// that wiring code can hold them cheaply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::llm {
struct Provider;
}
namespace talveron::store {
struct RunSession;
}
namespace talveron::agent::kernel {
class ChatModel;
}

namespace talveron::agent::runtime {

// Builds a chat model for (context, endpoint with options, the endpoint's
// API key).
using ModelBuilder = std::function<core::Result<std::shared_ptr<kernel::ChatModel>>(
    const core::Context& ctx, const llm::Provider& endpoint, const std::string& api_key)>;

// Reads a stored run.
using RunReader = std::function<core::Result<store::RunSession>(const std::string& run_id)>;

}  // namespace talveron::agent::runtime
