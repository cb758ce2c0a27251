// The project event journal: gap-free per-project positions and replay
// after a conversation's event, a project position or for one run.
#include "internal/store/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/event_payloads.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// The columns of kEventFields with NULL in place of those not in read, so
// that Scan leaves the others empty.
std::string ColumnsReading(std::initializer_list<std::string_view> read) {
  std::string out;
  kEventFields.ForEach([&](const auto& field) {
    if (!out.empty()) out += ", ";
    bool wanted = std::find(read.begin(), read.end(), field.column()) != read.end();
    out += wanted ? field.column() : std::string_view("NULL");
  });
  return out;
}

// The highest position among all of the project's rows, 0 when none.
constexpr std::string_view kLatestSequenceSQL = "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE project_id = ?";

core::Result<int64_t> LatestSequence(Conn& s, const std::string& project_id) {
  int64_t latest = 0;
  auto found = s.QueryRow(kLatestSequenceSQL, {project_id}, [&](const Row& r) {
    latest = r.Int(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  return latest;
}

// A row of the journal with its payload as written.
core::Status ScanEvent(const Row& r, std::vector<Event>& out) {
  Event event = Scan(kEventFields, r);
  if (auto st = UnpackPayload(event); !st) return st;
  out.push_back(std::move(event));
  return core::Ok();
}

}  // namespace

// ---- writing ----

namespace {

// The conversation's project for an event that names none; an unknown
// conversation leaves it without one. Within one transaction a
// conversation's project is read once (the connection is held, so it
// cannot change meanwhile).
class ConversationProjects {
 public:
  core::Status Fill(Conn& s, Event& event) {
    if (!event.project_id.empty() || event.session_id.empty()) return core::Ok();
    for (const auto& [session_id, project_id] : known_) {
      if (session_id == event.session_id) {
        event.project_id = project_id;
        return core::Ok();
      }
    }
    auto found = s.QueryRow("SELECT project_id FROM chat_sessions WHERE id = ?", {event.session_id}, [&](const Row& r) {
      event.project_id = r.Text(0);
      return core::Ok();
    });
    if (!found) return core::Fail(core::Error::Wrap("解析事件 Project 失败", found.error()));
    known_.emplace_back(event.session_id, event.project_id);
    return core::Ok();
  }

 private:
  std::vector<std::pair<std::string, std::string>> known_;  // conversation, project ("" for none)
};

// The projects' next positions within one transaction: each counter is
// read once, handed out to the rows as they are stored, and written back
// once by Save, before the commit.
class ProjectPositions {
 public:
  // The project's next position.
  core::Result<int64_t> Next(Conn& tx, const std::string& project_id) {
    if (Counter* c = Find(project_id)) return c->next;
    Counter c{project_id, 1, false, false};
    auto found = tx.QueryRow("SELECT next_sequence FROM project_event_sequences WHERE project_id = ?", {project_id},
                             [&](const Row& r) {
                               c.next = r.Int(0);
                               return core::Ok();
                             });
    if (!found) return core::Fail(core::Error::Wrap("读取 Project 事件序号失败", found.error()));
    c.stored = *found;
    counters_.push_back(std::move(c));
    return counters_.back().next;
  }
  // The project's next position went to a row that is stored.
  void Taken(const std::string& project_id) {
    Counter* c = Find(project_id);
    ++c->next;
    c->changed = true;
  }
  // Writes the counters that moved.
  core::Status Save(Conn& tx) {
    for (const Counter& c : counters_) {
      if (!c.changed) continue;
      if (!c.stored) {
        auto r = tx.Exec("INSERT INTO project_event_sequences (project_id, next_sequence) VALUES (?, ?)",
                         {c.project_id, c.next});
        if (!r) return core::Fail(core::Error::Wrap("初始化 Project 事件序号失败", r.error()));
      } else {
        auto r = tx.Exec("UPDATE project_event_sequences SET next_sequence = ? WHERE project_id = ?",
                         {c.next, c.project_id});
        if (!r) return core::Fail(core::Error::Wrap("推进 Project 事件序号失败", r.error()));
      }
    }
    return core::Ok();
  }

 private:
  struct Counter {
    std::string project_id;
    int64_t next;
    bool stored;   // the project has a row of its own
    bool changed;  // positions were handed out
  };
  Counter* Find(const std::string& project_id) {
    for (Counter& c : counters_) {
      if (c.project_id == project_id) return &c;
    }
    return nullptr;
  }
  std::vector<Counter> counters_;
};

// The position and the row, inside the caller's transaction; packed is
// the payload as the journal keeps it when not its text (PackedPayload,
// made before the connection was taken). The position is taken only when
// the row is stored; positions.Save writes the counters afterwards.
core::Status InsertSequencedTx(Conn& tx, ProjectPositions& positions, Event& event, std::optional<Blob> packed) {
  // The next position of the project.
  const bool sequenced = !event.project_id.empty() && event.sequence == 0 && event.channel != kEventChannelTrace;
  if (sequenced) {
    auto next = positions.Next(tx, event.project_id);
    if (!next) return core::Fail(next.error());
    event.sequence = *next;
  }

  // The row.
  static const auto insert = Insert(kEventFields, "events");
  static const int payload_column = ColumnIndex(kEventFields, "payload");
  std::vector<Arg> args = insert.Args(event);
  if (packed) args[payload_column] = Arg(*packed);
  auto r = tx.Exec(insert.Sql(), args);
  if (!r) {
    if (sequenced) event.sequence = 0;
    return core::Fail(core::Error::Wrap(
        fmt::format("写入会话 {} 的事件 {} 失败", core::Quote(event.session_id), core::Quote(event.id)), r.error()));
  }
  if (sequenced) positions.Taken(event.project_id);
  return core::Ok();
}

}  // namespace

core::Result<Event> Events::InsertProjectEvent(Event event) {
  std::optional<Blob> packed = PackedPayload(event);
  // 1. An event of a conversation belongs to the conversation's project.
  {
    auto s = store_.db().Acquire();
    if (auto st = ConversationProjects().Fill(s, event); !st) return core::Fail(st.error());
  }

  // 2. The counter and the row change together or not at all: every
  // return before the commit rolls back.
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(core::Error::Wrap("开启事件写入事务失败", tx.error()));

  // 3. The position and the row.
  ProjectPositions positions;
  if (auto st = InsertSequencedTx(*tx, positions, event, std::move(packed)); !st) return core::Fail(st.error());
  if (auto st = positions.Save(*tx); !st) return core::Fail(st.error());

  // 4. Commit.
  if (auto c = tx->Commit(); !c) return core::Fail(core::Error::Wrap("提交事件写入事务失败", c.error()));
  return event;
}

core::Result<std::vector<core::Result<Event>>> Events::InsertProjectEvents(std::vector<Event> events) {
  std::vector<core::Result<Event>> results;
  results.reserve(events.size());
  // Compressed before the connection is taken.
  std::vector<std::optional<Blob>> packed;
  packed.reserve(events.size());
  for (const auto& event : events) packed.push_back(PackedPayload(event));
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(core::Error::Wrap("开启事件写入事务失败", tx.error()));
  ConversationProjects projects;
  ProjectPositions positions;
  for (size_t i = 0; i < events.size(); ++i) {
    Event& event = events[i];
    // Each event behind a savepoint of its own: a failing one takes back
    // only its own changes.
    if (auto r = tx->Exec("SAVEPOINT event_row"); !r) {
      return core::Fail(core::Error::Wrap("开启事件写入保存点失败", r.error()));
    }
    auto st = projects.Fill(*tx, event);
    if (st) st = InsertSequencedTx(*tx, positions, event, std::move(packed[i]));
    if (!st) {
      if (auto r = tx->Exec("ROLLBACK TO event_row"); !r) {
        return core::Fail(core::Error::Wrap("回滚事件写入保存点失败", r.error()));
      }
      results.emplace_back(core::Fail(st.error()));
    } else {
      results.emplace_back(std::move(event));
    }
    if (auto r = tx->Exec("RELEASE event_row"); !r) {
      return core::Fail(core::Error::Wrap("释放事件写入保存点失败", r.error()));
    }
  }
  // The counters move once for the whole batch; should that fail, none of
  // the events is stored.
  if (auto st = positions.Save(*tx); !st) return core::Fail(st.error());
  if (auto c = tx->Commit(); !c) return core::Fail(core::Error::Wrap("提交事件写入事务失败", c.error()));
  return results;
}

core::Status Events::InsertEvent(Event event) {
  auto stored = InsertProjectEvent(std::move(event));
  if (!stored) return core::Fail(stored.error());
  return core::Ok();
}

// ---- replay ----

core::Result<std::vector<Event>> Events::ListEventsAfter(const std::string& conversation_id,
                                                         const std::string& after_event_id, int64_t limit) {
  static const std::string select =
      "SELECT " +
      ColumnsReading(
          {"id", "session_id", "channel", "type", "importance", "agent_id", "agent_role", "parent", "payload", "ts"}) +
      " FROM events WHERE session_id = ? AND id > ? AND channel <> 'trace' ORDER BY id ASC";
  std::string sql = select;
  std::vector<Arg> args{conversation_id, after_event_id};
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  std::vector<Event> list;
  auto s = store_.db().Acquire();
  auto st = QueryRows(
      s, sql, args, [&](const Row& r) { return ScanEvent(r, list); },
      "查询会话 " + core::Quote(conversation_id) + " 的后续事件失败", "扫描事件失败", "遍历事件列表失败");
  if (!st) return core::Fail(st.error());
  return list;
}

core::Result<std::vector<Event>> Events::ListUnscopedEventsAfter(const std::string& after_event_id, int64_t limit) {
  static const std::string select =
      "SELECT " +
      ColumnsReading(
          {"id", "session_id", "channel", "type", "importance", "agent_id", "agent_role", "parent", "payload", "ts"}) +
      " FROM events WHERE session_id = '' AND project_id = '' AND id > ? AND channel <> 'trace' ORDER BY id ASC";
  std::string sql = select;
  std::vector<Arg> args{after_event_id};
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  std::vector<Event> list;
  auto s = store_.db().Acquire();
  auto st = QueryRows(
      s, sql, args, [&](const Row& r) { return ScanEvent(r, list); }, "查询无会话无 Project 的后续事件失败",
      "扫描事件失败", "遍历事件列表失败");
  if (!st) return core::Fail(st.error());
  return list;
}

core::Result<std::vector<Event>> Events::ListProjectEventsAfter(const std::string& project_id, int64_t after,
                                                                int64_t limit) {
  auto s = store_.db().Acquire();
  auto latest = LatestSequence(s, project_id);
  if (!latest) return core::Fail(core::Error::Wrap("读取 Project 事件位置失败", latest.error()));
  // A position this journal never reached: the client starts over.
  if (*latest < after) return core::Fail(ErrEventGap);

  std::vector<Event> list;
  if (*latest == after) return list;
  std::string sql = fmt::format(
      "SELECT {} FROM events WHERE project_id = ? AND sequence > ? AND channel <> 'trace' ORDER BY sequence",
      ColumnList(kEventFields));
  std::vector<Arg> args{project_id, after};
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  auto st = QueryRows(
      s, sql, args, [&](const Row& r) { return ScanEvent(r, list); }, "读取 Project 增量事件失败",
      "扫描 Project 事件失败", "遍历 Project 事件失败");
  if (!st) return core::Fail(st.error());
  return list;
}

core::Result<int64_t> Events::LatestProjectEventSequence(const std::string& project_id) {
  auto s = store_.db().Acquire();
  auto latest = LatestSequence(s, project_id);
  if (!latest) return core::Fail(core::Error::Wrap("读取 Project 最新事件位置失败", latest.error()));
  return latest;
}

core::Result<std::vector<Event>> Events::ListRunEventsAfter(const std::string& project_id, const std::string& run_id,
                                                            int64_t after, int64_t limit) {
  if (project_id.empty() || run_id.empty() || after < 0 || limit < 1 || limit > kMaxRunEventsLimit) {
    return core::Fail(ErrInvalidState);
  }
  // The run named by the payload and by the parent reference; each counts
  // only when its text is valid JSON, and an absent or empty member names
  // no run. A row is the run's when one names it and neither names another.
  static const std::string sql = fmt::format(
      "SELECT {} FROM (SELECT {}, "
      "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.run_id') END AS payload_run, "
      "CASE WHEN json_valid(parent) THEN json_extract(parent, '$.run_id') END AS parent_run "
      "FROM events WHERE project_id = ? AND sequence > ? AND channel <> 'trace') "
      "WHERE (payload_run = ? OR parent_run = ?) "
      "AND (payload_run IS NULL OR payload_run = '' OR payload_run = ?) "
      "AND (parent_run IS NULL OR parent_run = '' OR parent_run = ?) "
      "ORDER BY sequence LIMIT ?",
      ColumnList(kEventFields), ColumnList(kEventFields));
  std::vector<Event> list;
  auto s = store_.db().Acquire();
  auto st = QueryRows(
      s, sql, {project_id, after, run_id, run_id, run_id, run_id, limit},
      [&](const Row& r) { return ScanEvent(r, list); }, "读取 Run 事件失败", "扫描 Run 事件失败", "");
  if (!st) return core::Fail(st.error());
  return list;
}

}  // namespace talveron::store
