// Copies of one stream for several readers.
//
// Each copy reads every item of the source, in order, at its own pace: an
// item is fetched from the source once, when the first copy asks for it, and
// kept until the slowest copy has read it, so a slow copy never holds up a
// fast one. Closing a copy affects no other copy; the source is closed when
// the last copy is. Copies may be read from different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/agent/kernel/stream_reader.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::kernel {

namespace stream_detail {

// One fetched item in the chain of items shared by the copies. A node
// without value is the next item still to be fetched.
template <typename T>
struct CopyNode {
  std::optional<core::Result<std::optional<T>>> value;
  std::shared_ptr<CopyNode> next;

  ~CopyNode() {
    // Unlink the chain one node at a time: a long unread tail must not
    // recurse once per node.
    std::shared_ptr<CopyNode> rest = std::move(next);
    while (rest && rest.use_count() == 1) rest = std::move(rest->next);
  }
};

// The source and the chain of fetched items shared by the copies.
//
// One copy at a time fetches from the source, and it does so without
// holding the lock: a fetch that blocks (a model that stalls) never keeps
// another copy from reading the items already fetched. A copy that needs the
// very item being fetched waits for that fetch to end; a source ends its
// stream (and so the fetch) when its run is cancelled.
template <typename T>
class CopyShared {
 public:
  CopyShared(StreamReader<T> source, std::size_t copies) : source_(std::move(source)), open_(copies) {}

  // The item at node, fetching it from the source when no copy has yet;
  // moves node on to the following node unless the item is the end.
  core::Result<std::optional<T>> Read(std::shared_ptr<CopyNode<T>>& node) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    // Only the last node of the chain lacks its item, and only one copy
    // fetches it; the others wait for that fetch.
    fetched_.Wait(lock, [&]() REQUIRES(mu_) { return node->value || !fetching_; });
    if (node->value) return Advance(node);

    fetching_ = true;
    StreamReader<T> source = std::move(source_);
    lock.Unlock();
    auto item = source.Recv();
    auto next = std::make_shared<CopyNode<T>>();
    lock.Lock();
    fetching_ = false;
    node->value = std::move(item);
    node->next = std::move(next);
    fetched_.NotifyAll();
    auto read = Advance(node);
    if (open_ > 0) {
      source_ = std::move(source);
      return read;
    }
    lock.Unlock();
    source.Close();  // every copy was released during the fetch
    return read;
  }

  // One copy is done; the last one closes the source (or, during a fetch,
  // leaves that to the fetching copy).
  void Release() EXCLUDES(mu_) {
    StreamReader<T> source;
    {
      core::MutexLock lock(mu_);
      if (--open_ > 0) return;
      source = std::move(source_);
    }
    source.Close();
  }

 private:
  core::Result<std::optional<T>> Advance(std::shared_ptr<CopyNode<T>>& node) REQUIRES(mu_) {
    core::Result<std::optional<T>> item = *node->value;
    if (!item || *item) node = node->next;  // the end stays where it is
    return item;
  }

  core::Mutex mu_;                          // guards the source, the nodes of the chain and the count
  core::CondVar fetched_;                   // signalled when a fetch ends
  StreamReader<T> source_ GUARDED_BY(mu_);  // empty while a copy fetches from it
  bool fetching_ GUARDED_BY(mu_) = false;
  std::size_t open_ GUARDED_BY(mu_);
};

template <typename T>
class CopySource final : public StreamSource<T> {
 public:
  // head is the first node of the chain; the copies hold it only through
  // their own positions, so items every copy has read are freed.
  CopySource(std::shared_ptr<CopyShared<T>> shared, std::shared_ptr<CopyNode<T>> head)
      : shared_(std::move(shared)), node_(std::move(head)) {}
  ~CopySource() override { Close(); }

  core::Result<std::optional<T>> Next() override {
    if (!node_) return std::optional<T>();
    return shared_->Read(node_);
  }

  void Close() override {
    if (!node_) return;
    node_.reset();
    shared_->Release();
  }

 private:
  std::shared_ptr<CopyShared<T>> shared_;
  std::shared_ptr<CopyNode<T>> node_;
};

}  // namespace stream_detail

// n readers of the same items. n == 1 gives the source back unchanged; n ==
// 0 closes the source and gives none.
template <typename T>
std::vector<StreamReader<T>> CopyStream(StreamReader<T> source, std::size_t n) {
  std::vector<StreamReader<T>> copies;
  if (n == 0) {
    source.Close();
    return copies;
  }
  if (n == 1) {
    copies.push_back(std::move(source));
    return copies;
  }
  auto shared = std::make_shared<stream_detail::CopyShared<T>>(std::move(source), n);
  auto head = std::make_shared<stream_detail::CopyNode<T>>();
  copies.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    copies.emplace_back(std::make_unique<stream_detail::CopySource<T>>(shared, head));
  }
  return copies;
}

}  // namespace talveron::agent::kernel
