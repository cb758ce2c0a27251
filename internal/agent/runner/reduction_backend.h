// Offloaded tool results as store artifacts: the backend, path and summary
// of the reduction link (framework/reduction.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/framework/reduction.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Artifacts;
}

namespace talveron::agent::runner {

// The tool the reduction notices tell the model to read an artifact with.
inline constexpr std::string_view kArtifactReadTool = "artifact_get";
// The metadata of every offloaded artifact.
inline constexpr std::string_view kReductionMetadata = R"({"source":"reduction"})";
// Characters (code points) of an offloaded text kept in its summary.
inline constexpr std::size_t kOffloadSummaryChars = 80;

// More than 80 code points: the first 80 followed by "…" (U+2026);
// otherwise the content unchanged. Never cuts inside a character.
std::string OffloadSummary(std::string_view content);

// "art-" followed by a new random UUID; never fails, ignores its arguments.
core::Result<std::string> GenArtifactOffloadPath(const core::Context& ctx, const framework::OffloadDetail& detail);

// Writes each offload as an artifact without owner: identifier the request's
// path, media type "text/plain", summary OffloadSummary of the content,
// metadata {"source":"reduction"}, content the full text. The store's error
// is returned unchanged. artifacts must outlive the backend.
std::shared_ptr<framework::OffloadBackend> NewReductionBackend(store::Artifacts& artifacts);

}  // namespace talveron::agent::runner
