/*
 * Checks the segment rule against a table of inputs and exact outputs.
 */
#include "internal/pilot/safepath/segment.h"

#include <gtest/gtest.h>

namespace talveron::pilot::safepath {
namespace {

TEST(SafePilotSegment, NeverNamesAnotherFolder) {
  // "..." passes unchanged because only one and two dots are special; "..\" is already ".._" when
  // the dot check runs.
  const std::pair<std::string, std::string> cases[] = {
      {"my/skill", "my_skill"}, {"a\\b/c", "a_b_c"}, {".", "_"}, {"..", "__"}, {"../x", ".._x"},
      {"...", "..."},           {"1.0.0", "1.0.0"},  {"", ""},   {"/", "_"},   {"..\\", ".._"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafePilotSegment(in), want) << in;
}

}  // namespace
}  // namespace talveron::pilot::safepath
