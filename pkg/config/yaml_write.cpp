// Writing a Config as YAML: every key, empty ones included, in declared
// order; map keys sorted; durations as their text. Every text that would
// read back as something else (a number, a boolean, null) is quoted, so the
// written file passes the schema check and decodes to the same record.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/config/config.h"
#include "pkg/config/yaml.h"

namespace talveron::config {
namespace {

// Writes one string, as a key or a value. The check uses the same resolver that NodeTag applies to
// plain scalars, so writer and reader agree on what needs quotes: "8080", "true" and the empty
// string are quoted, while "info" is left to the emitter.
void Text(YAML::Emitter& out, const std::string& s) {
  // Besides texts that would read back as another type, texts starting with
  // ":" (listen addresses) are quoted: valid plain YAML, but easy to misread.
  if (ResolvePlainTag(s) != "!!str" || s.starts_with(':')) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

// The shortest text that reads back as the same double.
std::string FloatText(double v) {
  // These need their YAML spellings. to_chars would write "nan" and "inf", which resolve to !!str
  // when read back.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Reached only if the buffer is too small for the number.
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, ptr);
}

// Numbers, booleans and null are written plain.
void Plain(YAML::Emitter& out, const std::string& s) { out << s; }

// Writes a key and leaves the emitter expecting its value, so the caller must emit exactly one
// value next. The name goes through Text, which keeps a map key such as "123" a string when it is
// read back.
void Key(YAML::Emitter& out, const std::string& key) {
  out << YAML::Key;
  Text(out, key);
  out << YAML::Value;
}

void TextList(YAML::Emitter& out, const std::vector<std::string>& items) {
  if (items.empty()) {
    // An empty list appears as [] on the line of its key, so the key visibly holds a list.
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& s : items) Text(out, s);
  out << YAML::EndSeq;
}

// Writes exactly one value, calling itself for nested objects and lists, so it fits after Key as
// well as inside a sequence.
void JsonValue(YAML::Emitter& out, const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::object: {
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      // Sorting here makes the output independent of the order in which the Json type iterates its
      // objects. Values are then looked up by key.
      std::sort(keys.begin(), keys.end());
      out << YAML::BeginMap;
      for (const auto& k : keys) {
        Key(out, k);
        JsonValue(out, v.at(k));
      }
      out << YAML::EndMap;
      return;
    }
    case core::Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) JsonValue(out, item);
      out << YAML::EndSeq;
      return;
    case core::Json::value_t::string:
      // Strings must not go through Plain: the JSON string "1" would come back as a number.
      Text(out, v.get<std::string>());
      return;
    case core::Json::value_t::boolean:
      Plain(out, v.get<bool>() ? "true" : "false");
      return;
    case core::Json::value_t::number_integer:
      Plain(out, std::to_string(v.get<int64_t>()));
      return;
    // Kept apart from the signed case because a value above the int64_t maximum, such as
    // 18446744073709551615, would not survive being read as int64_t.
    case core::Json::value_t::number_unsigned:
      Plain(out, std::to_string(v.get<uint64_t>()));
      return;
    case core::Json::value_t::number_float:
      Plain(out, FloatText(v.get<double>()));
      return;
    // JSON null ends up here, as does any kind without a case above.
    default:
      out << YAML::Null;
      return;
  }
}

void TextField(YAML::Emitter& out, const char* key, const std::string& v) {
  Key(out, key);
  Text(out, v);
}
// The formatted duration goes through Text, so a form that looks like a number would be quoted and
// still read back as text.
void DurationField(YAML::Emitter& out, const char* key, Duration d) {
  Key(out, key);
  Text(out, core::FormatDuration(d));
}
// Uses Plain because Text would quote "true" and so turn the boolean into a string.
void BoolField(YAML::Emitter& out, const char* key, bool v) {
  Key(out, key);
  Plain(out, v ? "true" : "false");
}
// Takes int64_t so that narrower integer fields widen without loss. The digits are written plain
// to be read back as !!int.
void IntField(YAML::Emitter& out, const char* key, int64_t v) {
  Key(out, key);
  Plain(out, std::to_string(v));
}
void FloatField(YAML::Emitter& out, const char* key, double v) {
  Key(out, key);
  Plain(out, FloatText(v));
}

// Writes one provider as a complete mapping. The caller must already have written the provider's
// name with Key, since the name is not part of the record.
void Provider(YAML::Emitter& out, const LLMProviderConfig& p) {
  out << YAML::BeginMap;
  TextField(out, "service", p.Service);
  TextField(out, "component", p.Component);
  TextField(out, "base_url", p.BaseURL);
  TextField(out, "model", p.Model);
  Key(out, "capabilities");
  TextList(out, p.Capabilities);
  Key(out, "options");
  // Options that are not an object, null for example, are written as {}, so this key holds a
  // mapping in either case.
  JsonValue(out, p.Options.is_object() ? p.Options : core::Json::object());
  Key(out, "price");
  out << YAML::BeginMap;
  FloatField(out, "prompt", p.Price.Prompt);
  FloatField(out, "completion", p.Price.Completion);
  out << YAML::EndMap;
  out << YAML::EndMap;
}

// Writes one server as a complete mapping, used as an item of the mcp_servers sequence. Unlike a
// provider, it carries its name as a field.
void MCPServer(YAML::Emitter& out, const MCPServerConfig& s) {
  out << YAML::BeginMap;
  TextField(out, "name", s.Name);
  TextField(out, "transport", s.Transport);
  TextField(out, "endpoint", s.Endpoint);
  TextField(out, "command", s.Command);
  Key(out, "args");
  TextList(out, s.Args);
  Key(out, "env");
  TextList(out, s.Env);
  BoolField(out, "enabled", s.Enabled);
  TextField(out, "namespace", s.Namespace);
  TextField(out, "risk", s.Risk);
  out << YAML::EndMap;
}

}  // namespace

// Emits the sections one after another into a single root mapping. The emitter tracks nesting
// itself, so a new section needs its Key first and a matching EndMap for its BeginMap; otherwise
// the sections after it end up at the wrong level.
core::Result<std::string> MarshalYAML(const Config& cfg) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;

  Key(out, "server");
  out << YAML::BeginMap;
  TextField(out, "http_addr", cfg.Server.HTTPAddr);
  TextField(out, "ws_addr", cfg.Server.WSAddr);
  DurationField(out, "read_timeout", cfg.Server.ReadTimeout);
  DurationField(out, "write_timeout", cfg.Server.WriteTimeout);
  out << YAML::EndMap;

  Key(out, "log");
  out << YAML::BeginMap;
  TextField(out, "level", cfg.Log.Level);
  out << YAML::EndMap;

  Key(out, "store");
  out << YAML::BeginMap;
  TextField(out, "driver", cfg.Store.Driver);
  TextField(out, "sqlite_path", cfg.Store.SQLitePath);
  out << YAML::EndMap;

  Key(out, "llm");
  out << YAML::BeginMap;
  TextField(out, "default", cfg.LLM.Default);
  Key(out, "providers");
  if (cfg.LLM.Providers.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  } else {
    out << YAML::BeginMap;
    // Unlike JsonValue, nothing is sorted here: providers come out in the order in which the
    // container iterates.
    for (const auto& [name, p] : cfg.LLM.Providers) {
      Key(out, name);
      Provider(out, p);
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;

  Key(out, "agents");
  out << YAML::BeginMap;
  TextField(out, "profiles_dir", cfg.Agents.ProfilesDir);
  TextField(out, "teams_dir", cfg.Agents.TeamsDir);
  out << YAML::EndMap;

  Key(out, "skills");
  out << YAML::BeginMap;
  TextField(out, "dir", cfg.Skills.Dir);
  out << YAML::EndMap;

  Key(out, "execution");
  out << YAML::BeginMap;
  BoolField(out, "allow_host", cfg.Execution.AllowHost);
  out << YAML::EndMap;

  Key(out, "simulation");
  out << YAML::BeginMap;
  TextField(out, "runtimes_dir", cfg.Simulation.RuntimesDir);
  TextField(out, "catalog_dir", cfg.Simulation.CatalogDir);
  out << YAML::EndMap;

  Key(out, "robot_runtime");
  out << YAML::BeginMap;
  BoolField(out, "enabled", cfg.RobotRuntime.Enabled);
  TextField(out, "bundles_dir", cfg.RobotRuntime.BundlesDir);
  TextField(out, "data_root", cfg.RobotRuntime.DataRoot);
  TextField(out, "server_http_url", cfg.RobotRuntime.ServerHTTP);
  TextField(out, "server_websocket_url", cfg.RobotRuntime.ServerWS);
  IntField(out, "ability_port_first", cfg.RobotRuntime.PortFirst);
  IntField(out, "ability_port_last", cfg.RobotRuntime.PortLast);
  out << YAML::EndMap;

  Key(out, "mcp_servers");
  if (cfg.MCPServers.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& s : cfg.MCPServers) MCPServer(out, s);
    out << YAML::EndSeq;
  }

  out << YAML::EndMap;
  // The emitter records an error instead of throwing and ignores later writes, so this single
  // check covers the steps above.
  if (!out.good()) return core::Fail(core::Error::New(fmt::format("yaml: {}", out.GetLastError())));
  // The text is copied because the buffer belongs to the emitter, which is destroyed on return.
  // The emitter does not end the document with a newline, so one is added.
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace talveron::config
