/*
 * Runs SQL on a single SQLite connection and turns SQLite's result codes into core errors. Exec
 * and Query share one path: take the mutex, compile and bind through Prepare, step to the end,
 * then finalize. The Statement is declared after the lock, so it is finalized while the mutex is
 * still held. After Close the null handle makes Prepare refuse further statements.
 */
#include "internal/pilot/store/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::pilot::store {

namespace {

// Reads the connection's last error, so it must run before another call on the same handle
// replaces that error. Without a handle the text comes from rc alone.
core::Error SqliteFailure(sqlite3* handle, int rc) {
  int extended = handle ? sqlite3_extended_errcode(handle) : rc;
  std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  if (text == "not an error") text = sqlite3_errstr(rc);  // the handle's message is stale
  // The low byte is the primary code: a unique violation, 2067, gives 2067 & 0xff = 19,
  // SQLITE_CONSTRAINT.
  return core::Error::New(std::move(text)).WithData(SqliteError{rc & 0xff, extended});
}

// Finalizes a statement when the scope ends.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The returned pointer belongs to owner and is valid only as long as owner lives.
core::Result<sqlite3_stmt*> Prepare(sqlite3* handle, std::string_view sql, const std::vector<SqlValue>& args,
                                    Statement& owner) {
  if (!handle) return core::Fail("the pilot database is closed");
  int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &owner.stmt, nullptr);
  if (rc != SQLITE_OK) return core::Fail(SqliteFailure(handle, rc));
  // SQL that is blank or only a comment compiles without error but yields no statement.
  if (!owner.stmt) return core::Fail("empty SQL statement");
  int want = sqlite3_bind_parameter_count(owner.stmt);
  // SQLite would silently treat an unbound parameter as NULL, so a wrong count is refused.
  if (want != static_cast<int>(args.size())) {
    return core::Fail(fmt::format("SQL statement takes {} parameters, {} given", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const SqlValue& value = args[static_cast<size_t>(i)];
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(owner.stmt, i + 1);
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(owner.stmt, i + 1, *n);
    } else {
      const auto& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite copy the text, so args need not outlive the binding.
      // Parameters count from 1, hence i + 1.
      rc = sqlite3_bind_text64(owner.stmt, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return core::Fail(SqliteFailure(handle, rc));
  }
  return owner.stmt;
}

}  // namespace

bool IsConstraintError(const core::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e && e->code == SQLITE_CONSTRAINT;
}

core::Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  // NOMUTEX drops SQLite's own connection lock, so every use of the handle must hold mu_.
  int rc =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = SqliteFailure(handle, rc);
    // A failed open can still return a handle that needs closing; its error text is read first.
    sqlite3_close_v2(handle);
    return core::Fail(std::move(err));
  }
  std::unique_ptr<Database> db(new Database(handle));
  // Opening is lazy: reading the schema shows whether the file answers as a
  // database at all.
  auto answer = db->Query("SELECT count(*) FROM sqlite_master");
  if (!answer) return core::Fail(answer.error());
  return db;
}

Database::~Database() { (void)Close(); }  // nothing is left to tell a failure to

core::Status Database::Close() {
  core::MutexLock lock(mu_);
  if (!handle_) return core::Ok();
  int rc = sqlite3_close(handle_);
  // On failure the connection is still open, so handle_ is kept and Close can be called again.
  if (rc != SQLITE_OK) return core::Fail(SqliteFailure(handle_, rc));
  handle_ = nullptr;
  return core::Ok();
}

core::Result<int64_t> Database::Exec(std::string_view sql, const std::vector<SqlValue>& args) {
  core::MutexLock lock(mu_);
  Statement owner;
  auto stmt = Prepare(handle_, sql, args, owner);
  if (!stmt) return core::Fail(stmt.error());
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE) return core::Fail(SqliteFailure(handle_, rc));
  return static_cast<int64_t>(sqlite3_changes64(handle_));
}

core::Result<std::vector<SqlRow>> Database::Query(std::string_view sql, const std::vector<SqlValue>& args) {
  core::MutexLock lock(mu_);
  Statement owner;
  auto stmt = Prepare(handle_, sql, args, owner);
  if (!stmt) return core::Fail(stmt.error());
  std::vector<SqlRow> rows;
  int columns = sqlite3_column_count(*stmt);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    SqlRow row(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(*stmt, c) == SQLITE_NULL) continue;
      // The type is checked before this call because reading may convert the value: the integer 42
      // arrives as "42". The byte count is asked for afterwards, so that it fits the converted
      // form.
      const void* bytes = sqlite3_column_blob(*stmt, c);
      int n = sqlite3_column_bytes(*stmt, c);
      // A zero-length blob has a null pointer; it becomes an empty string, distinct from NULL.
      row[static_cast<size_t>(c)] = bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(n)) : "";
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return core::Fail(SqliteFailure(handle_, rc));
  return rows;
}

}  // namespace talveron::pilot::store
