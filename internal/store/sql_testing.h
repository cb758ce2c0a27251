// Plain SQL against a test store, for arranging rows and checking them.
// Included by tests only (uses GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"

namespace talveron::store::sqltest {

// Runs one statement; a failure fails the current test.
inline void ExecSQL(const TestStore& ts, std::string_view sql, const std::vector<Arg>& args = {}) {
  auto s = ts.Raw();
  auto r = s.Exec(sql, args);
  ASSERT_TRUE(r) << r.error().Message() << " in " << sql;
}

// The integer in the first column of the first row (-1 when there is none).
inline int64_t QueryInt(const TestStore& ts, std::string_view sql, const std::vector<Arg>& args = {}) {
  auto s = ts.Raw();
  int64_t n = -1;
  auto r = s.QueryRow(sql, args, [&](const Row& row) {
    n = row.Int(0);
    return core::Ok();
  });
  EXPECT_TRUE(r && *r) << sql;
  return n;
}

// The text in the first column of the first row ("" when there is none).
inline std::string QueryText(const TestStore& ts, std::string_view sql, const std::vector<Arg>& args = {}) {
  auto s = ts.Raw();
  std::string out;
  auto r = s.QueryRow(sql, args, [&](const Row& row) {
    out = row.Text(0);
    return core::Ok();
  });
  EXPECT_TRUE(r && *r) << sql;
  return out;
}

}  // namespace talveron::store::sqltest
