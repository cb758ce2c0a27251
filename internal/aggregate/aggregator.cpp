/*
 * Takes agent events off the bus in batches, writes them to the event log and only then passes
 * them to the hub. Run collects a batch, and HandleBatch prepares each event, stores them together
 * and delivers those that were written. An event that cannot be prepared or stored is logged and
 * dropped, so it does not reach the hub. The replay methods read the same log back as envelopes.
 */
#include "internal/aggregate/aggregator.h"

#include <chrono>
#include <optional>
#include <utility>

namespace talveron::aggregate {

// Keeps an envelope next to its record until storing, so that the stored row can be matched to the
// envelope by index.
struct Aggregator::Pending {
  event::Envelope envelope;
  store::Event record;
};

// Subscribes to the bus here and not in Run, so the subscription already exists for events
// published before Run starts.
Aggregator::Aggregator(event::Bus& bus, event::EventSink& hub, EventStore& events, log::Logger logger,
                       const core::Clock& clock, BatchGap& gap)
    : bus_(bus),
      hub_(hub),
      events_(events),
      logger_(std::move(logger)),
      clock_(clock),
      gap_(gap),
      seq_(clock),
      inbox_(bus.Subscribe(event::kTopicAgentEvents)) {}

void Aggregator::Run(const core::Context& ctx) {
  logger_.Info("聚合器已启动", {{"topic", event::kTopicAgentEvents}});
  while (!ctx.Done()) {
    auto first = inbox_.Receive(ctx);
    if (!first) break;
    const BatchGap::Moment began = gap_.Now();
    std::vector<event::Event> items;
    items.push_back(std::move(*first));
    // Only the first event is waited for; the rest of the batch is what already lies in the inbox,
    // up to kMaxBatch.
    while (items.size() < kMaxBatch) {
      auto more = inbox_.TryReceive();
      if (!more) break;
      items.push_back(std::move(*more));
    }
    const bool full = items.size() == kMaxBatch;
    HandleBatch(std::move(items));
    // A full batch may have left more behind, so the next one starts without a pause.
    if (full) continue;
    // The pause counts from the batch's start: what storing and delivering
    // it took is already part of it.
    const core::Duration left = kBatchGap - std::chrono::duration_cast<core::Duration>(gap_.Now() - began);
    // If the gap were 100 ms, a batch that took 30 would wait 70 more, and one that took 120 would
    // not wait. A Wait that returns false ends the loop.
    if (left > core::Duration::zero() && !gap_.Wait(ctx, left)) break;
  }
  logger_.Info("聚合器已停止", {});
  bus_.Unsubscribe(inbox_);
}

// The id and the importance are replaced whatever the publisher set; the time and the agent are
// filled in only when empty. The agent's id comes before its name, which falls back to it: an
// event without an agent becomes "system" in both.
void Aggregator::Normalize(event::Envelope& e) {
  e.id = seq_.Next();
  if (e.ts.IsZero()) e.ts = clock_.Now();
  if (e.agent.id.empty()) e.agent.id = "system";
  if (e.agent.name.empty()) e.agent.name = e.agent.id;
  e.importance = std::string(Classify(e.channel, e.payload));
}

bool Aggregator::Prepare(const event::Event& item, Pending& out) {
  const auto* envelope = item.As<event::Envelope>();
  if (envelope == nullptr) {
    logger_.Debug("忽略非 envelope 负载的事件", {{"topic", item.Topic}});
    return false;
  }
  if (envelope->channel.empty() || envelope->type.empty()) {
    logger_.Warn("事件缺少 channel/type，协议违例已丢弃", {{"channel", envelope->channel}, {"type", envelope->type}});
    return false;
  }
  out.envelope = *envelope;
  // Must come before ToRecord, so that the record carries the new id and the filled-in fields.
  Normalize(out.envelope);
  auto record = ToRecord(out.envelope);
  if (!record) {
    logger_.Error("事件序列化失败，已丢弃", {{"error", record.error()}, {"event_id", out.envelope.id}});
    return false;
  }
  out.record = std::move(*record);
  return true;
}

void Aggregator::HandleBatch(std::vector<event::Event> items) {
  std::vector<Pending> batch;
  batch.reserve(items.size());
  for (const auto& item : items) {
    Pending p;
    if (Prepare(item, p)) batch.push_back(std::move(p));
  }
  // With each event dropped there is nothing to store.
  if (batch.empty()) return;

  std::vector<store::Event> records;
  records.reserve(batch.size());
  // The records' payloads can be large (whole workflow views): moved, not
  // copied; the batch keeps only the envelopes from here on.
  for (auto& p : batch) records.push_back(std::move(p.record));
  // Result i belongs to batch[i], so no entry may be removed or reordered between building the
  // records and reading the results.
  auto stored = events_.InsertEvents(std::move(records));

  std::vector<event::Envelope> delivered;
  delivered.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& e = batch[i].envelope;
    std::optional<core::Error> failure;
    // Three ways to fail: the whole insert, which drops every event of the batch, a result list
    // that is too short, or a single row. The last two leave the other events to be delivered.
    if (!stored) {
      failure = stored.error();
    } else if (i >= stored->size()) {
      failure = core::Error::New("事件日志未返回该事件的写入结果");
    } else if (!(*stored)[i]) {
      failure = (*stored)[i].error();
    }
    if (failure) {
      logger_.Error("事件落库失败，已丢弃（不转发）",
                    {{"error", *failure}, {"event_id", e.id}, {"session_id", e.session_id}, {"type", e.type}});
      continue;
    }
    // The scope, revision and sequence are taken from the stored row, so the live event carries
    // the values that the log holds.
    const store::Event& row = *(*stored)[i];
    e.project_id = row.project_id;
    e.resource_type = row.resource_type;
    e.resource_id = row.resource_id;
    e.revision = row.revision;
    e.sequence = row.sequence;
    delivered.push_back(std::move(e));
  }
  if (!delivered.empty()) hub_.PublishAll(delivered);
}

core::Result<std::vector<event::Envelope>> Aggregator::ReplayEvents(const std::string& session_id,
                                                                    const std::string& last_event_id) {
  // A connection without a conversation receives live only the events that
  // name neither a conversation nor a project; its replay is the same set.
  auto records = session_id.empty() ? events_.ListUnscopedEventsAfter(last_event_id, 0)
                                    : events_.ListEventsAfter(session_id, last_event_id, 0);
  if (!records) return core::Fail(records.error());
  std::vector<event::Envelope> out;
  out.reserve(records->size());
  for (const auto& record : *records) {
    auto e = FromRecord(record);
    // One unreadable record is skipped instead of failing the replay, so the count logged below
    // covers only the events returned.
    if (!e) {
      logger_.Error("补发事件反序列化失败，已跳过", {{"error", e.error()}, {"event_id", record.id}});
      continue;
    }
    out.push_back(std::move(*e));
  }
  logger_.Info(
      "断连续传补发",
      {{"session_id", session_id}, {"last_event_id", last_event_id}, {"count", static_cast<int64_t>(out.size())}});
  return out;
}

// Works like ReplayEvents, but its position is a sequence number within the project and not the id
// of the last event.
core::Result<std::vector<event::Envelope>> Aggregator::ReplayProjectEvents(const std::string& project_id,
                                                                           int64_t after_sequence) {
  auto records = events_.ListProjectEventsAfter(project_id, after_sequence, 0);
  if (!records) return core::Fail(records.error());
  std::vector<event::Envelope> out;
  out.reserve(records->size());
  for (const auto& record : *records) {
    auto e = FromRecord(record);
    if (!e) {
      logger_.Error("Project 事件反序列化失败，已跳过", {{"error", e.error()}, {"event_id", record.id}});
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace talveron::aggregate
