/*
 * Checks the address helpers as plain functions and the Client against a local TestServer. A test
 * queues a Reply, makes a call, then compares the result and, through Requests, what the server
 * received. The reply is queued first because the call waits for its answer in the test's own
 * thread. DoJSONTest starts a new server for each test, so requests and replies do not carry over.
 */
#include "cmd/talveron/client.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/httpstream/request_testing.h"

namespace talveron::cli {
namespace {

using httpstream::httptest::Reply;
using httpstream::httptest::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(WsBaseFromHTTPTest, DerivesTheWebSocketAddress) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8081"},
      {"https://example.com:8443/talveron/api?x=1", "wss://example.com:8444/talveron/api?x=1"},
      {"http://[::1]:8080", "ws://[::1]:8081"},
      {"http://example.com", "ws://example.com"},
      {"HTTP://Example.com:80/p", "ws://Example.com:81/p"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9001"},  // the port rule holds for ws too
      {"wss://h:65535", "wss://h:65536"},
  };
  for (const auto& c : cases) {
    auto ws = WsBaseFromHTTP(c.base);
    ASSERT_TRUE(ws) << c.base << ": " << ws.error().Message();
    EXPECT_EQ(*ws, c.want) << c.base;
  }
}

TEST(WsBaseFromHTTPTest, RefusesWhatIsNoHTTPAddress) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"127.0.0.1:8080", "服务地址 \"127.0.0.1:8080\" 非法: 不是合法的 URL"},
      {"localhost:8080", "无法从 \"localhost:8080\" 推导 WS 地址：scheme 须为 http(s)"},
      {"", "无法从 \"\" 推导 WS 地址：scheme 须为 http(s)"},
      {"ftp://h:21", "无法从 \"ftp://h:21\" 推导 WS 地址：scheme 须为 http(s)"},
      {"http://h:99999999999999999999", "服务地址 \"http://h:99999999999999999999\" 端口非法: "},
      {"http://a b", "服务地址 \"http://a b\" 非法: 不是合法的 URL"},
  };
  for (const auto& c : cases) {
    auto ws = WsBaseFromHTTP(c.base);
    ASSERT_FALSE(ws) << c.base;
    EXPECT_THAT(ws.error().Message(), StartsWith(c.want)) << c.base;
  }
}

TEST(ClientTest, NewFailsBeforeAnythingIsSentForANonHTTPBase) {
  auto client = Client::New("127.0.0.1:8080", "t");
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Message(), StartsWith("服务地址 "));
}

TEST(ClientTest, QueryEscapeAndShownAddressKeepTheTokenOut) {
  // A space becomes +, the four marks at the end stay, and é turns into two escapes, one for each
  // UTF-8 byte.
  EXPECT_EQ(QueryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  EXPECT_EQ(ShownAddress("wss://u:p@h:1/base/ws/chat?token=secret&session_id=s#f"), "wss://h:1/base/ws/chat");
  // The spaces make this no valid URL, so the cut at the ? is what removes the token.
  EXPECT_EQ(ShownAddress("not a url?token=secret"), "not a url");
}

class DoJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }
  Client NewClient(const std::string& token) {
    auto c = Client::New(server_->BaseURL(), token);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not fit a function
    // that returns a Client.
    EXPECT_TRUE(c);
    return *c;
  }
  static Reply Answer(int status, std::string body) {
    Reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Error";
    r.chunks = {std::move(body)};
    return r;
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(DoJSONTest, SendsJSONWithTheTokenAndReadsTheFirstValue) {
  server_->Enqueue(Answer(200, R"({"a":1} trailing)"));
  Client client = NewClient("tok en");
  core::Json request = {{"title", "x"}};
  core::Json answer;
  ASSERT_TRUE(client.DoJSON("POST", "/api/v1/x", &request, &answer));
  EXPECT_EQ(answer["a"], 1);
  // With no place for an answer, the empty body of a 200 counts as success.
  server_->Enqueue(Answer(200, ""));
  ASSERT_TRUE(client.DoJSON("GET", "/api/v1/y", nullptr, nullptr));

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/x");
  EXPECT_EQ(requests[0].body, R"({"title":"x"})");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer tok en");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].HeaderValue("Content-Type"), "application/json");  // with or without a body

  Client anonymous = NewClient("");
  server_->Enqueue(Answer(200, "{}"));
  ASSERT_TRUE(anonymous.DoJSON("GET", "/z", nullptr, nullptr));
  // An empty token sends no header at all rather than an empty Bearer.
  EXPECT_FALSE(server_->Requests().back().HeaderValue("Authorization"));
}

TEST_F(DoJSONTest, ErrorAnswersKeepTheServersCodeAndMessage) {
  // It takes a non-empty code to bring in the bracketed part: the 404 case has the message m, but
  // with an empty code the text ends at the status.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":{"code":"AUTH_FAILED","message":"用户名或密码错误"}})",
       "POST /api/v1/auth/login 返回 401: [AUTH_FAILED] 用户名或密码错误"},
      {500, "plain text", "POST /api/v1/auth/login 返回 500"},
      {404, R"({"error":{"code":"","message":"m"}})", "POST /api/v1/auth/login 返回 404"},
      {400, "", "POST /api/v1/auth/login 返回 400"},
  };
  Client client = NewClient("");
  for (const auto& c : cases) {
    server_->Enqueue(Answer(c.status, c.body));
    auto done = client.DoJSON("POST", "/api/v1/auth/login", nullptr, nullptr);
    ASSERT_FALSE(done) << c.body;
    EXPECT_EQ(done.error().Message(), c.want);
  }
}

TEST_F(DoJSONTest, ASuccessThatIsNoJSONFailsToParse) {
  // Both answers have status 200 and fail at different points, the first as JSON and the second
  // when expires_at is read as a time; the caller sees the same prefix.
  server_->Enqueue(Answer(200, "<html>"));
  auto login = NewClient("").Login("admin", "pw");
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().Message(), StartsWith("解析响应失败: "));

  server_->Enqueue(Answer(200, R"({"token":"t","expires_at":"yesterday"})"));
  login = NewClient("").Login("admin", "pw");
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().Message(), StartsWith("解析响应失败: "));
}

TEST_F(DoJSONTest, LoginKeepsTheExpiryAsSentAndZeroWhenAbsent) {
  // The fraction .5 and the offset +08:00 could change if the time were parsed and formatted
  // again, so the comparison shows that the text itself is kept.
  server_->Enqueue(Answer(200, R"({"token":"t1","expires_at":"2030-01-02T03:04:05.5+08:00","x":1})"));
  auto login = NewClient("").Login("admin", "pw");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->token, "t1");
  EXPECT_EQ(login->expires_at, "2030-01-02T03:04:05.5+08:00");
  EXPECT_EQ(server_->Requests().back().body, R"({"username":"admin","password":"pw"})");

  server_->Enqueue(Answer(200, R"({"token":"t2"})"));
  login = NewClient("").Login("admin", "pw");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->expires_at, "0001-01-01T00:00:00Z");
}

TEST_F(DoJSONTest, SessionsAreDecodedInTheServersOrder) {
  server_->Enqueue(Answer(201, R"({"session":{"id":"cs-1","title":"新会话","created_at":"2026-01-01T00:00:00Z",)"
                               R"("updated_at":"2026-01-01T00:00:01Z"}})"));
  Client client = NewClient("t");
  auto created = client.CreateSession("");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->id, "cs-1");
  EXPECT_EQ(server_->Requests().back().body, "{}");  // the server picks the title

  // No sorting takes place: cs-b stays before cs-a. The missing times are no error and leave zero
  // times.
  server_->Enqueue(Answer(200, R"({"sessions":[{"id":"cs-b","title":"b"},{"id":"cs-a","title":"a"}]})"));
  auto list = client.ListSessions();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "cs-b");
  EXPECT_EQ((*list)[1].id, "cs-a");
  EXPECT_TRUE((*list)[1].updated_at.IsZero());
}

TEST_F(DoJSONTest, TransportFailuresNameTheRequestNotTheAddress) {
  // Expects nothing to listen on port 1, so the connection fails. The base carries a marked word
  // in its query to show that the error text leaves it out.
  auto client = Client::New("http://127.0.0.1:1/base?token=secret", "t");
  ASSERT_TRUE(client);
  auto done = client->DoJSON("GET", "/api/v1/chat/sessions", nullptr, nullptr);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(), StartsWith("请求 GET /api/v1/chat/sessions 失败: "));
  EXPECT_THAT(done.error().Message(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace talveron::cli
