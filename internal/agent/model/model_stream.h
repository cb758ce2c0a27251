// A model's streamed answer read from the provider: the HTTP exchange, the
// event-stream parser and the provider's decoder behind one StreamReader.
//
// The reader pulls: each Recv moves the exchange on until the decoder has
// made a fragment, so nothing runs while nobody reads and closing the reader
// ends the exchange at once.
#pragma once

#include <deque>
#include <memory>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/stream_reader.h"
#include "internal/agent/model/http_event_stream.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/sse/parser.h"

namespace talveron::agent::model {

// Marks a decoder's error as the provider's own report of a failure (an
// error event in the stream) rather than a fault of the stream.
struct ProviderReport {};

// Turns the events of one provider's answer into message fragments.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Appends the fragments the event carries to out. An error ends the
  // answer: the provider reported a failure (with ProviderReport attached)
  // or the event is malformed (the text says what is wrong).
  virtual core::Status Decode(const sse::Event& event, std::deque<kernel::Message>& out) = 0;
  // The answer's end mark arrived: nothing more is read.
  virtual bool Ended() const = 0;
  // The answer is whole if the transfer ends now.
  virtual bool Complete() const = 0;
};

// Sends the request and returns the answer's fragments. Failures to get a
// successful event stream are returned here; later faults arrive as the
// stream's last item (after the fragments decoded before them).
core::Result<kernel::StreamReader<kernel::Message>> OpenModelStream(const core::Context& ctx, ModelHttpRequest request,
                                                                    std::unique_ptr<StreamDecoder> decoder);

}  // namespace talveron::agent::model
