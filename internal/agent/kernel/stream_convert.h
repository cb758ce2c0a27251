// A stream whose items are those of another stream, each converted as it is
// read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

namespace stream_detail {

template <typename T, typename U>
class ConvertSource final : public StreamSource<U> {
 public:
  ConvertSource(StreamReader<T> source, std::function<core::Result<std::optional<U>>(T)> convert)
      : source_(std::move(source)), convert_(std::move(convert)) {}

  core::Result<std::optional<U>> Next() override {
    while (true) {
      auto item = source_.Recv();
      if (!item) return core::Fail(item.error());
      if (!*item) return std::optional<U>();
      auto converted = convert_(std::move(**item));
      if (!converted) return core::Fail(converted.error());
      if (*converted) return converted;
    }
  }

  void Close() override { source_.Close(); }

 private:
  StreamReader<T> source_;
  std::function<core::Result<std::optional<U>>(T)> convert_;
};

}  // namespace stream_detail

// Reads source through convert: a converted item is passed on, std::nullopt
// skips the item, an error becomes an error item. Error items of the source
// pass unchanged. Closing the result closes the source.
template <typename T, typename U>
StreamReader<U> ConvertStream(StreamReader<T> source, std::function<core::Result<std::optional<U>>(T)> convert) {
  return StreamReader<U>(std::make_unique<stream_detail::ConvertSource<T, U>>(std::move(source), std::move(convert)));
}

}  // namespace talveron::agent::kernel
