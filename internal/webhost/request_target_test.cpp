/*
 * Checks target parsing, path cleaning and redirect escaping on literal inputs, and also the
 * header filtering from forward_headers.h. Each test calls free functions on values, so no
 * connection or file is involved.
 */
#include "internal/webhost/request_target.h"

#include <gtest/gtest.h>

#include "internal/webhost/forward_headers.h"

namespace talveron::webhost {
namespace {

TEST(RequestTargetTest, SplitsAndDecodes) {
  // The escaped dots decode to "..", which stays in path because parsing does not clean; raw_path
  // keeps the escapes.
  auto t = ParseRequestTarget("/a%20b/%2e%2e/c?token=T&x=1#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b/../c");
  EXPECT_EQ(t->raw_path, "/a%20b/%2e%2e/c");
  EXPECT_EQ(t->raw_query, "token=T&x=1");

  auto absolute = ParseRequestTarget("http://host:1/api/x?q");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/api/x");
  EXPECT_EQ(absolute->raw_query, "q");
  auto bare = ParseRequestTarget("http://host:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");

  // "*", "host:443" and "" neither start with "/" nor hold "://"; the other two have an escape
  // with non-hex digits and one cut short.
  for (std::string bad : {"*", "host:443", "/bad%zzescape", "/cut%4", ""}) EXPECT_FALSE(ParseRequestTarget(bad)) << bad;
}

TEST(RequestTargetTest, CleansLikeARouter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../assets/a.js", "/assets/a.js"},
      {"//a//b/", "/a/b/"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},
      {"/../../etc/passwd", "/etc/passwd"},
  };
  // "/a/b/.." and "/a/b/../" differ only in the last slash, and so do their results.
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << c.in;
}

TEST(RequestTargetTest, EscapesRedirectTargets) {
  EXPECT_EQ(RedirectTarget("/assets/a.js", ""), "/assets/a.js");
  EXPECT_EQ(RedirectTarget("/api/", "token=T"), "/api/?token=T");
  EXPECT_EQ(EscapePath("/a b/%/?#\\\r\n\x01\xe4"), "/a%20b/%25/%3F%23%5C%0D%0A%01%E4");
  EXPECT_EQ(EscapePath("/x:@!$&'()*+,;=-._~"), "/x:@!$&'()*+,;=-._~");
}

TEST(ForwardHeadersTest, DropsHopByHopFieldsAndThoseConnectionNames) {
  // X-Secret and x-other are ordinary fields, dropped only because a Connection field names them.
  // The second Connection field is in lower case, so both repeated fields and case are covered.
  const Fields in = {
      {"Host", "h"},
      {"Connection", "keep-alive, X-Secret"},
      {"X-Secret", "s"},
      {"Keep-Alive", "300"},
      {"Proxy-Connection", "keep-alive"},
      {"Proxy-Authenticate", "Basic"},
      {"proxy-authorization", "Basic eA=="},
      {"TE", "trailers"},
      {"Trailer", "X-T"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "h2c"},
      {"Content-Length", "3"},
      {"connection", "X-Other"},
      {"x-other", "o"},
      {"Cookie", "c=1"},
      {"X-Keep", "k"},
  };
  // The comparison includes order: the surviving fields keep their sequence.
  const Fields want = {{"Host", "h"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
  EXPECT_EQ(EndToEndFields(in), want);
}

TEST(ForwardHeadersTest, OnlyWebSocketUpgradesPass) {
  EXPECT_TRUE(WantsWebSocket({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}));
  EXPECT_FALSE(WantsWebSocket({{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}}));
  EXPECT_FALSE(WantsWebSocket({{"Upgrade", "websocket"}}));
  // An Upgrade list that offers another protocol beside websocket does not count.
  EXPECT_FALSE(WantsWebSocket({{"Connection", "upgrade"}, {"Upgrade", "websocket, h2c"}}));
}

}  // namespace
}  // namespace talveron::webhost
