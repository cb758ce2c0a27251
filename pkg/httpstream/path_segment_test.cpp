/*
 * Compares EscapePathSegment's exact output for kept, reserved, non-ASCII and empty text.
 */
#include "pkg/httpstream/path_segment.h"

#include <gtest/gtest.h>

namespace talveron::httpstream {
namespace {

TEST(EscapePathSegment, OneSegmentWhateverTheText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "/" is 0x2F, so its halves 2 and F give "%2F"; "中" is three bytes and gives three groups.
  const Case cases[] = {
      {"aZ9-._~$&+:=@", "aZ9-._~$&+:=@"}, {"a/b", "a%2Fb"}, {"a/b;c,d?e f%#", "a%2Fb%3Bc%2Cd%3Fe%20f%25%23"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talveron::httpstream
