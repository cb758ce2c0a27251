// Scanning and parsing of template text (the language of template.h).
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/text.h"
#include "pkg/texttemplate/tree.h"

namespace talveron::texttemplate {

namespace {
namespace parse_detail {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) {
  // Bytes from 0x80 up count as letters, so a name in multi-byte UTF-8 stays in one piece without
  // being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// One lexical unit of an action. Besides kLiteral, a kField token also fills literal: it holds the
// name without the leading dot, while text keeps the dot for messages.
struct Token {
  enum class Kind { kDot, kField, kVariable, kIdent, kLiteral, kPipe, kDeclare, kComma, kParen };
  Kind kind;
  std::string text;           // as written
  Value literal = {};         // kLiteral
  bool space_before = false;  // white space separates it from the token before
};

// A stretch of literal text or one action.
struct Item {
  bool action = false;
  // Set for actions, where errors need it; Scan stores 0 for literal text.
  int line = 1;
  std::string text;
  std::vector<Token> tokens;
};

// Splits the template into text and actions and breaks each action into tokens. It holds the name
// by reference and the template as a view, so both must outlive it.
class Scanner {
 public:
  Scanner(const std::string& name, std::string_view s) : name_(name), s_(s) {}

  // Each round takes the text up to the next "{{" and then the action or comment behind it.
  // Trimming works across rounds: a marker at the start of an action trims the text before it at
  // once, while one at the end sets trim_next for the text of the next round.
  core::Result<std::vector<Item>> Scan() {
    std::vector<Item> items;
    size_t pos = 0;
    bool trim_next = false;  // the action before ended with " -}}"
    while (true) {
      const size_t open = s_.find("{{", pos);
      const size_t end = open == std::string_view::npos ? s_.size() : open;
      std::string_view text = s_.substr(pos, end - pos);
      // The dash is a trim marker only when white space follows it: "{{- 3}}" trims, while
      // "{{-3}}" is the number -3.
      const bool trim_left = open != std::string_view::npos && At(open + 2) == '-' && IsSpace(At(open + 3));
      if (trim_next) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      }
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // Text that trimming has emptied leaves no item. The text after the last action is also
      // added here, before the loop ends.
      if (!text.empty()) items.push_back(Item{false, 0, std::string(text), {}});
      if (open == std::string_view::npos) break;

      const int line = LineAt(open);
      // Skips "{{" and, with a trim marker, the dash and the one white space character that was
      // checked after it.
      size_t i = open + 2 + (trim_left ? 2 : 0);
      bool trim_right = false;
      // A comment counts only directly behind the opening or its trim marker. It produces no item,
      // but its markers still trim the text around it.
      if (s_.substr(i, 2) == "/*") {
        const size_t close = s_.find("*/", i + 2);
        if (close == std::string_view::npos) return core::Fail(Err(line, "注释未闭合"));
        size_t j = close + 2;
        size_t k = j;
        while (k < s_.size() && IsSpace(s_[k])) ++k;
        if (k > j && s_.substr(k, 3) == "-}}") {
          trim_right = true;
          pos = k + 3;
        } else if (s_.substr(j, 2) == "}}") {
          pos = j + 2;
        } else {
          return core::Fail(Err(line, "注释后必须紧跟 }}"));
        }
        trim_next = trim_right;
        continue;
      }

      Item item{true, line, "", {}};
      while (true) {
        const size_t before = i;
        while (i < s_.size() && IsSpace(s_[i])) ++i;
        const bool spaced = i > before;
        if (i >= s_.size()) return core::Fail(Err(line, "动作未闭合"));
        if (s_.substr(i, 2) == "}}") {
          i += 2;
          break;
        }
        // Tested before Lex, which would refuse a dash with no number behind it. The white space
        // is required here as well.
        if (spaced && s_.substr(i, 3) == "-}}") {
          i += 3;
          trim_right = true;
          break;
        }
        // Lex moves i past the token it returns. Braces inside strings do no harm, because "}}" is
        // looked for only between tokens.
        auto token = Lex(i, line);
        if (!token) return core::Fail(token.error());
        token->space_before = spaced;
        item.tokens.push_back(std::move(*token));
      }
      items.push_back(std::move(item));
      pos = i;
      trim_next = trim_right;
    }
    return items;
  }

 private:
  // Gives NUL past the end, so lookahead needs no bounds checks of its own.
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // The line of position pos; positions are asked in increasing order.
  int LineAt(size_t pos) {
    // Counting goes on from where the last call stopped, which keeps the scan linear. Asking for
    // an earlier position would return the line already reached, not the earlier one.
    for (; counted_ < pos && counted_ < s_.size(); ++counted_) {
      if (s_[counted_] == '\n') ++line_;
    }
    return line_;
  }

  core::Error Err(int line, std::string_view text) const {
    return core::Error::New(fmt::format("{}:{}: {}", name_, line, text));
  }

  // Returns an empty string and leaves i alone when no name character stands at i; Lex relies on
  // this for a lone "$".
  std::string Ident(size_t& i) const {
    const size_t start = i;
    while (i < s_.size() && IsIdentChar(s_[i])) ++i;
    return std::string(s_.substr(start, i - start));
  }

  // Reads one token at i, which must lie inside the text and not on white space. The order of the
  // tests matters: ".5" has to be tried as a number before the dot is taken as a field or as the
  // dot itself.
  core::Result<Token> Lex(size_t& i, int line) {
    const char c = s_[i];
    const size_t start = i;
    if (c == '.' && IsDigit(At(i + 1))) return Number(i, line);
    if (c == '.') {
      ++i;
      if (i < s_.size() && IsIdentStart(s_[i])) {
        std::string name = Ident(i);
        return Token{Token::Kind::kField, "." + name, Value::String(name)};
      }
      return Token{Token::Kind::kDot, "."};
    }
    if (c == '$') {
      ++i;
      return Token{Token::Kind::kVariable, "$" + Ident(i)};
    }
    if (c == '|') {
      ++i;
      return Token{Token::Kind::kPipe, "|"};
    }
    if (c == ':' && At(i + 1) == '=') {
      i += 2;
      return Token{Token::Kind::kDeclare, ":="};
    }
    if (c == ',') {
      ++i;
      return Token{Token::Kind::kComma, ","};
    }
    if (c == '(' || c == ')') {
      ++i;
      return Token{Token::Kind::kParen, std::string(1, c)};
    }
    if (c == '"') return QuotedString(i, line);
    if (c == '`') {
      // A raw string runs to the next backquote, across line ends and without escapes. The token's
      // text keeps the backquotes and its value drops them.
      const size_t close = s_.find('`', i + 1);
      if (close == std::string_view::npos) return core::Fail(Err(line, "原样字符串未闭合"));
      i = close + 1;
      return Token{Token::Kind::kLiteral, std::string(s_.substr(start, i - start)),
                   Value::String(std::string(s_.substr(start + 1, close - start - 1)))};
    }
    // A sign belongs to a number only when a digit, or a dot and a digit, follows, as in -3 or
    // +.5. There are no operators, so a lone sign ends in the error for unknown characters.
    if (IsDigit(c) || ((c == '-' || c == '+') && (IsDigit(At(i + 1)) || (At(i + 1) == '.' && IsDigit(At(i + 2)))))) {
      return Number(i, line);
    }
    if (IsIdentStart(c)) {
      std::string name = Ident(i);
      // These two words become literals here and so never reach the function lookup.
      if (name == "true" || name == "false") return Token{Token::Kind::kLiteral, name, Value::Bool(name == "true")};
      return Token{Token::Kind::kIdent, name};
    }
    if (c == '\'') return core::Fail(Err(line, "不支持字符常量"));
    if (c == '=') return core::Fail(Err(line, "不支持给变量重新赋值 (=)"));
    return core::Fail(Err(line, fmt::format("动作中有无法识别的字符 {}", core::Quote(std::string_view(&s_[i], 1)))));
  }

  // First finds how far the number reaches, then strips underscores and sign and converts the
  // rest. Whatever the conversion does not consume to its last character is an error, so a partly
  // read number cannot slip through.
  core::Result<Token> Number(size_t& i, int line) {
    const size_t start = i;
    if (s_[i] == '+' || s_[i] == '-') ++i;
    bool is_float = false;
    bool hex = false;
    // Hex gets its own branch because "e" is a digit there: 0x1e is 30, not the start of an
    // exponent.
    if (At(i) == '0' && (At(i + 1) == 'x' || At(i + 1) == 'X')) {
      hex = true;
      i += 2;
      while (i < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[i])) || s_[i] == '_')) ++i;
    } else {
      while (i < s_.size() && (IsDigit(s_[i]) || s_[i] == '_')) ++i;
      if (At(i) == '.') {
        is_float = true;
        ++i;
        while (i < s_.size() && (IsDigit(s_[i]) || s_[i] == '_')) ++i;
      }
      if (At(i) == 'e' || At(i) == 'E') {
        is_float = true;
        ++i;
        if (At(i) == '+' || At(i) == '-') ++i;
        while (i < s_.size() && IsDigit(s_[i])) ++i;
      }
    }
    const std::string text(s_.substr(start, i - start));
    // Refuses a number that runs into a name or a second dot, such as 12ab or 1.2.3, instead of
    // splitting it into two tokens.
    if (i < s_.size() && (IsIdentChar(s_[i]) || s_[i] == '.')) {
      return core::Fail(Err(line, fmt::format("数字格式错误: {}", text + s_[i])));
    }
    std::string digits;
    for (char ch : text) {
      if (ch != '_') digits += ch;
    }
    const bool negative = !digits.empty() && digits[0] == '-';
    std::string_view body(digits);
    // The sign is handled apart because std::from_chars takes no leading plus, and no minus for an
    // unsigned type.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    auto bad = [&] { return core::Fail(Err(line, fmt::format("数字格式错误: {}", text))); };
    if (is_float) {
      double value = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), value);
      // A value out of range, such as 1e999, fails here too rather than becoming infinity.
      if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return bad();
      return Token{Token::Kind::kLiteral, text, Value::Float(negative ? -value : value)};
    }
    if (hex) body.remove_prefix(2);
    // Catches a bare "0x", which has no digits left once its prefix is removed.
    if (body.empty()) return bad();
    uint64_t magnitude = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude, hex ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return bad();
    if (negative) {
      // The negative range reaches one further than the positive one: -9223372036854775808 is
      // accepted and one less is refused. Subtracting in unsigned arithmetic avoids the signed
      // overflow that negating this value would cause.
      if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return bad();
      return Token{Token::Kind::kLiteral, text, Value::Int(static_cast<int64_t>(0 - magnitude))};
    }
    // From 9223372036854775808 up to the largest 64-bit unsigned value the literal stays unsigned;
    // above that, from_chars has already failed.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return Token{Token::Kind::kLiteral, text, Value::Uint(magnitude)};
    return Token{Token::Kind::kLiteral, text, Value::Int(static_cast<int64_t>(magnitude))};
  }

  // Expects a code point that QuotedString has checked, since surrogates and values above 0x10FFFF
  // are not refused here.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // For example, U+20AC becomes the bytes E2 82 AC: the top 4 bits, then two groups of 6.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads n digits of base at i as a number.
  bool Digits(size_t& i, int n, int base, uint32_t& out) const {
    // Exactly n digits are required. On failure i and out stay as they were, because both are set
    // only after the last digit has passed.
    if (i + static_cast<size_t>(n) > s_.size()) return false;
    uint32_t value = 0;
    for (int k = 0; k < n; ++k) {
      const char ch = s_[i + static_cast<size_t>(k)];
      int d;
      if (ch >= '0' && ch <= '9') {
        d = ch - '0';
      } else if (ch >= 'a' && ch <= 'f') {
        d = ch - 'a' + 10;
      } else if (ch >= 'A' && ch <= 'F') {
        d = ch - 'A' + 10;
      } else {
        return false;
      }
      // Letters are decoded for every base, so this is what refuses an 8 or an "a" in an octal
      // escape.
      if (d >= base) return false;
      value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    i += static_cast<size_t>(n);
    out = value;
    return true;
  }

  // Decodes a double-quoted string that starts at i and leaves i behind the closing quote. A raw
  // line end inside it is an error, reported at the line where the action opened.
  core::Result<Token> QuotedString(size_t& i, int line) {
    const size_t start = i;
    std::string value;
    ++i;
    while (true) {
      if (i >= s_.size() || s_[i] == '\n') return core::Fail(Err(line, "字符串未闭合"));
      const char c = s_[i];
      if (c == '"') {
        ++i;
        break;
      }
      if (c != '\\') {
        value += c;
        ++i;
        continue;
      }
      ++i;
      if (i >= s_.size()) return core::Fail(Err(line, "字符串未闭合"));
      const char e = s_[i++];
      uint32_t cp = 0;
      switch (e) {
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'v':
          value += '\v';
          break;
        case '\\':
          value += '\\';
          break;
        case '"':
          value += '"';
          break;
        case 'x':
          if (!Digits(i, 2, 16, cp)) return core::Fail(Err(line, "字符串中的 \\x 转义错误"));
          value += static_cast<char>(cp);
          break;
        case 'u':
        case 'U':
          // Eight digits can name values outside Unicode, and surrogates have no valid UTF-8 form,
          // so both are refused before encoding.
          if (!Digits(i, e == 'u' ? 4 : 8, 16, cp) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return core::Fail(Err(line, fmt::format("字符串中的 \\{} 转义错误", e)));
          }
          AppendUtf8(value, cp);
          break;
        default:
          if (e >= '0' && e <= '7') {
            // The first octal digit was already taken as the escape character, so step back and
            // read it with the other two. \101 gives 65, the letter A; \400 would be 256 and does
            // not fit a byte.
            --i;
            if (!Digits(i, 3, 8, cp) || cp > 0xFF) return core::Fail(Err(line, "字符串中的八进制转义错误"));
            value += static_cast<char>(cp);
            break;
          }
          return core::Fail(Err(line, fmt::format("字符串中有未知的转义 \\{}", e)));
      }
    }
    return Token{Token::Kind::kLiteral, std::string(s_.substr(start, i - start)), Value::String(std::move(value))};
  }

  const std::string& name_;
  std::string_view s_;
  size_t counted_ = 0;
  int line_ = 1;
};

// Turns the items into a tree by recursive descent. List and Control call each other for nested
// blocks and share the cursor next_, while vars_ works as a stack of the variable names visible at
// that point.
class Parser {
 public:
  Parser(const std::string& name, std::vector<Item> items) : name_(name), items_(std::move(items)) {}

  core::Result<Tree> Run() {
    Tree tree;
    // At the top level only the end of the text may stop the list; an {{end}} or {{else}} that
    // comes back here had no open block to belong to.
    auto ended = List(tree.nodes);
    if (!ended) return core::Fail(ended.error());
    if (ended->stop == Stop::kEnd) return core::Fail(Err(ended->line, "多余的 {{end}}"));
    if (ended->stop == Stop::kElse) return core::Fail(Err(ended->line, "多余的 {{else}}"));
    return tree;
  }

 private:
  enum class Stop { kEOF, kEnd, kElse };
  struct Ended {
    Stop stop = Stop::kEOF;
    int line = 0;
    std::vector<Token> rest;  // the tokens after "else"
  };
  using Tokens = std::span<const Token>;

  core::Error Err(int line, std::string_view text) const {
    return core::Error::New(fmt::format("{}:{}: {}", name_, line, text));
  }

  // Parses items into out until an {{end}}, an {{else}} or the end of the
  // text, which it returns.
  core::Result<Ended> List(std::vector<Node>& out) {
    while (next_ < items_.size()) {
      // The reference stays valid while nested calls advance next_, because items_ is not changed
      // after construction.
      const Item& item = items_[next_++];
      if (!item.action) {
        Node node;
        node.kind = Node::Kind::kText;
        node.text = item.text;
        out.push_back(std::move(node));
        continue;
      }
      const Tokens tokens(item.tokens);
      if (tokens.empty()) return core::Fail(Err(item.line, "空的动作"));
      if (tokens[0].kind == Token::Kind::kIdent) {
        const std::string& word = tokens[0].text;
        if (word == "end") {
          if (tokens.size() > 1) return core::Fail(Err(item.line, "{{end}} 中不能有其他内容"));
          return Ended{Stop::kEnd, item.line, {}};
        }
        // The tokens after the word are passed up unjudged, since only Control knows whether "else
        // if" is allowed for its block.
        if (word == "else") return Ended{Stop::kElse, item.line, {tokens.begin() + 1, tokens.end()}};
        if (word == "if" || word == "range" || word == "with") {
          const Node::Kind kind =
              word == "if" ? Node::Kind::kIf : (word == "range" ? Node::Kind::kRange : Node::Kind::kWith);
          auto node = Control(kind, word, item.line, tokens.subspan(1));
          if (!node) return core::Fail(node.error());
          out.push_back(std::move(*node));
          continue;
        }
        if (word == "define" || word == "template" || word == "block" || word == "break" || word == "continue" ||
            word == "nil") {
          return core::Fail(Err(item.line, fmt::format("不支持 {}", word)));
        }
      }
      Node node;
      node.kind = Node::Kind::kAction;
      node.line = item.line;
      // A variable declared by a plain action stays in vars_ for the items after it, until the
      // enclosing Control cuts the stack back.
      auto pipeline = ParsePipeline(item.line, tokens, false);
      if (!pipeline) return core::Fail(pipeline.error());
      node.pipeline = std::move(*pipeline);
      out.push_back(std::move(node));
    }
    return Ended{};
  }

  // Parses an if, range or with from its pipeline through its {{end}}, including the else branch.
  // On success the variables it added are gone again from vars_.
  core::Result<Node> Control(Node::Kind kind, const std::string& word, int line, Tokens tokens) {
    const size_t outer = vars_.size();
    if (tokens.empty()) return core::Fail(Err(line, fmt::format("{} 缺少管道", word)));
    Node node;
    node.kind = kind;
    node.line = line;
    auto pipeline = ParsePipeline(line, tokens, kind == Node::Kind::kRange);
    if (!pipeline) return core::Fail(pipeline.error());
    node.pipeline = std::move(*pipeline);
    // Marks the stack after the pipeline's own variables. Cutting back to this size drops what the
    // body declared, while an if or with keeps its pipeline variable for the else branch.
    const size_t declared = vars_.size();
    auto ended = List(node.body);
    if (!ended) return core::Fail(ended.error());
    // The else branch of a range runs without its variables.
    vars_.resize(kind == Node::Kind::kRange ? outer : declared);
    if (ended->stop == Stop::kElse) {
      const Tokens rest(ended->rest);
      // Accepted for an if alone. After range or with, the remaining tokens fall through to the
      // error for extra content in {{else}}.
      if (kind == Node::Kind::kIf && !rest.empty() && rest[0].kind == Token::Kind::kIdent && rest[0].text == "if") {
        // "{{else if q}}": an if of its own that ends with the same {{end}}.
        auto nested = Control(Node::Kind::kIf, "if", ended->line, rest.subspan(1));
        if (!nested) return core::Fail(nested.error());
        // The nested call has already consumed the shared {{end}}, so this one must return without
        // reading another list. In "{{if .a}}x{{else if .b}}y{{end}}", the second if becomes the
        // single node of the first one's else body.
        node.else_body.push_back(std::move(*nested));
        vars_.resize(outer);
        return node;
      }
      if (!rest.empty()) return core::Fail(Err(ended->line, "{{else}} 中不能有其他内容"));
      const int else_line = ended->line;
      ended = List(node.else_body);
      if (!ended) return core::Fail(ended.error());
      if (ended->stop == Stop::kElse) return core::Fail(Err(ended->line, "多余的 {{else}}"));
      // Reports the line of the {{else}}, the last tag seen for this block; without an else, the
      // line of the opening tag is used. The fourfold braces are fmt escapes and print as {{ and
      // }}.
      if (ended->stop == Stop::kEOF) return core::Fail(Err(else_line, fmt::format("{} 缺少 {{{{end}}}}", word)));
    } else if (ended->stop == Stop::kEOF) {
      return core::Fail(Err(line, fmt::format("{} 缺少 {{{{end}}}}", word)));
    }
    vars_.resize(outer);
    return node;
  }

  bool Declared(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // Reads an optional declaration and then the commands between the pipe signs. allow_two is set
  // for range, which may name two variables as in "$i, $v := .items".
  core::Result<Pipeline> ParsePipeline(int line, Tokens tokens, bool allow_two) {
    using K = Token::Kind;
    Pipeline pipeline;
    size_t i = 0;
    // A variable with a field attached, such as $x.name, is a value and cannot be declared; with
    // white space between them, the field is a separate token.
    auto is_var = [&](size_t k) {
      return k < tokens.size() && tokens[k].kind == K::kVariable &&
             (k + 1 >= tokens.size() || tokens[k + 1].kind != K::kField || tokens[k + 1].space_before);
    };
    if (is_var(0) && tokens.size() >= 2 && tokens[1].kind == K::kDeclare) {
      pipeline.declared = {tokens[0].text};
      i = 2;
    } else if (is_var(0) && tokens.size() >= 4 && tokens[1].kind == K::kComma && is_var(2) &&
               tokens[3].kind == K::kDeclare) {
      if (!allow_two) return core::Fail(Err(line, "只有 range 可以声明两个变量"));
      pipeline.declared = {tokens[0].text, tokens[2].text};
      i = 4;
    }
    for (const auto& name : pipeline.declared) {
      // The bare $ is present from the start, so declaring it would shadow the predefined one.
      if (name == "$") return core::Fail(Err(line, "不能声明变量 $"));
    }
    if (i == tokens.size()) return core::Fail(Err(line, "缺少管道"));

    size_t stage = 0;
    while (true) {
      // A pipe with nothing before or after it leaves an empty span, which ParseCommand reports as
      // a missing command.
      size_t end = i;
      while (end < tokens.size() && tokens[end].kind != K::kPipe) ++end;
      auto command = ParseCommand(line, tokens.subspan(i, end - i), stage);
      if (!command) return core::Fail(command.error());
      pipeline.commands.push_back(std::move(*command));
      if (end == tokens.size()) break;
      i = end + 1;
      ++stage;
    }
    // Names become visible only after the commands are parsed, so "$x := $x" fails unless an outer
    // $x exists.
    for (const auto& name : pipeline.declared) vars_.push_back(name);
    return pipeline;
  }

  // A command is a function with its argument or, in the first stage alone, a single value.
  // Function names are resolved here, so an unknown one fails while parsing.
  core::Result<Command> ParseCommand(int line, Tokens tokens, size_t stage) {
    if (tokens.empty()) return core::Fail(Err(line, "管道中缺少命令"));
    Command command;
    if (tokens[0].kind == Token::Kind::kIdent) {
      auto function = Lookup(line, tokens[0].text);
      if (!function) return core::Fail(function.error());
      command.function = *function;
      command.function_name = tokens[0].text;
      auto args = Operands(line, tokens.subspan(1));
      if (!args) return core::Fail(args.error());
      command.args = std::move(*args);
      // The value piped in counts as an argument: ".x | quote" and "quote .x" both give 1, while
      // ".x | quote .y" gives 2 and is refused.
      const size_t given = command.args.size() + (stage > 0 ? 1 : 0);
      if (given != 1) {
        return core::Fail(Err(line, fmt::format("函数 {} 需要 1 个参数，得到 {} 个", command.function_name, given)));
      }
      return command;
    }
    if (stage > 0) return core::Fail(Err(line, fmt::format("管道的第 {} 段必须是函数", stage + 1)));
    auto args = Operands(line, tokens);
    if (!args) return core::Fail(args.error());
    // Indexing the first operand is fine, because the tokens are not empty and Operands either
    // fails or returns at least one.
    if (args->size() != 1) return core::Fail(Err(line, fmt::format("{} 不是函数，不能带参数", (*args)[0].text)));
    command.args = std::move(*args);
    return command;
  }

  core::Result<Function> Lookup(int line, const std::string& name) const {
    if (name == "quote") return Function::kQuote;
    if (name == "json") return Function::kJSON;
    // List refuses nil as the first word of an action; this catches it in other places, such as
    // "{{if nil}}" or "{{quote nil}}".
    if (name == "nil") return core::Fail(Err(line, "不支持 nil"));
    return core::Fail(Err(line, fmt::format("未定义的函数 {}", core::Quote(name))));
  }

  // Turns tokens into operands, joining a field chain into one. Each round consumes at least one
  // token, so the loop ends.
  core::Result<std::vector<Operand>> Operands(int line, Tokens tokens) {
    using K = Token::Kind;
    std::vector<Operand> out;
    size_t i = 0;
    while (i < tokens.size()) {
      const Token& t = tokens[i];
      // Two operands need white space between them: quote "a""b" is refused, not read as two
      // arguments.
      if (!out.empty() && !t.space_before) {
        return core::Fail(Err(line, fmt::format("{} 与前一个参数之间缺少空格", t.text)));
      }
      Operand op;
      op.text = t.text;
      ++i;
      switch (t.kind) {
        case K::kDot:
          // The dot itself is a field operand whose list of names stays empty.
          op.kind = Operand::Kind::kField;
          break;
        case K::kField:
          op.kind = Operand::Kind::kField;
          op.fields.push_back(t.literal.AsString());
          break;
        case K::kVariable:
          if (!Declared(t.text)) return core::Fail(Err(line, fmt::format("未定义的变量 {}", t.text)));
          op.kind = Operand::Kind::kVariable;
          op.variable = t.text;
          break;
        case K::kLiteral:
          op.kind = Operand::Kind::kLiteral;
          op.literal = t.literal;
          break;
        case K::kIdent: {
          // The lookup comes first so that an unknown name gets its own message. A known function
          // is still refused, since in this position it could get no argument.
          auto function = Lookup(line, t.text);
          if (!function) return core::Fail(function.error());
          return core::Fail(Err(line, fmt::format("函数 {} 需要 1 个参数，得到 0 个", t.text)));
        }
        case K::kParen:
          return core::Fail(Err(line, "不支持括号"));
        case K::kPipe:
        case K::kDeclare:
        case K::kComma:
          return core::Fail(Err(line, fmt::format("意外的 {}", core::Quote(t.text))));
      }
      if (op.kind != Operand::Kind::kLiteral) {
        // White space decides between a chain and a new operand: ".a.b" gives one operand with the
        // fields a and b, ".a .b" gives two. Literals take no fields, so a field attached to one
        // ends in the missing-space error.
        while (i < tokens.size() && tokens[i].kind == K::kField && !tokens[i].space_before) {
          op.fields.push_back(tokens[i].literal.AsString());
          op.text += tokens[i].text;
          ++i;
        }
      }
      out.push_back(std::move(op));
    }
    return out;
  }

  const std::string& name_;
  std::vector<Item> items_;
  size_t next_ = 0;
  // Starts with $, so Declared accepts it everywhere. Control cuts back to a size it measured
  // itself, which is never below this first entry.
  std::vector<std::string> vars_{"$"};
};

}  // namespace parse_detail
}  // namespace

// Scans the whole text before parsing starts, so a scanning error is reported even when a
// structural error stands on an earlier line. The name serves just as the prefix of messages, as
// in "name:3: ".
core::Result<Tree> ParseTree(const std::string& name, std::string_view text) {
  parse_detail::Scanner scanner(name, text);
  auto items = scanner.Scan();
  if (!items) return core::Fail(items.error());
  parse_detail::Parser parser(name, std::move(*items));
  return parser.Run();
}

}  // namespace talveron::texttemplate
