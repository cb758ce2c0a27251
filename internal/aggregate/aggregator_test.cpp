/*
 * Runs the aggregator against a SQL test store, with only the hub and the pause between batches
 * replaced, and checks the identifier, classification and record helpers on their own. A live test
 * publishes on the bus, the aggregator on a second thread stores and delivers, and the test blocks
 * on the recording sink before it looks at journal, log or replays. Both replacements are used
 * from two threads, so each guards its state with one mutex and wakes waiters through a condition
 * variable. Events published before the run starts wait in the subscription, which lets a test
 * decide what one batch holds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/aggregate/aggregator.h"
#include "internal/aggregate/batch_gap.h"
#include "internal/aggregate/classify.h"
#include "internal/aggregate/event_store.h"
#include "internal/aggregate/task.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/errors.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::aggregate {
namespace {

using store::CaptureWriter;

// Fills the time columns of the conversation row; no check reads it.
const core::Time kT0 = core::Time::FromUnix(1797422400);

// Keeps what the aggregator delivers; a test may hold deliveries back.
class RecordingSink final : public event::EventSink {
 public:
  // Notes the batch size, then leaves delivery to the base class, which passes the envelopes on to
  // Publish. The lock must be released first, because Publish takes the same non-recursive mutex.
  void PublishAll(std::span<const event::Envelope> envelopes) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(envelopes.size());
    }
    EventSink::PublishAll(envelopes);
  }
  // Counts the call before it waits, so that AwaitEntered can see a delivery that is still held
  // back. The envelope joins got_ only once the hold is lifted; waiting gives up the mutex, so
  // Hold can get in.
  void Publish(const event::Envelope& envelope) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    got_.push_back(envelope);
    cv_.notify_all();
  }
  // The first n deliveries; fails the test after 10 s without them.
  std::vector<event::Envelope> Await(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; }))
        << "got " << got_.size() << " of " << n;
    // Everything delivered so far, which may be more than n. After a timeout the test goes on with
    // fewer, so check the size before indexing.
    return got_;
  }
  // Blocks until Publish has been called n times (held or not).
  void AwaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; }));
  }
  // The flag changes under the mutex, so that a Publish between its check and its sleep cannot
  // miss the wake-up.
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // The sizes of the batches handed over, in order.
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Envelope> got_;
  // One entry for each PublishAll, written before the first envelope of that batch is delivered.
  // Once Await has returned, the sizes of the batches it saw are therefore present.
  std::vector<size_t> batches_;
  bool held_ = false;
  // Counts from the creation of the sink and is never reset, so a test must include its earlier
  // deliveries in n.
  size_t entered_ = 0;
};

// The pauses between batches: each passes at once, unless the test holds
// them; a held pause lasts until the test lets it pass. Its clock stands
// still unless the test makes each reading step on.
class HeldGap final : public BatchGap {
 public:
  // Steps first and then reads, so two readings in a row differ by exactly one step.
  Moment Now() override {
    std::lock_guard lock(mu_);
    now_ += step_;
    return now_;
  }
  // Each reading of the clock from now on is step later than the one before.
  void Step(core::Duration step) {
    std::lock_guard lock(mu_);
    step_ = step;
  }
  // A pause takes its number from the length of gaps_ after adding itself: the first is 1 and
  // passes once passed_ reaches 1. The result is the value of the condition, so a held pause that
  // is ended by the context gives false.
  bool Wait(const core::Context& ctx, core::Duration gap) override {
    std::unique_lock lock(mu_);
    gaps_.push_back(gap);
    cv_.notify_all();
    const size_t mine = gaps_.size();
    return cv_.wait(lock, ctx.StopToken(), [&] { return !held_ || passed_ >= mine; });
  }
  // Nothing lifts this again; later pauses are held too, each until a PassAll that comes after it
  // began or until the context ends.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Lets every pause begun so far pass.
  void PassAll() {
    {
      std::lock_guard lock(mu_);
      // Releases by number instead of clearing held_: with one pause begun, passed_ becomes 1 and
      // pause 2 still blocks. Call AwaitPauses first, or the pause meant may not have begun and
      // stays held.
      passed_ = gaps_.size();
    }
    cv_.notify_all();
  }
  // Waits until n pauses have begun; gives the gaps asked for.
  std::vector<core::Duration> AwaitPauses(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gaps_.size() >= n; }))
        << gaps_.size() << " of " << n << " pauses";
    return gaps_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because the plain condition variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  std::vector<core::Duration> gaps_;
  size_t passed_ = 0;
  bool held_ = false;
  Moment now_;
  core::Duration step_{};
};

// Wires an aggregator to a fresh store, a captured log and both replacements. It is subscribed
// from construction but handles nothing until StartRun. The member order matters: the aggregator
// keeps references to members declared above it, so they must be built before it and destroyed
// after it.
class AggregatorTest : public ::testing::Test {
 protected:
  AggregatorTest() {
    // Puts conversation cs-c into project proj-c. The tests publish events that name only the
    // conversation and expect this project to be filled in.
    auto s = ts_.Raw();
    auto r = s.Exec(
        "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES "
        "('cs-c', 'u1', 'proj-c', ?, ?)",
        {kT0, kT0});
    EXPECT_TRUE(r) << r.error().Message();
  }
  // Run ends only with its context, so merely joining the thread when runner_ is destroyed would
  // wait for ever.
  ~AggregatorTest() override { StopRun(); }

  void StartRun() {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx] { aggregator_.Run(ctx); });
  }
  // The order matters: a held delivery is released first, or Run could not return; then the
  // context is cancelled; then assigning an empty thread joins the old one. Clearing cancel_ makes
  // a second call, such as the destructor's after a test has stopped the run itself, do nothing.
  void StopRun() {
    if (!cancel_) return;
    sink_.Hold(false);
    cancel_();
    runner_ = {};
    cancel_ = nullptr;
  }

  // Names only a conversation and a type. Tests set project, agent or payload afterwards where
  // they matter, and tell events apart by type.
  static event::Envelope Dialogue(std::string session, std::string type = "message.done") {
    return event::NewEnvelope(std::move(session), event::kChannelDialogue, std::move(type), event::kImportanceNormal,
                              nullptr, core::SystemClock());
  }
  void Publish(event::Envelope e) { bus_.Publish(event::kTopicAgentEvents, std::move(e)); }

  store::TestStore ts_ = store::OpenTestStore();
  // Shared with the logger, so that a test can look up what was logged by its message.
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kDebug, log_);
  event::Bus bus_{logger_, core::SystemClock()};
  RecordingSink sink_;
  store::Events journal_{*ts_};
  StoreEventStore events_{journal_};
  HeldGap gap_;
  Aggregator aggregator_{bus_, sink_, events_, logger_, core::SystemClock(), gap_};
  core::CancelFunc cancel_;
  std::jthread runner_;
};

// ---- identifiers and classification ----

TEST(SequencerTest, CountsFromOneWithNineDigitsAfterNineteenTimeDigits) {
  Sequencer seq(core::SystemClock());
  auto first = seq.Next();
  auto second = seq.Next();
  // Nine digits are a minimum, not a limit: the count grows wider after 999999999.
  std::regex form(R"(^evt-\d{19}-\d{9,}$)");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(first.ends_with("-000000001")) << first;
  EXPECT_TRUE(second.ends_with("-000000002")) << second;
  // Text order follows the time digits first. When two readings are equal, the zero-padded count
  // decides, so 000000001 still sorts before 000000002.
  EXPECT_LT(first, second);
}

TEST(ClassifyTest, ChannelsAndAlertLevels) {
  struct Case {
    std::string channel;
    std::string payload;  // JSON text; empty: no payload
    std::string_view want;
  };
  const Case cases[] = {
      {"interaction", "", event::kImportanceCritical},
      {"dialogue", "", event::kImportanceNormal},
      {"trace", "", event::kImportanceLow},
      {"artifact", "", event::kImportanceNormal},
      {"simulation", "", event::kImportanceNormal},
      {"something-else", "", event::kImportanceNormal},
      {"alert", R"({"level":3})", event::kImportanceCritical},
      {"alert", R"({"level":7.5})", event::kImportanceCritical},
      {"alert", R"({"level":2.9})", event::kImportanceLow},
      {"alert", R"({"level":1})", event::kImportanceLow},
      {"alert", R"({"level":0.9})", event::kImportanceNormal},
      {"alert", R"({"level":0})", event::kImportanceNormal},
      {"alert", R"({"level":-0.5})", event::kImportanceNormal},
      {"alert", R"({"level":-4})", event::kImportanceNormal},
      {"alert", R"({"level":"FATAL"})", event::kImportanceCritical},
      {"alert", R"({"level":"high"})", event::kImportanceCritical},
      {"alert", R"({"level":"Warn"})", event::kImportanceNormal},
      {"alert", R"({"level":"DEBUG"})", event::kImportanceLow},
      {"alert", R"({"level":"unknown"})", event::kImportanceNormal},
      {"alert", R"({"level":true})", event::kImportanceNormal},
      {"alert", R"({"level":null})", event::kImportanceNormal},
      {"alert", R"({"other":5})", event::kImportanceNormal},
      {"alert", R"([1,2])", event::kImportanceNormal},
      {"alert", R"("critical")", event::kImportanceNormal},
      {"alert", "", event::kImportanceNormal},
  };
  for (const auto& c : cases) {
    // Each text given must be valid JSON, because the parsed result is dereferenced at once.
    event::Payload payload = c.payload.empty() ? nullptr : event::MakePayload(*core::Parse(c.payload));
    EXPECT_EQ(Classify(c.channel, payload), c.want) << c.channel << " " << c.payload;
  }
  // A payload given as raw JSON text is read like an object.
  EXPECT_EQ(Classify("alert", event::MakePayload(core::RawJSON(R"({"level":"critical"})"))),
            event::kImportanceCritical);
}

// Without parent and payload the record still holds valid JSON, "{}" and "null", so that it can be
// read back.
TEST(RecordTest, RoundTripAndRefusals) {
  event::Envelope e = event::NewEnvelope("cs-1", event::kChannelDialogue, "run.started", event::kImportanceNormal,
                                         nullptr, core::SystemClock());
  e.agent = {"a", "leader", "Leader"};
  auto r = ToRecord(e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->parent, "{}");
  EXPECT_EQ(r->payload, "null");
  EXPECT_EQ(r->agent_id, "a");

  e.parent = {"run-1", "trace-1"};
  e.payload = event::MakePayload(core::Json{{"text", "<b>"}});
  r = ToRecord(e);
  ASSERT_TRUE(r);
  auto back = FromRecord(*r);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->parent.run_id, "run-1");
  EXPECT_EQ(back->parent.trace_id, "trace-1");
  EXPECT_EQ(back->agent.name, "a");  // the name is not stored
  // The payload comes back as the text that was stored, in which the angle brackets are written as
  // escapes.
  EXPECT_EQ(core::Marshal(*back->payload), R"({"text":"\u003cb\u003e"})");

  // The byte 0xff never occurs in UTF-8, so strict serialisation must refuse the text.
  e.payload = event::MakePayload(core::Json{{"text", std::string("bad \xff byte")}});
  r = ToRecord(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("序列化 payload 失败: ")) << r.error().Message();

  store::Event broken = *ToRecord(
      event::NewEnvelope("", event::kChannelDialogue, "x", event::kImportanceNormal, nullptr, core::SystemClock()));
  broken.parent = "";
  auto bad = FromRecord(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析 parent 失败: ")) << bad.error().Message();
}

// ---- the live path ----

TEST_F(AggregatorTest, ConversationEventWithoutProjectIsNumberedStoredAndDelivered) {
  StartRun();
  Publish(Dialogue("cs-c"));
  auto got = sink_.Await(1);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  EXPECT_TRUE(std::regex_match(e.id, std::regex(R"(^evt-\d{19}-\d{9,}$)"))) << e.id;
  EXPECT_TRUE(e.id.ends_with("-000000001")) << e.id;
  EXPECT_EQ(e.project_id, "proj-c");
  EXPECT_EQ(e.sequence, 1);
  // The event named no agent, so both the id and the name take the default.
  EXPECT_EQ(e.agent.id, "system");
  EXPECT_EQ(e.agent.name, "system");
  EXPECT_EQ(e.importance, "normal");

  // Storing comes before delivery, so once Await has returned the row can be read without further
  // waiting.
  auto stored = store::Events(*ts_).ListProjectEventsAfter("proj-c", 0, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, e.id);
  EXPECT_EQ((*stored)[0].sequence, 1);
  EXPECT_EQ((*stored)[0].agent_id, "system");
}

// Each event is published with an importance other than the one its channel gives, so one passed
// through unchanged would show. The alert's level 2.9 is cut to 2 and gives low.
TEST_F(AggregatorTest, ImportanceIsReplacedAndAgentNameKeptLive) {
  StartRun();
  auto interaction = event::NewEnvelope("cs-c", event::kChannelInteraction, "interaction.request",
                                        event::kImportanceLow, nullptr, core::SystemClock());
  auto dialogue = event::NewEnvelope("cs-c", event::kChannelDialogue, "message.done", event::kImportanceCritical,
                                     nullptr, core::SystemClock());
  dialogue.agent = {"a", "leader", "Leader"};
  auto alert = event::NewEnvelope("", event::kChannelAlert, "alert.raised", event::kImportanceNormal,
                                  event::MakePayload(core::Json{{"level", 2.9}}), core::SystemClock());
  Publish(interaction);
  Publish(dialogue);
  Publish(alert);
  auto got = sink_.Await(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].importance, "critical");
  EXPECT_EQ(got[1].importance, "normal");
  // The live event keeps the name it was published with; only a stored one comes back with the
  // agent id in its place.
  EXPECT_EQ(got[1].agent.name, "Leader");
  EXPECT_EQ(got[2].importance, "low");
  EXPECT_TRUE(got[2].id.ends_with("-000000003")) << got[2].id;
}

// Four items that must be dropped, each at a different stage, are followed by one that must
// survive. They are published before the run starts, so the failures happen inside the same batch
// as the good event and must not take it down with them.
TEST_F(AggregatorTest, DroppedItemsAreLoggedAndNeverDelivered) {
  // A journal that refuses one event type.
  {
    // The trigger makes the database itself refuse the row, so the failure arises at the insert,
    // after the event has passed the checks before it.
    auto s = ts_.Raw();
    auto r = s.Exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON events WHEN NEW.type = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The bus also carries things that are not envelopes; this one has to be recognised by its type.
  bus_.Publish(event::kTopicAgentEvents, std::string("not an envelope"));
  Publish(event::NewEnvelope("cs-c", "", "x", event::kImportanceNormal, nullptr, core::SystemClock()));  // no channel
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The envelope has channel
  // and type, so only the serialisation can refuse it.
  Publish(event::NewEnvelope("cs-c", event::kChannelDialogue, "bad.text", event::kImportanceNormal,
                             event::MakePayload(core::Json{{"text", std::string("\xc3\x28")}}), core::SystemClock()));
  Publish(Dialogue("cs-c", "bad"));
  Publish(Dialogue("cs-c", "good"));
  StartRun();  // all of them waited in the subscription and form one batch

  auto got = sink_.Await(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "good");
  // The protocol violation used no identifier; the serialisation failure
  // and the refused row did.
  EXPECT_TRUE(got[0].id.ends_with("-000000003")) << got[0].id;
  EXPECT_EQ(got[0].sequence, 1);  // the refused row gave its position back

  EXPECT_EQ(log_->Records("忽略非 envelope 负载的事件").size(), 1u);
  EXPECT_EQ(log_->Records("事件缺少 channel/type，协议违例已丢弃").size(), 1u);
  auto unserialisable = log_->Records("事件序列化失败，已丢弃");
  ASSERT_EQ(unserialisable.size(), 1u);
  EXPECT_EQ(unserialisable[0]["level"], "ERROR");
  auto refused = log_->Records("事件落库失败，已丢弃（不转发）");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["type"], "bad");
  EXPECT_EQ(refused[0]["session_id"], "cs-c");
  // The trigger's own message proves that the row was refused for the intended reason.
  EXPECT_NE(refused[0]["error"].get<std::string>().find("refused by test"), std::string::npos);

  // A bare "evt-" is the beginning of every identifier and so sorts before them all, which makes
  // the replay start at the first event.
  auto replay = aggregator_.ReplayEvents("cs-c", "evt-");
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), 1u);
  EXPECT_EQ((*replay)[0].type, "good");
}

TEST_F(AggregatorTest, TraceIsStoredWithoutSequenceDeliveredLowAndNeverReplayed) {
  StartRun();
  Publish(event::NewEnvelope("cs-c", event::kChannelTrace, "span.ended", event::kImportanceNormal, nullptr,
                             core::SystemClock()));
  Publish(Dialogue("cs-c"));
  auto got = sink_.Await(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].importance, "low");
  // Zero marks an event without a position in the project. The trace uses none up, so the dialogue
  // event after it still gets 1.
  EXPECT_EQ(got[0].sequence, 0);
  EXPECT_EQ(got[0].project_id, "proj-c");
  EXPECT_EQ(got[1].sequence, 1);

  auto replay = aggregator_.ReplayEvents("cs-c", "");
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), 1u);
  EXPECT_EQ((*replay)[0].type, "message.done");
  auto project = aggregator_.ReplayProjectEvents("proj-c", 0);
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 1u);
}

TEST_F(AggregatorTest, EventsComingDuringThePauseAreStoredAndDeliveredAsOneBatch) {
  // Pauses are held before the run starts, or the first one could slip through.
  gap_.Hold();
  StartRun();
  Publish(Dialogue("cs-c", "first"));
  // Once the pause has begun, the first batch is finished and the aggregator is not taking events,
  // so the three published next must gather. The clock stands still, so the whole gap is asked
  // for.
  EXPECT_EQ(gap_.AwaitPauses(1), std::vector<core::Duration>{kBatchGap});  // delivered; now it pauses
  for (const char* type : {"second", "third", "fourth"}) Publish(Dialogue("cs-c", type));
  gap_.PassAll();
  auto got = sink_.Await(4);
  ASSERT_EQ(got.size(), 4u);
  const char* types[] = {"first", "second", "third", "fourth"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, types[i]);
    EXPECT_EQ(got[i].sequence, static_cast<int64_t>(i + 1));
  }
  // The lone first event went at once; the three that came during the pause went together.
  EXPECT_EQ(sink_.Batches(), (std::vector<size_t>{1, 3}));
  gap_.AwaitPauses(2);  // and pauses again; the stop ends the pause
  StopRun();
  EXPECT_EQ(log_->Records("聚合器已停止").size(), 1u);
}

// The pause counts from the start of the batch before it: what storing and
// delivering the batch took (one step of the clock here) is left out, and
// a batch that took the whole gap is followed by none.
TEST_F(AggregatorTest, ThePauseIsWhatIsLeftOfTheGapAfterTheBatch) {
  struct Case {
    core::Duration took;
    std::vector<core::Duration> pauses;
  };
  // With the gap of 3 ms, a batch that took 0.75 ms leaves a pause of 2.25 ms, while one of 3 ms
  // or 6 ms leaves none.
  const Case cases[] = {
      {core::Duration::zero(), {kBatchGap}},
      {kBatchGap / 4, {kBatchGap - kBatchGap / 4}},
      {kBatchGap, {}},
      {kBatchGap * 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "took " << c.took.count() << " ns");
    // Each case has its own gap, bus, sink and aggregator, so that counts of pauses and deliveries
    // start from zero.
    HeldGap gap;
    gap.Hold();  // a pause asked for lasts until the end of the case
    gap.Step(c.took);
    event::Bus bus(logger_, core::SystemClock());
    RecordingSink sink;
    Aggregator aggregator(bus, sink, events_, logger_, core::SystemClock(), gap);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // Declared after everything the thread uses, so that it is joined before they are destroyed.
    std::jthread runner([&aggregator, ctx] { aggregator.Run(ctx); });
    bus.Publish(event::kTopicAgentEvents, Dialogue("cs-c", "first"));
    sink.Await(1);
    if (c.pauses.empty()) {
      // No pause: the next event goes at once although pauses are held.
      bus.Publish(event::kTopicAgentEvents, Dialogue("cs-c", "second"));
      sink.Await(2);
      EXPECT_EQ(sink.Batches(), (std::vector<size_t>{1, 1}));
    }
    // Where no pause is expected, this waits for nothing and checks that none was asked for after
    // the first batch.
    EXPECT_EQ(gap.AwaitPauses(c.pauses.size()), c.pauses);
    // Ends the held pause, and must come before the scope closes, or joining the thread would
    // never finish.
    cancel();
  }
}

// ---- replays ----

TEST_F(AggregatorTest, ConversationReplayGivesTheEventsAfterTheIdWithoutProjectFields) {
  StartRun();
  auto first = Dialogue("cs-c", "one");
  Publish(first);
  auto got = sink_.Await(1);
  for (const char* type : {"two", "three", "four"}) {
    auto e = Dialogue("cs-c", type);
    e.resource_type = "agent_run";
    e.resource_id = "run-1";
    e.revision = 4;
    e.agent = {"a", "leader", "Leader"};
    e.parent = {"run-1", "tr-1"};
    e.payload = event::MakePayload(core::Json{{"k", type}});
    Publish(e);
  }
  Publish(
      event::NewEnvelope("cs-c", event::kChannelTrace, "span", event::kImportanceNormal, nullptr, core::SystemClock()));
  // In order: "one" to "four", which take project positions 1 to 4, and then the trace, which
  // takes none.
  got = sink_.Await(5);

  auto replay = aggregator_.ReplayEvents("cs-c", got[0].id);
  ASSERT_TRUE(replay) << replay.error().Message();
  ASSERT_EQ(replay->size(), 3u);
  const char* types[] = {"two", "three", "four"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = (*replay)[i];
    EXPECT_EQ(e.type, types[i]);
    EXPECT_EQ(e.id, got[i + 1].id);
    // These fields were stored, as the project replay below shows; the conversation replay blanks
    // them.
    EXPECT_EQ(e.project_id, "");
    EXPECT_EQ(e.resource_type, "");
    EXPECT_EQ(e.resource_id, "");
    EXPECT_EQ(e.revision, 0);
    EXPECT_EQ(e.sequence, 0);
    EXPECT_EQ(e.agent.id, "a");
    EXPECT_EQ(e.agent.name, "a");
    EXPECT_EQ(e.agent.role, "leader");
    EXPECT_EQ(e.parent.run_id, "run-1");
    EXPECT_EQ(core::Marshal(*e.payload), core::Marshal(core::Json{{"k", types[i]}}));
  }
  // This is the id of "four". Only the trace comes after it, and replays leave traces out.
  auto none = aggregator_.ReplayEvents("cs-c", got[3].id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Both conversation replays are logged, the empty one too.
  EXPECT_EQ(log_->Records("断连续传补发").size(), 2u);

  // The project replay keeps the journal's fields.
  auto project = aggregator_.ReplayProjectEvents("proj-c", 1);
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 3u);
  EXPECT_EQ((*project)[0].project_id, "proj-c");
  EXPECT_EQ((*project)[0].resource_type, "agent_run");
  EXPECT_EQ((*project)[0].revision, 4);
  EXPECT_EQ((*project)[0].sequence, 2);
  // 4 is the last position in the project, so a reader who is up to date gets an empty list and no
  // error.
  auto at_end = aggregator_.ReplayProjectEvents("proj-c", 4);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->empty());
  // 5 lies beyond the last position: the reader claims an event the journal does not have, which
  // is reported as a gap instead of an empty result.
  auto beyond = aggregator_.ReplayProjectEvents("proj-c", 5);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(core::Is(beyond.error(), store::ErrEventGap));
}

TEST_F(AggregatorTest, ReplayWithoutConversationGivesOnlyEventsWithoutConversationAndProject) {
  StartRun();
  Publish(Dialogue("cs-c", "conversation"));
  // Has a project but no conversation, so a replay that looked only at the missing conversation
  // would wrongly include it.
  auto project_only = Dialogue("", "project");
  project_only.project_id = "proj-other-user";
  Publish(project_only);
  Publish(Dialogue("", "broadcast"));
  sink_.Await(3);

  auto replay = aggregator_.ReplayEvents("", "evt-");
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), 1u);
  EXPECT_EQ((*replay)[0].type, "broadcast");
}

// ---- the task ----

TEST_F(AggregatorTest, TaskStopsWithinItsLimitOrWarns) {
  {
    // No StartRun here: the task runs the aggregator itself.
    AggregatorTask task(aggregator_, logger_);
    Publish(Dialogue("cs-c"));
    sink_.Await(1);
    EXPECT_TRUE(task.Stop());
    EXPECT_EQ(log_->Records("聚合器已停止").size(), 1u);
    EXPECT_TRUE(log_->Records("事件聚合器未在关闭时限内退出").empty());
  }
  // The subscription ended with Run: a new aggregator subscribes again.
  Aggregator second(bus_, sink_, events_, logger_, core::SystemClock(), gap_);
  sink_.Hold(true);  // delivery hangs, so Run cannot return
  // Declared after the second aggregator, so it is destroyed, and its thread joined, while that
  // aggregator still exists.
  AggregatorTask task(second, logger_);
  Publish(Dialogue("cs-c"));
  ASSERT_TRUE(log_->Records("事件聚合器未在关闭时限内退出").empty());
  // The delivery in the block above was the first entry, so this one is the second. Waiting for it
  // makes sure that Stop meets a delivery in progress and cannot succeed within its 1 ms.
  sink_.AwaitEntered(2);  // the aggregator now waits inside Publish
  EXPECT_FALSE(task.Stop(std::chrono::milliseconds(1)));
  auto warned = log_->Records("事件聚合器未在关闭时限内退出");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  sink_.Hold(false);  // lets the task end; its destructor joins
}

}  // namespace
}  // namespace talveron::aggregate
