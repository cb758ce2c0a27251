#include "internal/webhost/upstream.h"

#include <gtest/gtest.h>

namespace talveron::webhost {
namespace {

TEST(UpstreamTest, ReadsHttpAndHttpsURLs) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, authority, path, query;
  } cases[] = {
      {"http://127.0.0.1:8034", false, "127.0.0.1", "8034", "127.0.0.1:8034", "", ""},
      {"HTTPS://server.example", true, "server.example", "443", "server.example", "", ""},
      {"http://server.example/", false, "server.example", "80", "server.example", "/", ""},
      {"http://[::1]:8035/base?k=v", false, "::1", "8035", "[::1]:8035", "/base", "k=v"},
  };
  for (const auto& c : cases) {
    auto up = ParseUpstream(c.url);
    ASSERT_TRUE(up) << c.url << ": " << up.error().Message();
    EXPECT_EQ(up->tls, c.tls) << c.url;
    EXPECT_EQ(up->host, c.host) << c.url;
    EXPECT_EQ(up->port, c.port) << c.url;
    EXPECT_EQ(up->authority, c.authority) << c.url;
    EXPECT_EQ(up->path, c.path) << c.url;
    EXPECT_EQ(up->query, c.query) << c.url;
  }
}

TEST(UpstreamTest, RefusesWhatCannotBeRelayedTo) {
  for (std::string url : {"", "127.0.0.1:8034", "/api", "ftp://server.example", "ws://127.0.0.1:8035", "http://",
                          "http:///path", "http://user:secret@server.example", "http://server.example:0",
                          "http://server.example:99999", "http://bad host/"}) {
    auto up = ParseUpstream(url);
    EXPECT_FALSE(up) << url;
    if (!up) {
      EXPECT_NE(up.error().Message().find("上游地址"), std::string::npos);
    }
  }
}

TEST(UpstreamTest, JoinsPathsWithOneSlashAndQueriesWithAmpersand) {
  struct Case {
    std::string upstream, path, query, want;
  } cases[] = {
      {"http://h", "/api/v1/x", "", "/api/v1/x"},
      {"http://h", "/api/v1/x", "token=T", "/api/v1/x?token=T"},
      {"http://h/base", "/api/x", "", "/base/api/x"},
      {"http://h/base/", "/api/x", "", "/base/api/x"},
      {"http://h/base/?k=v", "/ws", "token=T", "/base/ws?k=v&token=T"},
      {"http://h?k=v", "/api/", "", "/api/?k=v"},
      {"http://h", "/api/a%2Fb", "", "/api/a%2Fb"},
  };
  for (const auto& c : cases) {
    auto up = ParseUpstream(c.upstream);
    ASSERT_TRUE(up) << c.upstream;
    EXPECT_EQ(UpstreamTarget(*up, c.path, c.query), c.want) << c.upstream << " " << c.path;
  }
}

}  // namespace
}  // namespace talveron::webhost
