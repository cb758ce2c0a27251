// The one SQLite connection of the store and the only ways to use it.
//
// The connection is guarded by one mutex. Every statement runs through a
// Conn, which holds the mutex for its lifetime; a Tx is a Conn with an
// open transaction that rolls back unless committed. Queries deliver all of
// their rows to a callback before returning, so no result set stays open.
// Acquiring the connection on a thread that already holds it (for instance
// calling a plain read inside one's own transaction) is a programming error
// that would otherwise wait for ever; it aborts the process at once instead.
//
// Once SyncCommitsInGroups has been called, commits are made durable by the
// store's own syncs, one for each group of commits (wal_sync.h): a lease
// (a Conn, a Tx, a Step) returns to its caller only after it has let go of
// the connection and the WAL is on disk up to every commit made before it
// ended, its own included.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/wal_sync.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

struct sqlite3;       // NOLINT(readability-identifier-naming): SQLite's own name
struct sqlite3_stmt;  // NOLINT(readability-identifier-naming): SQLite's own name

namespace talveron::store {

// The SQLite result codes of a failed statement, attached to its error.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
};

// True when err (anywhere in its chain) came from a SQLite constraint
// failure (UNIQUE, CHECK, NOT NULL, PRIMARY KEY).
bool IsConstraintError(const core::Error& err);

// The failure of a single-row read that found no row, for the few
// operations that hand this on unchanged instead of ErrNotFound.
extern const core::Error ErrNoRows;  // "查询没有返回任何行"

// Binary column content, bound as BLOB.
struct Blob {
  std::string bytes;
};

// One parameter of a statement.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  Arg(int v) : kind_(Kind::kInt), i_(v) {}
  Arg(long v) : kind_(Kind::kInt), i_(v) {}
  Arg(long long v) : kind_(Kind::kInt), i_(v) {}
  Arg(unsigned v) : kind_(Kind::kInt), i_(v) {}
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}
  Arg(double v) : kind_(Kind::kReal), d_(v) {}
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), s_(v ? v : "") {}
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::kText), s_(v) {}
  Arg(std::string&& v) : kind_(Kind::kText), s_(std::move(v)) {}
  Arg(const Blob& v) : kind_(Kind::kBlob), s_(v.bytes) {}
  // Times are stored in the database text form ("... +0000 UTC").
  Arg(const core::Time& v) : kind_(Kind::kText), s_(v.FormatDB()) {}
  // JSON values are stored as compact text (raw values as their own text).
  Arg(const core::Json& v);
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double real_value() const { return d_; }
  const std::string& text_value() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// The current row inside a query callback. Column indexes start at 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  // Text (or blob bytes); "" for NULL.
  std::string Text(int col) const;
  // Any value other than 0 is true; NULL is false.
  bool Bool(int col) const;
  // A TIMESTAMP column in any accepted form; NULL or "" gives the zero time.
  core::Time Time(int col) const;
  // NULL gives no value.
  std::optional<core::Time> OptTime(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  // The column's JSON text as a raw value (embedded unparsed when written);
  // NULL or "" gives fallback.
  core::Json RawJson(int col, std::string_view fallback = "null") const;
  // The column's JSON text parsed; NULL, "" or invalid text gives fallback
  // (null when not given).
  core::Json ParsedJson(int col) const;
  core::Json ParsedJson(int col, core::Json fallback) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<core::Status(const Row&)>;

class Database;

// Exclusive use of the connection for one operation (or part of one).
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Runs one statement; returns the number of rows it changed.
  core::Result<int64_t> Exec(std::string_view sql, const std::vector<Arg>& args = {});
  // Runs one or more statements without parameters (schema scripts).
  core::Status ExecScript(std::string_view sql);
  // Runs a query and hands every row to fn; stops at fn's first error.
  core::Status Query(std::string_view sql, const std::vector<Arg>& args, const RowFn& fn);
  // Runs a query and hands the first row to fn; false when there was none.
  core::Result<bool> QueryRow(std::string_view sql, const std::vector<Arg>& args, const RowFn& fn);
  // The rowid of the last insert on this connection.
  int64_t LastInsertRowID() const;

  // The raw handle, for SQLite calls this class does not cover.
  sqlite3* handle() const;

 protected:
  friend class Database;
  explicit Conn(Database* db);
  Database* db_;
  std::unique_lock<std::mutex> lock_;
};

// A deferred transaction holding the connection until Commit or
// destruction (which rolls back).
class Tx : public Conn {
 public:
  Tx(Tx&&) noexcept;
  ~Tx();
  core::Status Commit();
  // Rolls back now (also done by the destructor when not committed).
  void Rollback();

 private:
  friend class Database;
  explicit Tx(Conn&& s);
  bool open_ = false;
};

// Owner of the single connection.
class Database {
 public:
  Database();
  // sync stands in for fdatasync in the group syncs (tests hold or count
  // them).
  explicit Database(WalSync::SyncFn sync);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating the file when missing; never a folder) without URI
  // parameters. The error text is SQLite's own.
  core::Status Open(const std::string& path);
  // Closes the connection; returns SQLite's close error, if any.
  core::Status Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // Takes the connection for plain statements.
  Conn Acquire();
  // Takes the connection and begins a deferred transaction.
  core::Result<Tx> Begin();

  // Makes the commits durable in groups from now on (wal_sync.h): SQLite
  // no longer syncs inside each commit (synchronous = NORMAL) and every
  // lease waits, after letting go of the connection, for the sync of the
  // WAL that covers it. Only for a database in WAL mode.
  core::Status SyncCommitsInGroups();
  // Stops syncing commits altogether (synchronous = OFF, no group syncs):
  // for a database whose durability does not matter, such as a test's
  // store of many small commits.
  core::Status SyncCommitsNever();
  // The group syncs of the WAL made so far (none before
  // SyncCommitsInGroups), for tests and figures.
  uint64_t GroupSyncs() const { return wal_.Syncs(); }

 private:
  friend class Conn;
  friend class Tx;
  friend class DeferredSync;
  friend class Step;
  // Counts the commit the lease made, if any, lets go of the connection and
  // waits for the sync that covers everything committed so far (or leaves
  // the wait to the thread's DeferredSync).
  void EndLease(std::unique_lock<std::mutex>& lease);

  sqlite3* handle_ = nullptr;
  // Held by a Conn for its whole life, which moves between scopes and
  // objects beyond what the analysis follows: a plain mutex.
  std::mutex mu_;
  // Set by the connection's commit hook, read and cleared by the lease
  // that made the commit: used only by the holder of mu_.
  bool commit_made_ = false;
  WalSync wal_;
};

// Within its scope, the leases of db's connection that end on this thread
// do not wait for the syncs of their commits; the scope waits once, when it
// ends, for all of them. Declared before a lock that is held across store
// calls, it keeps the waits for the disk out of that lock: the next holder
// of the lock sees the writes made under it at once (they are committed),
// and its own leases wait for their sync before it returns. Nothing may be
// told of the writes made within the scope before it has ended, except
// through a later commit that waits for its own sync: the WAL is synced in
// the order of its commits, so that sync covers them too. Scopes nest; the
// outermost one of a database waits.
class DeferredSync {
 public:
  explicit DeferredSync(Database& db);
  // For code that holds areas of the store rather than its connection: the
  // scope is for the database of the first lease that ends within it
  // (leases of another database wait as without the scope).
  DeferredSync();
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

 private:
  friend class Database;
  // Whether the leases of db end within this scope; binds a scope made
  // without a database to db.
  bool Covers(Database* db);

  Database* db_;
  DeferredSync* outer_;
  // The sync position the leases ended within the scope wait for.
  uint64_t position_ = 0;
};

// Runs a list query and tells its failures apart: the query failing before
// any row was read (wrapped with query_msg), fn refusing a row (its error
// wrapped with scan_msg) and stepping through later rows failing (wrapped
// with iter_msg). An empty message leaves that failure unwrapped.
core::Status QueryRows(Conn& s, std::string_view sql, const std::vector<Arg>& args, const RowFn& fn,
                       std::string_view query_msg, std::string_view scan_msg, std::string_view iter_msg);

// The parameter list of n placeholders: "?, ?, ?".
std::string Placeholders(size_t n);

// The error of the last failed call on handle, with its result codes.
core::Error SqliteErrorFrom(sqlite3* handle, int rc);

}  // namespace talveron::store
