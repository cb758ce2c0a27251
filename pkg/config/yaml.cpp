/*
 * Turns YAML text into nodes, and nodes into durations or JSON. ParseYAMLNode checks the size and
 * builds the tree; YAMLToJson walks it recursively and asks NodeTag for the type of a scalar,
 * which for plain text comes from the Looks* matchers. That tag then picks the number parser, so
 * the matchers and ParseYAMLInt and ParseYAMLFloat have to agree on the spellings they accept.
 * Parser exceptions are turned into error results inside ParseYAMLNode.
 */
#include "pkg/config/yaml.h"

#include <fmt/format.h>

#include <yaml-cpp/depthguard.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "pkg/config/internal.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsDigits(std::string_view s, bool (*ok)(char)) {
  // Without this check a bare "0x", "-" or "+" would pass as an integer once its prefix is
  // removed.
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool LooksInt(std::string_view s) {
  // Prefixes are tested before the sign, so a signed "-0x1F" is no integer: after the sign is
  // dropped, "x" is not a decimal digit.
  if (s.starts_with("0o")) return IsDigits(s.substr(2), Oct);
  if (s.starts_with("0x")) return IsDigits(s.substr(2), Hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return IsDigits(s, Dec);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksFloatNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && Dec(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Dec(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, "." and "-.e3"
  // do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && Dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters mean the text only starts like a number, as in "1.2.3", which stops at the
  // second point.
  return i == s.size();
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

bool LooksInfinity(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return IsOneOf(s, {".inf", ".Inf", ".INF"});
}
bool LooksNaN(std::string_view s) { return IsOneOf(s, {".nan", ".NaN", ".NAN"}); }

}  // namespace

std::string ResolvePlainTag(std::string_view text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (IsOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  // The integer test has to come before the float test, because "12" fits the float pattern too.
  if (LooksInt(text)) return "!!int";
  if (LooksFloatNumber(text) || LooksInfinity(text) || LooksNaN(text)) return "!!float";
  return "!!str";
}

std::string NodeTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // yaml-cpp reports "?" for a plain scalar and "!" for a quoted one. Neither is an explicit tag,
  // so both continue to the switch below.
  if (!tag.empty() && tag != "?" && tag != "!") {
    // The long form is shortened so that callers compare one spelling: "tag:yaml.org,2002:int"
    // becomes "!!int".
    if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
    return tag;
  }
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      if (tag == "!") return "!!str";  // quoted or block scalar
      return ResolvePlainTag(node.Scalar());
  }
  return "!!str";
}

namespace detail {

// Reads the magnitude as unsigned and applies the sign afterwards, so that both ends of the
// int64_t range can be checked without overflow. Gives nullopt for malformed or out-of-range text.
std::optional<int64_t> ParseYAMLInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The pointer check refuses trailing text such as "12abc". A second sign, as in "+-5", fails as
  // well, because from_chars takes no minus for an unsigned type.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive. "-9223372036854775808" has
    // magnitude kMax + 1 and is returned as the minimum directly, since casting that magnitude and
    // negating it would overflow.
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> ParseYAMLFloat(std::string_view s) {
  if (LooksNaN(s)) return std::numeric_limits<double>::quiet_NaN();
  if (LooksInfinity(s)) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  // Octal and hexadecimal must be handled here, as the conversion below reads decimal only: "0x10"
  // gives 16.0. One too large for int64_t then fails the decimal check and gives nullopt.
  if (LooksInt(s)) {
    if (auto i = ParseYAMLInt(s)) return static_cast<double>(*i);
  }
  // Decimal integers too large for 64 bits still read as floats.
  if (!LooksFloatNumber(s)) return std::nullopt;
  // from_chars accepts a leading minus but not a leading plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool negative = !s.empty() && s[0] == '-';
    size_t e = s.find_first_of("eE");
    // The sign of the exponent tells the two cases apart: "1e-400" gives 0.0 and "-1e-400" gives
    // -0.0, while "1e400" goes on to nullopt.
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string DescribeNode(const YAML::Node& node) {
  std::string tag = NodeTag(node);
  if (node.IsScalar()) return tag + " " + core::Quote(node.Scalar());
  return tag;
}

// Returns text without control bytes unchanged, and otherwise its quoted form, so that an error
// message stays on one line and valid UTF-8.
std::string Printable(std::string_view text) {
  bool clean = core::IsValidUTF8(text) && std::none_of(text.begin(), text.end(), [](char c) {
                 auto b = static_cast<unsigned char>(c);
                 return b < 0x20 || b == 0x7f;
               });
  if (clean) return std::string(text);
  std::string quoted = core::Quote(text);
  // Only the escaping is wanted, so the enclosing quote characters are cut off.
  return quoted.substr(1, quoted.size() - 2);
}

core::Error TooLargeError(std::optional<uint64_t> size) {
  if (!size) return core::Error::New(fmt::format("配置文件过大：超过上限 {} 字节（1 MiB）", kMaxConfigBytes));
  return core::Error::New(fmt::format("配置文件过大：{} 字节，上限为 {} 字节（1 MiB）", *size, kMaxConfigBytes));
}

}  // namespace detail

core::Result<Duration> DurationFromYAML(const YAML::Node& node) {
  if (node.IsMap() || node.IsSequence()) {
    return core::Fail(core::Error::Wrap(
        "时长字段必须为字符串", core::Error::New(fmt::format("无法把 {} 读作字符串", detail::DescribeNode(node)))));
  }
  // A null node is read as empty text, which leaves the decision to ParseDuration.
  std::string text = node.IsScalar() ? node.Scalar() : std::string();
  auto d = core::ParseDuration(text);
  if (!d) return core::Fail(core::Error::Wrap(fmt::format("解析时长 {} 失败", core::Quote(text)), d.error()));
  return *d;
}

core::Result<YAML::Node> ParseYAMLNode(std::string_view data) {
  // The parser's memory grows many times over the text's size: a document
  // over the limit is refused before it starts.
  if (data.size() > detail::kMaxConfigBytes) return core::Fail(detail::TooLargeError(data.size()));
  // Messages pass through Printable because they can carry pieces of the input.
  auto syntax = [](std::string text) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(detail::Printable(text))));
  };
  try {
    return YAML::Load(std::string(data));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp reports this limit as "bad file".
    return syntax(
        fmt::format("第 {} 行第 {} 列：嵌套层数过深（超过 {} 层）", e.mark.line + 1, e.mark.column + 1, e.depth() - 1));
  } catch (const YAML::Exception& e) {
    // DeepRecursion derives from this type, so its handler has to stay above this one to be
    // reached.
    return syntax(e.what());
  } catch (const std::exception& e) {
    return syntax(e.what());
  }
}

namespace {

// yaml-cpp counts lines from zero; the messages count from one.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

core::Result<core::Json> ScalarToJson(const YAML::Node& node) {
  const std::string tag = NodeTag(node);
  const std::string& text = node.Scalar();
  if (tag == "!!null") return core::Json(nullptr);
  if (tag == "!!bool") {
    if (text == "true" || text == "True" || text == "TRUE") return core::Json(true);
    // Other text under an explicit tag, such as "!!bool yes", matches neither list and falls
    // through to the error at the end.
    if (text == "false" || text == "False" || text == "FALSE") return core::Json(false);
  } else if (tag == "!!int") {
    if (auto v = detail::ParseYAMLInt(text)) return core::Json(*v);
    // An integer outside the int64_t range is kept as a double: 9223372036854775808 becomes about
    // 9.22e18.
    if (auto f = detail::ParseYAMLFloat(text)) return core::Json(*f);
  } else if (tag == "!!float") {
    if (auto f = detail::ParseYAMLFloat(text)) return core::Json(*f);
  } else {
    // Explicit tags without a case above, such as "!custom", keep their scalar as plain text.
    return core::Json(text);
  }
  return core::Fail(fmt::format("第 {} 行: {} 不是合法的 {} 值", LineOf(node), core::Quote(text), tag));
}

}  // namespace

core::Result<core::Json> YAMLToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return core::Json(nullptr);
    case YAML::NodeType::Scalar:
      return ScalarToJson(node);
    case YAML::NodeType::Sequence: {
      core::Json out = core::Json::array();
      for (const auto& item : node) {
        auto v = YAMLToJson(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      // The line is stored next to the value so that a duplicate can name the first occurrence.
      std::map<std::string, std::pair<core::Json, int>> entries;  // key -> value, line
      for (const auto& kv : node) {
        const YAML::Node& key = kv.first;
        if (!key.IsScalar() && !key.IsNull()) {
          return core::Fail(fmt::format("第 {} 行: 映射的键必须是标量，实际为 {}", LineOf(key), NodeTag(key)));
        }
        // Keys lose their type here: 1 and "1" both become the text 1 and count as duplicates. A
        // null key becomes the empty text.
        std::string name = key.IsScalar() ? key.Scalar() : std::string();
        auto v = YAMLToJson(kv.second);
        if (!v) return v;
        auto [it, inserted] = entries.try_emplace(name, std::move(*v), LineOf(key));
        if (!inserted) {
          return core::Fail(fmt::format("第 {} 行: 键 {} 重复（首次出现在第 {} 行）", LineOf(key), core::Quote(name),
                                        it->second.second));
        }
      }
      core::Json out = core::Json::object();
      for (auto& [name, entry] : entries) out[name] = std::move(entry.first);
      return out;
    }
  }
  return core::Json(nullptr);
}

}  // namespace talveron::config
