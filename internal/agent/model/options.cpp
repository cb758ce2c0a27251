/*
 * Checks the option map of a model endpoint and writes it into a client configuration.
 * ApplyClaudeOptions and ApplyOptions walk the map key by key, convert numbers through ToInt and
 * ToFloat64, and stop at the first unknown key or unfit value. Values written before that stay, so
 * a failed call can leave the configuration partly filled. ValidateOptions runs the same two
 * functions on a scratch configuration, which keeps checking and building under one set of rules.
 */
#include "internal/agent/model/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

// The shortest text that reads back as the same real.
std::string PlainReal(double value) {
  // The shortest form of a double needs about 24 characters at most, so 64 leave ample room. 0.1
  // gives "0.1" and 1e30 gives "1e+30".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// A value in its plain form: text as it is, numbers and booleans as
// written, null as "<nil>", lists as "[a b]", maps as "map[k:v]".
std::string PlainValue(const core::Json& value) {
  // Lists and maps recurse, so ["low", 2] gives "[low 2]" and {"a": null} gives "map[a:<nil>]".
  // Text is not quoted, at the top or inside.
  switch (value.type()) {
    case core::Json::value_t::string:
      return value.get<std::string>();
    case core::Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case core::Json::value_t::number_float:
      return PlainReal(value.get<double>());
    case core::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case core::Json::value_t::array: {
      std::string out = "[";
      for (const auto& item : value) {
        if (out.size() > 1) out += ' ';
        out += PlainValue(item);
      }
      return out + "]";
    }
    case core::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + PlainValue(item);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

core::Error MustBePositive(std::string_view endpoint_name, std::string_view key) {
  return core::Error::New(fmt::format("模型端点 {} 的 options.{} 必须大于 0", core::Quote(endpoint_name), key));
}

// The claude flag only changes the wording, putting "Claude " before "options" in the message.
core::Error UnknownKey(std::string_view endpoint_name, std::string_view key, bool claude) {
  return core::Error::New(fmt::format("模型端点 {} 的 {}options 含未识别键 {}", core::Quote(endpoint_name),
                                      claude ? "Claude " : "", core::Quote(key)));
}

// The options as a map; an absent or null map has no options.
core::Result<const core::Json*> OptionsMap(std::string_view endpoint_name, const core::Json& options) {
  // Static because a pointer to it is returned; a local object would be gone by then. In the other
  // case the pointer leads into the caller's options, which must live as long as it is used.
  static const core::Json kEmpty = core::Json::object();
  if (options.is_null()) return &kEmpty;
  if (!options.is_object()) {
    return core::Fail(
        fmt::format("模型端点 {} 的 options 应为映射，实际: {}", core::Quote(endpoint_name), OptionTypeName(options)));
  }
  return &options;
}

}  // namespace

std::string OptionTypeName(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::string:
      return "string";
    case core::Json::value_t::boolean:
      return "bool";
    case core::Json::value_t::null:
      return "<nil>";
    case core::Json::value_t::number_integer:
      return "int";
    case core::Json::value_t::number_unsigned:
      // The JSON library keeps signed and unsigned integers apart, but a reader of the message
      // need not care: both are "int" until the value passes 2^63 - 1.
      return value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "uint64" : "int";
    case core::Json::value_t::number_float:
      return "float64";
    case core::Json::value_t::array:
      return "list";
    case core::Json::value_t::object:
      return "map";
    default:
      return "binary";
  }
}

core::Result<int64_t> ToInt(std::string_view endpoint_name, std::string_view key, const core::Json& value) {
  // is_number_integer also holds for unsigned values, hence the second test. Without it 2^64 - 1
  // would be returned as -1.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  // A larger unsigned value passes this test by and reaches the last failure, which names it
  // "uint64".
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // Whole and within the signed 64-bit range (2^63 itself is not).
    if (std::isfinite(real) && real == std::trunc(real) && real >= -9223372036854775808.0 &&
        real < 9223372036854775808.0) {
      // Casting a real outside the target range is undefined, so the cast must stay behind the
      // test above. 8192.0 gives 8192, while 8192.5 and 1e30 go on to the error.
      return static_cast<int64_t>(real);
    }
    return core::Fail(
        fmt::format("模型端点 {} 的 options.{} 应为整数，实际: {}", core::Quote(endpoint_name), key, PlainReal(real)));
  }
  return core::Fail(fmt::format("模型端点 {} 的 options.{} 应为整数，实际: {}", core::Quote(endpoint_name), key,
                                OptionTypeName(value)));
}

core::Result<double> ToFloat64(std::string_view endpoint_name, std::string_view key, const core::Json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Asked before is_number_integer, which is true for unsigned values too; in the other order 2^64
  // - 1 would turn into -1.0.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return core::Fail(fmt::format("模型端点 {} 的 options.{} 应为数值，实际: {}", core::Quote(endpoint_name), key,
                                OptionTypeName(value)));
}

core::Status ApplyClaudeOptions(ClaudeConfig& config, const llm::Provider& provider) {
  auto options = OptionsMap(provider.Name, provider.Options);
  if (!options) return core::Fail(options.error());
  for (const auto& [key, value] : (*options)->items()) {
    if (key == "max_tokens") {
      auto n = ToInt(provider.Name, key, value);
      if (!n) return core::Fail(n.error());
      // ToInt lets zero and negative numbers through, so the lower bound is checked here.
      if (*n <= 0) return core::Fail(MustBePositive(provider.Name, key));
      config.max_tokens = *n;
    } else if (key == "temperature") {
      auto t = ToFloat64(provider.Name, key, value);
      if (!t) return core::Fail(t.error());
      config.temperature = static_cast<float>(*t);
    } else {
      return core::Fail(UnknownKey(provider.Name, key, true));
    }
  }
  return core::Ok();
}

core::Status ApplyOptions(OpenAIConfig& config, const llm::Provider& provider) {
  auto options = OptionsMap(provider.Name, provider.Options);
  if (!options) return core::Fail(options.error());
  for (const auto& [key, value] : (*options)->items()) {
    if (key == "max_tokens") {
      auto n = ToInt(provider.Name, key, value);
      if (!n) return core::Fail(n.error());
      // No lower bound here, unlike for Claude: 0 is accepted and goes into the request as it is.
      config.max_tokens = *n;
    } else if (key == "temperature") {
      auto t = ToFloat64(provider.Name, key, value);
      if (!t) return core::Fail(t.error());
      config.temperature = static_cast<float>(*t);
    } else if (key == "timeout_seconds") {
      auto n = ToInt(provider.Name, key, value);
      if (!n) return core::Fail(n.error());
      if (*n <= 0) return core::Fail(MustBePositive(provider.Name, key));
      // Far beyond any real limit; keeps the nanosecond count in range.
      constexpr int64_t kMaxSeconds = int64_t{1} << 32;
      // A longer timeout is cut to the cap without an error. 2^32 seconds are about 4.3e18
      // nanoseconds, below the signed 64-bit limit of about 9.2e18.
      config.timeout = std::chrono::seconds(std::min(*n, kMaxSeconds));
    } else if (key == "reasoning_effort") {
      // The type is tested first, because reading a number as a string would throw. The comparison
      // is case-sensitive, so "HIGH" is refused.
      const bool known =
          value.is_string() && (value.get<std::string>() == "low" || value.get<std::string>() == "medium" ||
                                value.get<std::string>() == "high");
      if (!known) {
        return core::Fail(fmt::format("模型端点 {} 的 options.{} 应为 low/medium/high，实际: {}",
                                      core::Quote(provider.Name), key, PlainValue(value)));
      }
      config.reasoning_effort = value.get<std::string>();
    } else {
      return core::Fail(UnknownKey(provider.Name, key, false));
    }
  }
  return core::Ok();
}

// The Apply functions take a Provider, so one is put together from the three parts they may need.
// The scratch configuration is dropped, and only the status comes back.
core::Status ValidateOptions(std::string_view component, std::string_view endpoint_name, const core::Json& options) {
  llm::Provider provider;
  provider.Name = std::string(endpoint_name);
  provider.Component = std::string(component);
  provider.Options = options;
  if (component == "claude") {
    ClaudeConfig scratch;
    return ApplyClaudeOptions(scratch, provider);
  }
  if (component == "openai") {
    OpenAIConfig scratch;
    return ApplyOptions(scratch, provider);
  }
  return core::Ok();
}

}  // namespace talveron::agent::model
