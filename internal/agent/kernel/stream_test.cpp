/*
 * Tests the stream types through what a reader and a writer can observe: fixed item lists, pipes,
 * producer tasks, copies and conversions. Two fake sources stand behind some of the copy and
 * conversion tests. One reports fetches and closing through atomics owned by the test, the other
 * holds each fetch until the test lets it through. Threaded tests order their steps with promises,
 * condition variables, futures and joins instead of sleeps, so a broken hand-over tends to show as
 * a hang and not as a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/kernel/stream_convert.h"
#include "internal/agent/kernel/stream_copy.h"
#include "internal/agent/kernel/stream_pipe.h"
#include "internal/agent/kernel/stream_reader.h"

namespace talveron::agent::kernel {
namespace {

// The items of a stream up to its end; an error item is recorded as "!"
// followed by its text.
std::vector<std::string> Drain(StreamReader<std::string>& stream) {
  std::vector<std::string> out;
  while (true) {
    auto item = stream.Recv();
    if (!item) {
      out.push_back("!" + item.error().Message());
      // An error item does not end a stream, so reading goes on; only the empty optional leaves
      // the loop.
      continue;
    }
    if (!*item) return out;
    out.push_back(**item);
  }
}

// A source that counts how often it was asked and whether it was closed.
class CountingSource final : public StreamSource<std::string> {
 public:
  // The source keeps raw pointers, so the tests declare both atomics before the stream and they
  // outlive it.
  CountingSource(int items, std::atomic<int>* fetched, std::atomic<bool>* closed)
      : items_(items), fetched_(fetched), closed_(closed) {}
  core::Result<std::optional<std::string>> Next() override {
    // Asking at the end is not counted, so fetched equals the number of items handed out, however
    // often the end is read.
    if (next_ >= items_) return std::optional<std::string>();
    fetched_->fetch_add(1);
    return std::optional<std::string>(std::to_string(next_++));
  }
  void Close() override { closed_->store(true); }

 private:
  int items_;
  int next_ = 0;
  std::atomic<int>* fetched_;
  std::atomic<bool>* closed_;
};

// A source of "0", "1", … whose n-th fetch waits until the test opens gate
// n; the end comes at once.
class GatedSource final : public StreamSource<std::string> {
 public:
  // Shared by the test and the source; mu guards both counters, and the one condition variable
  // signals in both directions.
  struct Gates {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;  // fetches begun
    int opened = 0;   // fetches let through

    void WaitEntered(int n) {
      std::unique_lock lock(mu);
      // Comparing a running count means a fetch that began before this call still satisfies the
      // wait.
      cv.wait(lock, [&] { return entered >= n; });
    }
    void Open(int n) {
      std::lock_guard lock(mu);
      // Sets the highest fetch number let through instead of adding to it: Open(2) releases
      // fetches 1 and 2.
      opened = n;
      cv.notify_all();
    }
  };

  GatedSource(int items, std::shared_ptr<Gates> gates) : items_(items), gates_(std::move(gates)) {}
  core::Result<std::optional<std::string>> Next() override {
    if (next_ >= items_) return std::optional<std::string>();
    std::unique_lock lock(gates_->mu);
    // Fetches are numbered from 1 but items from 0, so fetch 1 yields "0" and fetch 2 yields "1".
    const int mine = ++gates_->entered;
    gates_->cv.notify_all();
    // Waiting releases mu, which lets the test call Open or WaitEntered while the fetch is held.
    gates_->cv.wait(lock, [&] { return gates_->opened >= mine; });
    return std::optional<std::string>(std::to_string(next_++));
  }
  // Closing does not wake a held fetch, so a test has to open every gate that its readers reach.
  void Close() override {}

 private:
  int items_;
  int next_ = 0;
  std::shared_ptr<Gates> gates_;
};

TEST(StreamReaderTest, GivesItemsErrorItemsThenEndAndNothingAfterClose) {
  auto stream = StreamOfResults<std::string>({std::string("a"), core::Fail("坏帧"), std::string("b")});
  // "b" still arrives after the error item, which shows that an error in the middle leaves the
  // rest readable.
  EXPECT_EQ(Drain(stream), (std::vector<std::string>{"a", "!坏帧", "b"}));
  auto again = stream.Recv();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // the end stays the end

  auto closed = StreamOf<std::string>({"a", "b"});
  closed.Close();
  EXPECT_TRUE(closed.Closed());
  EXPECT_TRUE(Drain(closed).empty());

  StreamReader<std::string> empty;
  EXPECT_TRUE(Drain(empty).empty());

  auto all = StreamOf<std::string>({"x", "y"});
  auto items = ReadAll(all);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(all.Closed());
}

TEST(StreamPipeTest, BufferedPipeDeliversInOrderThenTheEnd) {
  // The three sends below run on the thread that reads later, so the capacity must hold them all;
  // with room for two, the third would block for good.
  auto [reader, writer] = MakePipe<std::string>(3);
  EXPECT_TRUE(writer.Send("a"));
  EXPECT_TRUE(writer.SendError(core::Error::New("断开")));
  EXPECT_TRUE(writer.Send("b"));
  // Without this the drain would wait for a fourth item after "b".
  writer.Close();
  EXPECT_EQ(Drain(reader), (std::vector<std::string>{"a", "!断开", "b"}));
}

TEST(StreamPipeTest, ClosedReaderMakesSendFailAndRequestsStop) {
  auto [reader, writer] = MakePipe<std::string>(1);
  // Taken before the reader closes; the token shares the pipe's stop state, so it sees the later
  // request.
  std::stop_token stop = writer.StopToken();
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_TRUE(writer.Send("a"));
  reader.Close();
  EXPECT_TRUE(stop.stop_requested());
  // "a" had filled the only slot, yet closing the reader ends the wait for room, so this returns
  // false instead of blocking.
  EXPECT_FALSE(writer.Send("b"));
}

TEST(StreamPipeTest, UnbufferedSendWaitsUntilTheReaderTakesTheItem) {
  auto [reader, writer] = MakePipe<std::string>(0);
  std::promise<void> taken_first;
  std::atomic<bool> first_sent{false};
  // The writer moves into the thread's callable and is destroyed with it, which closes the pipe
  // and gives the last Recv its end.
  std::thread producer([&, w = std::move(writer)]() mutable {
    first_sent = w.Send("a");
    // Set after first_sent is stored, so the test thread reads a settled value once its wait
    // returns.
    taken_first.set_value();
    w.Send("b");
  });
  auto a = reader.Recv();
  taken_first.get_future().wait();  // Send("a") returned only after Recv took it
  EXPECT_TRUE(first_sent);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "a");
  auto b = reader.Recv();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, "b");
  // Joining is possible only now: Send("b") does not return until the second Recv has taken the
  // item.
  producer.join();
  auto end = reader.Recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(StreamTaskTest, ReaderThatClosesEarlyStopsAndJoinsTheProducer) {
  // The counter covers the whole process, so the test compares with a starting value and not with
  // zero.
  const int before = ActiveStreamTasks();
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::atomic<bool> returned{false};
  auto stream = StartStreamTask<std::string>(0, [&](StreamWriter<std::string>& w) {
    // The loop has no bound of its own; only a refused Send ends it and lets Close join the
    // thread.
    for (int i = 0;; ++i) {
      if (!w.Send(std::to_string(i))) {
        refused = true;
        break;
      }
      ++sent;
    }
    returned = true;
  });
  // The count is raised on the calling thread while the task is built, so this does not depend on
  // the producer having run.
  EXPECT_EQ(ActiveStreamTasks(), before + 1);
  auto first = stream.Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "0");
  stream.Close();
  // Close returned: the producer saw the refusal and its thread was joined.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(returned);
  // Taking "0" lets the first Send return true. "1" may reach the queue, but the taken count stays
  // at 1, below its number 2, so that Send returns false.
  EXPECT_EQ(sent.load(), 1);  // "1" was never taken
  EXPECT_EQ(ActiveStreamTasks(), before);
}

TEST(StreamTaskTest, ProducerThatFinishesEndsTheStream) {
  const int before = ActiveStreamTasks();
  {
    // Room for both items lets the producer finish without a reader.
    auto stream = StartStreamTask<std::string>(2, [](StreamWriter<std::string>& w) {
      w.Send("a");
      w.SendError(core::Error::New("超时"));
    });
    EXPECT_EQ(Drain(stream), (std::vector<std::string>{"a", "!超时"}));
  }  // destroying the reader joins the finished thread
  // The count falls when the reader is closed, not when the producer returns.
  EXPECT_EQ(ActiveStreamTasks(), before);
}

TEST(StreamCopyTest, EachCopyReadsEveryItemAndTheSourceIsReadOnce) {
  std::atomic<int> fetched{0};
  std::atomic<bool> closed{false};
  auto copies = CopyStream(StreamReader<std::string>(std::make_unique<CountingSource>(3, &fetched, &closed)), 3);
  ASSERT_EQ(copies.size(), 3u);

  auto first = copies[0].Recv();  // a fast copy reads ahead of the others
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "0");
  // "0" was already fetched for the first copy; only "1" and "2" still come from the source.
  EXPECT_EQ(Drain(copies[1]), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fetched.load(), 3);

  copies[1].Close();
  EXPECT_FALSE(closed);
  copies[2].Close();  // closed without reading anything
  EXPECT_FALSE(closed);
  // This copy took "0" earlier and now gets the rest from what was kept for it, with no new fetch.
  EXPECT_EQ(Drain(copies[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(fetched.load(), 3);
  copies[0].Close();
  EXPECT_TRUE(closed);  // the last copy closes the source
}

TEST(StreamCopyTest, AFetchThatWaitsNeverHoldsUpAnItemAlreadyFetched) {
  auto gates = std::make_shared<GatedSource::Gates>();
  auto copies = CopyStream(StreamReader<std::string>(std::make_unique<GatedSource>(2, gates)), 2);
  // The first copy fetches "0", then goes on to fetch "1" and waits there.
  auto fast = std::async(std::launch::async, [&] { return Drain(copies[0]); });
  // Makes sure the first copy's fetch is under way before the second copy asks.
  gates->WaitEntered(1);
  // The second copy asks for "0" while it is being fetched, or once it is.
  auto slow = std::async(std::launch::async, [&] {
    auto item = copies[1].Recv();
    return item && *item ? **item : std::string("?");
  });
  gates->Open(1);
  // From here the first copy is held in its second fetch, and gate 2 stays shut until "0" has been
  // checked.
  gates->WaitEntered(2);
  // If a waiting fetch blocked the other copy, this get would hang, because gate 2 opens only
  // afterwards.
  EXPECT_EQ(slow.get(), "0");  // while the fetch of "1" still waits
  gates->Open(2);
  EXPECT_EQ(fast.get(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Drain(copies[1]), (std::vector<std::string>{"1"}));
}

TEST(StreamCopyTest, CopiesReadFromDifferentThreads) {
  auto source = StartStreamTask<std::string>(0, [](StreamWriter<std::string>& w) {
    for (int i = 0; i < 200; ++i) {
      if (!w.Send(std::to_string(i))) return;
    }
  });
  auto copies = CopyStream(std::move(source), 4);
  std::vector<std::future<std::vector<std::string>>> readers;
  for (auto& copy : copies) {
    // Each task owns its copy, so no reader is shared between threads.
    readers.push_back(std::async(std::launch::async, [c = std::move(copy)]() mutable { return Drain(c); }));
  }
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) want.push_back(std::to_string(i));
  for (auto& r : readers) EXPECT_EQ(r.get(), want);
}

TEST(StreamCopyTest, ALongUnreadBacklogIsFreedWithoutDeepRecursion) {
  constexpr int kItems = 300000;
  // Parentheses matter: they make 300000 sevens, where braces would make a list of two numbers.
  std::vector<int> items(kItems, 7);
  auto copies = CopyStream(StreamOf(std::move(items)), 2);
  int read = 0;
  while (true) {
    auto item = copies[0].Recv();
    ASSERT_TRUE(item);
    if (!*item) break;
    ++read;
  }
  EXPECT_EQ(read, kItems);
  // If each kept item released the next from its own destructor, 300000 nested calls could exhaust
  // the stack; getting past this line is the check.
  copies[1].Close();  // drops the whole backlog kept for this copy
  copies[0].Close();
}

TEST(StreamCopyTest, OneCopyIsTheSourceAndNoneClosesIt) {
  std::atomic<int> fetched{0};
  std::atomic<bool> closed{false};
  auto none = CopyStream(StreamReader<std::string>(std::make_unique<CountingSource>(1, &fetched, &closed)), 0);
  EXPECT_TRUE(none.empty());
  // With no copy left to read it, the source is expected to be closed at once.
  EXPECT_TRUE(closed);

  auto one = CopyStream(StreamOf<std::string>({"a"}), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Drain(one[0]), (std::vector<std::string>{"a"}));
}

TEST(StreamConvertTest, ConvertsSkipsAndPassesErrors) {
  auto source = StreamOfResults<std::string>(
      {std::string("1"), std::string("skip"), core::Fail("源错误"), std::string("bad"), std::string("2")});
  auto converted =
      ConvertStream<std::string, int>(std::move(source), [](std::string s) -> core::Result<std::optional<int>> {
        // An empty optional from the converter drops the item; it does not end the stream.
        if (s == "skip") return std::optional<int>();
        if (s == "bad") return core::Fail("无法转换");
        return std::optional<int>(std::stoi(s));
      });
  std::vector<std::string> seen;
  while (true) {
    auto item = converted.Recv();
    if (!item) {
      seen.push_back("!" + item.error().Message());
      continue;
    }
    if (!*item) break;
    seen.push_back(std::to_string(**item));
  }
  // Five source items give four results: "skip" vanishes, and both kinds of error keep their place
  // without stopping "2".
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "!源错误", "!无法转换", "2"}));
}

TEST(StreamConvertTest, ClosingTheResultClosesTheSource) {
  std::atomic<int> fetched{0};
  std::atomic<bool> closed{false};
  auto converted = ConvertStream<std::string, std::string>(
      StreamReader<std::string>(std::make_unique<CountingSource>(5, &fetched, &closed)),
      [](std::string s) -> core::Result<std::optional<std::string>> { return std::optional<std::string>(s); });
  ASSERT_TRUE(converted.Recv());
  converted.Close();
  EXPECT_TRUE(closed);
  // One Recv costs exactly one fetch, so the conversion neither reads ahead nor drains the source
  // on Close.
  EXPECT_EQ(fetched.load(), 1);
}

}  // namespace
}  // namespace talveron::agent::kernel
