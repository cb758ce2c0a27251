/*
 * Writes Json values as text through one recursive function, Write, which the Marshal variants
 * call with different indent and raw settings. Raw JSON travels as a binary node with a private
 * subtype: RawJSON validates the text and stores its bytes, and Write later embeds them compacted,
 * verbatim or re-indented. Reading goes through the JSON library, whose exceptions are turned into
 * Error results. The omit-when-empty rule at the end decides which values are left out of an
 * object.
 */
#include "pkg/core/json.h"
#include "pkg/core/json_append.h"

#include "pkg/core/escape.h"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <spanstream>

namespace talveron::core {
namespace {

constexpr std::uint64_t kRawSubtype = 0x52;  // marks a raw JSON value kept in a binary node

// Prints the shortest digits that read back to the same double, so 3.0 gives "3" and 0.5 gives
// "0.5". NaN and infinities have no JSON form and become null.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Exponent form is used below 1e-6 and from 1e21 upwards, so 1e21 gives "1e+21". Zero is
  // excluded because it would otherwise pass the lower test and print with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7"
    size_t n = s.size();
    // Only a negative exponent padded to two digits matches, so "1e-10" stays as it is. Positive
    // exponents start at 21 here and have no padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Copy a run of plain ASCII that needs no escape in one append.
    size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (auto e = ShortEscape(c, EscapeStyle::kJson); !e.empty()) {
        out += e;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Multi-byte: validate, pass through, escape U+2028/U+2029.
    size_t len;
    // len is set by DecodeUtf8 and moves i forward below, so it must be at least 1 for invalid
    // input too, or the loop would not end.
    int32_t cp = DecodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Appends the JSON text without whitespace between tokens, with "<", ">",
// "&", U+2028 and U+2029 in strings escaped. The text between the
// characters that change goes in whole: views of large workflows pass
// here for every event.
void CompactJSONTo(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  bool in_string = false;
  size_t plain = 0;  // where the text not yet appended starts
  // Appends the pending text from plain up to end. Callers must then move plain past whatever they
  // dropped or replaced, or it would be written twice.
  auto flush = [&](size_t end) { out.append(text.data() + plain, end - plain); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The backslash and the character after it are passed over together, so an escaped quote
      // does not end the string and the second half of "\\" does not start a new escape.
      if (c == '\\' && i + 1 < text.size()) {
        ++i;
        continue;
      }
      if (c == '"') {
        in_string = false;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        flush(i);
        out += fmt::format("\\u{:04x}", static_cast<int>(c));
        plain = i + 1;
        continue;
      }
      // U+2028 / U+2029 are E2 80 A8 / E2 80 A9.
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
          static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        flush(i);
        out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        // With the loop's own increment this steps over all three bytes of the character, and
        // plain then starts right after them.
        i += 2;
        plain = i + 1;
      }
      continue;
    }
    // White space is dropped only outside strings. In {"a": 1} the blank at index 5 flushes {"a":
    // and sets plain to 6, and the last flush adds 1}.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush(i);
      plain = i + 1;
      continue;
    }
    if (c == '"') in_string = true;
  }
  flush(text.size());
}

// keep_raw embeds raw values as given instead of compacted (compact text
// only).
void Write(std::string& out, const Json& v, std::string_view indent, int depth, bool keep_raw) {
  // An empty indent means compact text, so this does nothing and the array and object cases can
  // call it unconditionally.
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
        std::string_view text(reinterpret_cast<const char*>(bin.data()), bin.size());
        if (indent.empty()) {
          if (keep_raw) {
            out.append(text);
          } else {
            CompactJSONTo(out, text);
          }
        } else {
          // Indented output needs the structure of the raw text, so it is parsed and written like
          // any other value at the current depth. Number spellings are therefore not kept: a raw
          // 1.0 comes out as 1. A failed parse gives a discarded value, which is written as null.
          auto parsed = Json::parse(text, nullptr, false);
          Write(out, parsed, indent, depth, keep_raw);
        }
      } else {
        out += "null";
      }
      break;
    }
    case Json::value_t::array: {
      // Empty containers stay on one line in indented text too.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1, keep_raw);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1, keep_raw);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Marshal(const Json& value) {
  std::string out;
  Write(out, value, "", 0, false);
  return out;
}

void MarshalTo(std::string& out, const Json& value) { Write(out, value, "", 0, false); }

void MarshalStringTo(std::string& out, std::string_view text) { AppendString(out, text); }

std::string MarshalKeepingRaw(const Json& value) {
  std::string out;
  Write(out, value, "", 0, true);
  return out;
}

std::string MarshalIndent(const Json& value, std::string_view indent) {
  std::string out;
  Write(out, value, indent, 0, false);
  return out;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Error::New(fmt::format("解析 JSON 失败: {}", e.what())));
  }
}

Result<Json> ParseFirstValue(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json value;
  try {
    in >> value;  // stops after the first value
  } catch (const Json::exception& e) {
    return Fail(Error::New(fmt::format("解析 JSON 失败: {}", e.what())));
  }
  return value;
}

Json RawJSON(std::string_view text) {
  // The text is only checked, not converted, so spellings that a parsed value would lose survive:
  // raw 1.0 is marshalled as 1.0, while a parsed 1.0 gives 1.
  if (!Json::accept(text.begin(), text.end())) return nullptr;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return Json::binary(std::move(bytes), kRawSubtype);
}

bool IsRawJSON(const Json& value) {
  // The type test must come first, because get_binary throws for a value that is not binary.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRawSubtype;
}

std::string RawText(const Json& value) {
  if (IsRawJSON(value)) {
    const auto& bin = value.get_binary();
    return CompactJSON(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
  }
  return Marshal(value);
}

std::string RawVerbatim(const Json& value) {
  if (IsRawJSON(value)) {
    const auto& bin = value.get_binary();
    return std::string(reinterpret_cast<const char*>(bin.data()), bin.size());
  }
  return Marshal(value);
}

std::string CompactJSON(std::string_view text) {
  std::string out;
  CompactJSONTo(out, text);
  return out;
}

bool IsEmptyJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      // Negative zero compares equal to 0 and counts as empty; NaN does not.
      return value.get<double>() == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::binary:
      // Raw values are judged by length alone, so a raw null or {} is not empty. Other binary
      // values, which Write would print as null, count as empty.
      return !IsRawJSON(value) || value.get_binary().empty();
    default:
      return false;
  }
}

void SetOmitEmpty(Json& object, const std::string& key, Json value) {
  // An empty value leaves object untouched: a key set earlier keeps its old value and is not
  // removed.
  if (!IsEmptyJson(value)) object[key] = std::move(value);
}

}  // namespace talveron::core
