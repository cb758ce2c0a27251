/*
 * Turns the push of decoded HTTP bytes into a pull of message fragments. Next serves queue_ first,
 * then pending_error_, and only when both are empty calls http_->Step, whose data handler runs
 * Feed on the same thread and refills queue_. A null http_ with nothing left to serve means the
 * stream is over.
 */
#include "internal/agent/model/model_stream.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

// The largest event a provider may send.
constexpr std::size_t kMaxEventBytes = 16u << 20;

class ModelStreamSource final : public kernel::StreamSource<kernel::Message> {
 public:
  ModelStreamSource(ModelHttpRequest request, std::unique_ptr<StreamDecoder> decoder)
      : request_(std::move(request)), decoder_(std::move(decoder)), parser_(kMaxEventBytes) {}

  core::Status Start(const core::Context& ctx) {
    // The handler captures this, so the source must already sit at its final address. It may run
    // before Open returns, queueing fragments while http_ is still null.
    auto http = HttpEventStream::Open(ctx, request_, [this](std::string_view bytes) { return Feed(bytes); });
    if (!http) return core::Fail(http.error());
    http_ = std::move(*http);
    return core::Ok();
  }

  core::Result<std::optional<kernel::Message>> Next() override {
    while (true) {
      if (!queue_.empty()) {
        kernel::Message fragment = std::move(queue_.front());
        queue_.pop_front();
        return std::optional<kernel::Message>(std::move(fragment));
      }
      // Handed out once; http_ is already null by then, so the following call reports a normal
      // end.
      if (pending_error_) {
        core::Error err = std::move(*pending_error_);
        pending_error_.reset();
        return core::Fail(std::move(err));
      }
      if (!http_) return std::optional<kernel::Message>();
      // Checked before Step so that an end mark ends the read without waiting for the server to
      // finish the transfer.
      if (decoder_->Ended()) {
        http_.reset();
        continue;
      }
      auto more = http_->Step();
      if (!more) {
        // Parked rather than returned, since the same Step may have queued fragments before it
        // failed.
        pending_error_ = more.error();
        http_.reset();
      } else if (!*more) {
        const long status = http_->HttpStatus();
        http_.reset();
        if (!decoder_->Complete()) {
          pending_error_ =
              ModelFailure(request_, status,
                           fmt::format("模型端点 {} 的流式应答在结束标记前中断", core::Quote(request_.endpoint_name)));
        }
      }
    }
  }

  void Close() override {
    http_.reset();
    queue_.clear();
    pending_error_.reset();
  }

 private:
  core::Status Feed(std::string_view bytes) {
    return parser_.Feed(bytes, [this](const sse::Event& event) -> core::Status {
      if (decoder_->Ended()) return core::Ok();  // anything after the end mark means nothing
      auto decoded = decoder_->Decode(event, queue_);
      if (decoded) return core::Ok();
      // While Open is still running there is no http_ to ask, so 200 stands in; bytes reach Feed
      // only from a 2xx answer.
      const long status = http_ ? http_->HttpStatus() : 200;
      const char* what = decoded.error().As<ProviderReport>() != nullptr ? "在流式应答中报错" : "的流式应答不合规";
      return core::Fail(ModelFailure(request_, status == 0 ? 200 : status,
                                     fmt::format("模型端点 {} {}: {}", core::Quote(request_.endpoint_name), what,
                                                 ProviderText(decoded.error().Message(), request_.secret))));
    });
  }

  // Open gets a copy; this one stays to name the endpoint and mask the secret in later errors.
  ModelHttpRequest request_;
  std::unique_ptr<StreamDecoder> decoder_;
  sse::Parser parser_;
  std::deque<kernel::Message> queue_;
  std::optional<core::Error> pending_error_;
  std::unique_ptr<HttpEventStream> http_;  // last: ended before what its data handler uses
};

}  // namespace

core::Result<kernel::StreamReader<kernel::Message>> OpenModelStream(const core::Context& ctx, ModelHttpRequest request,
                                                                    std::unique_ptr<StreamDecoder> decoder) {
  auto source = std::make_unique<ModelStreamSource>(std::move(request), std::move(decoder));
  if (auto started = source->Start(ctx); !started) return core::Fail(started.error());
  return kernel::StreamReader<kernel::Message>(std::move(source));
}

}  // namespace talveron::agent::model
