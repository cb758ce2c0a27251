/*
 * Pins the text form of stop details and the JSON form of StopEvidence, both of which are compared
 * as whole strings.
 */
#include "internal/robotruntime/launcher.h"

#include <gtest/gtest.h>

namespace talveron::robotruntime {
namespace {

TEST(DetailsTextTest, Forms) {
  // The first three cases are null, an empty object and a list, which look alike in the text. The
  // numbers sit at the edges of the plain form: 0.0001 has exponent -4 and stays plain, 0.00001
  // has -5 and does not; 1e6 is already too large, and 100.0 loses its fraction.
  const std::vector<std::pair<core::Json, std::string>> cases = {
      {core::Json(), "map[]"},
      {core::Json::object(), "map[]"},
      {core::Json::array({1}), "map[]"},
      {core::Json{{"safe", true}, {"reason", "hold lost"}, {"b", nullptr}}, "map[b:<nil> reason:hold lost safe:true]"},
      {core::Json{{"n", 3},
                  {"neg", -2},
                  {"f", 1.5},
                  {"big", 1e6},
                  {"wide", 1234567.0},
                  {"tiny", 0.00001},
                  {"small", 0.0001},
                  {"whole", 100.0}},
       "map[big:1e+06 f:1.5 n:3 neg:-2 small:0.0001 tiny:1e-05 whole:100 wide:1.234567e+06]"},
      {core::Json{{"z", core::Json{{"y", 1}, {"x", core::Json::array({"a", false})}}}, {"a", core::Json::object()}},
       "map[a:map[] z:map[x:[a false] y:1]]"},
  };
  for (const auto& [details, want] : cases) EXPECT_EQ(DetailsText(details), want) << details.dump();
}

TEST(StopEvidenceTest, JsonForm) {
  // Empty details vanish, while "confirmed" is written even when false.
  EXPECT_EQ(ToJson(StopEvidence{false, core::Json::object()}).dump(), R"({"confirmed":false})");
  StopEvidence read;
  ASSERT_TRUE(FromJson(core::Json::parse(R"({"confirmed":true,"details":{"safe":true}})"), read));
  EXPECT_TRUE(read.confirmed);
  EXPECT_EQ(ToJson(read).dump(), R"({"confirmed":true,"details":{"safe":true}})");
}

}  // namespace
}  // namespace talveron::robotruntime
