// Paging parameters and the shared answers of handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/server/http/handlers/answers.h"
#include "internal/server/http/handlers/paging.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"

namespace talveron::server::http::handlers {
namespace {

// Both fields are checked in each row, so a row about one parameter also shows the other at its
// default. Defaults come before the cap: page_size=500 becomes 200 under kMaxPageSize but 100
// under kMaxListPageSize. The 20-digit page overflows int64_t, which ParseInt answers with the
// largest value rather than 0, so it does not fall back to page 1.
TEST(ParsePageLimit, BadValuesTakeTheirDefaults) {
  struct Case {
    const char* query;
    int64_t max;
    int64_t page, size;
  } cases[] = {
      {"", kMaxPageSize, 1, 50},
      {"page=0", kMaxPageSize, 1, 50},
      {"page=-3", kMaxPageSize, 1, 50},
      {"page=abc", kMaxPageSize, 1, 50},
      {"page=%2B2", kMaxPageSize, 2, 50},
      {"page=+2", kMaxPageSize, 1, 50},  // a raw + is a blank
      {"page=3&page=9", kMaxPageSize, 3, 50},
      {"page=2x", kMaxPageSize, 1, 50},
      {"page_size=0", kMaxPageSize, 1, 50},
      {"page_size=x", kMaxPageSize, 1, 50},
      {"page_size=500", kMaxPageSize, 1, 200},
      {"page_size=500", kMaxListPageSize, 1, 100},
      {"page_size=1", kMaxPageSize, 1, 1},
      {"page=99999999999999999999&page_size=10", kMaxPageSize, std::numeric_limits<int64_t>::max(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r;
    r.query = Query::Parse(c.query);
    Page p = ParsePageLimit(r, c.max);
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.size, c.size);
  }
}

TEST(Page, AnOffsetThatDoesNotFitGivesAnEmptyPage) {
  EXPECT_EQ((Page{1, 50}).Offset(), 0);
  EXPECT_EQ((Page{3, 50}).Offset(), 100);
  // The product 200 * (INT64_MAX - 1) overflows, so Offset returns INT64_MAX instead of a wrapped,
  // possibly negative number.
  EXPECT_EQ((Page{std::numeric_limits<int64_t>::max(), 200}).Offset(), std::numeric_limits<int64_t>::max());
}

// The errors come bare, wrapped once and wrapped twice, so a match on the outermost error alone
// would fail here. The 404 case depends on the caller: its error is passed in as an argument,
// while the others are store constants.
TEST(WriteConversationWriteError, MapsTheRefusalsThroughTheirWrapping) {
  const core::Error session_not_found = core::Error::New("会话不存在");
  struct Case {
    core::Error err;
    int status;
    const char* code;
  } cases[] = {
      {core::Error::Wrap("读取会话失败", session_not_found), 404, "CHAT_SESSION_NOT_FOUND"},
      {core::Error::Wrap("写入失败", store::ErrConversationArchived), 409, "CONVERSATION_ARCHIVED"},
      {store::ErrProjectArchived, 409, "PROJECT_ARCHIVED"},
      {core::Error::Wrap("x", core::Error::Wrap("y", store::ErrProjectInactive)), 409, "PROJECT_INACTIVE"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    ASSERT_TRUE(WriteConversationWriteError(w, c.err, session_not_found)) << c.code;
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), ::testing::HasSubstr(c.code));
  }
  // For an error outside the mapping the writer must stay untouched, so that the caller can still
  // send its own answer. Status 0 proves it, since even a bare Write would have recorded 200.
  RecordingWriter w;
  EXPECT_FALSE(WriteConversationWriteError(w, store::ErrNotFound, session_not_found));
  EXPECT_EQ(w.status(), 0);
  EXPECT_EQ(w.body(), "");
}

// Valid text comes out compact, without the blank after the colon. Empty and broken text give
// whatever fallback was passed.
TEST(RawJSONOr, KeepsValidTextAndFallsBackOtherwise) {
  EXPECT_EQ(core::Marshal(RawJSONOr("{\"a\": 1}", "{}")), "{\"a\":1}");
  EXPECT_EQ(core::Marshal(RawJSONOr("", "{}")), "{}");
  EXPECT_EQ(core::Marshal(RawJSONOr("{broken", "null")), "null");
}

}  // namespace
}  // namespace talveron::server::http::handlers
