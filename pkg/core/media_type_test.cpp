/*
 * Tests of both lookups, by file name and by content, through samples paired with the exact type
 * expected.
 */
#include "pkg/core/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace talveron::core {
namespace {

TEST(CoreMediaTypeTest, ByExtension) {
  EXPECT_EQ(MediaTypeByExtension("web/assets/App.JS"), "text/javascript; charset=utf-8");
  // A backslash separates directories too, so the dot in "a.b" plays no part.
  EXPECT_EQ(MediaTypeByExtension("a.b\\index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(MediaTypeByExtension("archive.unknown"), std::nullopt);
  EXPECT_EQ(MediaTypeByExtension("dir.d/README"), std::nullopt);
}

// Samples with zero bytes are built with an explicit length, or the string would stop at the first
// zero. The last one holds the binary byte 0x01 after a byte order mark and must still be text.
TEST(CoreMediaTypeTest, SniffedContent) {
  struct Case {
    std::string content, type;
  } cases[] = {
      {"", "text/plain"},
      {"hello", "text/plain"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"  <!DOCTYPE html><html>", "text/html"},
      {"<p>x", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
      {"\xEF\xBB\xBF\x01", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffMediaType(c.content), c.type) << c.content;
}

}  // namespace
}  // namespace talveron::core
