/*
 * Checks the multipart form parser by building small bodies by hand and comparing the parts, file
 * names and failures that come back. Nearly all bodies use the one boundary in kType, so the
 * content type and the delimiter lines have to be changed together. Parts hold views into the
 * body, which is why each body is a named string, or a literal, that outlives the checks on its
 * parts.
 */
#include "internal/server/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talveron::server::http {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(Multipart, ReadsFilesAndValuesWithEitherLineEnd) {
  // The content holds CRLF followed by "--XyZ", which matches the delimiter in both rounds. The
  // "a" after it is neither "--", padding nor a line end, so the parser searches on from one byte
  // later and the text stays content.
  const std::string png("\x89PNG\r\n\x1a\n\r\n--XyZa", 16);  // holds a line end and the boundary's text
  // The first delimiter line decides the line end expected before later delimiters, so each round
  // uses one line end throughout.
  for (const std::string nl : {"\r\n", "\n"}) {
    // The preamble and epilogue must be ignored, and the two spaces after the second "--XyZ" are
    // accepted as padding.
    const std::string body = "preamble" + nl + "--XyZ" + nl + "Content-Disposition: form-data; name=\"note\"" + nl +
                             nl + "hello" + nl + "--XyZ  " + nl +
                             "Content-Disposition: form-data; name=\"file\"; filename=\"dir\\a.jpg\"" + nl +
                             "Content-Type: image/jpeg" + nl + nl + png + nl + "--XyZ--" + nl + "epilogue";
    auto parts = ParseMultipartForm(kType, body);
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_FALSE((*parts)[0].filename.has_value());
    EXPECT_EQ((*parts)[0].content, "hello");
    const FormPart* file = FindFormFile(*parts, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(*file->filename, "dir\\a.jpg");  // a backslash before a letter is kept
    // The line end before the closing delimiter belongs to the delimiter, so it is not part of the
    // content.
    EXPECT_EQ(file->content, png);
    EXPECT_EQ(file->headers.Get("content-type"), "image/jpeg");
  }
}

TEST(Multipart, FileNames) {
  struct Case {
    std::string disposition;
    std::optional<std::string> filename;
  };
  // Inside quotes a backslash is dropped only before a special character, so the doubled ones in
  // the "C:" case become single. An extended name replaces the plain one, %E5%9B%BE being the
  // UTF-8 bytes of 图, but the ISO-8859-1 value is skipped and "x.png" remains. An empty file name
  // counts as none, and the last case covers upper-case names and a trailing ";".
  for (const Case& c : std::vector<Case>{
           {R"(form-data; name="file"; filename="a.png")", "a.png"},
           {R"(form-data; name=file; filename=a.png)", "a.png"},
           {R"(form-data; name="file"; filename="say \"hi\".png")", "say \"hi\".png"},
           {R"(form-data; name="file"; filename="C:\\dir\\b.png")", "C:\\dir\\b.png"},
           {R"(form-data; name="file"; filename="x.png"; filename*=UTF-8''%E5%9B%BE.png)", "图.png"},
           {R"(form-data; name="file"; filename*=utf-8''%E5%9B%BE.png)", "图.png"},
           {R"(form-data; name="file"; filename="x.png"; filename*=ISO-8859-1''%E9.png)", "x.png"},
           {R"(form-data; name="file"; filename="")", std::nullopt},
           {R"(form-data; name="file")", std::nullopt},
           {R"(FORM-DATA; NAME="file"; FILENAME="u.png";)", "u.png"},
       }) {
    const std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition + "\r\n\r\nx\r\n--XyZ--\r\n";
    auto parts = ParseMultipartForm(kType, body);
    ASSERT_TRUE(parts.has_value()) << c.disposition << ": " << parts.error().Message();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].name, "file") << c.disposition;
    EXPECT_EQ((*parts)[0].filename, c.filename) << c.disposition;
  }
}

TEST(Multipart, EmptyFormAndEmptyParts) {
  // A closing delimiter as the first delimiter line is a valid form without parts, not a failure.
  auto none = ParseMultipartForm(kType, "--XyZ--\r\n");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // The delimiter follows the header's empty line directly, so the content has length 0. The
  // closing line needs no line end after it.
  auto empty = ParseMultipartForm(kType,
                                  "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e\"\r\n\r\n"
                                  "\r\n--XyZ--");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].content, "");
  EXPECT_EQ(FindFormFile(*empty, "other"), nullptr);
}

TEST(Multipart, Refusals) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  std::string many;
  // The loop runs to i == kMaxFormParts inclusive and so adds 1001 parts; the parser accepts 1000
  // and fails when it would start another.
  for (size_t i = 0; i <= kMaxFormParts; ++i) many += part;
  many += "--XyZ--\r\n";
  // The long boundary has 71 characters, one more than the parser allows. The part alone fails
  // because no delimiter follows its value.
  for (const Case& c : std::vector<Case>{
           {"not multipart", "application/json", part + "--XyZ--\r\n"},
           {"no boundary", "multipart/form-data", part + "--XyZ--\r\n"},
           {"empty boundary", "multipart/form-data; boundary=\"\"", part + "--XyZ--\r\n"},
           {"long boundary", "multipart/form-data; boundary=" + std::string(71, 'b'), part},
           {"duplicate parameter", "multipart/form-data; boundary=XyZ; boundary=Q", part + "--XyZ--\r\n"},
           {"unterminated quote", "multipart/form-data; boundary=\"XyZ", part + "--XyZ--\r\n"},
           {"no delimiter", kType, "just text"},
           {"empty body", kType, ""},
           {"no closing delimiter", kType, part},
           {"cut in the headers", kType, "--XyZ\r\nContent-Disposition: form-data"},
           {"header without colon", kType, "--XyZ\r\nbroken header\r\n\r\nv\r\n--XyZ--\r\n"},
           {"too many parts", kType, many},
       }) {
    auto parts = ParseMultipartForm(c.content_type, c.body);
    EXPECT_FALSE(parts.has_value()) << c.name;
  }
}

TEST(Multipart, HeaderValues) {
  // Spaces around the token, ";" and "=" are skipped, and the ";" inside the quotes belongs to the
  // value instead of ending the parameter.
  auto v = ParseHeaderValue(" Multipart/Form-Data ; Boundary = \"a;b\" ;charset=utf-8");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->token, "multipart/form-data");
  EXPECT_EQ(v->Param("boundary"), "a;b");
  EXPECT_EQ(v->Param("charset"), "utf-8");
  EXPECT_FALSE(v->Param("missing").has_value());
  EXPECT_FALSE(ParseHeaderValue("").has_value());
  // A parameter needs "=" and a value, and in the next case a ";" must separate it from the token.
  EXPECT_FALSE(ParseHeaderValue("form-data; name").has_value());
  EXPECT_FALSE(ParseHeaderValue("form-data name=x").has_value());
}

}  // namespace
}  // namespace talveron::server::http
