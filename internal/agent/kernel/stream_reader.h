// The reading end of a stream of items: message fragments of a streamed
// model answer, or callback outputs.
//
// A StreamReader owns what feeds it (a StreamSource). Recv gives the next
// item, an error item, or std::nullopt at the end of the stream. A reader
// may stop early: Close (or destruction) tells the source, which stops its
// producer and releases it before Close returns, so nothing keeps running
// for a stream nobody reads. One thread reads a StreamReader at a time;
// CopyStream (stream_copy.h) gives several readers their own copies.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::agent::kernel {

// What a StreamReader reads from. Next is called by one reader at a time;
// Close is called once, after which Next is never called again.
template <typename T>
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next item, an error item, or std::nullopt at the end of the stream
  // (and at every call after it).
  virtual core::Result<std::optional<T>> Next() = 0;
  // The reader is done: stop producing and release what the source holds.
  virtual void Close() = 0;
};

template <typename T>
class StreamReader {
 public:
  // An ended stream.
  StreamReader() = default;
  explicit StreamReader(std::unique_ptr<StreamSource<T>> source) : source_(std::move(source)) {}

  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  StreamReader(StreamReader&& other) noexcept : source_(std::move(other.source_)) {}
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      Close();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~StreamReader() { Close(); }

  // The next item; std::nullopt at the end and after Close. An error item
  // does not end the stream by itself: the producer decides what follows.
  core::Result<std::optional<T>> Recv() {
    if (!source_) return std::optional<T>();
    return source_->Next();
  }

  // Stops reading; the producer stops and is released before this returns.
  // Closing twice is harmless.
  void Close() {
    if (!source_) return;
    auto source = std::move(source_);
    source->Close();
  }

  bool Closed() const { return source_ == nullptr; }

 private:
  std::unique_ptr<StreamSource<T>> source_;
};

// Reads a stream to its end and closes it. The first error item ends the
// reading and is returned.
template <typename T>
core::Result<std::vector<T>> ReadAll(StreamReader<T>& reader) {
  std::vector<T> items;
  while (true) {
    auto item = reader.Recv();
    if (!item) {
      reader.Close();
      return core::Fail(item.error());
    }
    if (!*item) break;
    items.push_back(std::move(**item));
  }
  reader.Close();
  return items;
}

namespace stream_detail {

// A stream of items known in advance; nothing runs behind it.
template <typename T>
class ItemsSource final : public StreamSource<T> {
 public:
  explicit ItemsSource(std::vector<core::Result<T>> items) : items_(std::move(items)) {}

  core::Result<std::optional<T>> Next() override {
    if (next_ >= items_.size()) return std::optional<T>();
    auto& item = items_[next_++];
    if (!item) return core::Fail(item.error());
    return std::optional<T>(std::move(*item));
  }

  void Close() override {
    items_.clear();
    next_ = 0;
  }

 private:
  std::vector<core::Result<T>> items_;
  std::size_t next_ = 0;
};

}  // namespace stream_detail

// A stream of the given items, then its end.
template <typename T>
StreamReader<T> StreamOf(std::vector<T> items) {
  std::vector<core::Result<T>> results;
  results.reserve(items.size());
  for (auto& item : items) results.emplace_back(std::move(item));
  return StreamReader<T>(std::make_unique<stream_detail::ItemsSource<T>>(std::move(results)));
}

// A stream of items and error items in the given order, then its end.
template <typename T>
StreamReader<T> StreamOfResults(std::vector<core::Result<T>> items) {
  return StreamReader<T>(std::make_unique<stream_detail::ItemsSource<T>>(std::move(items)));
}

}  // namespace talveron::agent::kernel
