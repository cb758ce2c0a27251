// Metering rows, their lists, counts and aggregates, and the performance
// overviews of spans, metering and runs.
#include "internal/store/metering.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/store/db.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"

namespace talveron::store {
namespace {

// Reads the single time of the query into *into; no row is success and
// leaves *into unset.
core::Status scanTimeBoundary(Conn& s, std::string_view sql, core::Time* into) {
  // The callback runs only when there is a row. Only an error is passed on; whether a row was
  // found is not reported to the caller.
  auto found = s.QueryRow(sql, {}, [&](const Row& r) {
    *into = r.Time(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  return core::Ok();
}

}  // namespace

// Each condition and its argument are added together, so the placeholders and w.args stay in the
// same order. With model and since set, the SQL is " WHERE model = ? AND created_at >= ?" and the
// arguments are the model, then the time. Empty strings and zero times add no condition. The limit
// and offset of the filter are left to the caller.
WhereClause meteringWhere(const MeteringFilter& filter) {
  WhereClause w;
  std::vector<const char*> conds;
  if (!filter.trace_id.empty()) {
    conds.push_back("trace_id = ?");
    w.args.emplace_back(filter.trace_id);
  }
  if (!filter.model.empty()) {
    conds.push_back("model = ?");
    w.args.emplace_back(filter.model);
  }
  if (!filter.agent.empty()) {
    conds.push_back("agent = ?");
    w.args.emplace_back(filter.agent);
  }
  if (!filter.since.IsZero()) {
    conds.push_back("created_at >= ?");
    w.args.emplace_back(filter.since);
  }
  // Both time bounds are inclusive, so a row created exactly at until is still returned.
  if (!filter.until.IsZero()) {
    conds.push_back("created_at <= ?");
    w.args.emplace_back(filter.until);
  }
  // The leading space lets callers append the clause directly to a table name. Without conditions
  // the clause stays empty.
  for (size_t i = 0; i < conds.size(); ++i) {
    w.sql += i == 0 ? " WHERE " : " AND ";
    w.sql += conds[i];
  }
  return w;
}

core::Result<int64_t> MeteringLog::InsertMetering(const Metering& m) {
  // Built once and reused by later calls. Skipping id lets the database assign it.
  static const auto insert = Insert(kMeteringFields, "metering").Skip("id");
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(m));
  if (!r) return core::Fail(core::Error::Wrap("写入计量记录（model=" + m.model + "）失败", r.error()));
  // The lease still holds the connection, so this is our insert's id.
  return s.LastInsertRowID();
}

core::Result<std::vector<Metering>> MeteringLog::QueryMetering(const MeteringFilter& filter) {
  WhereClause w = meteringWhere(filter);
  // Ordering by id gives pages a fixed sequence, so consecutive offsets neither repeat nor skip
  // existing rows.
  std::string sql = "SELECT " + ColumnList(kMeteringFields) + " FROM metering" + w.sql + " ORDER BY id LIMIT ?";
  // The clause text is already copied into sql, so the arguments can be moved out. The limit and
  // offset must follow them, as their placeholders come last.
  std::vector<Arg> args = std::move(w.args);
  // A limit below 1 means the default, not an empty or unlimited result. With limit 0 and offset
  // 20, the last two arguments are kDefaultMeteringLimit and 20.
  args.emplace_back(filter.limit >= 1 ? filter.limit : kDefaultMeteringLimit);
  if (filter.offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(filter.offset);
  }

  auto s = store_.db().Acquire();
  std::vector<Metering> rows;
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        rows.push_back(Scan(kMeteringFields, r));
        return core::Ok();
      },
      "查询计量记录失败", "扫描计量记录失败", "遍历计量记录失败");
  if (!st) return core::Fail(st.error());
  return rows;
}

// Uses the same conditions as QueryMetering but ignores limit and offset, so the count covers the
// whole filtered list and not one page.
core::Result<int64_t> MeteringLog::CountMetering(const MeteringFilter& filter) {
  WhereClause w = meteringWhere(filter);
  auto s = store_.db().Acquire();
  int64_t n = 0;
  auto found = s.QueryRow("SELECT COUNT(*) FROM metering" + w.sql, w.args, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("统计计量记录失败", found.error()));
  return n;
}

core::Result<std::vector<MeteringSummary>> MeteringLog::SummarizeMetering(core::Time since) {
  // SUM gives NULL when a group has only NULL values, and COALESCE turns that into 0 before the
  // numbers are read.
  std::string sql =
      "SELECT model, agent, purpose, COUNT(*), COALESCE(SUM(prompt_tokens), 0), "
      "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost_estimate), 0) "
      "FROM metering";
  std::vector<Arg> args;
  // A zero time sums up the whole table.
  if (!since.IsZero()) {
    sql += " WHERE created_at >= ?";
    args.emplace_back(since);
  }
  // The largest token totals come first. Ties fall back on the three grouping columns, which are
  // unique per line, so the order is fully determined.
  sql += " GROUP BY model, agent, purpose ORDER BY COALESCE(SUM(total_tokens), 0) DESC, model, agent, purpose";

  auto s = store_.db().Acquire();
  std::vector<MeteringSummary> lines;
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        // The column numbers follow the SELECT list above, so both must change together.
        MeteringSummary m;
        m.model = r.Text(0);
        m.agent = r.Text(1);
        m.purpose = r.Text(2);
        m.calls = r.Int(3);
        m.prompt_tokens = r.Int(4);
        m.completion_tokens = r.Int(5);
        m.total_tokens = r.Int(6);
        m.cost_estimate = r.Real(7);
        lines.push_back(std::move(m));
        return core::Ok();
      },
      "聚合计量记录失败", "扫描计量聚合行失败", "遍历计量聚合失败");
  if (!st) return core::Fail(st.error());
  return lines;
}

core::Result<std::vector<SpanKindStat>> MeteringLog::SummarizeSpanKinds() {
  auto s = store_.db().Acquire();
  std::vector<SpanKindStat> stats;
  auto st = QueryRows(
      s,
      "SELECT kind, COUNT(*), COALESCE(SUM(duration_ms), 0) FROM trace_spans GROUP BY kind "
      "ORDER BY COALESCE(SUM(duration_ms), 0) DESC, kind",
      {},
      [&](const Row& r) {
        // Filled by position: kind, number of spans, total duration in milliseconds.
        stats.push_back(SpanKindStat{r.Text(0), r.Int(1), r.Int(2)});
        return core::Ok();
      },
      "按类型聚合跨度失败", "扫描跨度类型聚合行失败", "遍历跨度类型聚合失败");
  if (!st) return core::Fail(st.error());
  return stats;
}

// Runs its queries one after another on a single lease and returns at the first failure, so a
// caller never gets a half-filled window. On empty tables the counts are 0 and the times stay
// unset.
core::Result<PerfWindow> MeteringLog::PerfDataWindow() {
  auto s = store_.db().Acquire();
  PerfWindow w;
  auto fail = [](const char* msg, const core::Error& err) { return core::Fail(core::Error::Wrap(msg, err)); };

  // An aggregate without GROUP BY returns one row even for an empty table, so both counts are
  // always assigned.
  auto scale = s.QueryRow("SELECT COUNT(DISTINCT trace_id), COUNT(*) FROM trace_spans", {}, [&](const Row& r) {
    w.traces = r.Int(0);
    w.spans = r.Int(1);
    return core::Ok();
  });
  if (!scale) return fail("统计链路规模失败", scale.error());
  // Sorting with LIMIT 1 returns no row for an empty table, where MIN would return a row holding
  // NULL. scanTimeBoundary relies on this to leave the time unset.
  if (auto st =
          scanTimeBoundary(s, "SELECT started_at FROM trace_spans ORDER BY started_at, id LIMIT 1", &w.trace_earliest);
      !st) {
    return fail("查询链路最早时间失败", st.error());
  }
  if (auto st = scanTimeBoundary(s, "SELECT started_at FROM trace_spans ORDER BY started_at DESC, id DESC LIMIT 1",
                                 &w.trace_latest);
      !st) {
    return fail("查询链路最近时间失败", st.error());
  }
  auto calls = s.QueryRow("SELECT COUNT(*) FROM metering", {}, [&](const Row& r) {
    w.metering_calls = r.Int(0);
    return core::Ok();
  });
  if (!calls) return fail("统计计量记录数失败", calls.error());
  if (auto st =
          scanTimeBoundary(s, "SELECT created_at FROM metering ORDER BY created_at, id LIMIT 1", &w.metering_earliest);
      !st) {
    return fail("查询计量最早时间失败", st.error());
  }
  if (auto st = scanTimeBoundary(s, "SELECT created_at FROM metering ORDER BY created_at DESC, id DESC LIMIT 1",
                                 &w.metering_latest);
      !st) {
    return fail("查询计量最近时间失败", st.error());
  }
  auto runs = s.QueryRow("SELECT COUNT(*) FROM run_sessions", {}, [&](const Row& r) {
    w.runs = r.Int(0);
    return core::Ok();
  });
  if (!runs) return fail("统计 run 数失败", runs.error());
  return w;
}

}  // namespace talveron::store
