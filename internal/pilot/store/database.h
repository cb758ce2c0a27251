// The pilot's SQLite database: one connection behind one mutex, so that every
// task of the pilot runs its statements one after another, each as its own
// implicit transaction. A query returns all of its rows as values, so no
// result set stays open and nothing is called while the mutex is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

struct sqlite3;  // NOLINT(readability-identifier-naming): SQLite's own name

namespace talveron::pilot::store {

// The file name of the pilot's database inside its data directory.
inline constexpr std::string_view kDatabaseFileName = "pilot.db";

// The SQLite result codes of a failed statement, attached to its error
// (err.As<SqliteError>()).
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
};
// True when err (anywhere in its chain) is a SQLite constraint failure.
bool IsConstraintError(const core::Error& err);

// One statement parameter: NULL, a whole number or a text (bound as TEXT).
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
// One result row: each column's text (blob bytes as they are), or nothing
// for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

class Database {
 public:
  // Opens the database file at path (created when missing) and checks that
  // it answers. The error text is SQLite's own.
  static core::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes the connection; later statements fail. Returns SQLite's close
  // error, if any.
  core::Status Close() EXCLUDES(mu_);

  // Runs one statement; returns the number of rows it changed.
  core::Result<int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& args = {}) EXCLUDES(mu_);
  // Runs one query and returns its rows.
  core::Result<std::vector<SqlRow>> Query(std::string_view sql, const std::vector<SqlValue>& args = {}) EXCLUDES(mu_);

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}

  core::Mutex mu_;
  sqlite3* handle_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace talveron::pilot::store
