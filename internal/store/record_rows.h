// Row reading, column lists and INSERT statements derived from a record's
// field table (pkg/core/fields.h), so that a record's fields are listed once.
//
// A complete record:
//
//   // runs.h
//   struct RunSession {
//     std::string id;
//     std::string conversation_id;        // column chat_session_id
//     std::string workflow_id;            // left out of JSON when empty
//     std::string source_interaction_id;  // never part of the JSON form
//     std::string status;
//     int64_t revision = 0;
//     core::Time started_at;
//     std::optional<core::Time> ended_at;  // NULL while running
//   };
//   inline constexpr auto kRunSessionFields = core::Fields<RunSession>(
//       "RunSession",
//       core::Field("id", &RunSession::id),
//       core::Field("conversation_id", &RunSession::conversation_id).Column("chat_session_id"),
//       core::Field("workflow_id", &RunSession::workflow_id).OmitEmpty(),
//       core::Field("source_interaction_id", &RunSession::source_interaction_id).NoJson(),
//       core::Field("status", &RunSession::status),
//       core::Field("revision", &RunSession::revision),
//       core::Field("started_at", &RunSession::started_at),
//       core::Field("ended_at", &RunSession::ended_at));
//   core::Json ToJson(const RunSession& run);
//   core::Status FromJson(const core::Json& value, RunSession& run);
//
//   // runs.cpp
//   core::Json ToJson(const RunSession& run) { return kRunSessionFields.ToJson(run); }
//   core::Status FromJson(const core::Json& value, RunSession& run) {
//     return kRunSessionFields.FromJson(value, run);
//   }
//
//   // "id, chat_session_id, workflow_id, source_interaction_id, status, revision, started_at, ended_at"
//   const std::string columns = ColumnList(kRunSessionFields);
//   s.Query("SELECT " + columns + " FROM run_sessions WHERE status = ?", {status}, [&](const Row& r) {
//     runs.push_back(Scan(kRunSessionFields, r));  // columns 0..7; Scan(table, r, 3) starts at column 3
//     return core::Ok();
//   });
//
//   // INSERT INTO run_sessions (id, chat_session_id, workflow_id, source_interaction_id, status, revision,
//   // started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?), with revision fixed at 1.
//   const auto insert = Insert(kRunSessionFields, "run_sessions").Set("revision", 1);
//   s.Exec(insert.Sql(), insert.Args(run));
//
// Column values follow the store's conventions (the Row accessors and Arg):
// texts read "" for NULL; whole numbers and flags 0 / false for NULL; a
// core::Time reads the zero time for NULL or "", an optional time, text or
// whole number reads as unset for NULL; a core::Json member holds the column's
// JSON text as a raw value ("null" for NULL or ""); a list of texts is a JSON
// list in its column. A field with Via<W> is read and bound as W. Nested
// records have no column form: give such fields NoColumn().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"

namespace talveron::store {

namespace rows_detail {

template <typename>
inline constexpr bool kAlwaysFalse = false;

template <typename W>
void ReadColumn(const Row& row, int col, W& out) {
  if constexpr (std::is_same_v<W, std::string>) {
    out = row.Text(col);
  } else if constexpr (std::is_same_v<W, bool>) {
    out = row.Bool(col);
  } else if constexpr (std::is_same_v<W, int>) {
    out = static_cast<int>(row.Int(col));
  } else if constexpr (std::is_same_v<W, int64_t>) {
    out = row.Int(col);
  } else if constexpr (std::is_same_v<W, double>) {
    out = row.Real(col);
  } else if constexpr (std::is_same_v<W, std::optional<double>>) {
    out = row.IsNull(col) ? std::nullopt : std::optional<double>(row.Real(col));
  } else if constexpr (std::is_same_v<W, core::Time>) {
    out = row.Time(col);
  } else if constexpr (std::is_same_v<W, std::optional<core::Time>>) {
    out = row.OptTime(col);
  } else if constexpr (std::is_same_v<W, std::optional<std::string>>) {
    out = row.OptText(col);
  } else if constexpr (std::is_same_v<W, std::optional<int64_t>>) {
    out = row.OptInt(col);
  } else if constexpr (std::is_same_v<W, core::Json>) {
    out = row.RawJson(col);
  } else if constexpr (std::is_same_v<W, std::vector<std::string>>) {
    out.clear();
    for (const auto& item : row.ParsedJson(col, core::Json::array())) {
      if (item.is_string()) out.push_back(item.template get<std::string>());
    }
  } else {
    static_assert(kAlwaysFalse<W>, "this member type has no column form: give the field NoColumn() or Via<W>()");
  }
}

template <typename W>
Arg ToArg(const W& value) {
  if constexpr (std::is_same_v<W, std::string> || std::is_same_v<W, bool> || std::is_same_v<W, double> ||
                std::is_same_v<W, core::Time> || std::is_same_v<W, core::Json>) {
    return Arg(value);
  } else if constexpr (std::is_same_v<W, int> || std::is_same_v<W, int64_t>) {
    return Arg(static_cast<long long>(value));
  } else if constexpr (std::is_same_v<W, std::vector<std::string>>) {
    return Arg(core::Json(value));
  } else if constexpr (core::fields_detail::IsOptional<W>::value) {
    return value ? ToArg(*value) : Arg(nullptr);
  } else {
    static_assert(kAlwaysFalse<W>, "this member type has no column form: give the field NoColumn() or Via<W>()");
  }
}

}  // namespace rows_detail

// The number of fields with a column.
template <typename T, typename... Fs>
constexpr int ColumnCount(const core::FieldTable<T, Fs...>& table) {
  int n = 0;
  table.ForEach([&](const auto& field) { n += field.column().empty() ? 0 : 1; });
  return n;
}

// The position of column among the columns of table, counted as in
// ColumnList (-1 when absent).
template <typename T, typename... Fs>
int ColumnIndex(const core::FieldTable<T, Fs...>& table, std::string_view column) {
  int index = 0;
  int found = -1;
  table.ForEach([&](const auto& field) {
    if (field.column().empty()) return;
    if (field.column() == column) found = index;
    ++index;
  });
  return found;
}

// The columns in table order, joined by ", ", each after prefix (a table
// alias such as "r.").
template <typename T, typename... Fs>
std::string ColumnList(const core::FieldTable<T, Fs...>& table, std::string_view prefix = {}) {
  std::string out;
  table.ForEach([&](const auto& field) {
    if (field.column().empty()) return;
    if (!out.empty()) out += ", ";
    out += prefix;
    out += field.column();
  });
  return out;
}

// Reads the fields with a column from consecutive columns starting at first,
// in table order; returns the index of the column after the last one read.
template <typename T, typename... Fs>
int ScanInto(const core::FieldTable<T, Fs...>& table, const Row& row, int first, T& out) {
  int col = first;
  table.ForEach([&](const auto& field) {
    if (field.column().empty()) return;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<typename F::Wire, typename F::Member>) {
      rows_detail::ReadColumn(row, col, out.*field.member());
    } else {
      typename F::Wire value{};
      rows_detail::ReadColumn(row, col, value);
      field.FromWire(std::move(value), out);
    }
    ++col;
  });
  return col;
}

// The record read from the row's columns starting at first.
template <typename T, typename... Fs>
T Scan(const core::FieldTable<T, Fs...>& table, const Row& row, int first = 0) {
  T out{};
  ScanInto(table, row, first, out);
  return out;
}

// An INSERT of one record into a table: the table's columns in order, minus
// skipped ones, with fixed values where Set gives them.
template <typename T, typename... Fs>
class InsertStatement {
 public:
  InsertStatement(const core::FieldTable<T, Fs...>& fields, std::string_view table) : fields_(&fields), table_(table) {}

  // Leaves the column out, so it takes its default.
  InsertStatement& Skip(std::string_view column) {
    skipped_.emplace_back(column);
    return *this;
  }
  // Binds value to the column instead of the record's member; a column that
  // is not in the field table is added after the table's columns.
  InsertStatement& Set(std::string_view column, Arg value) {
    fixed_.emplace_back(std::string(column), std::move(value));
    return *this;
  }
  // INSERT OR IGNORE: a row that meets a uniqueness constraint is dropped.
  InsertStatement& OrIgnore() {
    verb_ = "INSERT OR IGNORE";
    return *this;
  }

  // "INSERT INTO <table> (<columns>) VALUES (?, ...)".
  std::string Sql() const {
    std::string columns;
    int count = 0;
    auto add = [&](std::string_view column) {
      if (count++ > 0) columns += ", ";
      columns += column;
    };
    fields_->ForEach([&](const auto& field) {
      if (Included(field.column())) add(field.column());
    });
    for (const auto& [column, value] : fixed_) {
      if (!InTable(column)) add(column);
    }
    std::string marks;
    for (int i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
    return verb_ + " INTO " + table_ + " (" + columns + ") VALUES (" + marks + ")";
  }

  // The arguments of Sql() for rec, in the same order.
  std::vector<Arg> Args(const T& rec) const {
    std::vector<Arg> args;
    fields_->ForEach([&](const auto& field) {
      if (!Included(field.column())) return;
      if (const Arg* value = Fixed(field.column())) {
        args.push_back(*value);
      } else {
        args.push_back(rows_detail::ToArg(field.ToWire(rec)));
      }
    });
    for (const auto& [column, value] : fixed_) {
      if (!InTable(column)) args.push_back(value);
    }
    return args;
  }

 private:
  bool Included(std::string_view column) const {
    if (column.empty()) return false;
    for (const auto& s : skipped_) {
      if (s == column) return false;
    }
    return true;
  }
  bool InTable(std::string_view column) const {
    bool found = false;
    fields_->ForEach([&](const auto& field) { found = found || field.column() == column; });
    return found;
  }
  const Arg* Fixed(std::string_view column) const {
    for (const auto& [name, value] : fixed_) {
      if (name == column) return &value;
    }
    return nullptr;
  }

  const core::FieldTable<T, Fs...>* fields_;
  std::string table_;
  std::string verb_ = "INSERT";
  std::vector<std::string> skipped_;
  std::vector<std::pair<std::string, Arg>> fixed_;
};

// The INSERT of records described by fields into table.
template <typename T, typename... Fs>
InsertStatement<T, Fs...> Insert(const core::FieldTable<T, Fs...>& fields, std::string_view table) {
  return InsertStatement<T, Fs...>(fields, table);
}

}  // namespace talveron::store
