#include "internal/store/db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "internal/store/step.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::store {
namespace {

// The database whose connection the current thread holds, if any.
thread_local const Database* tls_holder = nullptr;

// The Step open on the current thread (see step.h): whether one is open,
// and once its first store call has begun the transaction, the database
// and the lease of its connection, held until the step ends.
struct StepState {
  bool open = false;
  Database* db = nullptr;
  std::unique_lock<std::mutex> lease;
};
thread_local StepState tls_step;

// The innermost DeferredSync of the current thread, if any.
thread_local DeferredSync* tls_deferred = nullptr;

// Prepared statements kept per connection, keyed by their SQL text.
struct StmtCache {
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
};

std::unordered_map<const sqlite3*, StmtCache>& Caches() {
  static std::unordered_map<const sqlite3*, StmtCache> caches;  // guarded by each Database's mutex
  return caches;
}
core::Mutex& CachesMu() {
  static core::Mutex mu;
  return mu;
}

StmtCache& CacheFor(sqlite3* h) {
  core::MutexLock lock(CachesMu());
  return Caches()[h];
}

void DropCache(sqlite3* h) {
  core::MutexLock lock(CachesMu());
  auto it = Caches().find(h);
  if (it == Caches().end()) return;
  for (auto& [sql, stmt] : it->second.stmts) sqlite3_finalize(stmt);
  Caches().erase(it);
}

core::Result<sqlite3_stmt*> Prepare(sqlite3* h, std::string_view sql) {
  StmtCache& cache = CacheFor(h);
  std::string key(sql);
  auto it = cache.stmts.find(key);
  if (it != cache.stmts.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return core::Fail(SqliteErrorFrom(h, rc));
  if (!stmt) return core::Fail(core::Error::New("empty statement"));
  cache.stmts.emplace(std::move(key), stmt);
  return stmt;
}

core::Status Bind(sqlite3* h, sqlite3_stmt* stmt, const std::vector<Arg>& args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return core::Fail(fmt::format("语句需要 {} 个参数，实际给出 {} 个", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i + 1, a.int_value());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(stmt, i + 1, a.real_value());
        break;
      // The arguments outlive the statement's use: every caller resets the
      // statement and clears its bindings before the arguments go, so
      // SQLite reads texts and blobs in place instead of copying them
      // (event payloads can be whole workflow views).
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i + 1, a.text_value().data(), a.text_value().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, i + 1, a.text_value().data(), a.text_value().size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return core::Fail(SqliteErrorFrom(h, rc));
  }
  return core::Ok();
}

// Resets a cached statement when the scope ends, so it holds no lock.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// The remaining accepted forms of a TIMESTAMP column: date and time joined
// by a blank or "T", with or without a numeric offset "+hh:mm", with seconds
// (and a fraction), with hours and minutes only, or a bare date; a trailing
// "Z" is ignored. Times without an offset are UTC.
std::optional<core::Time> ParseLooseTime(std::string text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && (text[10] == 'T' || text[10] == 't')) text[10] = ' ';
  int64_t offset = 0;
  if (text.size() >= 16) {
    size_t at = text.size() - 6;
    char sign = text[at];
    auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if ((sign == '+' || sign == '-') && digit(at + 1) && digit(at + 2) && text[at + 3] == ':' && digit(at + 4) &&
        digit(at + 5)) {
      int64_t h = (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
      int64_t m = (text[at + 4] - '0') * 10 + (text[at + 5] - '0');
      if (h > 23 || m > 59) return std::nullopt;  // no real offset
      offset = (sign == '-' ? -1 : 1) * (h * 3600 + m * 60);
      text.resize(at);
    }
  }
  if (text.size() == 10) {
    text += " 00:00:00";
  } else if (text.size() == 16) {
    text += ":00";
  }
  auto parsed = core::Time::ParseDB(text);
  if (!parsed) return std::nullopt;
  return parsed->Add(std::chrono::seconds(-offset));
}

}  // namespace

core::Error SqliteErrorFrom(sqlite3* handle, int rc) {
  int ext = handle ? sqlite3_extended_errcode(handle) : rc;
  std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  // When the handle's message is stale ("not an error"), fall back to the code's text.
  if (msg == "not an error") msg = sqlite3_errstr(rc);
  return core::Error::New(msg).WithData(SqliteError{rc & 0xff, ext});
}

const core::Error ErrNoRows = core::Error::New("查询没有返回任何行");

bool IsConstraintError(const core::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e && e->code == SQLITE_CONSTRAINT;
}

core::Status QueryRows(Conn& s, std::string_view sql, const std::vector<Arg>& args, const RowFn& fn,
                       std::string_view query_msg, std::string_view scan_msg, std::string_view iter_msg) {
  auto wrap = [](std::string_view msg, const core::Error& err) {
    return msg.empty() ? err : core::Error::Wrap(std::string(msg), err);
  };
  bool seen = false;
  bool scan_failed = false;
  auto st = s.Query(sql, args, [&](const Row& r) -> core::Status {
    seen = true;
    if (auto f = fn(r); !f) {
      scan_failed = true;
      return core::Fail(wrap(scan_msg, f.error()));
    }
    return core::Ok();
  });
  if (st || scan_failed) return st;
  return core::Fail(wrap(seen ? iter_msg : query_msg, st.error()));
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// ---- Arg ----

Arg::Arg(const core::Json& v) : kind_(Kind::kText), s_(core::RawText(v)) {}

// ---- Row ----

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Row::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Row::Text(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return "";
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}
bool Row::Bool(int col) const {
  if (IsNull(col)) return false;
  if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) {
    std::string t = Text(col);
    return !(t == "0" || t.empty() || t == "false");
  }
  return sqlite3_column_int64(stmt_, col) != 0;
}
core::Time Row::Time(int col) const {
  auto t = OptTime(col);
  return t ? *t : core::Time();
}
std::optional<core::Time> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  std::string text = Text(col);
  if (text.empty()) return std::nullopt;
  if (auto parsed = core::Time::ParseDB(text)) return *parsed;
  if (auto loose = ParseLooseTime(text)) return *loose;
  return core::Time();
}
std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
core::Json Row::RawJson(int col, std::string_view fallback) const {
  std::string text = Text(col);
  if (text.empty()) return core::RawJSON(fallback);
  core::Json raw = core::RawJSON(text);
  if (raw.is_null()) return core::RawJSON(fallback);
  return raw;
}
core::Json Row::ParsedJson(int col) const { return ParsedJson(col, nullptr); }

core::Json Row::ParsedJson(int col, core::Json fallback) const {
  std::string text = Text(col);
  if (text.empty()) return fallback;
  auto parsed = core::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

// ---- Conn ----

// A Conn that does not own the lock is a part of the thread's step, whose
// lease covers it.
Conn::Conn(Database* db) : db_(db), lock_(db->mu_, std::defer_lock) {
  if (tls_step.db == db) return;
  if (tls_holder == db) {
    std::fputs("fatal: store connection requested by a thread that already holds it\n", stderr);
    std::abort();
  }
  lock_.lock();
  tls_holder = db;
  if (tls_step.open && tls_step.db == nullptr) {
    // The step's first call: the step takes the lease and its transaction
    // begins. Should BEGIN fail, this call runs on its own as without a
    // step (and the next one tries again).
    char* err = nullptr;
    if (sqlite3_exec(db->handle_, "BEGIN", nullptr, nullptr, &err) == SQLITE_OK) {
      tls_step.db = db;
      tls_step.lease = std::move(lock_);
    }
    sqlite3_free(err);
  }
}

Conn::Conn(Conn&& other) noexcept : db_(other.db_), lock_(std::move(other.lock_)) { other.db_ = nullptr; }

Conn::~Conn() {
  if (db_ && lock_.owns_lock()) {
    tls_holder = nullptr;
    db_->EndLease(lock_);
  }
}

sqlite3* Conn::handle() const { return db_->handle_; }

core::Result<int64_t> Conn::Exec(std::string_view sql, const std::vector<Arg>& args) {
  sqlite3* h = handle();
  auto stmt = Prepare(h, sql);
  if (!stmt) return core::Fail(stmt.error());
  ResetGuard guard{*stmt};
  if (auto b = Bind(h, *stmt, args); !b) return core::Fail(b.error());
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return core::Fail(SqliteErrorFrom(h, rc));
  return static_cast<int64_t>(sqlite3_changes64(h));
}

core::Status Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return core::Fail(core::Error::New(msg).WithData(SqliteError{rc & 0xff, sqlite3_extended_errcode(handle())}));
  }
  return core::Ok();
}

core::Status Conn::Query(std::string_view sql, const std::vector<Arg>& args, const RowFn& fn) {
  sqlite3* h = handle();
  auto stmt = Prepare(h, sql);
  if (!stmt) return core::Fail(stmt.error());
  ResetGuard guard{*stmt};
  if (auto b = Bind(h, *stmt, args); !b) return b;
  Row row(*stmt);
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    if (auto s = fn(row); !s) return s;
  }
  if (rc != SQLITE_DONE) return core::Fail(SqliteErrorFrom(h, rc));
  return core::Ok();
}

core::Result<bool> Conn::QueryRow(std::string_view sql, const std::vector<Arg>& args, const RowFn& fn) {
  sqlite3* h = handle();
  auto stmt = Prepare(h, sql);
  if (!stmt) return core::Fail(stmt.error());
  ResetGuard guard{*stmt};
  if (auto b = Bind(h, *stmt, args); !b) return core::Fail(b.error());
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return core::Fail(SqliteErrorFrom(h, rc));
  Row row(*stmt);
  if (auto s = fn(row); !s) return core::Fail(s.error());
  return true;
}

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(handle()); }

// ---- Tx ----

Tx::Tx(Conn&& s) : Conn(std::move(s)) {}

Tx::Tx(Tx&& other) noexcept : Conn(std::move(other)), open_(other.open_) { other.open_ = false; }

Tx::~Tx() { Rollback(); }

core::Status Tx::Commit() {
  if (!open_) return core::Fail("事务已提交或已回滚");
  auto r = Exec(lock_.owns_lock() ? "COMMIT" : "RELEASE step_part");
  if (!r) {
    Rollback();
    return core::Fail(r.error());
  }
  open_ = false;
  return core::Ok();
}

void Tx::Rollback() {
  if (!open_ || !db_) return;
  open_ = false;
  if (!lock_.owns_lock()) {
    // A part of a step: undone alone, the step goes on.
    (void)Exec("ROLLBACK TO step_part");
    (void)Exec("RELEASE step_part");
    return;
  }
  (void)Exec("ROLLBACK");
}

// ---- Step ----

core::Status Step::End(bool commit) {
  StepState& st = tls_step;
  st.open = false;
  if (st.db == nullptr) return core::Ok();
  Database* db = st.db;
  core::Status result = core::Ok();
  {
    Conn part = db->Acquire();  // joins the step
    if (commit) {
      if (auto r = part.Exec("COMMIT"); !r) {
        result = core::Fail(core::Error::Wrap("提交存储步骤失败", r.error()));
        (void)part.Exec("ROLLBACK");
      }
    } else {
      (void)part.Exec("ROLLBACK");
    }
  }
  st.db = nullptr;
  tls_holder = nullptr;
  std::unique_lock<std::mutex> lease = std::move(st.lease);
  db->EndLease(lease);
  return result;
}

Step::Step() {
  if (tls_step.open) {
    std::fputs("fatal: store step opened inside another step of the same thread\n", stderr);
    std::abort();
  }
  tls_step.open = true;
}

Step::~Step() { Rollback(); }

core::Status Step::Commit() {
  if (!open_) return core::Fail("存储步骤已提交或已回滚");
  open_ = false;
  return End(true);
}

void Step::Rollback() {
  if (!open_) return;
  open_ = false;
  (void)End(false);
}

// ---- Database ----

Database::Database() : Database(::fdatasync) {}

Database::Database(WalSync::SyncFn sync) : wal_(std::move(sync)) {}

Database::~Database() { (void)Close(); }

core::Status Database::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  if (handle_) return core::Fail("database already open");
  // The path is a file name, never a URI: SQLite builds that accept URIs by
  // default would otherwise read "file:x.db?mode=ro" as one.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = SqliteErrorFrom(h, rc);
    // "unable to open database file" says nothing of why: add the system's reason.
    if (int sys = h ? sqlite3_system_errno(h) : 0; sys != 0 && (rc & 0xff) == SQLITE_CANTOPEN) {
      err = core::Error::New(err.Message() + ": " + core::ErrnoText(sys))
                .WithData(SqliteError{rc & 0xff, sqlite3_extended_errcode(h)});
    }
    sqlite3_close_v2(h);
    return core::Fail(err);
  }
  sqlite3_extended_result_codes(h, 1);
  // Runs inside the commit, on the thread that holds the connection.
  sqlite3_commit_hook(
      h,
      [](void* self) {
        static_cast<Database*>(self)->commit_made_ = true;
        return 0;
      },
      this);
  handle_ = h;
  return core::Ok();
}

core::Status Database::Close() {
  std::lock_guard lock(mu_);
  if (!handle_) return core::Ok();
  // SQLite's close checkpoints and syncs what the WAL holds.
  wal_.Close();
  DropCache(handle_);
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) {
    core::Error err = SqliteErrorFrom(handle_, rc);
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return core::Fail(err);
  }
  handle_ = nullptr;
  return core::Ok();
}

Conn Database::Acquire() { return Conn(this); }

core::Result<Tx> Database::Begin() {
  Tx tx(Conn(this));
  auto r = tx.Exec(tx.lock_.owns_lock() ? "BEGIN" : "SAVEPOINT step_part");
  if (!r) return core::Fail(r.error());
  tx.open_ = true;
  return tx;
}

core::Status Database::SyncCommitsInGroups() {
  Conn conn = Acquire();
  std::string mode;
  // Reading also makes SQLite open (and create) the WAL file.
  auto found = conn.QueryRow("PRAGMA journal_mode", {}, [&](const Row& row) {
    mode = row.Text(0);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("读取 journal_mode 失败", found.error()));
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mode != "wal") return core::Fail("只有 WAL 模式的数据库能分组同步提交: journal_mode=" + mode);
  if (auto schema = conn.Exec("PRAGMA schema_version"); !schema) {
    return core::Fail(core::Error::Wrap("读取数据库失败", schema.error()));
  }
  const char* wal = sqlite3_filename_wal(sqlite3_db_filename(handle_, "main"));
  if (wal == nullptr || *wal == '\0') return core::Fail("数据库没有 WAL 文件");
  if (auto opened = wal_.Open(wal); !opened) return opened;
  if (auto normal = conn.Exec("PRAGMA synchronous = NORMAL"); !normal) {
    wal_.Close();
    return core::Fail(core::Error::Wrap("设置 synchronous 失败", normal.error()));
  }
  return core::Ok();
}

core::Status Database::SyncCommitsNever() {
  {
    Conn conn = Acquire();
    if (auto off = conn.Exec("PRAGMA synchronous = OFF"); !off) {
      return core::Fail(core::Error::Wrap("设置 synchronous 失败", off.error()));
    }
  }
  // Waits for a sync under way; the leases that end from now on wait for
  // none.
  wal_.Close();
  return core::Ok();
}

void Database::EndLease(std::unique_lock<std::mutex>& lease) {
  if (commit_made_) {
    commit_made_ = false;
    wal_.Committed();
  }
  const uint64_t position = wal_.Position();
  lease.unlock();
  lease = std::unique_lock<std::mutex>();
  for (DeferredSync* d = tls_deferred; d != nullptr; d = d->outer_) {
    if (d->Covers(this)) {
      d->position_ = std::max(d->position_, position);
      return;
    }
  }
  wal_.WaitSynced(position);
}

// ---- DeferredSync ----

DeferredSync::DeferredSync(Database& db) : db_(&db), outer_(tls_deferred) { tls_deferred = this; }

DeferredSync::DeferredSync() : db_(nullptr), outer_(tls_deferred) { tls_deferred = this; }

bool DeferredSync::Covers(Database* db) {
  if (db_ == nullptr) db_ = db;
  return db_ == db;
}

DeferredSync::~DeferredSync() {
  tls_deferred = outer_;
  // No lease ended within a scope still without a database: nothing to
  // wait for.
  if (db_ == nullptr) return;
  for (DeferredSync* d = outer_; d != nullptr; d = d->outer_) {
    if (d->Covers(db_)) {
      d->position_ = std::max(d->position_, position_);
      return;
    }
  }
  db_->wal_.WaitSynced(position_);
}

}  // namespace talveron::store
