// The head written by hand is, byte for byte, the one Beast writes for the
// response the listener builds otherwise.
#include "internal/server/http/answer_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <utility>
#include <vector>

namespace talveron::server::http {
namespace {

namespace bhttp = boost::beast::http;

// The listener's Beast answer: fields in order, the payload prepared (or
// the length alone for HEAD), then keep-alive.
std::string BeastHead(unsigned version, int status, const Headers& fields, const std::string& body, bool head,
                      bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(status));
  // insert keeps a repeated name as a second line, where set would replace the first; the Allow
  // case depends on this.
  for (const auto& [name, value] : fields.Fields()) out.insert(name, value);
  if (head) {
    // A HEAD answer states the length of the body it leaves out. prepare_payload would measure the
    // empty string body here and write 0.
    out.content_length(body.size());
  } else {
    out.body() = body;
    out.prepare_payload();
  }
  // Comes after the version is set, because the version decides whether keep_alive has to write a
  // Connection field.
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> sr(out);
  std::string text;
  boost::beast::error_code ec;
  // Splitting makes the serializer hand over the head apart from the body, so the loop can stop at
  // the end of the head with no body bytes in text.
  sr.split(true);
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      text += boost::beast::buffers_to_string(buffers);
      // Without consume the serializer would offer the same bytes again and the loop would not
      // end.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return text;
}

// Runs each case through both writers and compares the whole text, so the order of fields, the
// spacing and the final blank line count too.
TEST(AnswerHead, SameBytesAsBeast) {
  Headers json;
  json.Set("X-Request-Id", "0123456789abcdef0123456789abcdef");
  json.Set("Content-Type", "application/json");
  Headers allow;
  allow.Add("Allow", "GET");
  // The second name differs in case and its value has blanks around it, so the case covers both
  // repeated names and trimming.
  allow.Add("allow", "  POST\t");
  Headers none;
  struct Case {
    const char* name;
    unsigned version;
    int status;
    const Headers* fields;
    std::string body;
    bool head;
    bool keep_alive;
  } cases[] = {
      {"json, kept alive", 11, 200, &json, "{\"status\":\"ok\"}\n", false, true},
      {"json, closing", 11, 200, &json, "{}\n", false, false},
      {"HTTP/1.0 kept alive", 10, 201, &json, "{}\n", false, true},
      {"HTTP/1.0 closing", 10, 404, &json, "x", false, false},
      {"HEAD", 11, 200, &json, "{\"status\":\"ok\"}\n", true, true},
      {"HEAD of a 204", 11, 204, &none, "", true, true},
      {"204, a length of 0 all the same", 11, 204, &none, "", false, true},
      {"304", 11, 304, &json, "", false, false},
      {"405 with repeated fields, values trimmed", 11, 405, &allow, "", false, true},
      {"a status without a reason", 11, 299, &none, "b", false, true},
      {"no fields", 11, 500, &none, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string must survive, since the head is appended to it.
    std::string mine = "kept";
    ASSERT_TRUE(AppendAnswerHead(mine, {.version = c.version,
                                        .status = c.status,
                                        .fields = c.fields,
                                        .content_length = c.body.size(),
                                        .keep_alive = c.keep_alive}));
    EXPECT_EQ(mine, "kept" + BeastHead(c.version, c.status, *c.fields, c.body, c.head, c.keep_alive));
  }
}

// The names come in mixed case to show that the check ignores case. The harmless Content-Type
// stands first, so a writer that appended while checking would leave bytes behind and fail the
// comparison with "kept".
TEST(AnswerHead, LeavesToBeastTheFieldsItSetsItself) {
  for (const char* name : {"Content-Length", "transfer-encoding", "CONNECTION"}) {
    SCOPED_TRACE(name);
    Headers fields;
    fields.Set("Content-Type", "text/plain");
    fields.Set(name, "1");
    std::string out = "kept";
    EXPECT_FALSE(AppendAnswerHead(out, {.version = 11, .status = 200, .fields = &fields, .content_length = 1}));
    EXPECT_EQ(out, "kept");
  }
  Headers long_value;
  // The name is an ordinary one, so only the length of the value can cause the refusal.
  long_value.Set("X-Long", std::string(70000, 'a'));
  std::string out;
  EXPECT_FALSE(AppendAnswerHead(out, {.version = 11, .status = 200, .fields = &long_value, .content_length = 0}));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace talveron::server::http
