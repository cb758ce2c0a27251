#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/migrate.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadExpectedSchema() {
  std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "testdata" / "schema.txt";
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Dump(const TestStore& ts) {
  auto s = ts.Raw();
  auto dump = DumpSchema(s);
  EXPECT_TRUE(dump) << dump.error().Message();
  return dump ? *dump : "";
}

struct HistoryRow {
  int64_t version;
  std::string name;
};

std::vector<HistoryRow> History(const TestStore& ts) {
  std::vector<HistoryRow> rows;
  auto s = ts.Raw();
  EXPECT_TRUE(s.Query("SELECT version, name FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    rows.push_back({r.Int(0), r.Text(1)});
    return core::Ok();
  }));
  return rows;
}

TEST(MigrateTest, NewDatabaseEndsWithTheDocumentedSchema) {
  auto ts = OpenTestStore();
  std::string expected = ReadExpectedSchema();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Dump(ts), expected);
}

}  // namespace
}  // namespace talveron::store
