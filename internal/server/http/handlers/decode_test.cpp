// Request bodies decoded into records: limits, key rules and the answers.
#include "internal/server/http/handlers/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/server/http/http_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::http::handlers {
namespace {

struct Switch {
  bool enabled = false;
  std::string name;
};

// DecodeJSON finds this overload through the type of its target, so it has to stay in the
// namespace of Switch. A refused key or a value of the wrong type comes back through Done.
core::Status FromJson(const core::Json& value, Switch& out) {
  core::JsonFields f(value, "Switch", BodyKeyRules());
  f.Bool("enabled", out.enabled).Text("name", out.name);
  return f.Done();
}

// The cases include keys in other letter cases, text after the value, null, which leaves the
// defaults in place, and "{}" at a limit of exactly its 2 bytes.
TEST(DecodeJSON, AcceptsOneValueWithinTheLimit) {
  struct Case {
    std::string body;
    int64_t limit;
    bool enabled;
    std::string name;
  } cases[] = {
      {R"({"enabled":true,"name":"a"})", 1024, true, "a"},
      {R"({"ENABLED":true,"Name":"b"})", 1024, true, "b"},
      {R"(  {"enabled":true} trailing text is not read)", 1024, true, ""},
      {"null", 1024, false, ""},
      {"{}", 2, false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.body = c.body;
    RecordingWriter w;
    Switch s;
    EXPECT_TRUE(DecodeJSON(w, r, s, c.limit)) << c.body << " -> " << w.body();
    // Success must write nothing, because the answer is still the handler's to give.
    EXPECT_EQ(w.status(), 0) << c.body;
    EXPECT_EQ(s.enabled, c.enabled) << c.body;
    EXPECT_EQ(s.name, c.name) << c.body;
  }
}

// Pairs of cases pin the order of the checks: at limit -1, counted as 0, "{}" is too long and gets
// the invalid answer, while "" passes the size check and gets the empty one.
TEST(DecodeJSON, RefusesWithTheBodyAnswers) {
  const std::string invalid = R"({"error":{"code":"BAD_REQUEST","message":"请求体不是合法 JSON"}})";
  const std::string empty = R"({"error":{"code":"BAD_REQUEST","message":"请求体不能为空"}})";
  std::string padded = R"({"enabled":false})";
  // The value itself takes 17 bytes; blanks bring the body to 1025, one over the limit. It is
  // refused because the whole body counts, not just the value that would be read.
  padded.resize(1025, ' ');
  std::string exact = R"({"enabled":false})";
  exact.resize(1024, ' ');
  struct Case {
    std::string body;
    int64_t limit;
    std::string answer;
  } cases[] = {
      {"", 1024, empty},
      {" \r\n\t", 1024, empty},
      {padded, 1024, invalid},
      {"{}", 1, invalid},
      {"{}", -1, invalid},
      {"", -1, empty},
      {R"({"enabled":false,"x":1})", 1024, invalid},
      {R"({"enabled":"no"})", 1024, invalid},
      {R"({"enabled":)", 1024, invalid},
      {"[true]", 1024, invalid},
      {"nope", 1024, invalid},
      {"{\"name\":\"\xff\"}", 1024, invalid},
  };
  for (const auto& c : cases) {
    Request r;
    r.body = c.body;
    RecordingWriter w;
    Switch s;
    EXPECT_FALSE(DecodeJSON(w, r, s, c.limit)) << c.body;
    EXPECT_EQ(w.status(), 400) << c.body;
    // The written body ends with a newline after the JSON.
    EXPECT_EQ(w.body(), c.answer + "\n") << c.body;
  }
  Request r;
  r.body = exact;
  RecordingWriter w;
  Switch s;
  EXPECT_TRUE(DecodeJSON(w, r, s, 1024)) << "a body of exactly the limit is read";
}

}  // namespace
}  // namespace talveron::server::http::handlers
