/*
 * Turns a JSON value into one YAML document by walking it recursively into a yaml-cpp emitter.
 * JsonToYAML owns the emitter and passes it by reference through the nested Emit calls, so output
 * builds up in document order. Object keys and string values share one quoting rule, which asks
 * the config package how a plain scalar would resolve. A number that is not finite stops the walk,
 * and the half-written output is dropped.
 */
#include "pkg/yamlstrict/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <yaml-cpp/yaml.h>

#include "pkg/config/yaml.h"
#include "pkg/core/json.h"

namespace talveron::yamlstrict {

namespace {
namespace writer_detail {

// A text such as "12" would not resolve to !!str when plain, so it is quoted here. For other texts
// the emitter still adds whatever quotes YAML syntax needs.
void Text(YAML::Emitter& out, const std::string& s) {
  if (config::ResolvePlainTag(s) != "!!str") {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

// The shortest text that reads back as the same number.
std::string FloatText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// False means a non-finite number was met at this level or below; callers pass it up at once and
// leave their map or sequence open.
bool Emit(YAML::Emitter& out, const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::object:
      if (v.empty()) {
        // Flow holds for this one group, so the collections around it stay in block style.
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return true;
      }
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        Text(out, it.key());
        out << YAML::Value;
        if (!Emit(out, it.value())) return false;
      }
      out << YAML::EndMap;
      return true;
    case core::Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return true;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) {
        if (!Emit(out, item)) return false;
      }
      out << YAML::EndSeq;
      return true;
    case core::Json::value_t::string:
      Text(out, v.get_ref<const std::string&>());
      return true;
    case core::Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return true;
    case core::Json::value_t::number_integer:
      out << std::to_string(v.get<int64_t>());
      return true;
    case core::Json::value_t::number_unsigned:
      out << std::to_string(v.get<uint64_t>());
      return true;
    case core::Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out << FloatText(d);
      return true;
    }
    default:
      out << YAML::Null;
      return true;
  }
}

}  // namespace writer_detail
}  // namespace

core::Result<std::string> JsonToYAML(const core::Json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::TildeNull);
  if (!writer_detail::Emit(out, value)) return core::Fail("无法把非有限数值写成 YAML");
  // The emitter records an error instead of throwing, so one check after the walk is enough.
  if (!out.good()) return core::Fail("写出 YAML 失败: " + out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace talveron::yamlstrict
