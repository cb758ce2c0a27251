/*
 * Tests the text helpers and the choice of proxy from the environment. The proxy test changes
 * variables of the whole process, so it works under a ProxyEnv, which clears them at the start and
 * puts the old values back at the end.
 */
#include "pkg/httpstream/curl_setup.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/env.h"

namespace talveron::httpstream {
namespace {

TEST(CurlSetup, MediaTypeAndSafeUrl) {
  EXPECT_EQ(MediaType(" Text/Event-Stream; charset=utf-8"), "text/event-stream");
  EXPECT_EQ(MediaType("application/json"), "application/json");
  EXPECT_EQ(MediaType(""), "");

  EXPECT_EQ(SafeUrl("https://user:pw@api.example.com/v1/chat?key=secret#frag"), "https://api.example.com/v1/chat");
  // The colon before a port is kept, since only an "@" marks user information.
  EXPECT_EQ(SafeUrl("http://host:8080/mcp"), "http://host:8080/mcp");
  EXPECT_EQ(SafeUrl("host/path@x"), "host/path@x");  // an @ in the path is no user information
}

// Sets the proxy variables of the test and restores them afterwards.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* name : kNames) {
      // Saved before the variable is unset, in kNames order, because the destructor pairs the two
      // lists by index. An unset variable is saved as an empty optional and is unset again later.
      saved_.push_back(core::env::Lookup(name));
      (void)core::env::Unset(name);  // only tests' own state
    }
  }
  ~ProxyEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        (void)core::env::Set(kNames[i], *saved_[i]);  // restoring: a failure changes nothing to check
      } else {
        (void)core::env::Unset(kNames[i]);
      }
    }
  }

  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(CurlSetup, ProxyFromTheEnvironment) {
  // Must come before the first check, or proxy settings of the machine would show through. Its
  // destructor also runs when an ASSERT leaves the test early.
  ProxyEnv env;
  EXPECT_EQ(ProxyFor("http://a"), "");
  EXPECT_EQ(NoProxy(), "");

  ASSERT_TRUE(core::env::Set("HTTP_PROXY", "http://upper:1"));
  EXPECT_EQ(ProxyFor("http://a"), "");  // never the upper-case name for http
  ASSERT_TRUE(core::env::Set("http_proxy", "http://lower:1"));
  EXPECT_EQ(ProxyFor("HTTP://a"), "http://lower:1");

  ASSERT_TRUE(core::env::Set("HTTPS_PROXY", "http://secure:2"));
  EXPECT_EQ(ProxyFor("https://a"), "http://secure:2");
  ASSERT_TRUE(core::env::Set("all_proxy", "http://all:3"));
  // all_proxy is only a fallback, so the https variable still wins.
  EXPECT_EQ(ProxyFor("https://a"), "http://secure:2");
  ASSERT_TRUE(core::env::Unset("HTTPS_PROXY"));
  EXPECT_EQ(ProxyFor("https://a"), "http://all:3");

  ASSERT_TRUE(core::env::Set("NO_PROXY", "localhost"));
  EXPECT_EQ(NoProxy(), "localhost");
  // With both names set, the lower-case one is looked up first.
  ASSERT_TRUE(core::env::Set("no_proxy", "127.0.0.1"));
  EXPECT_EQ(NoProxy(), "127.0.0.1");
}

}  // namespace
}  // namespace talveron::httpstream
