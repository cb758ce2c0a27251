// The migration runner: history check, one transaction per missing
// migration, then the default projects.
#include "internal/store/migrate.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"

namespace talveron::store {
namespace {

constexpr const char* kCreateSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Every recorded migration must be one of this build's (or the accepted
// earlier name of version 32). Missing versions are no error.
core::Status ValidateMigrationHistory(Conn& s) {
  std::map<int64_t, std::string_view> known;
  for (const auto& m : migration::List()) known.emplace(m.version, m.name);

  struct Recorded {
    int64_t version;
    std::string name;
  };
  std::vector<Recorded> rows;
  std::optional<core::Error> scan_error;
  auto st = s.Query("SELECT version, name FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    if (r.IsNull(0) || r.IsNull(1)) {
      scan_error = core::Error::New("version 或 name 为 NULL");
      return core::Status(core::Fail(*scan_error));
    }
    rows.push_back({r.Int(0), r.Text(1)});
    return core::Ok();
  });
  if (scan_error) return core::Fail(core::Error::Wrap("扫描数据库迁移历史失败", *scan_error));
  if (!st) return core::Fail(core::Error::Wrap("读取数据库迁移历史失败", st.error()));

  for (const auto& row : rows) {
    if (row.version == 32 && row.name == migration::kLegacyV32Name) continue;
    auto it = known.find(row.version);
    if (it == known.end() || it->second != row.name) {
      return core::Fail(core::Error::WrapText(
          fmt::format("{}: 数据库迁移 v{}({}) 不属于当前 schema，请运行 talveron init --reset-data",
                      ErrSchemaIncompatible.Message(), row.version, row.name),
          ErrSchemaIncompatible));
    }
  }
  return core::Ok();
}

core::Result<bool> IsApplied(Conn& s, int version) {
  auto found =
      s.QueryRow("SELECT 1 FROM schema_migrations WHERE version = ?", {version}, [](const Row&) { return core::Ok(); });
  if (!found) return core::Fail(core::Error::Wrap(fmt::format("查询迁移版本 v{} 失败", version), found.error()));
  return *found;
}

}  // namespace

core::Status Store::Migrate() {
  if (auto st = migration::ApplyUpTo(*this, migration::List().back().version); !st) return st;
  return Projects(*this).EnsureMigratedDefaultProjects();
}

core::Status migration::ApplyUpTo(Store& store, int last_version) {
  {
    auto s = store.db().Acquire();
    if (auto st = s.ExecScript(kCreateSchemaMigrations); !st) {
      return core::Fail(core::Error::Wrap("创建 schema_migrations 表失败", st.error()));
    }
    if (auto st = ValidateMigrationHistory(s); !st) return st;
  }

  for (const auto& m : migration::List()) {
    if (m.version > last_version) break;
    {
      auto s = store.db().Acquire();
      auto applied = IsApplied(s, m.version);
      if (!applied) return core::Fail(applied.error());
      if (*applied) {
        store.logger().Debug("迁移已应用，跳过", {{"version", m.version}, {"name", m.name}});
        continue;
      }
    }

    auto tx = store.db().Begin();
    if (!tx) return core::Fail(core::Error::Wrap("开启迁移事务失败", tx.error()));
    if (auto st = m.step(*tx); !st) {
      tx->Rollback();
      return core::Fail(core::Error::Wrap(fmt::format("执行迁移 v{}({}) 失败", m.version, m.name), st.error()));
    }
    if (auto r = tx->Exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {m.version, m.name}); !r) {
      tx->Rollback();
      return core::Fail(core::Error::Wrap(fmt::format("记录迁移 v{}({}) 失败", m.version, m.name), r.error()));
    }
    if (auto st = tx->Commit(); !st) {
      return core::Fail(core::Error::Wrap(fmt::format("提交迁移 v{}({}) 失败", m.version, m.name), st.error()));
    }
    store.logger().Info("数据库迁移已执行", {{"version", m.version}, {"name", m.name}});
  }
  return core::Ok();
}

}  // namespace talveron::store
