// Test support for the store: a migrated store in a temporary folder, a log
// capture, direct access to the connection and a schema dump.
//
//   auto ts = OpenTestStore();          // migrated, in a fresh temp folder
//   Users(*ts).CreateUser(...);         // an area of the store
//   auto s = ts.Raw();                  // plain connection for test SQL
//   ts.log->Records("迁移已应用，跳过");   // captured log records
//
// Everything is removed when the TestStore goes out of scope.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store.h"
#include "pkg/core/clock.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/log/log.h"

namespace talveron::store {

// Keeps every log line written to it.
class CaptureWriter : public log::Writer {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // The parsed records whose "msg" is msg, in order.
  std::vector<core::Json> Records(std::string_view msg) const;
  void Clear();

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> lines_;
};

// A new, uniquely named folder under the system temp folder (mode 0700),
// removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store opened at <temp folder>/talveron.db with a debug-level logger
// that writes into log. Members are destroyed in reverse order: the store
// is closed before the folder is removed.
struct TestStore {
  TempDir dir;
  std::shared_ptr<CaptureWriter> log;
  log::Logger logger;
  std::unique_ptr<Store> store;

  Store* operator->() const { return store.get(); }
  Store& operator*() const { return *store; }
  // A plain lease of the store's connection, for test SQL. Release it
  // before calling an operation of the store.
  Conn Raw() const { return store->db().Acquire(); }
  std::string DatabasePath() const { return (dir.path() / "talveron.db").string(); }
};

// Opens and migrates a store in a fresh temp folder, stamping times from
// clock (which must outlive the store). Aborts the test program with a
// message when that fails.
TestStore OpenTestStore(const core::Clock& clock = core::SystemClock());
// The same without Migrate: the database has no tables yet.
TestStore OpenUnmigratedTestStore();
// Lets the store's connection commit without waiting for the disk
// (synchronous = OFF), for a test that writes thousands of rows one commit
// at a time where the sync of each commit is not what it checks. What the
// store reads back is the same; only a crash of the machine could lose it.
void CommitWithoutSync(const TestStore& ts);
// The same for a store opened elsewhere (a test's running server).
void CommitWithoutSync(Store& store);

// The instant unix_seconds (and nanos) after the epoch.
core::Time At(int64_t unix_seconds, int64_t nanos = 0);
// 2026-12-16 12:00:00 UTC, the usual start of a test's clock.
inline const core::Time kT0 = At(1797422400);

// A text dump of the schema: every table except SQLite's own, in name
// order, with its columns (pragma_table_info), table checks, foreign keys,
// unique constraints and indexes (pragma_index_list / pragma_index_xinfo,
// the condition of partial indexes). The layout is the one of
// internal/store/testdata/schema.txt.
core::Result<std::string> DumpSchema(Conn& s);

}  // namespace talveron::store
