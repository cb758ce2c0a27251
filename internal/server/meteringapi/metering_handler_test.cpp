// GET /api/v1/metering/summary and /api/v1/metering/traces/{id} over HTTP on
// 127.0.0.1, behind the real router and authentication gate, against a
// migrated store and a clock that stands still.
#include "internal/server/meteringapi/metering_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/store/metering.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::meteringapi {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Now is 2026-12-16T12:00:00Z.
class MeteringRoutesTest : public ::testing::Test {
 protected:
  // The server runs on the system clock, while metering_ reads clock_. Windows are therefore
  // measured from a fixed noon, and the expected times do not depend on when the test runs.
  void SetUp() override {
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {MeteringRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }

  // Stores one record dated ago before the fixed now. Role and purpose are constant, so rows are
  // told apart by model, agent, trace and figures.
  void Record(const std::string& trace, const std::string& model, const std::string& agent, int64_t total, double cost,
              core::Duration ago) {
    store::Metering m;
    m.trace_id = trace;
    m.agent = agent;
    m.role = "leader";
    m.model = model;
    m.purpose = "chat";
    m.prompt_tokens = total / 2;
    // The remainder rather than a second half, so an odd total still adds up: 7 splits into 3 and
    // 4.
    m.completion_tokens = total - total / 2;
    m.total_tokens = total;
    m.cost_estimate = cost;
    m.created_at = clock_.Now().Add(-ago);
    auto inserted = store::MeteringLog(*ts_).InsertMetering(m);
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }
  http::ClientResponse Get(const std::string& target) { return server_->Do("GET", target); }

  // Each layer is built on members above it, so the order must stay. Destruction runs backwards
  // and takes the server down before the handler.
  store::TestStore ts_ = store::OpenTestStore();
  core::FakeClock clock_{store::kT0};
  store::MeteringLog rows_{*ts_};
  app::Metering metering_{rows_, clock_};
  MeteringHandler handler_{metering_, ts_.logger};
  std::unique_ptr<api::TestAPIServer> server_;
};

TEST_F(MeteringRoutesTest, SummaryOfTheWindow) {
  Record("tr-1", "gpt", "leader", 30, 0.25, minutes(10));
  Record("tr-1", "gpt", "leader", 10, 1.75, minutes(80));
  // The ages of 89 and 91 minutes lie on either side of the 90 minute window and pin down its
  // edge.
  Record("tr-2", "claude", "robot", 100, 0.125, minutes(89));
  Record("tr-3", "gpt", "leader", 1000, 9, minutes(91));  // outside 90m
  Record("tr-4", "old", "leader", 5, 0, hours(25));       // outside 24h

  auto r = Get("/api/v1/metering/summary?window=90m");
  ASSERT_EQ(r.status, 200) << r.body;
  // The two gpt records merge into one row: 30 + 10 = 40 tokens and 0.25 + 1.75 = 2. These costs
  // are exact in binary, so the sum prints without rounding noise. The claude row comes first with
  // 100 tokens, despite fewer calls and a lower cost.
  EXPECT_EQ(r.body, R"({"rows":[)"
                    R"({"model":"claude","agent":"robot","purpose":"chat","calls":1,"prompt_tokens":50,)"
                    R"("completion_tokens":50,"total_tokens":100,"cost_estimate":0.125},)"
                    R"({"model":"gpt","agent":"leader","purpose":"chat","calls":2,"prompt_tokens":20,)"
                    R"("completion_tokens":20,"total_tokens":40,"cost_estimate":2}],)"
                    R"("since":"2026-12-16T10:30:00Z","window":"1h30m0s"})"
                    "\n");

  auto day = core::Parse(Get("/api/v1/metering/summary").body);
  ASSERT_TRUE(day);
  EXPECT_EQ((*day)["window"], "24h0m0s");
  EXPECT_EQ((*day)["since"], "2026-12-15T12:00:00Z");
  ASSERT_EQ((*day)["rows"].size(), 2u);
  // The wider window takes in the record of 1000 tokens, so gpt now has 30 + 10 + 1000 = 1040 and
  // moves ahead of claude. The record 25 hours old stays out, which leaves two rows.
  EXPECT_EQ((*day)["rows"][0]["total_tokens"], 1040);

  struct Case {
    std::string window;
    std::string text;
  };
  // Pairs a window as typed with the form the answer must give. Fractions are resolved, "1.5h" to
  // "1h30m0s", and hours are not folded into days, so "168h" keeps its hours.
  for (const Case& c : std::vector<Case>{{"", "24h0m0s"},
                                         {"1.5h", "1h30m0s"},
                                         {"168h", "168h0m0s"},
                                         {"45s", "45s"},
                                         {"1.5s", "1.5s"},
                                         {"500ms", "500ms"},
                                         {"1h30m", "1h30m0s"}}) {
    auto answer = core::Parse(Get("/api/v1/metering/summary?window=" + c.window).body);
    ASSERT_TRUE(answer) << c.window;
    EXPECT_EQ((*answer)["window"], c.text) << c.window;
  }

  // The newest record is 10 minutes old, so a one minute window is empty; rows must then be [] and
  // not null.
  auto quiet = Get("/api/v1/metering/summary?window=1m");
  EXPECT_EQ(quiet.body, R"({"rows":[],"since":"2026-12-16T11:59:00Z","window":"1m0s"})"
                        "\n");
}

TEST_F(MeteringRoutesTest, BadWindowsAreRefused) {
  // Covers an unknown unit ("1d"), a missing unit ("90"), trailing text ("1h-") and values that
  // are not positive. The last one is about 3.6e23 nanoseconds, far beyond int64, and must be
  // refused rather than wrap around.
  for (const std::string window : {"1d", "0", "-1h", "0s", "abc", "90", "1h-", "99999999999h"}) {
    auto r = Get("/api/v1/metering/summary?window=" + window);
    EXPECT_EQ(r.status, 400) << window << ": " << r.body;
    auto body = core::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["error"]["code"], "BAD_REQUEST");
    const std::string message = (*body)["error"]["message"];
    EXPECT_TRUE(message.starts_with("window 参数非法")) << message;
    for (const char* example : {"1h", "24h", "168h"}) EXPECT_NE(message.find(example), std::string::npos) << message;
  }
}

TEST_F(MeteringRoutesTest, RecordsOfATraceOldestFirst) {
  Record("tr-1", "gpt", "leader", 30, 0.5, minutes(3));
  // Lies in time between the two records of "tr-1", so it would show up in the middle if the trace
  // filter failed.
  Record("tr-2", "gpt", "leader", 7, 0, minutes(2));
  Record("tr-1", "claude", "robot", 10, 0.25, minutes(1));

  auto all = Get("/api/v1/metering/traces/tr-1");
  ASSERT_EQ(all.status, 200) << all.body;
  // Totals of 30 and 10 split evenly into 15 and 5, and the ages of 3 and 1 minutes give 11:57 and
  // 11:59.
  EXPECT_EQ(all.body, R"({"page":1,"page_size":50,"records":[)"
                      R"({"trace_id":"tr-1","agent":"leader","role":"leader","model":"gpt","purpose":"chat",)"
                      R"("prompt_tokens":15,"completion_tokens":15,"total_tokens":30,"cost_estimate":0.5,)"
                      R"("created_at":"2026-12-16T11:57:00Z"},)"
                      R"({"trace_id":"tr-1","agent":"robot","role":"leader","model":"claude","purpose":"chat",)"
                      R"("prompt_tokens":5,"completion_tokens":5,"total_tokens":10,"cost_estimate":0.25,)"
                      R"("created_at":"2026-12-16T11:59:00Z"}],"total":2})"
                      "\n");

  // Page 2 of size 1 skips the older gpt record and leaves the claude one, with the total still 2.
  auto second = core::Parse(Get("/api/v1/metering/traces/tr-1?page=2&page_size=1").body);
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)["records"].size(), 1u);
  EXPECT_EQ((*second)["records"][0]["model"], "claude");
  EXPECT_EQ((*second)["total"], 2);
  EXPECT_EQ(core::Parse(Get("/api/v1/metering/traces/tr-1?page_size=150").body).value()["page_size"], 100);

  // An unknown trace is not an error: the answer is 200 with an empty array and a total of 0.
  auto unknown = Get("/api/v1/metering/traces/tr-none");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"page":1,"page_size":50,"records":[],"total":0})"
                          "\n");
}

}  // namespace
}  // namespace talveron::server::meteringapi
