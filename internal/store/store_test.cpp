/*
 * Runs the store against real SQLite files and checks what is left on disk, in the log and in the
 * tables. The opening tests call Store::Open on paths inside a temporary folder and inspect error
 * texts, file modes and derived paths. The time, concurrency, lock and clock tests start from a
 * ready store made by the shared helpers, and several look beneath its API with plain SQL. Lock
 * tests hold the write lock from a second SQLite connection, while the crash test forks a writer
 * that reports its commits over a pipe until it is killed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The result is unsorted, which is enough here because callers expect either an empty folder or a
// single entry.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Debug level lets records of low severity through too. The writer is shared, so a test that keeps
// its own pointer can read the records afterwards.
log::Logger QuietLogger(std::shared_ptr<CaptureWriter> w) { return log::Logger::New(log::Level::kDebug, std::move(w)); }

TEST(StoreOpenTest, OnlyTheExactDriverNameIsAcceptedAndNothingIsTouched) {
  TempDir dir;
  std::string path = (dir.path() / "talveron.db").string();
  // The match is exact and case-sensitive. The empty folder checked after each try shows that the
  // driver is rejected before a database file is created.
  for (std::string driver : {"SQLite", "SQLITE", "sqlite3", "", "postgres"}) {
    auto st = Store::Open(driver, path, QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
    ASSERT_FALSE(st) << driver;
    EXPECT_EQ(st.error().Message(), "不支持的存储驱动 \"" + driver + "\"：首版仅支持 \"sqlite\"");
    EXPECT_TRUE(FolderEntries(dir.path()).empty()) << driver;
  }
}

TEST(StoreOpenTest, MissingFolderFailsAtConnectAndLeavesNothing) {
  TempDir dir;
  // The parent folder does not exist and Open must not create it, so the outer folder has to stay
  // empty after the failure.
  std::string path = (dir.path() / "missing" / "talveron.db").string();
  auto st = Store::Open("sqlite", path, QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("连接 SQLite " + path + " 失败: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("unable to open database file: No such file or directory"));
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(StoreOpenTest, ANonDatabaseFileFailsConfigurationAndIsKeptAsItWas) {
  TempDir dir;
  fs::path path = dir.path() / "talveron.db";
  // SQLite does not read a file's header on opening but on first use. A file without a valid
  // header therefore gets past connecting and is found out when WAL mode is switched on, which is
  // why the message names that step.
  const std::string garbage(4096, 'x');
  {
    std::ofstream out(path, std::ios::binary);
    out << garbage;
  }
  auto st = Store::Open("sqlite", path.string(), QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "配置 SQLite " + path.string() + " 失败: 启用 WAL 失败: file is not a database");
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, garbage);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"talveron.db"});
}

TEST(StoreOpenTest, NewDatabaseIsPrivateInWalModeWithBusyTimeout) {
  TempDir dir;
  auto capture = std::make_shared<CaptureWriter>();
  // The extra separators and the dot test path cleaning. DatabasePath must return the cleaned
  // form, while the log record checked further down must carry the path exactly as it was given.
  std::string path = dir.path().string() + "//./talveron.db";
  auto opened = Store::Open("sqlite", path, QuietLogger(capture), core::SystemClock());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& st = **opened;

  EXPECT_EQ(st.DatabasePath(), (dir.path() / "talveron.db").string());
  EXPECT_EQ(st.ArtifactDir(), (dir.path() / "artifacts").string());
  // Opening derives the artifact path but must not create the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "artifacts"));

  struct stat info{};
  ASSERT_EQ(::stat((dir.path() / "talveron.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  {
    // The block ends the use of this connection before the store is closed further down.
    auto s = st.db().Acquire();
    std::string mode;
    int64_t timeout = 0;
    ASSERT_TRUE(s.QueryRow("PRAGMA journal_mode", {}, [&](const Row& r) {
      mode = r.Text(0);
      return core::Ok();
    }));
    // The busy timeout is a setting of the connection and is not stored in the file, so it has to
    // be read through a connection of the store. The journal mode, in contrast, is kept in the
    // file.
    ASSERT_TRUE(s.QueryRow("PRAGMA busy_timeout", {}, [&](const Row& r) {
      timeout = r.Int(0);
      return core::Ok();
    }));
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(timeout, 5000);
    // A write makes SQLite create its WAL files, whose modes are checked next.
    ASSERT_TRUE(s.ExecScript("CREATE TABLE t (x INTEGER)"));
  }
  // The WAL and shared-memory files derive their mode from the database.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path p = dir.path() / (std::string("talveron.db") + suffix);
    // The stat serves as the existence test too, so a side file that is absent is skipped.
    if (::stat(p.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600) << suffix;
    }
  }

  auto records = capture->Records("元数据存储已连接");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["driver"], "sqlite");
  EXPECT_EQ(records[0]["path"], path);

  EXPECT_TRUE(st.Close());
  EXPECT_TRUE(st.Close());  // closing twice is harmless

  // An existing file opens again, stays in WAL mode and becomes private.
  ASSERT_EQ(::chmod((dir.path() / "talveron.db").c_str(), 0644), 0);
  auto again = Store::Open("sqlite", (dir.path() / "talveron.db").string(), QuietLogger(capture), core::SystemClock());
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(::stat((dir.path() / "talveron.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto s = (*again)->db().Acquire();
  std::string mode;
  ASSERT_TRUE(s.QueryRow("PRAGMA journal_mode", {}, [&](const Row& r) {
    mode = r.Text(0);
    return core::Ok();
  }));
  EXPECT_EQ(mode, "wal");
}

TEST(StoreOpenTest, RelativePathsKeepTheirFolderForArtifacts) {
  // Opening is not needed for the derived paths' shape, but Open is the
  // only place that computes them: use a relative path inside a temp dir.
  TempDir dir;
  // The working directory belongs to the whole process. It is put back straight after Open and
  // before the first assertion, because a failing ASSERT returns early and would leave later tests
  // in a folder that is about to be deleted.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directories("data");
  auto st = Store::Open("sqlite", "./data/../data//x.db", QuietLogger(std::make_shared<CaptureWriter>()),
                        core::SystemClock());
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Message();
  // The path is cleaned but stays relative: the leading dot, the step into data and back, and the
  // doubled slash all vanish, leaving data/x.db. The artifact folder is then its sibling.
  EXPECT_EQ((*st)->DatabasePath(), "data/x.db");
  EXPECT_EQ((*st)->ArtifactDir(), "data/artifacts");
}

TEST(StoreOpenTest, APathIsAFileNameNeverAUri) {
  TempDir dir;
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // Read as a URI, this would mean the file x.db opened read-only. Taken literally, the whole
  // string, question mark included, is the name of a new file.
  auto st =
      Store::Open("sqlite", "file:x.db?mode=ro", QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(dir.path() / "file:x.db?mode=ro"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.db"));
  auto s = (*st)->db().Acquire();
  EXPECT_TRUE(s.ExecScript("CREATE TABLE t (x INTEGER)"));  // not opened read-only
}

TEST(StoreTimeTest, TimesAreStoredInTheDatabaseFormAndReadBackInUtc) {
  auto ts = OpenTestStore();
  const core::Time half = core::Time::FromUnix(1797422400, 500000000);  // 2026-12-16 12:00:00.5 UTC
  const core::Time whole = core::Time::FromUnix(1797422400);
  {
    auto s = ts.Raw();
    // The two values cover both text forms: a fraction is written without trailing zeros, so
    // 500000000 ns becomes .5, and a whole second has no fraction at all.
    ASSERT_TRUE(
        s.Exec("INSERT INTO tokens (token, user_id, expires_at, created_at) VALUES ('a', 'u', ?, ?)", {half, whole}));
  }
  auto s = ts.Raw();
  ASSERT_TRUE(s.QueryRow("SELECT expires_at, created_at FROM tokens WHERE token = 'a'", {}, [&](const Row& r) {
    EXPECT_EQ(r.Text(0), "2026-12-16 12:00:00.5 +0000 UTC");
    EXPECT_EQ(r.Text(1), "2026-12-16 12:00:00 +0000 UTC");
    EXPECT_EQ(r.Time(0), half);
    EXPECT_EQ(r.Time(1), whole);
    return core::Ok();
  }));

  // applied_at holds SQLite's CURRENT_TIMESTAMP text, which is UTC.
  std::string text;
  core::Time applied;
  ASSERT_TRUE(s.QueryRow("SELECT applied_at FROM schema_migrations WHERE version = 1", {}, [&](const Row& r) {
    text = r.Text(0);
    applied = r.Time(0);
    return core::Ok();
  }));
  // Nineteen characters is the length of a date and time to the second with no zone, as in
  // 2026-12-16 12:00:00. The store's own format begins with the same nineteen, so its prefix can
  // be compared directly.
  ASSERT_EQ(text.size(), 19u) << text;
  EXPECT_EQ(applied.FormatDB().substr(0, 19), text);
  // Local time mistaken for UTC would be off by the zone's offset, which the one-hour limit
  // catches in zones further from UTC than that.
  EXPECT_LT(std::chrono::abs(core::Time::Now().Sub(applied)), std::chrono::hours(1));
}

TEST(StoreTimeTest, EveryAcceptedTextFormReadsAsTheSameInstant) {
  auto ts = OpenTestStore();
  const core::Time noon = core::Time::FromUnix(1797422400);  // 2026-12-16 12:00:00 UTC
  struct Case {
    const char* text;
    core::Time want;
  };
  // Forms without a zone count as UTC, and an offset is subtracted: 20:00 at +08:00 is 12:00 UTC.
  // A bare date means midnight, which is noon less 43200 seconds: 1797422400 - 43200 = 1797379200.
  const Case cases[] = {
      {"2026-12-16 12:00:00.5 +0000 UTC", noon.Add(std::chrono::milliseconds(500))},
      {"2026-12-16 12:00:00 +0000 UTC", noon},
      {"2026-12-16 12:00:00", noon},
      {"2026-12-16 12:00:00.123456789", noon.Add(std::chrono::nanoseconds(123456789))},
      {"2026-12-16 20:00:00+08:00", noon},
      {"2026-12-16 12:00:00.5+00:00", noon.Add(std::chrono::milliseconds(500))},
      {"2026-12-16T20:00:00+08:00", noon},
      {"2026-12-16T12:00:00Z", noon},
      {"2026-12-16T12:00:00.25Z", noon.Add(std::chrono::milliseconds(250))},
      {"2026-12-16T12:00:00", noon},
      {"2026-12-16 12:00:00Z", noon},
      {"2026-12-16 12:00", noon},
      {"2026-12-16T12:00", noon},
      {"2026-12-16", core::Time::FromUnix(1797379200)},
  };
  auto s = ts.Raw();
  for (const auto& c : cases) {
    // Selecting a bound parameter hands the text back without a table in between, so no column
    // type can alter it before it is parsed.
    ASSERT_TRUE(s.QueryRow("SELECT ?", {c.text}, [&](const Row& r) {
      auto t = r.OptTime(0);
      EXPECT_TRUE(t.has_value()) << c.text;
      if (t) {
        EXPECT_EQ(t->FormatRFC3339Nano(), c.want.FormatRFC3339Nano()) << c.text;
      }
      return core::Ok();
    }));
  }
  // NULL has two readings: OptTime gives no value, while Time gives the zero time.
  ASSERT_TRUE(s.QueryRow("SELECT NULL", {}, [&](const Row& r) {
    EXPECT_FALSE(r.OptTime(0).has_value());
    EXPECT_TRUE(r.Time(0).IsZero());
    return core::Ok();
  }));
}

// Each of 8 threads commits 25 transactions of one row, so 200 rows must exist in the end.
// Counting distinct ids as well shows that no id was given out twice.
TEST(StoreConcurrencyTest, EightThreadsWritingAtOnceAllSucceed) {
  auto ts = OpenTestStore();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        // Threads only count failures, and the main thread checks the total after joining them.
        // The transaction object lives for one round of the loop, so it is gone before the next
        // one begins.
        auto tx = ts->db().Begin();
        if (!tx ||
            !tx->Exec("INSERT INTO settings_audit (user_id, action, created_at) VALUES (?, 'write', ?)",
                      {"u" + std::to_string(i), core::Time::Now()}) ||
            !tx->Commit()) {
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = ts.Raw();
  ASSERT_TRUE(s.QueryRow("SELECT count(*), count(DISTINCT id) FROM settings_audit", {}, [&](const Row& r) {
    EXPECT_EQ(r.Int(0), 200);
    EXPECT_EQ(r.Int(1), 200);
    return core::Ok();
  }));
}

// A second connection, as another process would hold it.
class OtherConnection {
 public:
  // The flags leave out SQLITE_OPEN_CREATE, so the database must already exist; a wrong path fails
  // here and does not produce an empty file.
  explicit OtherConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~OtherConnection() { sqlite3_close_v2(h_); }
  // Returns SQLite's own result code, so callers can tell a lock that was taken from one that was
  // refused.
  int Exec(const char* sql) { return sqlite3_exec(h_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* h_ = nullptr;
};

// Whether the thread is asleep in a sleep call: SQLite's busy handler
// sleeps so between its tries for a held lock.
bool Sleeping(pid_t tid) {
  // For a blocked thread, Linux puts the system call number first in this file. A thread that is
  // not blocked shows the word running, which does not parse as a number, so the answer is then
  // false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(in >> call)) return false;
  // Both calls are accepted because a sleep may reach the kernel through either one.
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

TEST(StoreLockTest, AStatementWaitsForALockThatIsReleasedInTime) {
  auto ts = OpenUnmigratedTestStore();
  OtherConnection other(ts.DatabasePath());
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
  // migration is certain to meet it.
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  std::atomic<pid_t> migrating{0};
  core::Status st = core::Ok();
  std::thread migrate([&] {
    // The thread id is published before Migrate starts. Until then it is 0, which the loop below
    // takes as not started yet.
    migrating = ::gettid();
    st = ts->Migrate();
  });
  // The lock is released once the migration waits for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Watching for the sleep proves that the migration really met the lock, which a fixed delay
  // could not. The 20 s limit keeps the test from hanging if no sleep is seen; the lock is then
  // released anyway.
  while (!(migrating != 0 && Sleeping(migrating)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  other.Exec("COMMIT");
  // The status is a plain variable written by the thread, so it may be read only after the join.
  migrate.join();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(StoreLockTest, AStatementAgainstAHeldLockFailsWithAWrappedBusyError) {
  auto ts = OpenUnmigratedTestStore();
  OtherConnection other(ts.DatabasePath());
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  {
    // The store waits 5 s for a lock; this test shortens the wait.
    auto conn = ts->db().Acquire();
    int64_t timeout = 0;
    ASSERT_TRUE(conn.QueryRow("PRAGMA busy_timeout", {}, [&](const Row& row) {
      timeout = row.Int(0);
      return core::Ok();
    }));
    EXPECT_EQ(timeout, 5000);
    // This setting belongs to one SQLite connection, so it shortens the wait just for statements
    // that run on this connection.
    ASSERT_TRUE(conn.Exec("PRAGMA busy_timeout = 100"));
  }
  auto st = ts->Migrate();  // waits for the busy timeout, then gives up
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "创建 schema_migrations 表失败: database is locked");
  // The message is wrapped in context, yet the SQLite code must remain reachable through the error
  // so that callers can recognise a busy database without comparing text.
  const SqliteError* code = st.error().As<SqliteError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_BUSY);
  ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
  // Once the lock is gone the same store migrates, so the failed try left nothing in its way.
  EXPECT_TRUE(ts->Migrate());
}

// A writer killed with SIGKILL between and during commits leaves a sound
// database holding every row it reported as committed.
TEST(StoreCrashTest, KilledWriterLeavesEveryCommittedRow) {
  TempDir dir;
  const std::string path = (dir.path() / "talveron.db").string();
  {
    auto st = Store::Open("sqlite", path, QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Migrate());
    // The store is closed before the fork, because an open SQLite connection must not be carried
    // into a child process. Parent and child each open their own.
    ASSERT_TRUE((*st)->Close());
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit or the kill. A normal return would run the TempDir
  // destructor in the child and delete the database under the parent. The differing exit codes
  // tell which step failed.
  if (pid == 0) {
    ::close(fds[0]);
    auto st = Store::Open("sqlite", path, QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
    if (!st) ::_exit(2);
    Database& db = (*st)->db();
    for (int64_t i = 1;; ++i) {
      {
        auto tx = db.Begin();
        if (!tx) ::_exit(3);
        // Batch i is five rows in one transaction, all with i as user_id. A batch with fewer rows
        // would betray a commit that was applied in part.
        for (int k = 0; k < 5; ++k) {
          if (!tx->Exec("INSERT INTO settings_audit (user_id, action, detail, created_at) VALUES (?, 'crash', ?, ?)",
                        {std::to_string(i), std::string(200, 'd'), core::Time::Now()})) {
            ::_exit(4);
          }
        }
        if (!tx->Commit()) ::_exit(5);
      }
      // The number is sent after its commit, so a number in the pipe stands for a batch that was
      // committed. A kill between the two steps leaves a committed batch unreported, which the
      // final check allows.
      int64_t committed = i;
      if (::write(fds[1], &committed, sizeof committed) != sizeof committed) ::_exit(6);
    }
  }
  ::close(fds[1]);
  int64_t last = 0;
  // The parent has closed its copy of the write end, so a writer that dies early makes read return
  // 0 and fails the assertion below, where it would otherwise block forever.
  while (last < 300) {
    int64_t v = 0;
    ssize_t n = ::read(fds[0], &v, sizeof v);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof v)) << "writer ended early";
    last = v;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Shows that the writer was ended by a signal and had not already left through one of its _exit
  // calls.
  EXPECT_TRUE(WIFSIGNALED(status));
  // Anything the writer still reported before dying was committed too.
  for (int64_t v = 0; ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);) last = v;
  ::close(fds[0]);

  // The killed writer never closed its database, so this open has to recover what its commits left
  // in the WAL.
  auto st = Store::Open("sqlite", path, QuietLogger(std::make_shared<CaptureWriter>()), core::SystemClock());
  ASSERT_TRUE(st) << st.error().Message();
  auto s = (*st)->db().Acquire();
  std::string check;
  ASSERT_TRUE(s.QueryRow("PRAGMA integrity_check", {}, [&](const Row& r) {
    check = r.Text(0);
    return core::Ok();
  }));
  EXPECT_EQ(check, "ok");
  std::set<int64_t> batches;
  ASSERT_TRUE(
      s.Query("SELECT CAST(user_id AS INTEGER), count(*) FROM settings_audit GROUP BY user_id", {}, [&](const Row& r) {
        EXPECT_EQ(r.Int(1), 5) << "batch " << r.Int(0) << " is torn";
        batches.insert(r.Int(0));
        return core::Ok();
      }));
  // Only batches up to the last reported one are required. Later ones may exist, but like the rest
  // they must have their five rows.
  for (int64_t i = 1; i <= last; ++i) EXPECT_TRUE(batches.count(i)) << "committed batch " << i << " lost";
}

// The times the store stamps by itself come from the clock given to Open.
TEST(StoreClockTest, StampsComeFromTheGivenClock) {
  const core::Time start = core::Time::FromUnix(1797422400);
  // The clock moves by hand, so stamps can be compared exactly: the key is set at 1797422400, the
  // audit entry is written 5 s later and the project 10 s after the start.
  core::FakeClock clock(start);
  auto ts = OpenTestStore(clock);
  Users users(*ts);
  ASSERT_TRUE(users.SetKey("deepseek", "sk-1"));
  clock.Advance(std::chrono::seconds(5));
  AuditEntry entry;
  entry.user_id = "u1";
  entry.action = "settings.key_set";
  entry.detail = "deepseek";
  ASSERT_TRUE(users.InsertAudit(entry));
  clock.Advance(std::chrono::seconds(5));
  auto project = Projects(*ts).CreateProject("u1", "仓库");
  ASSERT_TRUE(project) << project.error().Message();

  auto keys = users.ListKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].updated_at, start);
  auto audit = users.ListAudit(-1);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].created_at, core::Time::FromUnix(1797422405));
  EXPECT_EQ(project->created_at, core::Time::FromUnix(1797422410));
  EXPECT_EQ(project->updated_at, core::Time::FromUnix(1797422410));
}

}  // namespace
}  // namespace talveron::store
