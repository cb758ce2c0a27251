// Simple case folding and Base64, the text forms of scene layout names and
// previews.
#include <gtest/gtest.h>

#include <string>

#include "pkg/core/base64.h"
#include "pkg/core/casefold.h"

namespace talveron::core {
namespace {

TEST(CaseFold, SimpleFoldOfSingleCodePoints) {
  struct Case {
    char32_t in;
    char32_t out;
  } cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'0', U'0'},
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u017F', U's'},       // long s
      {U'\u1E9E', U'\u00DF'},  // capital sharp s folds to ß (simple fold)
      {U'\u00DF', U'\u00DF'},  // ß has only a full fold ("ss")
      {U'\u03A3', U'\u03C3'},
      {U'\u03C2', U'\u03C3'},  // Σ and final ς
      {U'\u0130', U'\u0130'},  // İ has only full and Turkic folds
      {U'\u0100', U'\u0101'},
      {U'\u0101', U'\u0101'},  // alternating pairs
      {U'\u00C0', U'\u00E0'},
      {U'\u00D7', U'\u00D7'},          // × sits between letters
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\U0001E921', U'\U0001E943'},  // Adlam, the last range
      {U'\uFF21', U'\uFF41'},          // full-width A
      {U'中', U'中'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.out)) << static_cast<uint32_t>(c.in);
  }
}

TEST(CaseFold, EqualFoldComparesWholeTexts) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"Layout A", "layout a", true}, {"Layout A", "Layout A ", false}, {"", "", true},
      {"Σίσυφος", "ΣΊΣΥΦΟς", true},   {"straße", "STRASSE", false},  // full folding is not applied
      {"STRAẞE", "straße", true},     {"\u212Aelvin", "kelvin", true},  {"仓库", "仓库", true},
      {"仓库", "仓庫", false},        {"a\xff", "A\xff", true},  // invalid bytes match only themselves
      {"a\xff", "a\xfe", false},      {"\xc3", "\xc3\xa0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " | " << c.b;
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\xfe", 3)), "+//+");
}

}  // namespace
}  // namespace talveron::core
