/*
 * Checks the configuration functions without starting a server. Validate is run over a table of
 * complete and incomplete configurations, RequestTimeout over the values around its default, and
 * ConfigKey by changing one field of a base configuration at a time.
 */
#include "pkg/mcp/config.h"

#include <gtest/gtest.h>

namespace talveron::mcp {
namespace {

using namespace std::chrono_literals;

TEST(ValidateTest, MessagesInOrder) {
  struct Case {
    ServerConfig config;
    std::string error;  // empty: valid
  };
  // The second row has two faults, no name and an unknown transport, and must report the name.
  // Upper-case "HTTP" is refused even with an endpoint, because the comparison is exact.
  const Case cases[] = {
      {{.name = "", .transport = "stdio", .command = "x"}, "MCP server 配置缺少 name"},
      {{.name = "", .transport = "HTTP"}, "MCP server 配置缺少 name"},
      {{.name = "s", .transport = "http"}, "MCP server \"s\" 使用 http 传输但缺少 endpoint"},
      {{.name = "s", .transport = "stdio"}, "MCP server \"s\" 使用 stdio 传输但缺少 command"},
      {{.name = "s", .transport = "HTTP", .endpoint = "http://x"},
       "MCP server \"s\" 传输类型 \"HTTP\" 不支持（仅 http|stdio）"},
      {{.name = "s", .transport = ""}, "MCP server \"s\" 传输类型 \"\" 不支持（仅 http|stdio）"},
      {{.name = "s", .transport = "sse", .endpoint = "http://x"},
       "MCP server \"s\" 传输类型 \"sse\" 不支持（仅 http|stdio）"},
      {{.name = "s", .transport = "http", .endpoint = "http://x"}, ""},
      {{.name = "s", .transport = "stdio", .command = "x"}, ""},
  };
  for (const Case& c : cases) {
    auto st = Validate(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.config.name << "/" << c.config.transport;
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(RequestTimeoutTest, ZeroOrNegativeMeansThirtySeconds) {
  EXPECT_EQ(RequestTimeout({}), 30s);
  // A negative limit must not reach a request, where it would have passed before the request
  // began.
  EXPECT_EQ(RequestTimeout({.timeout = -1s}), 30s);
  EXPECT_EQ(RequestTimeout({.timeout = 5s}), 5s);
}

TEST(ConfigKeyTest, EqualConfigurationsShareAKey) {
  ServerConfig base{
      .name = "s", .transport = "stdio", .command = "srv", .args = {"a", "b"}, .env = {"A=1", "B=2"}, .timeout = 5s};
  const std::string key = ConfigKey(base);
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  ServerConfig env_swapped = base;
  env_swapped.env = {"B=2", "A=1"};
  EXPECT_EQ(ConfigKey(env_swapped), key);

  struct Change {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*apply)(ServerConfig&);
  };
  const Change changes[] = {
      {"args order", [](ServerConfig& c) { c.args = {"b", "a"}; }},
      {"name", [](ServerConfig& c) { c.name = "t"; }},
      {"transport", [](ServerConfig& c) { c.transport = "http"; }},
      {"endpoint", [](ServerConfig& c) { c.endpoint = "http://x"; }},
      {"command", [](ServerConfig& c) { c.command = "other"; }},
      {"env value", [](ServerConfig& c) { c.env = {"A=1", "B=3"}; }},
      {"timeout", [](ServerConfig& c) { c.timeout = 6s; }},
      {"no args", [](ServerConfig& c) { c.args.clear(); }},
  };
  for (const Change& change : changes) {
    // Each change starts from a fresh copy of base, so a differing key can only come from that one
    // change. A field left out of ConfigKey would show up here under its name.
    ServerConfig changed = base;
    change.apply(changed);
    EXPECT_NE(ConfigKey(changed), key) << change.what;
  }
}

}  // namespace
}  // namespace talveron::mcp
