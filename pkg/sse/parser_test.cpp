/*
 * Checks the stream parser with the same bytes in one piece and cut into single bytes, then its
 * failures: an unfinished line and an event that outgrow the bound, and a handler that returns an
 * error.
 */
#include "pkg/sse/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talveron::sse {
namespace {

// Feeds the pieces to one parser in order and gathers the events it hands out. A failing piece
// marks the test as failed but does not stop the loop.
std::vector<Event> FeedPieces(Parser& parser, const std::vector<std::string>& pieces) {
  std::vector<Event> events;
  for (const auto& piece : pieces) {
    auto st = parser.Feed(piece, [&](const Event& ev) {
      events.push_back(ev);
      return core::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
  }
  return events;
}

TEST(SseParser, ReadsEventsSplitAnywhere) {
  const std::string stream =
      ": keep-alive\r\nevent: message_start\r\ndata: {\"a\":1}\r\n\r\ndata: line one\ndata:line two\n\n"
      "id: 7\nretry: 10\ndata: x\r\rdata: [DONE]\n\n";
  // Whole, and byte by byte: the same events.
  for (bool bytewise : {false, true}) {
    // Each round needs a fresh parser, or the identifier 7 from the first round would show up in
    // the early events of the second.
    Parser parser(1024);
    std::vector<std::string> pieces;
    if (bytewise) {
      for (char c : stream) pieces.emplace_back(1, c);
    } else {
      pieces.push_back(stream);
    }
    auto events = FeedPieces(parser, pieces);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "message_start");
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].event, "");
    EXPECT_EQ(events[1].data, "line one\nline two");
    EXPECT_EQ(events[2].data, "x");
    EXPECT_EQ(events[3].data, "[DONE]");
    // The identifier holds from where the stream set it.
    EXPECT_EQ(events[1].id, "");
    EXPECT_EQ(events[2].id, "7");
    EXPECT_EQ(events[3].id, "7");
    EXPECT_FALSE(parser.Pending());
  }
}

TEST(SseParser, RefusesOversizedEventsAndStopsAtHandlerErrors) {
  struct Case {
    std::string input;
    std::string want;
    const core::Error* sentinel;
  };
  // With a bound of 8, the first input leaves 16 bytes without a line end. In the second, both
  // lines are complete and their data joins to 5 + 1 + 5 = 11 bytes.
  const Case cases[] = {
      {"data: 0123456789", "事件流的一行超过 8 字节", &ErrLineTooLong},  // an unfinished line
      {"data: 01234\ndata: 56789\n", "事件流的一个事件超过 8 字节", &ErrEventTooLong},
  };
  for (const auto& c : cases) {
    Parser parser(8);
    auto st = parser.Feed(c.input, [](const Event&) { return core::Ok(); });
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(core::Is(st.error(), *c.sentinel)) << c.input;
  }

  Parser second(1024);
  int seen = 0;
  // Both events arrive in one call, so a count of 1 shows that the bytes after the failing event
  // are not processed.
  auto stopped = second.Feed("data: a\n\ndata: b\n\n", [&](const Event&) -> core::Status {
    ++seen;
    return core::Fail("stop");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stop");
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace talveron::sse
