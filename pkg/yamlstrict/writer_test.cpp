/*
 * Tests the YAML writer by round trip, the strict decoder's reading of floats, and the capped file
 * read. Written text goes back through ParseFirstDocument and a thin decoder subclass, so a wrong
 * quote or number form shows up as a changed value. Expected error messages are compared as whole
 * strings, which pins their wording too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"
#include "pkg/yamlstrict/writer.h"

namespace talveron::yamlstrict {
namespace {

// Calls the base decoder's Any and Float directly on a root node. Failures land in the inherited
// error field and not in a return value, so callers look at reader.error after a read. The path
// "value" given to Float is what puts "value: " into the messages expected below.
class AnyReader : public StrictDecoder {
 public:
  void Read(const Node& n, core::Json& out) { Any(n, "", out); }
  void Number(const Node& n, double& out) { Float(n, "value", out); }
};

// Returns null when the text does not parse; the failed expectation has marked the test by then.
// The cap of 1 << 20 is 1 MiB.
core::Json ReadBack(const std::string& text) {
  auto root = ParseFirstDocument(text, 1 << 20);
  EXPECT_TRUE(root) << root.error().Message();
  if (!root) return nullptr;
  AnyReader reader;
  core::Json out;
  reader.Read(**root, out);
  EXPECT_FALSE(reader.error) << *reader.error;
  return out;
}

TEST(JsonToYAMLTest, WritesTextsThatReadBackAsTheSameValues) {
  core::Json value = core::Json::object();
  // b goes in before a, so output with sorted keys would fail the order check below.
  value["b"] = "true";
  value["a"] = core::Json{{"n", "12"}, {"f", "1.5"}, {"z", ""}, {"nul", "null"}, {"tilde", "~"}};
  value["texts"] = {"plain",     "with: colon", "- dash",   "#hash",  "line\nbreak",
                    "  padded ", "中文",        "'quoted'", "\"dq\"", "a\tb"};
  value["numbers"] = {1, -7, 1.5, 0.0, 1e300};
  value["flags"] = {true, false};
  value["null"] = nullptr;
  value["empty_map"] = core::Json::object();
  value["empty_list"] = core::Json::array();
  // The text "1" sits beside the number 2, so losing the quotes would change a type here.
  value["nested"] = {{{"x", {{"y", core::Json::array({"1", 2})}}}}};
  auto text = JsonToYAML(value);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->ends_with("\n"));
  EXPECT_LT(text->find("b: \"true\"\n"), text->find("a:\n")) << *text;  // keys keep their order
  EXPECT_NE(text->find("empty_map: {}"), std::string::npos) << *text;
  EXPECT_NE(text->find("empty_list: []"), std::string::npos) << *text;

  core::Json back = ReadBack(*text);
  // The reader sorts object keys; compare as unordered values. 0.0 reads
  // back as the whole number 0, which compares equal.
  EXPECT_EQ(nlohmann::json::parse(back.dump()), nlohmann::json::parse(value.dump())) << *text;
}

TEST(JsonToYAMLTest, RefusesNumbersThatAreNotFinite) {
  // The infinity lies inside an object, so the failure also has to travel up out of a nested Emit
  // call.
  auto text = JsonToYAML(core::Json{{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "无法把非有限数值写成 YAML");
}

TEST(StrictDecoderFloatTest, ReadsWholeAndFractionalNumbersOnly) {
  // want counts only in rows whose error is null. The quoted '1.5' is a !!str and is refused,
  // although its characters spell a number.
  struct Case {
    const char* text;
    double want;
    const char* error;
  } cases[] = {
      {"1.25", 1.25, nullptr},
      {"-3", -3, nullptr},
      {"~", 0, nullptr},
      {"0x10", 16, nullptr},
      {"'1.5'", 0, "第 1 行：value: 无法把 !!str \"1.5\" 读作有限数值"},
      {".inf", 0, "第 1 行：value: 无法把 !!float \".inf\" 读作有限数值"},
      {"[1]", 0, "第 1 行：value: 无法把 !!seq 读作有限数值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = ParseFirstDocument(c.text, 1024);
    ASSERT_TRUE(root) << root.error().Message();
    AnyReader reader;
    // No row expects -1, so the ~ row shows that null writes 0 and does not just leave out
    // untouched.
    double out = -1;
    reader.Number(**root, out);
    if (c.error) {
      ASSERT_TRUE(reader.error);
      EXPECT_EQ(*reader.error, c.error);
    } else {
      ASSERT_FALSE(reader.error) << *reader.error;
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(ReadDocumentFileTest, ReadsAtMostOneByteOverTheCap) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/yamlstrict-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  ASSERT_TRUE(core::WriteFileAtomic(dir / "small.yaml", "a: 1\n"));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "large.yaml", std::string(100, 'x')));

  auto small = ReadDocumentFile((dir / "small.yaml").string(), 10);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, "a: 1\n");
  // With 100 bytes in the file and a cap of 10, 11 bytes come back; the one extra byte is what
  // makes the parse below refuse the text.
  auto large = ReadDocumentFile((dir / "large.yaml").string(), 10);
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(large->size(), 11u);
  EXPECT_FALSE(ParseFirstDocument(*large, 10));

  auto missing = ReadDocumentFile((dir / "none.yaml").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "none.yaml").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talveron::yamlstrict
