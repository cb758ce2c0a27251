#include "internal/store/store_testing.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "internal/store/db.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::store {

// ---- CaptureWriter ----

void CaptureWriter::Write(std::string_view line) {
  core::MutexLock lock(mu_);
  std::string l(line);
  while (!l.empty() && l.back() == '\n') l.pop_back();
  lines_.push_back(std::move(l));
}

std::vector<std::string> CaptureWriter::Lines() const {
  core::MutexLock lock(mu_);
  // Returns a copy made under the lock. Records works on such a copy, so its parsing does not hold
  // up threads that are logging.
  return lines_;
}

std::vector<core::Json> CaptureWriter::Records(std::string_view msg) const {
  std::vector<core::Json> out;
  for (const auto& line : Lines()) {
    // Parsing runs with exceptions off: a line that is not JSON comes back as discarded and is
    // skipped, as are values that are not objects.
    auto rec = core::Json::parse(line, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    auto it = rec.find("msg");
    if (it != rec.end() && it->is_string() && it->get<std::string>() == msg) out.push_back(std::move(rec));
  }
  return out;
}

void CaptureWriter::Clear() {
  core::MutexLock lock(mu_);
  lines_.clear();
}

// ---- TempDir ----

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("talveron-store-test-" + core::NewUUID());
  // mkdir fails if the name already exists, so a folder is never shared with an earlier run. Mode
  // 0700 keeps other users out.
  if (::mkdir(path_.c_str(), 0700) != 0) {
    std::fprintf(stderr, "fatal: cannot create %s\n", path_.c_str());
    std::abort();
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error code remove_all reports failures without throwing filesystem errors, which must
  // not escape a destructor. The cleanup is best effort.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- TestStore ----

namespace {

TestStore Open(bool migrate, const core::Clock& clock) {
  TestStore ts;
  // The capture is set up before the store opens, so records written during opening and migration
  // are caught too.
  ts.log = std::make_shared<CaptureWriter>();
  ts.logger = log::Logger::New(log::Level::kDebug, ts.log);
  auto st = Store::Open("sqlite", ts.DatabasePath(), ts.logger, clock);
  if (!st) {
    std::fprintf(stderr, "fatal: open test store: %s\n", st.error().Message().c_str());
    std::abort();
  }
  ts.store = std::move(*st);
  if (migrate) {
    if (auto s = ts.store->Migrate(); !s) {
      std::fprintf(stderr, "fatal: migrate test store: %s\n", s.error().Message().c_str());
      std::abort();
    }
  }
  return ts;
}

}  // namespace

TestStore OpenTestStore(const core::Clock& clock) { return Open(true, clock); }
TestStore OpenUnmigratedTestStore() { return Open(false, core::SystemClock()); }

void CommitWithoutSync(const TestStore& ts) { CommitWithoutSync(*ts.store); }

void CommitWithoutSync(Store& store) {
  if (auto off = store.db().SyncCommitsNever(); !off) {
    // This marks the test as failed but lets it run on, since the function has no result to
    // return.
    ADD_FAILURE() << "turning the store's syncs off: " << off.error().Message();
  }
}

// ---- DumpSchema ----

namespace {

// A run of whitespace is only remembered, and written as one space when another character follows.
// Leading and trailing runs therefore vanish: a tab, a, two spaces, b and a newline give "a b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of non-ASCII text can have.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Position of keyword kw in sql outside string literals and quoted names,
// at a word boundary, from pos on; npos when absent.
size_t FindKeyword(const std::string& sql, std::string_view kw, size_t pos = 0) {
  // Only the SQL is raised to upper case, so the keyword must be passed in upper case already.
  std::string up = Upper(sql);
  char quote = 0;
  // The scan starts at 0 even for a later pos, because whether pos lies inside quotes depends on
  // the text before it. A doubled quote inside a literal closes and reopens it, which comes to the
  // same thing.
  for (size_t i = 0; i < up.size(); ++i) {
    char c = up[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    if (i < pos) continue;
    if (up.compare(i, kw.size(), kw) != 0) continue;
    // Letters, digits and underscores on either side rule a match out, so CHECK is not found in
    // CHECKED or in MY_CHECK.
    bool left = i == 0 || !(std::isalnum(static_cast<unsigned char>(up[i - 1])) || up[i - 1] == '_');
    size_t end = i + kw.size();
    bool right = end >= up.size() || !(std::isalnum(static_cast<unsigned char>(up[end])) || up[end] == '_');
    if (left && right) return i;
  }
  return std::string::npos;
}

// The parenthesised text starting at the first "(" at or after pos.
std::string Parenthesised(const std::string& sql, size_t pos) {
  size_t open = sql.find('(', pos);
  if (open == std::string::npos) return "";
  // Depth counts open parentheses outside quotes. For (x IN (1, 2)) it goes 1, 2, 1, 0, and the
  // text ends where it returns to 0. Unbalanced input yields everything from the first parenthesis
  // on.
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return sql.substr(open, i - open + 1);
    }
  }
  return sql.substr(open);
}

struct Named {
  std::string name;
  std::string sql;
};

}  // namespace

core::Time At(int64_t unix_seconds, int64_t nanos) { return core::Time::FromUnix(unix_seconds, nanos); }

core::Result<std::string> DumpSchema(Conn& s) {
  // The tables are collected first, so this query has finished before further ones run on the same
  // connection for each table.
  std::vector<Named> tables;
  // In LIKE a bare underscore matches any character. Escaping it limits the exclusion to names
  // that really begin with sqlite_, such as sqlite_sequence.
  auto st = s.Query(
      "SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name",
      {}, [&](const Row& r) {
        tables.push_back({r.Text(0), r.Text(1)});
        return core::Ok();
      });
  if (!st) return core::Fail(st.error());

  std::string out;
  for (const auto& t : tables) {
    out += "table " + t.name;
    if (FindKeyword(t.sql, "AUTOINCREMENT") != std::string::npos) out += " autoincrement";
    out += "\n";

    struct Col {
      std::string name, type, dflt;
      bool notnull = false, has_dflt = false;
      int pk = 0;
    };
    std::vector<Col> cols;
    int pk_count = 0;
    st = s.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {t.name},
                 [&](const Row& r) {
                   // The fields follow the struct's order, not the query's: the default, column 3,
                   // comes before the not-null flag, column 2. Whether a default exists is kept
                   // apart from its text.
                   Col c{r.Text(0), r.Text(1), r.Text(3), r.Int(2) != 0, !r.IsNull(3), static_cast<int>(r.Int(4))};
                   if (c.pk > 0) ++pk_count;
                   cols.push_back(std::move(c));
                   return core::Ok();
                 });
    if (!st) return core::Fail(st.error());
    for (const auto& c : cols) {
      out += "  column " + c.name + " " + c.type;
      if (c.notnull) out += " not null";
      if (c.has_dflt) out += " default " + c.dflt;
      // pk is the column's place in the primary key counted from 1, and 0 outside it. In a key of
      // two columns the first prints as "primary key (1 of 2)".
      if (c.pk > 0) out += pk_count == 1 ? " primary key" : fmt::format(" primary key ({} of {})", c.pk, pk_count);
      out += "\n";
    }

    for (size_t pos = FindKeyword(t.sql, "CHECK"); pos != std::string::npos;
         pos = FindKeyword(t.sql, "CHECK", pos + 5)) {
      out += "  check " + CollapseSpace(Parenthesised(t.sql, pos)) + "\n";
    }

    st = s.Query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                 {t.name}, [&](const Row& r) {
                   out += fmt::format("  foreign key ({}) references {} ({}) on delete {}\n", r.Text(0), r.Text(1),
                                      r.Text(2), r.Text(3));
                   return core::Ok();
                 });
    if (!st) return core::Fail(st.error());

    struct Idx {
      std::string name, origin;
      bool unique = false, partial = false;
    };
    std::vector<Idx> idxs;
    st = s.Query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name", {t.name},
                 [&](const Row& r) {
                   idxs.push_back({r.Text(0), r.Text(2), r.Int(1) != 0, r.Int(3) != 0});
                   return core::Ok();
                 });
    if (!st) return core::Fail(st.error());

    std::vector<std::string> uniques, indexes;
    for (const auto& ix : idxs) {
      if (ix.origin == "pk") continue;  // shown with the columns
      std::vector<std::string> keys;
      // key = 1 leaves out the extra columns that SQLite appends to an index to locate the row.
      st = s.Query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {ix.name},
                   [&](const Row& r) {
                     keys.push_back(r.Text(0) + (r.Int(1) ? " desc" : ""));
                     return core::Ok();
                   });
      if (!st) return core::Fail(st.error());
      std::string list = "(";
      for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + keys[i];
      list += ")";
      // A UNIQUE constraint is printed without its index name, which SQLite generates, so two
      // schemas do not differ by that name alone.
      if (ix.origin == "u") {
        uniques.push_back("  unique " + list + "\n");
        continue;
      }
      std::string line = "  index " + ix.name + (ix.unique ? " unique " : " ") + list;
      if (ix.partial) {
        std::string sql;
        auto found = s.QueryRow("SELECT COALESCE(sql, '') FROM sqlite_master WHERE type = 'index' AND name = ?",
                                {ix.name}, [&](const Row& r) {
                                  sql = r.Text(0);
                                  return core::Ok();
                                });
        if (!found) return core::Fail(found.error());
        size_t where = FindKeyword(sql, "WHERE");
        if (where != std::string::npos) line += " where " + CollapseSpace(sql.substr(where + 5));
      }
      indexes.push_back(line + "\n");
    }
    // The unique lines came in order of their generated names, which are not shown, so they are
    // sorted by their text. Named indexes are already in name order from the query.
    std::sort(uniques.begin(), uniques.end());
    for (const auto& u : uniques) out += u;
    for (const auto& i : indexes) out += i;
  }
  return out;
}

}  // namespace talveron::store
