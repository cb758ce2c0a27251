/*
 * Turns YAML nodes into strings, numbers, lists, maps and JSON, and refuses whatever does not fit
 * the wanted type. The readers return nothing: they write to out, and a problem goes through Fail
 * into the shared error, where the first one stays. The loops over entries and items stop once
 * error is set, but a scalar reader called afterwards still writes its out, so a caller has to
 * look at error before using the results. Null is accepted by the typed readers as the empty value
 * of their type.
 */
#include "pkg/yamlstrict/decoder.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::yamlstrict {

namespace {
namespace decoder_detail {

// Reads an integer in decimal, 0o or 0x form, or nullopt when it does not fit int64_t. A sign and
// a base prefix exclude each other: "0x1F" gives 31, while "-0x10" is read as decimal, stops at
// the x and is refused.
std::optional<int64_t> ParseInt(std::string_view text) {
  int base = 10;
  bool negative = false;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The digits are read unsigned so that the magnitude of INT64_MIN, one more than INT64_MAX, can
  // be held. It also makes a second sign, as in "+-5", an error.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars stops at the first character it cannot use, so the end must be compared to refuse
  // trailing text such as "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 9223372036854775808 has no positive int64_t, so it cannot be cast and then negated like the
    // smaller values.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// from_chars takes no leading plus, hence the strip. An overflowing number such as 1e999 fails by
// its error code, and "inf" or "nan", which from_chars does accept, fail by isfinite.
std::optional<double> ParseFiniteFloat(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace decoder_detail
}  // namespace

// Scalars show their tag and quoted text, so a message can tell a quoted "12" from a plain 12;
// other nodes show just the tag.
std::string StrictDecoder::Describe(const Node& n) {
  if (n.kind == Node::Kind::kScalar) return n.tag + " " + core::Quote(n.value);
  return n.tag;
}

std::string StrictDecoder::Label(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

// Does not let null pass, so a caller that reads null as empty must test for it first, as Map and
// AnyMap do.
bool StrictDecoder::ExpectMap(const Node& n, const std::string& prefix) {
  if (n.kind == Node::Kind::kMap) return true;
  Fail(n, Label(prefix) + fmt::format("无法把 {} 读作映射", Describe(n)));
  return false;
}

// Keys are compared by their text alone, so 1 and "1" in one mapping count as repeated. seen
// belongs to a single mapping and keeps the line of the first use for the message.
bool StrictDecoder::Key(const Node& k, const std::string& prefix, std::map<std::string, int>& seen, std::string& key) {
  if (k.kind != Node::Kind::kScalar && k.kind != Node::Kind::kNull) {
    Fail(k, Label(prefix) + fmt::format("无法把 {} 用作映射的键", k.tag));
    return false;
  }
  // A null key reads as the empty string and therefore collides with a "" key.
  key = k.kind == Node::Kind::kScalar ? k.value : std::string();
  auto [pos, fresh] = seen.emplace(key, k.line);
  if (!fresh) {
    Fail(k, fmt::format("映射键 {} 已在第 {} 行定义", core::Quote(key), pos->second));
    return false;
  }
  return true;
}

// Takes the written text of a scalar whatever it resolves to: a plain 12 gives "12" and true gives
// "true". On failure out keeps its value.
void StrictDecoder::Text(const Node& n, const std::string& path, std::string& out) {
  if (n.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::kScalar || n.tag == "!!binary") {
    Fail(n, Label(path) + fmt::format("无法把 {} 读作字符串", Describe(n)));
    return;
  }
  out = n.value;
}

void StrictDecoder::Bool(const Node& n, const std::string& path, bool& out) {
  if (n.kind == Node::Kind::kNull) {
    out = false;
    return;
  }
  if (n.kind == Node::Kind::kScalar && n.tag == "!!bool") {
    if (n.value == "true" || n.value == "True" || n.value == "TRUE") {
      out = true;
      return;
    }
    if (n.value == "false" || n.value == "False" || n.value == "FALSE") {
      out = false;
      return;
    }
  }
  Fail(n, Label(path) + fmt::format("无法把 {} 读作布尔值", Describe(n)));
}

// Takes decimal digits only: "0x10" stops at the x and is refused here, while Float and Any read
// it as 16 through ParseInt.
void StrictDecoder::Int(const Node& n, const std::string& path, int64_t& out) {
  if (n.kind == Node::Kind::kNull) {
    out = 0;
    return;
  }
  if (n.kind == Node::Kind::kScalar && n.tag == "!!int") {
    std::string_view text = n.value;
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      out = v;
      return;
    }
  }
  Fail(n, Label(path) + fmt::format("无法把 {} 读作整数", Describe(n)));
}

// An integer outside int64_t is refused rather than rounded; one inside it but beyond 2^53 may
// lose its last digits in the double.
void StrictDecoder::Float(const Node& n, const std::string& path, double& out) {
  if (n.kind == Node::Kind::kNull) {
    out = 0;
    return;
  }
  if (n.kind == Node::Kind::kScalar && n.tag == "!!int") {
    if (auto v = decoder_detail::ParseInt(n.value)) {
      out = static_cast<double>(*v);
      return;
    }
  } else if (n.kind == Node::Kind::kScalar && n.tag == "!!float") {
    if (auto v = decoder_detail::ParseFiniteFloat(n.value)) {
      out = *v;
      return;
    }
  }
  Fail(n, Label(path) + fmt::format("无法把 {} 读作有限数值", Describe(n)));
}

void StrictDecoder::TextList(const Node& n, const std::string& path, std::vector<std::string>& out) {
  if (n.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::kSequence) {
    Fail(n, Label(path) + fmt::format("无法把 {} 读作字符串列表", Describe(n)));
    return;
  }
  std::vector<std::string> list;
  for (size_t i = 0; i < n.items.size() && !error; ++i) {
    std::string item;
    // The index goes into the path, so a bad second item of tags is reported as tags[1]. A null
    // item becomes an empty string.
    Text(*n.items[i], fmt::format("{}[{}]", path, i), item);
    list.push_back(std::move(item));
  }
  // The list is built aside and handed over only without an error, so out never holds half a list.
  if (!error) out = std::move(list);
}

void StrictDecoder::TextMap(const Node& n, const std::string& path, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> map;
  Map(n, path, [&](const std::string& key, const Node& v, const std::string& p) {
    std::string value;
    Text(v, p, value);
    // Key has already refused repeated keys, so this never overwrites an entry.
    map[key] = std::move(value);
  });
  if (!error) out = std::move(map);
}

void StrictDecoder::Any(const Node& n, const std::string& path, core::Json& out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out = nullptr;
      return;
    case Node::Kind::kSequence: {
      core::Json list = core::Json::array();
      Sequence(n, path, [&](const Node& item, const std::string& p) {
        core::Json value;
        Any(item, p, value);
        list.push_back(std::move(value));
      });
      if (!error) out = std::move(list);
      return;
    }
    case Node::Kind::kMap: {
      // Collecting in a std::map first makes the order of insertion into the object the byte order
      // of the keys, independent of the document. References into it stay valid while later keys
      // are added.
      std::map<std::string, core::Json> sorted;
      Map(n, path, [&](const std::string& key, const Node& v, const std::string& p) { Any(v, p, sorted[key]); });
      if (error) return;
      core::Json object = core::Json::object();
      for (auto& [k, v] : sorted) object[k] = std::move(v);
      out = std::move(object);
      return;
    }
    case Node::Kind::kScalar:
      break;
  }
  if (n.tag == "!!bool") {
    bool value = false;
    Bool(n, path, value);
    if (!error) out = value;
  } else if (n.tag == "!!int") {
    if (auto v = decoder_detail::ParseInt(n.value)) {
      out = *v;
    } else {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作整数", Describe(n)));
    }
  } else if (n.tag == "!!float") {
    if (auto v = decoder_detail::ParseFiniteFloat(n.value)) {
      out = *v;
    } else {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作有限数值", Describe(n)));
    }
  } else if (n.tag == "!!str") {
    out = n.value;
  } else {
    // Only scalars get here. Sequences and mappings were handled by kind above, whatever their
    // tag.
    Fail(n, Label(path) + fmt::format("不支持标签为 {} 的值", n.tag));
  }
}

void StrictDecoder::AnyMap(const Node& n, const std::string& path, core::Json& out) {
  if (n.kind == Node::Kind::kNull) {
    out = nullptr;
    return;
  }
  if (!ExpectMap(n, path)) return;
  Any(n, path, out);
}

void StrictDecoder::Unknown(const Node& n, const std::string& path) {
  Fail(n, fmt::format("未知字段 {}", core::Quote(path)));
}

// The first problem wins, since later ones may just follow from it. Nothing here clears error, so
// an object that has failed once reads no further entries.
void StrictDecoder::Fail(const Node& n, std::string text) {
  if (!error) error = fmt::format("第 {} 行：{}", n.line, text);
}

}  // namespace talveron::yamlstrict
