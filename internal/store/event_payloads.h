// How the journal keeps the payloads of workflow events.
//
// Every workflow event carries the whole workflow view, so a workflow of
// many tasks writes many large payloads that differ in a few rows. The
// journal keeps those payloads compressed (a zstd frame in the payload
// column) and every read of the journal gives back the text as it was
// written: the events a "sync" replays are the events first delivered.
// Other payloads, and small ones, are kept as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/store/db.h"
#include "internal/store/events.h"
#include "pkg/core/error.h"

namespace talveron::store {

// Payloads of this resource type and at least this size are compressed.
inline constexpr std::string_view kPackedPayloadResource = "workflow";
inline constexpr size_t kPackedPayloadFrom = 8 * 1024;

// The compressed payload the journal keeps for the event, or nothing when
// it keeps the text.
std::optional<Blob> PackedPayload(const Event& event);

// Turns a payload read from the journal back into its text (a text payload
// stays as it is).
core::Status UnpackPayload(Event& event);

}  // namespace talveron::store
