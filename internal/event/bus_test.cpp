#include "internal/event/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::event {
namespace {

class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    auto rec = core::Parse(line.substr(0, line.size() - 1));
    records_.push_back(rec.value_or(core::Json()));
  }
  std::vector<core::Json> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<core::Json> records_;
};

// Waits (without a time limit that could fail on a slow machine, beyond a
// generous safety net) until cond holds.
void WaitUntil(const std::function<bool()>& cond) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int IntOf(const Event& ev) {
  const int* v = ev.As<int>();
  return v ? *v : -1;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The ids of the threads of this process, as /proc/self/task lists them.
std::set<std::string> ThreadIDs() {
  std::set<std::string> ids;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
  return ids;
}

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kDebug, out_);

  // Fills r's queue (64) and lets the delivery thread take one more, so the
  // backlog is empty and the next events wait in it.
  void Stall(Bus& bus, const Receiver& r, std::string_view topic, int& next) {
    for (int i = 0; i < 65; ++i) bus.Publish(topic, next++);
    WaitUntil([&] { return bus.Backlog(r) == 0; });
    ASSERT_EQ(r.Size(), kQueueSize);
  }
};

TEST_F(BusTest, IdleSubscriberGetsTheSameObjectAndPublishTime) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("agent.events");
  auto payload = MakeAnyPayload(std::string("envelope"));
  core::Time before = core::Time::Now();
  bus.Publish("agent.events", payload);
  core::Time after = core::Time::Now();
  auto ev = r.Receive(core::Context::Background());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Topic, "agent.events");
  EXPECT_EQ(ev->Payload.get(), payload.get());
  ASSERT_NE(ev->As<std::string>(), nullptr);
  EXPECT_EQ(*ev->As<std::string>(), "envelope");
  EXPECT_EQ(ev->As<int>(), nullptr);
  EXPECT_FALSE(ev->Ts.Before(before));
  EXPECT_FALSE(ev->Ts.After(after));
  EXPECT_TRUE(out_->Records().empty());
}

TEST_F(BusTest, ReliableEventsWaitForASubscriberThatIsNotReading) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  for (int i = 0; i < 100; ++i) bus.Publish("t", i);
  // 64 in the queue, one held by the delivery thread, 35 waiting.
  WaitUntil([&] { return bus.Backlog(r) == 35; });
  EXPECT_EQ(r.Size(), 64u);
  for (int i = 0; i < 100; ++i) {
    auto ev = r.Receive(core::Context::Background());
    ASSERT_TRUE(ev);
    EXPECT_EQ(IntOf(*ev), i);
  }
  EXPECT_FALSE(r.TryReceive());
  EXPECT_TRUE(out_->Records().empty());
}

TEST_F(BusTest, DroppableRefusedOnceBacklogReaches64) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  int next = 0;
  Stall(bus, r, "t", next);
  for (int i = 0; i < 63; ++i) bus.Publish("t", next++);
  ASSERT_EQ(bus.Backlog(r), 63u);
  bus.PublishDroppable("t", 1000);  // 63 waiting: accepted
  EXPECT_EQ(bus.Backlog(r), 64u);
  bus.PublishDroppable("t", 1001);  // 64 waiting: refused
  EXPECT_EQ(bus.Backlog(r), 64u);
  bus.Publish("t", 1002);  // reliable: accepted
  EXPECT_EQ(bus.Backlog(r), 65u);

  auto recs = out_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "DEBUG");
  EXPECT_EQ(recs[0]["msg"], "可丢事件因订阅者积压被丢弃");
  EXPECT_EQ(recs[0]["topic"], "t");
  EXPECT_EQ(recs[0]["backlog"], 64);

  std::vector<int> got;
  while (got.size() < static_cast<size_t>(next + 2)) {
    auto ev = r.Receive(core::Context::Background());
    ASSERT_TRUE(ev);
    got.push_back(IntOf(*ev));
  }
  std::vector<int> want;
  for (int i = 0; i < next; ++i) want.push_back(i);
  want.push_back(1000);
  want.push_back(1002);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(r.TryReceive());
}

TEST_F(BusTest, WarnsAtEveryThousandAndTwentyFourWaiting) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  int next = 0;
  Stall(bus, r, "t", next);
  for (int i = 0; i < 2049; ++i) bus.Publish("t", next++);
  ASSERT_EQ(bus.Backlog(r), 2049u);
  auto recs = out_->Records();
  ASSERT_EQ(recs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(recs[i]["level"], "WARN");
    EXPECT_EQ(recs[i]["msg"], "可靠事件订阅者积压过高");
    EXPECT_EQ(recs[i]["topic"], "t");
  }
  EXPECT_EQ(recs[0]["backlog"], 1024);
  EXPECT_EQ(recs[1]["backlog"], 2048);
  // Everything still arrives, in order.
  for (int i = 0; i < next; ++i) {
    auto ev = r.Receive(core::Context::Background());
    ASSERT_TRUE(ev);
    ASSERT_EQ(IntOf(*ev), i);
  }
  // A subscriber that caught up holds no backlog.
  EXPECT_EQ(bus.Backlog(r), 0u);
}

TEST_F(BusTest, SlowSubscriberDelaysNobody) {
  Bus bus(logger_, core::SystemClock());
  Receiver slow = bus.Subscribe("t");
  Receiver fast = bus.Subscribe("t");
  constexpr int kEvents = 500;
  std::vector<int> got;
  std::jthread reader([&] {
    for (int i = 0; i < kEvents; ++i) {
      auto ev = fast.Receive(core::Context::Background());
      if (!ev) return;
      got.push_back(IntOf(*ev));
    }
  });
  for (int i = 0; i < kEvents; ++i) bus.Publish("t", i);
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  // The slow one gets every event too, once it reads.
  for (int i = 0; i < kEvents; ++i) {
    auto ev = slow.Receive(core::Context::Background());
    ASSERT_TRUE(ev);
    ASSERT_EQ(IntOf(*ev), i);
  }
}

TEST_F(BusTest, ConcurrentPublishersKeepTheirOwnOrder) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < kPublishers; ++p) {
      pubs.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 3 == 0) {
            bus.Publish("other", i);  // nobody listens: nothing happens
          }
          bus.Publish("t", p * kEach + i);
        }
      });
    }
    std::vector<int> next(kPublishers, 0);
    for (int n = 0; n < kPublishers * kEach; ++n) {
      auto ev = r.Receive(core::Context::Background());
      ASSERT_TRUE(ev);
      int v = IntOf(*ev);
      int p = v / kEach;
      ASSERT_EQ(v % kEach, next[static_cast<size_t>(p)]++);
    }
  }
  EXPECT_FALSE(r.TryReceive());
  // Depending on how far the reader fell behind there may be backlog
  // warnings, nothing else.
  for (const auto& rec : out_->Records()) EXPECT_EQ(rec["msg"], "可靠事件订阅者积压过高");
}

TEST_F(BusTest, UnsubscribeStopsDeliveryAndKeepsQueuedEvents) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  Receiver other = bus.Subscribe("t");
  Receiver elsewhere = bus.Subscribe("u");
  EXPECT_THAT(bus.Topics(), ::testing::ElementsAre("t", "u"));
  for (int i = 0; i < 3; ++i) bus.Publish("t", i);
  bus.Unsubscribe(r);
  bus.Publish("t", 3);
  bus.PublishDroppable("t", 4);
  bus.Unsubscribe(r);           // second time: nothing
  bus.Unsubscribe(Receiver());  // a queue nobody owns: nothing
  EXPECT_THAT(bus.Topics(), ::testing::ElementsAre("t", "u"));

  for (int i = 0; i < 3; ++i) {
    auto ev = r.TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(IntOf(*ev), i);
  }
  EXPECT_FALSE(r.TryReceive());
  EXPECT_EQ(bus.Backlog(r), 0u);
  for (int i = 0; i < 5; ++i) {
    auto ev = other.Receive(core::Context::Background());
    ASSERT_TRUE(ev);
    EXPECT_EQ(IntOf(*ev), i);
  }

  // The last subscriber of a topic takes the topic with it.
  bus.Unsubscribe(other);
  EXPECT_THAT(bus.Topics(), ::testing::ElementsAre("u"));
  bus.Unsubscribe(elsewhere);
  EXPECT_TRUE(bus.Topics().empty());
  EXPECT_TRUE(out_->Records().empty());
}

TEST_F(BusTest, UnsubscribeWhileDeliveryIsBlockedLosesOnlyTheHeldEvent) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  int next = 0;
  Stall(bus, r, "t", next);
  for (int i = 0; i < 10; ++i) bus.Publish("t", next++);
  bus.Unsubscribe(r);
  EXPECT_EQ(bus.Backlog(r), 0u);
  // The queue keeps its 64 events; the held one and the backlog are gone.
  for (int i = 0; i < 64; ++i) {
    auto ev = r.TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(IntOf(*ev), i);
  }
  EXPECT_FALSE(r.TryReceive());
}

TEST_F(BusTest, ReceiveEndsWithItsContext) {
  Bus bus(logger_, core::SystemClock());
  Receiver r = bus.Subscribe("t");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::optional<Event> got = Event{};
  std::jthread waiter([&, ctx = ctx] { got = r.Receive(ctx); });
  cancel();
  waiter.join();
  EXPECT_FALSE(got);

  Receiver none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.TryReceive());
  EXPECT_FALSE(none.Receive(core::Context::Background()));
  EXPECT_EQ(none.Size(), 0u);
}

TEST_F(BusTest, NoThreadOutlivesTheBus) {
  // A sanitizer runtime may start a helper thread of its own along with the
  // program's first thread (ThreadSanitizer does): let that happen before
  // counting. That thread of the test's own leaves the list a moment after
  // it was joined: wait for it as well.
  std::string first;
  std::thread([&] { first = std::to_string(::gettid()); }).join();
  WaitUntil([&] { return !ThreadIDs().contains(first); });
  const std::set<std::string> before_ids = ThreadIDs();
  size_t before = before_ids.size();
  // The threads the bus started. A joined thread stays listed in
  // /proc/self/task for a moment after join returns, so the end waits until
  // none of them is listed before counting.
  std::set<std::string> started;
  auto note_started = [&] {
    for (const auto& id : ThreadIDs()) {
      if (!before_ids.contains(id)) started.insert(id);
    }
  };
  {
    Bus bus(logger_, core::SystemClock());
    Receiver stalled = bus.Subscribe("t");
    Receiver idle = bus.Subscribe("t");
    Receiver gone = bus.Subscribe("u");
    note_started();
    bus.Unsubscribe(gone);
    int next = 0;
    Stall(bus, stalled, "t", next);
    for (int i = 0; i < 100; ++i) bus.Publish("t", next++);
    EXPECT_GE(ThreadCount(), before + 2);
    note_started();
  }
  WaitUntil([&] {
    const std::set<std::string> now = ThreadIDs();
    return std::none_of(started.begin(), started.end(), [&](const std::string& id) { return now.contains(id); });
  });
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace talveron::event
