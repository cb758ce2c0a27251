/*
 * Feeds an asynchronous writer from four threads or from one, then reads the in-memory sink behind
 * it to check that a flush or the writer's destruction delivers each queued line complete and in
 * its thread's order.
 */
#include "pkg/log/async_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::log {
namespace {

// Keeps what it is given; each call is one batch.
class Collect final : public Writer {
 public:
  void Write(std::string_view data) override {
    core::MutexLock lock(mu_);
    text_.append(data);
  }
  std::string Text() {
    core::MutexLock lock(mu_);
    return text_;
  }

 private:
  core::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Lines of several threads arrive whole, each thread's in its order, and
// a flush makes every line queued before it visible.
TEST(AsyncWriterTest, KeepsEveryLineWholeAndInOrder) {
  auto sink = std::make_shared<Collect>();
  AsyncWriter writer(sink);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) writer.Write("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  writer.Flush();
  const std::string text = sink->Text();
  // Number expected next from each thread; a lost, repeated or reordered line breaks the
  // comparison below.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // For "t2 17" the space is at index 2, so the thread is "2" and the number "17".
    const int t = std::stoi(line.substr(1, space - 1));
    EXPECT_EQ(std::stoi(line.substr(space + 1)), next[t]++) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(AsyncWriterTest, DestructionWritesWhatIsQueued) {
  auto sink = std::make_shared<Collect>();
  {
    // The block ends the writer's life before the sink is read. Without a Flush, the destructor
    // must deliver what is still queued: 100 lines of 5 bytes, 500 in total.
    AsyncWriter writer(sink);
    for (int i = 0; i < 100; ++i) writer.Write("line\n");
  }
  EXPECT_EQ(sink->Text().size(), 100 * std::string("line\n").size());
}

}  // namespace
}  // namespace talveron::log
