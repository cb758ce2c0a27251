/*
 * Checks the date functions, the decisions of AnswerForFile and the media type lookup through
 * plain calls, with no file or socket. One fixed modification time, written in the headers as
 * text, ties the date tests to the conditional requests. The table drives each row through the
 * same steps against a file of 100 bytes, so a new rule usually needs only a new row.
 */
#include "internal/server/http/static_file.h"

#include <gtest/gtest.h>

namespace talveron::server::http {
namespace {

constexpr int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HTTPDates, TheThreeFormsAndBadOnes) {
  EXPECT_EQ(FormatHTTPDate(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), kModified);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), kModified);
  // The bad values fail at different points: the empty text, "yesterday" and the ISO form on the
  // word count, CET on the zone, Foo on the month and hour 25 in ParseClock.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(AnswerForFile, ConditionsAndRanges) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Compared for 200 and 206 only. The 100 in the 304 and 412 rows is just the length
    // AnswerForFile filled in before it returned.
    uint64_t offset, length;
    // Empty when the answer must carry no Content-Range, so the field is checked in the negative
    // as well.
    std::string content_range;
  } cases[] = {
      {"whole", "GET", {}, 200, 0, 100, ""},
      {"a range", "GET", {{"Range", "bytes=10-19"}}, 206, 10, 10, "bytes 10-19/100"},
      {"open end", "GET", {{"Range", "bytes=90-"}}, 206, 90, 10, "bytes 90-99/100"},
      {"last past the end", "GET", {{"Range", "bytes=95-500"}}, 206, 95, 5, "bytes 95-99/100"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, 97, 3, "bytes 97-99/100"},
      {"suffix longer than the file", "GET", {{"Range", "bytes=-300"}}, 206, 0, 100, "bytes 0-99/100"},
      {"unit case ignored", "GET", {{"Range", "Bytes=0-0"}}, 206, 0, 1, "bytes 0-0/100"},
      {"past the end", "GET", {{"Range", "bytes=100-"}}, 416, 0, 0, "bytes */100"},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */100"},
      {"malformed", "GET", {{"Range", "bytes=abc"}}, 200, 0, 100, ""},
      {"reversed", "GET", {{"Range", "bytes=20-10"}}, 200, 0, 100, ""},
      {"another unit", "GET", {{"Range", "items=0-1"}}, 200, 0, 100, ""},
      {"several ranges", "GET", {{"Range", "bytes=0-1,5-6"}}, 200, 0, 100, ""},
      {"one of several in the file", "GET", {{"Range", "bytes=0-1,500-600"}}, 206, 0, 2, "bytes 0-1/100"},
      {"range on HEAD", "HEAD", {{"Range", "bytes=0-1"}}, 200, 0, 100, ""},
      {"not modified", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, 0, 100, ""},
      {"not modified later", "HEAD", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 304, 0, 100, ""},
      {"modified", "GET", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200, 0, 100, ""},
      {"unreadable date", "GET", {{"If-Modified-Since", "soon"}}, 200, 0, 100, ""},
      {"If-None-Match wins",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       0,
       100,
       ""},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, 0, 100, ""},
      {"unmodified since before", "GET", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 412, 0, 100, ""},
      {"unmodified since", "GET", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, 0, 100, ""},
      {"If-Range matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       206,
       0,
       2,
       "bytes 0-1/100"},
      {"If-Range stale",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       200,
       0,
       100,
       ""},
      {"If-Range entity tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, 0, 100, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    FileAnswer a = AnswerForFile(c.method, h, 100, kModified);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.offset, c.offset);
      EXPECT_EQ(a.length, c.length);
    }
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range);
    // Both fields are set before the first early return, so they are expected with each status,
    // 304, 412 and 416 included.
    EXPECT_EQ(a.headers.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes");
  }
  // An empty file has no range to give.
  Headers range;
  // Position 0 is already outside a file of size 0, so Resolve gives nothing and the answer is 416
  // instead of an empty 206.
  range.Add("Range", "bytes=0-");
  EXPECT_EQ(AnswerForFile("GET", range, 0, kModified).status, 416);
}

TEST(MediaTypeForName, ByExtension) {
  // A name with several dots: only the part after the last one may count, not the version number.
  EXPECT_EQ(MediaTypeForName("/data/skills/grip-1.0.0.zip"), "application/zip");
  EXPECT_EQ(MediaTypeForName("README.MD"), "text/markdown; charset=utf-8");
  EXPECT_EQ(MediaTypeForName("scene.glb"), "model/gltf-binary");
  EXPECT_EQ(MediaTypeForName("archive.unknown"), "application/octet-stream");
  EXPECT_EQ(MediaTypeForName("Makefile"), "application/octet-stream");
  // The dot belongs to the directory, so it must not be taken as the start of an extension.
  EXPECT_EQ(MediaTypeForName("dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace talveron::server::http
