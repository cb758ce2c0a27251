#include "pkg/core/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace talveron::core {
namespace {

TEST(EscapeHTML, ReplacesTheFiveMarkupCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b", "a&amp;b"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},  // escaped again, never taken as a reference
      {"仓库 <1>", "仓库 &lt;1&gt;"},
      {"a\xff", "a\xff"},  // bytes that are not UTF-8 pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talveron::core
