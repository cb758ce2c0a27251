/*
 * Rewrites an ECMA regular expression into RE2 syntax in one left-to-right pass, without compiling
 * the result. Run looks at the next byte and hands escapes, classes and opening parentheses to
 * helpers, while plain bytes are copied. A helper that succeeds has appended its translation to
 * out_ and moved pos_ past what it read, so the caller can simply continue. The first construct
 * without a translation ends the pass with an error that quotes the pattern, and the partial
 * output is dropped. Unbalanced parentheses and bad quantifiers are not looked for here; they
 * reach the output unchanged.
 */
#include "pkg/jsonschema/ecma_regex.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talveron::jsonschema {

namespace {

// ECMA's WhiteSpace and LineTerminator code points, the members of "\s".
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// "." matches everything but the line terminators.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

// Long general category names and their aliases, as ECMA accepts them, to
// the short names RE2 knows.
constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
    {"Letter", "L"},
    {"Cased_Letter", "L"},  // RE2 lacks LC; narrowed below to Lu, Ll, Lt.
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

// Holds the state of one translation. It keeps only a view of the pattern, so the caller's text
// must outlive it, and it is good for one Run, which moves the output away.
class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) {}

  core::Result<std::string> Run() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '\\') {
        if (auto st = Escape(false); !st) return core::Fail(st.error());
      } else if (c == '[') {
        if (auto st = Class(); !st) return core::Fail(st.error());
      } else if (c == '.') {
        out_ += kDot;
        ++pos_;
      } else if (c == '(') {
        if (auto st = Group(); !st) return core::Fail(st.error());
      } else {
        // Bytes of a multi-byte UTF-8 character are copied one at a time. They are all 0x80 or
        // above, so none can be mistaken for a syntax character.
        out_ += c;
        ++pos_;
      }
    }
    return std::move(out_);
  }

 private:
  core::Error Unsupported(std::string_view what) const {
    return core::Error::New(fmt::format("正则 \"{}\" 使用了不支持的{}", in_, what));
  }

  // Handles an opening parenthesis only; the group's body and its ")" go through Run like other
  // text.
  core::Status Group() {
    std::string_view rest = in_.substr(pos_);
    // Lookbehind must be ruled out before the named-group test below, because "(?<=" and "(?<!"
    // also start with "(?<".
    if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      return core::Fail(Unsupported("前后断言（lookaround）"));
    }
    if (rest.starts_with("(?<")) {
      // Only the opening changes: "(?<year>\d+)" becomes "(?P<year>\d+)", with the name and ">"
      // copied by Run.
      out_ += "(?P<";
      pos_ += 3;
      return core::Ok();
    }
    // Inline flags such as "(?i)" end here too. "(?:" passes, and Run then copies its "?:".
    if (rest.starts_with("(?") && !rest.starts_with("(?:")) {
      return core::Fail(Unsupported("分组写法"));
    }
    out_ += '(';
    ++pos_;
    return core::Ok();
  }

  // A character class. ECMA's "[]" matches nothing and "[^]" anything.
  core::Status Class() {
    std::string_view rest = in_.substr(pos_);
    // RE2 takes a "]" right after "[" or "[^" as a literal member, so both empty forms need a
    // spelling of their own. This one is the complement of every code point.
    if (rest.starts_with("[]")) {
      out_ += "[^\\x{0}-\\x{10ffff}]";
      pos_ += 2;
      return core::Ok();
    }
    if (rest.starts_with("[^]")) {
      out_ += "[\\x{0}-\\x{10ffff}]";
      pos_ += 3;
      return core::Ok();
    }
    out_ += '[';
    ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '^') {
      out_ += '^';
      ++pos_;
    }
    // An escaped "\]" does not end the class, since Escape consumes both characters. A "." is
    // copied as it stands, because inside a class it is a literal dot.
    while (pos_ < in_.size() && in_[pos_] != ']') {
      char c = in_[pos_];
      if (c == '\\') {
        if (auto st = Escape(true); !st) return st;
      } else if (c == '[') {
        // A bare "[" is an ordinary member in ECMA, but RE2 would read "[:alpha:]" within a class
        // as a POSIX name. The backslash keeps it literal.
        out_ += "\\[";
        ++pos_;
      } else {
        out_ += c;
        ++pos_;
      }
    }
    if (pos_ >= in_.size()) return core::Fail(core::Error::New(fmt::format("正则 \"{}\" 的字符类缺少 ]", in_)));
    out_ += ']';
    ++pos_;
    return core::Ok();
  }

  // Reads exactly count hex digits and leaves pos_ alone, so a caller can probe ahead. Callers ask
  // for six digits at most, which is 24 bits and cannot overflow the result.
  std::optional<uint32_t> Hex(size_t start, size_t count) const {
    if (start + count > in_.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = start; i < start + count; ++i) {
      char c = in_[i];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
  }

  void CodePoint(uint32_t cp) { out_ += fmt::format("\\x{{{:x}}}", cp); }

  core::Status UnicodeEscape() {
    // pos_ is at the "u" of "\u".
    if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '{') {
      size_t close = in_.find('}', pos_ + 2);
      // Accepts one to six characters between the braces; Hex then rejects those that are not
      // digits.
      if (close == std::string_view::npos || close == pos_ + 2 || close - pos_ - 2 > 6) {
        return core::Fail(Unsupported("\\u{…} 转义"));
      }
      auto cp = Hex(pos_ + 2, close - pos_ - 2);
      if (!cp || *cp > 0x10ffff) return core::Fail(Unsupported("\\u{…} 转义"));
      CodePoint(*cp);
      pos_ = close + 1;
      return core::Ok();
    }
    auto unit = Hex(pos_ + 1, 4);
    if (!unit) return core::Fail(Unsupported("\\u 转义"));
    pos_ += 5;
    uint32_t cp = *unit;
    if (cp >= 0xd800 && cp <= 0xdbff && in_.substr(pos_).starts_with("\\u")) {
      auto low = Hex(pos_ + 2, 4);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
        pos_ += 6;
      }
    }
    if (cp >= 0xd800 && cp <= 0xdfff) return core::Fail(Unsupported("单独的代理项（surrogate）"));
    CodePoint(cp);
    return core::Ok();
  }

  core::Status Property(bool negated) {
    // pos_ is at "p" or "P".
    if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '{') return core::Fail(Unsupported("\\p 写法"));
    size_t close = in_.find('}', pos_ + 2);
    if (close == std::string_view::npos) return core::Fail(Unsupported("\\p 写法"));
    std::string_view name = in_.substr(pos_ + 2, close - pos_ - 2);
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      std::string_view key = name.substr(0, eq);
      // Categories and scripts share one "\p{…}" notation in RE2, so the key is dropped after this
      // check: "gc=Lu" leaves "Lu" and "Script=Greek" leaves "Greek".
      if (key != "General_Category" && key != "gc" && key != "Script" && key != "sc") {
        return core::Fail(Unsupported(fmt::format("Unicode 属性 {}", key)));
      }
      name = name.substr(eq + 1);
    }
    // A name that is not in the table, such as a short category or a script, is passed on as
    // written.
    std::string_view mapped = name;
    for (const auto& [long_name, short_name] : kCategories) {
      if (long_name == name) mapped = short_name;
    }
    // Tests name rather than mapped, which for Cased_Letter is already "L" and would also admit Lm
    // and Lo.
    if (name == "Cased_Letter" || name == "LC") {
      out_ += negated ? "[^\\p{Lu}\\p{Ll}\\p{Lt}]" : "[\\p{Lu}\\p{Ll}\\p{Lt}]";
    } else if (name == "Any") {
      out_ += negated ? "[^\\x{0}-\\x{10ffff}]" : "[\\x{0}-\\x{10ffff}]";
    } else {
      out_ += negated ? "\\P{" : "\\p{";
      out_ += mapped;
      out_ += '}';
    }
    pos_ = close + 1;
    return core::Ok();
  }

  // Expects pos_ at the backslash. The class flag matters because some escapes mean something else
  // between brackets, or have no translation there.
  core::Status Escape(bool in_class) {
    if (pos_ + 1 >= in_.size()) return core::Fail(core::Error::New(fmt::format("正则 \"{}\" 以单独的 \\ 结尾", in_)));
    char c = in_[pos_ + 1];
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 't':
      case 'n':
      case 'r':
      case 'f':
      case 'v':
        out_ += '\\';
        out_ += c;
        pos_ += 2;
        return core::Ok();
      case 'b':
        out_ += in_class ? "\\x{8}" : "\\b";
        pos_ += 2;
        return core::Ok();
      case 'B':
        if (in_class) return core::Fail(Unsupported("字符类中的 \\B"));
        out_ += "\\B";
        pos_ += 2;
        return core::Ok();
      case 's':
        // Inside a class the bare members join those around them, so "[\sx]" stays a single class;
        // elsewhere they need brackets.
        if (in_class) {
          out_ += kSpaceMembers;
        } else {
          out_ += '[';
          out_ += kSpaceMembers;
          out_ += ']';
        }
        pos_ += 2;
        return core::Ok();
      case 'S':
        // kSpaceMembers can only add members to a surrounding class; it cannot express their
        // complement there.
        if (in_class) return core::Fail(Unsupported("字符类中的 \\S"));
        out_ += "[^";
        out_ += kSpaceMembers;
        out_ += ']';
        pos_ += 2;
        return core::Ok();
      case 'c': {
        if (pos_ + 2 < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_ + 2]))) {
          // A letter's low five bits give its control code, whatever its case: "J" is 74 and "j"
          // is 106, and both leave 10, the line feed.
          CodePoint(static_cast<uint32_t>(in_[pos_ + 2]) % 32);
          pos_ += 3;
          return core::Ok();
        }
        return core::Fail(Unsupported("\\c 转义"));
      }
      case '0':
        // "\0" is NUL only when no digit follows, so "\01" is refused instead of being read as NUL
        // and "1". The cast matters because isdigit is undefined for negative char values.
        if (pos_ + 2 < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_ + 2]))) {
          return core::Fail(Unsupported("八进制转义"));
        }
        out_ += "\\x{0}";
        pos_ += 2;
        return core::Ok();
      case 'x': {
        auto value = Hex(pos_ + 2, 2);
        if (!value) return core::Fail(Unsupported("\\x 转义"));
        CodePoint(*value);
        pos_ += 4;
        return core::Ok();
      }
      case 'u':
        // Moves from the backslash to the letter, where UnicodeEscape and Property expect pos_ to
        // be.
        ++pos_;
        return UnicodeEscape();
      case 'p':
      case 'P':
        ++pos_;
        return Property(c == 'P');
      case 'k':
        return core::Fail(Unsupported("命名反向引用 \\k"));
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      if (in_class) return core::Fail(Unsupported("八进制转义"));
      return core::Fail(Unsupported("反向引用"));
    }
    // RE2 gives some further letters a meaning of its own, such as "\A", "\z" and "\Q", so they
    // cannot be passed through.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      return core::Fail(Unsupported(fmt::format("转义 \\{}", c)));
    }
    // Only the lead byte is written here; the continuation bytes follow through the caller's plain
    // copy.
    if (static_cast<unsigned char>(c) >= 0x80) {
      // An escaped non-ASCII character stands for itself.
      out_ += in_[pos_ + 1];
      pos_ += 2;
      return core::Ok();
    }
    // Syntax characters, "/" and "-" stand for themselves.
    out_ += '\\';
    out_ += c;
    pos_ += 2;
    return core::Ok();
  }

  std::string_view in_;
  // Index of the next unread byte, not character, of in_.
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

core::Result<std::string> EcmaToRe2(std::string_view pattern) { return Translator(pattern).Run(); }

}  // namespace talveron::jsonschema
