/*
 * Pins the rules of the uplink decoder and of the checks made before a WebSocket upgrade. The
 * uplink tests decode literal frames and compare fields or expect a failure. The token tests run a
 * table through ExtractToken, then drive CheckToken with a fake verifier and read the log back
 * through a CaptureWriter. The upgrade test builds up one request header by header, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/store/store_testing.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_request.h"
#include "internal/ws/uplink.h"

namespace talveron::ws {
namespace {

// The values differ from the field defaults, so a key that is not bound to its field fails its
// expectation. The extra "unknown" key shows that such keys do not make the frame fail.
TEST(UplinkTest, DecodesEveryKey) {
  auto m = DecodeUplink(R"({"type":"chat.message","session_id":"cs-1","run_id":"run-1","after_sequence":9,
      "text":"hi","attachments":["att-1",null],"interrupt_current":true,"reasoning_effort":"high",
      "reasoning_visibility":"summary","send_scope":{"type":"conversation","intent":"plan","target_agent_id":"a"},
      "interaction_id":"int-1","approved":false,"response":{"b": [1, 2]},"expected_state_revision":4,
      "source_revision":5,"last_event_id":"evt-9","unknown":{"x":1}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, "chat.message");
  EXPECT_EQ(m->session_id, "cs-1");
  EXPECT_EQ(m->run_id, "run-1");
  EXPECT_EQ(m->after_sequence, 9);
  EXPECT_EQ(m->text, "hi");
  // A null entry becomes an empty string and keeps its place, so the list still has two elements.
  EXPECT_EQ(m->attachments, (std::vector<std::string>{"att-1", ""}));
  EXPECT_TRUE(m->interrupt_current);
  EXPECT_EQ(m->reasoning_effort, "high");
  // "summary" is not a value that ChatReasoningOptionsAccepted takes; it passes here because
  // decoding does not check the options.
  EXPECT_EQ(m->reasoning_visibility, "summary");
  EXPECT_EQ(m->send_scope.target_agent_id, "a");
  EXPECT_EQ(m->ConversationMode(), "plan");
  EXPECT_EQ(m->interaction_id, "int-1");
  // Presence is asserted first, since reading an empty optional is undefined, and a false answer
  // must not look like a missing one.
  ASSERT_TRUE(m->approved.has_value());
  EXPECT_FALSE(*m->approved);
  EXPECT_EQ(m->response, R"({"b":[1,2]})");
  EXPECT_EQ(m->expected_state_revision, 4);
  EXPECT_EQ(m->source_revision, 5);
  EXPECT_EQ(m->last_event_id, "evt-9");
}

TEST(UplinkTest, AbsentNullAndCaseOfKeys) {
  auto m = DecodeUplink(R"({"TYPE":"sync","approved":null,"response":null})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, "sync");
  EXPECT_FALSE(m->approved.has_value());
  // A null response is kept as the text "null", while the empty frame below leaves the field
  // empty, so the two cases can be told apart.
  EXPECT_EQ(m->response, "null");
  EXPECT_FALSE(m->source_revision.has_value());
  EXPECT_EQ(m->ConversationMode(), "collaboration");

  auto empty = DecodeUplink("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->response, "");
  EXPECT_EQ(empty->type, "");

  // The intent "plan" is not enough by itself: the scope type must be "conversation" as well.
  auto scope = DecodeUplink(R"({"send_scope":{"type":"agent","intent":"plan"}})");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->ConversationMode(), "collaboration");
}

TEST(UplinkTest, RefusesWhatIsNotAnUplinkFrame) {
  // Covers wrong types in plain, custom and nested fields, a top-level array and string, a
  // fraction where an integer is needed, a byte that is not valid UTF-8, and text after a complete
  // object. The UTF-8 case is an ordinary literal, because a raw string would keep \xff as four
  // characters.
  for (const char* text : {R"({"type":1})", "not json", R"(["sync"])", R"("sync")", R"({"approved":"yes"})",
                           R"({"after_sequence":"3"})", R"({"attachments":"a"})", R"({"send_scope":[]})",
                           R"({"source_revision":1.5})", "{\"type\":\"s\xff\"}", R"({"type":"sync"} x)"}) {
    EXPECT_FALSE(DecodeUplink(text)) << text;
  }
}

TEST(TokenTest, ExtractToken) {
  struct Case {
    std::string target;
    std::string protocols;
    std::string token;
    std::string subprotocol;
  };
  // An empty token parameter counts as absent, so the header is used. "Bearer.T" finds nothing
  // because the prefix is case-sensitive, and "bearer." alone gives an empty token but is still
  // echoed.
  const Case cases[] = {
      {"/ws/agent-events?session_id=cs-1&token=T1", "", "T1", ""},
      {"/ws/agent-events?token=T1", "bearer.T2", "T1", ""},  // the query wins, nothing echoed
      {"/ws/agent-events?token=a%2Bb", "", "a+b", ""},
      {"/ws/agent-events?token=", "x, bearer.T", "T", "bearer.T"},
      {"/ws/agent-events", " x ,  bearer.T ,bearer.U", "T", "bearer.T"},
      {"/ws/agent-events", "Bearer.T", "", ""},
      {"/ws/agent-events", "bearer.", "", "bearer."},
      {"/ws/agent-events", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ExtractToken(std::string_view(c.target), std::string_view(c.protocols));
    EXPECT_EQ(got.token, c.token) << c.target << " | " << c.protocols;
    EXPECT_EQ(got.subprotocol, c.subprotocol) << c.target << " | " << c.protocols;
  }
  EXPECT_EQ(QueryParam("/ws/agent-events?session_id=cs%2D1&x=1", "session_id"), "cs-1");
  EXPECT_EQ(QueryParam("/ws/agent-events", "session_id"), "");
}

TEST(UpgradeTest, OriginAndUpgradeChecks) {
  // A request without an Origin passes. The port is part of the comparison, so 9000 against 8081
  // is refused, and so is an origin that is no URL.
  EXPECT_TRUE(OriginAllowed("", "localhost:8081"));
  EXPECT_TRUE(OriginAllowed("http://LocalHost:8081", "localhost:8081"));
  EXPECT_FALSE(OriginAllowed("http://evil.example", "localhost:8081"));
  EXPECT_FALSE(OriginAllowed("http://localhost:9000", "localhost:8081"));
  EXPECT_FALSE(OriginAllowed("::not a url::", "localhost:8081"));

  namespace http = boost::beast::http;
  UpgradeRequest req;
  req.method(http::verb::get);
  req.target("/ws/agent-events?session_id=cs-1");
  req.set(http::field::host, "127.0.0.1:8081");
  // A value here is the refusal to send; an empty result means that the upgrade may go on.
  auto plain = CheckUpgrade(req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  // With these four headers added the request passes, so the foreign origin set next is the only
  // cause of the 403.
  EXPECT_FALSE(CheckUpgrade(req));
  req.set(http::field::origin, "http://other.example");
  auto other = CheckUpgrade(req);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  req.set(http::field::sec_websocket_protocol, "x, bearer.T");
  EXPECT_EQ(ExtractToken(req).subprotocol, "bearer.T");

  // 11 is Beast's number for HTTP/1.1.
  auto res = ErrorResponse(HttpRefusal{404, "CHAT_SESSION_NOT_FOUND", "会话不存在"}, 11, false);
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"error\":{\"code\":\"CHAT_SESSION_NOT_FOUND\",\"message\":\"会话不存在\"}}\n");
  // The escapes parse back to the same characters, but the raw body holds no HTML markup.
  EXPECT_EQ(ErrorBody("X", "<&>"), "{\"error\":{\"code\":\"X\",\"message\":\"\\u003c\\u0026\\u003e\"}}\n");
}

TEST(TokenTest, CheckTokenMapsRefusalsAndNeverLogsTheToken) {
  auto capture = std::make_shared<store::CaptureWriter>();
  auto logger = log::Logger::New(log::Level::kDebug, capture);
  TokenVerifier verify = [](std::string_view token) -> core::Result<std::string> {
    if (token.empty()) {
      return core::Fail(core::Error::New("缺少访问令牌").WithData(AuthRefusal{"AUTH_TOKEN_REQUIRED", "缺少访问令牌"}));
    }
    if (token == "good") return std::string("u1");
    if (token == "expired") {
      return core::Fail(core::Error::New("令牌已过期").WithData(AuthRefusal{"AUTH_TOKEN_EXPIRED", "令牌已过期"}));
    }
    // This error carries no AuthRefusal, so it counts as internal, and its text contains the
    // token, which gives the masking something to replace.
    return core::Fail("查询令牌 " + std::string(token) + " 失败: database is locked");
  };
  EXPECT_EQ(CheckToken(verify, "good", logger, AuthLog::kLogInternal), "u1");
  auto missing = CheckToken(verify, "", logger, AuthLog::kLogInternal);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 401);
  EXPECT_EQ(missing.error().code, "AUTH_TOKEN_REQUIRED");
  EXPECT_EQ(CheckToken(verify, "expired", logger, AuthLog::kLogInternal).error().code, "AUTH_TOKEN_EXPIRED");

  auto broken = CheckToken(verify, "secret-token-value", logger, AuthLog::kLogInternal);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  EXPECT_EQ(broken.error().code, "INTERNAL_ERROR");
  // The caller gets a fixed text, so the database detail stays in the log.
  EXPECT_EQ(broken.error().message, "服务内部错误");
  auto logged = capture->Records("WS 鉴权内部错误");
  // Four checks have run by now, but only the internal failure is recorded under this message; the
  // two 401 refusals are not.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "查询令牌 *** 失败: database is locked");
  for (const auto& line : capture->Lines()) EXPECT_EQ(line.find("secret-token-value"), std::string::npos) << line;

  // The earlier record has to go first, or the check for an empty log would fail even when kQuiet
  // works.
  capture->Clear();
  (void)CheckToken(verify, "secret-token-value", logger, AuthLog::kQuiet);
  EXPECT_TRUE(capture->Lines().empty());
}

}  // namespace
}  // namespace talveron::ws
