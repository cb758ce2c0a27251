/*
 * Feeds short streams to the parser and compares the events that come out. The table test repeats
 * each stream with every piece length from one byte to the whole, so nothing may depend on where
 * the input is cut. The others cover ids, errors from the handler and the size limit.
 */
#include "pkg/mcp/sse.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/mcp/errors.h"

namespace talveron::mcp {
namespace {

// One parser takes all pieces, so a line or event begun in one Feed must be finished by a later
// one. substr shortens the last piece when the length does not divide evenly.
std::vector<SseEvent> ParseInPieces(std::string_view stream, size_t piece) {
  SseParser parser(1 << 20);
  std::vector<SseEvent> events;
  for (size_t i = 0; i < stream.size(); i += piece) {
    auto st = parser.Feed(stream.substr(i, piece), [&](const SseEvent& ev) {
      events.push_back(ev);
      return core::Ok();
    });
    EXPECT_TRUE(st.has_value());
  }
  return events;
}

TEST(SseParserTest, EventsWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> events;  // type, data
  };
  const Case cases[] = {
      {"plain", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}"}}},
      {"named", "event: message\nid: 7\ndata: x\n\n", {{"message", "x"}}},
      {"other type", "event: ping\ndata: y\n\n", {{"ping", "y"}}},
      {"multi-line data", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a"}, {"message", "b"}}},
      {"cr only", "data: a\r\rdata: b\r\r", {{"message", "a"}, {"message", "b"}}},
      {"comments and retry", ": keep-alive\n\nretry: 10\ndata: z\n\n", {{"message", "z"}}},
      {"no space after colon", "data:z\n\n", {{"message", "z"}}},
      {"two spaces keep one", "data:  z\n\n", {{"message", " z"}}},
      {"empty data line", "data\n\n", {{"message", ""}}},
      {"no data, no event", "event: x\n\n", {}},
      {"unfinished event", "data: a\n", {}},
      {"type resets", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
  };
  for (const Case& c : cases) {
    // Length 1 also separates each CR from its LF, which must still count as one line end.
    for (size_t piece = 1; piece <= c.stream.size(); ++piece) {
      auto events = ParseInPieces(c.stream, piece);
      ASSERT_EQ(events.size(), c.events.size()) << c.name << " piece " << piece;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, c.events[i].first) << c.name << " piece " << piece;
        EXPECT_EQ(events[i].data, c.events[i].second) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(SseParserTest, KeepsTheLastId) {
  auto events = ParseInPieces("id: 1\ndata: a\n\ndata: b\n\n", 64);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "1");
  // The second event names no id and keeps the one seen last.
  EXPECT_EQ(events[1].id, "1");
}

TEST(SseParserTest, StopsAtTheHandlersError) {
  SseParser parser(1024);
  int seen = 0;
  auto st = parser.Feed("data: a\n\ndata: b\n\n", [&](const SseEvent&) -> core::Status {
    ++seen;
    return core::Fail("stop");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "stop");
  // Both events are complete in the same bytes, yet the second is not handed over after the first
  // was refused.
  EXPECT_EQ(seen, 1);
}

TEST(SseParserTest, RefusesOversizedEventsAndLines) {
  SseParser parser(8);
  auto none = [](const SseEvent&) { return core::Ok(); };
  // The two data lines carry ten bytes between them, over the limit of 8.
  auto data = parser.Feed("data: 12345\ndata: 67890\n\n", none);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().Is(ErrMalformedMessage));
  SseParser line_parser(8);
  // There is no line end, so the line must be refused while still unfinished. A fresh parser keeps
  // the failure above out of this check.
  auto line = line_parser.Feed("data: 1234567890", none);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().Is(ErrMalformedMessage));
}

}  // namespace
}  // namespace talveron::mcp
