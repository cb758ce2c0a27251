// The schema check and the decoder of configuration documents.
//
// One walker serves both: it visits the document against the shape of Config
// in document order, writes every value it can read into a target record and
// collects a problem text for every key or value that does not fit. The check
// runs it onto a scratch record and reports the problems; the decoder runs it
// onto the caller's base record and additionally refuses duplicate keys.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/internal.h"
#include "pkg/config/yaml.h"
#include "pkg/core/text.h"

namespace talveron::config {
namespace {

// Declared ahead because the visitor type in Field names it, while the class itself needs Field.
class Walker;

// Ties a key to a plain function that reads a node into the right member, so fields of different
// types fit in one list. The key is only a view; the tables below pass string literals, which live
// as long as the program.
template <class T>
struct Field {
  std::string_view key;
  void (*visit)(Walker&, const YAML::Node&, const std::string&, T*);
};

// The YAML shape of each record: its keys in declared order.
template <class T>
struct Schema;

// Holds for a type that has a Schema specialization. It steers overload choice in Walker: strings,
// numbers and lists have none and go to their own overloads.
template <class T>
concept Record = requires { Schema<T>::Fields(); };

// The overloads of Value are picked by the type of the target, and records, maps and lists call
// back into Value for their parts. None of them returns a result: misfits pile up in problems_, so
// the caller has to look there after the walk. A scalar that does not fit leaves its target as it
// was, but the rest of the record may already be written, so a record with problems must be thrown
// away.
class Walker {
 public:
  explicit Walker(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  const std::vector<std::string>& Problems() const { return problems_; }
  const std::optional<std::string>& Duplicate() const { return duplicate_; }

  // A record: a mapping whose keys name fields. The root has the empty path.
  template <Record T>
  void Value(const YAML::Node& node, const std::string& path, T* out) {
    // A null is not a mapping either, so "server:" with nothing under it is a problem, whereas a
    // null for a flag or a number is accepted.
    if (!node.IsMap()) {
      Problem(fmt::format("{}: 类型错误：应为键值映射，实际为标量或列表", path.empty() ? "<root>" : path));
      return;
    }
    // Repeated keys do not stop the walk. Each occurrence is visited and the later one overwrites
    // the earlier, so a caller that refuses duplicates must ask Duplicate() before using the
    // record.
    NoteDuplicates(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
      // The raw text is matched against the schema and the quoted form goes into paths only. A key
      // that is itself a list or mapping gives an empty text, matches no field and is reported as
      // unknown.
      std::string key = KeyText(it->first);
      std::string shown = PathKey(it->first);
      std::string child = path.empty() ? shown : path + "." + shown;
      const Field<T>* field = nullptr;
      for (const auto& f : Schema<T>::Fields()) {
        if (f.key == key) {
          field = &f;
          break;
        }
      }
      if (!field) {
        // The value below an unknown key is not visited, but its siblings are, so one pass lists
        // their problems too.
        Problem(child + ": 未知配置键");
        continue;
      }
      field->visit(*this, it->second, child, out);
    }
  }

  // Text has to be text in the file: a bare 8080 or a null is refused here and needs quotes or an
  // explicit !!str tag.
  void Value(const YAML::Node& node, const std::string& path, std::string* out) {
    if (!RequireText(node, path)) return;
    *out = node.Scalar();
  }

  // The tag test comes first and is the stricter one: a bare 0 is an !!int and is refused here,
  // although DurationFromYAML would read it as zero.
  void Value(const YAML::Node& node, const std::string& path, Duration* out) {
    if (!RequireText(node, path)) return;
    auto d = DurationFromYAML(node);
    if (!d) {
      TypeProblem(path, d.error().Message());
      return;
    }
    *out = *d;
  }

  void Value(const YAML::Node& node, const std::string& path, bool* out) {
    // A null keeps whatever the target already holds, which is the base value when decoding onto
    // defaults.
    if (node.IsNull()) return;
    std::string tag = NodeTag(node);
    // Both tag and spelling must fit. A quoted "true" is an !!str and fails the first test; a
    // value tagged !!bool but spelled yes passes it and then matches neither group. Both end in
    // the problem below.
    if (node.IsScalar() && tag == "!!bool") {
      const std::string& s = node.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        *out = true;
        return;
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        *out = false;
        return;
      }
    }
    TypeProblem(path, CannotRead(node, "布尔值"));
  }

  void Value(const YAML::Node& node, const std::string& path, int64_t* out) {
    if (node.IsNull()) return;
    if (node.IsScalar() && NodeTag(node) == "!!int") {
      // The !!int tag says nothing about size: 99999999999999999999 carries it but does not fit 64
      // bits, so the parse gives nothing and the problem below is reported.
      if (auto v = detail::ParseYAMLInt(node.Scalar())) {
        *out = *v;
        return;
      }
    }
    TypeProblem(path, CannotRead(node, "有符号 64 位整数"));
  }

  void Value(const YAML::Node& node, const std::string& path, double* out) {
    if (node.IsNull()) return;
    std::string tag = NodeTag(node);
    // Integers are welcome too, so a price written as 3 reads as 3.0.
    if (node.IsScalar() && (tag == "!!int" || tag == "!!float")) {
      if (auto v = detail::ParseYAMLFloat(node.Scalar())) {
        *out = *v;
        return;
      }
    }
    TypeProblem(path, CannotRead(node, "浮点数"));
  }

  void Value(const YAML::Node& node, const std::string& path, std::vector<std::string>* out) {
    // Unlike the scalars above, a null here empties the list instead of keeping the base value.
    if (node.IsNull()) {
      out->clear();
      return;
    }
    if (!node.IsSequence()) {
      TypeProblem(path, CannotRead(node, "字符串列表"));
      return;
    }
    // Items are gathered aside and moved over at the end, so a bad item leaves the base list
    // whole.
    std::vector<std::string> items;
    for (const auto& item : node) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        // Any scalar is taken as written, whatever its tag: [a, 1] gives "a" and "1". A null item
        // above becomes the empty text.
        items.push_back(item.Scalar());
      } else {
        // The first item that is no scalar ends the list, so a list reports one such problem at
        // most, under the path of the list without an index.
        TypeProblem(path, CannotRead(item, "字符串"));
        return;
      }
    }
    *out = std::move(items);
  }

  // The option map: a mapping of any values.
  void Value(const YAML::Node& node, const std::string& path, core::Json* out) {
    // A null stands for no options. The result stays an object, so readers of the map need not
    // handle a null.
    if (node.IsNull()) {
      *out = core::Json::object();
      return;
    }
    if (!node.IsMap()) {
      TypeProblem(path, CannotRead(node, "键值映射"));
      return;
    }
    // Failure is told through err, because a JSON null is also a proper result of ToJson. The new
    // map replaces the base options as a whole; nothing is merged key by key.
    std::string err;
    core::Json value = ToJson(node, &err);
    if (!err.empty()) {
      TypeProblem(path, err);
      return;
    }
    *out = std::move(value);
  }

  // llm.providers: each named entry replaces the base entry of that name whole.
  template <Record T>
  void Value(const YAML::Node& node, const std::string& path, std::map<std::string, T>* out) {
    // A null is refused here as well; an empty set of entries has to be written as {}.
    if (!node.IsMap()) {
      Problem(path + ": 类型错误：应为键值映射");
      return;
    }
    NoteDuplicates(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string key = KeyText(it->first);
      // Starting from an empty entry is what makes the replacement whole: a provider that gives
      // only its model ends up with an empty component, not the one from the base. Entries not
      // named in the document stay in the map.
      T entry{};
      // The entry is stored even when it had problems; callers drop the whole record in that case.
      Value(it->second, path + "." + PathKey(it->first), &entry);
      (*out)[key] = std::move(entry);
    }
  }

  // mcp_servers: the file's list replaces the base list.
  template <Record T>
  void Value(const YAML::Node& node, const std::string& path, std::vector<T>* out) {
    if (!node.IsSequence()) {
      Problem(path + ": 类型错误：应为列表");
      return;
    }
    std::vector<T> items;
    size_t i = 0;
    for (const auto& item : node) {
      T entry{};
      // Positions count from zero, so a bad key in the second entry reads "mcp_servers[1].token".
      Value(item, fmt::format("{}[{}]", path, i++), &entry);
      items.push_back(std::move(entry));
    }
    *out = std::move(items);
  }

 private:
  void Problem(std::string text) { problems_.push_back(std::move(text)); }
  void TypeProblem(const std::string& path, const std::string& detail) {
    Problem(fmt::format("{}: 类型错误：{}", path, detail));
  }

  static std::string CannotRead(const YAML::Node& node, std::string_view kind) {
    return fmt::format("无法把 {} 读作{}", detail::DescribeNode(node), kind);
  }

  // Keys that are not scalars, null among them, come out as the empty text.
  static std::string KeyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }
  // A key as a path element: as written, or quoted when it holds bytes a
  // terminal would act on.
  static std::string PathKey(const YAML::Node& key) {
    std::string text = KeyText(key);
    return detail::Printable(text) == text ? text : core::Quote(text);
  }

  // Reports the problem itself, so callers just return on false.
  bool RequireText(const YAML::Node& node, const std::string& path) {
    std::string tag = NodeTag(node);
    if (tag != "!!str") {
      Problem(fmt::format("{}: 类型错误：应为字符串，实际为 {}", path, tag));
      return false;
    }
    // The tag alone is not enough: a node can carry !!str without being a scalar, and then there
    // is no text to read.
    if (!node.IsScalar()) {
      TypeProblem(path, CannotRead(node, "字符串"));
      return false;
    }
    return true;
  }

  // Keeps the first duplicate of the whole document and does nothing after that, nor when
  // duplicates are allowed. Keys are compared by their text, so 1 and "1" count as the same key.
  void NoteDuplicates(const YAML::Node& map) {
    if (!refuse_duplicates_ || duplicate_) return;
    std::unordered_map<std::string, int> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::string key = KeyText(it->first);
      // The parser counts lines from zero, while messages count from one.
      int line = it->first.Mark().line + 1;
      // When the key is already there, emplace leaves the stored line alone, so pos still names
      // the first definition for the message.
      auto [pos, inserted] = seen.emplace(key, line);
      if (!inserted) {
        duplicate_ = fmt::format("第 {} 行：映射键 {} 已在第 {} 行定义", line, core::Quote(key), pos->second);
        return;
      }
    }
  }

  // Any YAML value as JSON, scalars typed by their resolved tags.
  core::Json ToJson(const YAML::Node& node, std::string* err) {
    // Recursion passes through here for each nested mapping, so duplicates deep inside an option
    // are noted too.
    if (node.IsMap()) {
      NoteDuplicates(node);
      // Keys are kept sorted, so that equal maps compare equal whatever
      // order a file gave them in.
      std::map<std::string, core::Json> entries;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!it->first.IsScalar() && !it->first.IsNull()) {
          *err = fmt::format("无法把 {} 用作映射的键", NodeTag(it->first));
          return nullptr;
        }
        core::Json v = ToJson(it->second, err);
        // Once err is set the returned null means nothing, and every level hands it up at once.
        if (!err->empty()) return nullptr;
        entries.insert_or_assign(KeyText(it->first), std::move(v));
      }
      core::Json obj = core::Json::object();
      for (auto& [k, v] : entries) obj[k] = std::move(v);
      return obj;
    }
    if (node.IsSequence()) {
      core::Json arr = core::Json::array();
      for (const auto& item : node) {
        core::Json v = ToJson(item, err);
        if (!err->empty()) return nullptr;
        arr.push_back(std::move(v));
      }
      return arr;
    }
    // What is left without being a scalar, such as a null node, becomes JSON null.
    if (!node.IsScalar()) return nullptr;
    const std::string& text = node.Scalar();
    std::string tag = NodeTag(node);
    if (tag == "!!null") return nullptr;
    if (tag == "!!bool") {
      if (text == "true" || text == "True" || text == "TRUE") return true;
      if (text == "false" || text == "False" || text == "FALSE") return false;
      *err = fmt::format("无法把 {} {} 读作布尔值", tag, core::Quote(text));
      return nullptr;
    }
    if (tag == "!!int") {
      if (auto v = detail::ParseYAMLInt(text)) return *v;
      // An integer that does not fit 64 bits is tried as a double, at the cost of precision.
      // Options are looser here than the int64_t fields, which refuse such a value.
      if (auto f = detail::ParseYAMLFloat(text)) return *f;
      *err = fmt::format("无法把 {} {} 读作整数", tag, core::Quote(text));
      return nullptr;
    }
    if (tag == "!!float") {
      if (auto f = detail::ParseYAMLFloat(text)) return *f;
      *err = fmt::format("无法把 {} {} 读作浮点数", tag, core::Quote(text));
      return nullptr;
    }
    // Text and scalars with tags not handled above keep their written form, so a value tagged
    // !custom stays a string.
    return text;
  }

  // Off for the check, on for the decoder.
  bool refuse_duplicates_;
  std::vector<std::string> problems_;
  // Empty until a repeated key is seen. It is kept apart from problems_ so that callers can give
  // problems precedence.
  std::optional<std::string> duplicate_;
};

// Declared without a body because it is used only inside decltype, to deduce the record type from
// a member pointer.
template <class C, class V>
C ClassOf(V C::*);

// A field bound to a member of its record.
template <auto Member>
Field<decltype(ClassOf(Member))> F(std::string_view key) {
  using C = decltype(ClassOf(Member));
  // A lambda without captures converts to the plain function pointer in Field. The type of the
  // member selects the Value overload at compile time, so a member whose type has no overload
  // fails to build.
  return {key, [](Walker& w, const YAML::Node& node, const std::string& path, C* out) {
            w.Value(node, path, &(out->*Member));
          }};
}

// Specializations must stand before the first use that would instantiate them. Nested records
// therefore come ahead of the records that hold them: price, then provider, then LLM, then Config.
template <>
struct Schema<ServerConfig> {
  static const std::vector<Field<ServerConfig>>& Fields() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Initialization of a local static is guarded, which lets several threads make the
    // first call. The same holds for the other schemas.
    static const std::vector<Field<ServerConfig>> f = {
        F<&ServerConfig::HTTPAddr>("http_addr"),
        F<&ServerConfig::WSAddr>("ws_addr"),
        F<&ServerConfig::ReadTimeout>("read_timeout"),
        F<&ServerConfig::WriteTimeout>("write_timeout"),
    };
    return f;
  }
};

template <>
struct Schema<LogConfig> {
  static const std::vector<Field<LogConfig>>& Fields() {
    static const std::vector<Field<LogConfig>> f = {F<&LogConfig::Level>("level")};
    return f;
  }
};

template <>
struct Schema<StoreConfig> {
  static const std::vector<Field<StoreConfig>>& Fields() {
    static const std::vector<Field<StoreConfig>> f = {
        F<&StoreConfig::Driver>("driver"),
        F<&StoreConfig::SQLitePath>("sqlite_path"),
    };
    return f;
  }
};

template <>
struct Schema<LLMPriceConfig> {
  static const std::vector<Field<LLMPriceConfig>>& Fields() {
    static const std::vector<Field<LLMPriceConfig>> f = {
        F<&LLMPriceConfig::Prompt>("prompt"),
        F<&LLMPriceConfig::Completion>("completion"),
    };
    return f;
  }
};

// The members take different routes through Walker: capabilities as a list of texts, options as
// free JSON and price as a nested record.
template <>
struct Schema<LLMProviderConfig> {
  static const std::vector<Field<LLMProviderConfig>>& Fields() {
    static const std::vector<Field<LLMProviderConfig>> f = {
        F<&LLMProviderConfig::Service>("service"),
        F<&LLMProviderConfig::Component>("component"),
        F<&LLMProviderConfig::BaseURL>("base_url"),
        F<&LLMProviderConfig::Model>("model"),
        F<&LLMProviderConfig::Capabilities>("capabilities"),
        F<&LLMProviderConfig::Options>("options"),
        F<&LLMProviderConfig::Price>("price"),
    };
    return f;
  }
};

// The providers member is a map of records, so its keys are names chosen in the document and only
// the values are held against a schema.
template <>
struct Schema<LLMConfig> {
  static const std::vector<Field<LLMConfig>>& Fields() {
    static const std::vector<Field<LLMConfig>> f = {
        F<&LLMConfig::Default>("default"),
        F<&LLMConfig::Providers>("providers"),
    };
    return f;
  }
};

template <>
struct Schema<AgentsConfig> {
  static const std::vector<Field<AgentsConfig>>& Fields() {
    static const std::vector<Field<AgentsConfig>> f = {
        F<&AgentsConfig::ProfilesDir>("profiles_dir"),
        F<&AgentsConfig::TeamsDir>("teams_dir"),
    };
    return f;
  }
};

template <>
struct Schema<SkillsConfig> {
  static const std::vector<Field<SkillsConfig>>& Fields() {
    static const std::vector<Field<SkillsConfig>> f = {F<&SkillsConfig::Dir>("dir")};
    return f;
  }
};

template <>
struct Schema<ExecutionConfig> {
  static const std::vector<Field<ExecutionConfig>>& Fields() {
    static const std::vector<Field<ExecutionConfig>> f = {F<&ExecutionConfig::AllowHost>("allow_host")};
    return f;
  }
};

template <>
struct Schema<SimulationConfig> {
  static const std::vector<Field<SimulationConfig>>& Fields() {
    static const std::vector<Field<SimulationConfig>> f = {
        F<&SimulationConfig::RuntimesDir>("runtimes_dir"),
        F<&SimulationConfig::CatalogDir>("catalog_dir"),
    };
    return f;
  }
};

// Two keys differ in wording from their members: server_http_url fills ServerHTTP and
// server_websocket_url fills ServerWS. The key is what files depend on.
template <>
struct Schema<RobotRuntimeConfig> {
  static const std::vector<Field<RobotRuntimeConfig>>& Fields() {
    static const std::vector<Field<RobotRuntimeConfig>> f = {
        F<&RobotRuntimeConfig::Enabled>("enabled"),
        F<&RobotRuntimeConfig::BundlesDir>("bundles_dir"),
        F<&RobotRuntimeConfig::DataRoot>("data_root"),
        F<&RobotRuntimeConfig::ServerHTTP>("server_http_url"),
        F<&RobotRuntimeConfig::ServerWS>("server_websocket_url"),
        F<&RobotRuntimeConfig::PortFirst>("ability_port_first"),
        F<&RobotRuntimeConfig::PortLast>("ability_port_last"),
    };
    return f;
  }
};

template <>
struct Schema<MCPServerConfig> {
  static const std::vector<Field<MCPServerConfig>>& Fields() {
    static const std::vector<Field<MCPServerConfig>> f = {
        F<&MCPServerConfig::Name>("name"),         F<&MCPServerConfig::Transport>("transport"),
        F<&MCPServerConfig::Endpoint>("endpoint"), F<&MCPServerConfig::Command>("command"),
        F<&MCPServerConfig::Args>("args"),         F<&MCPServerConfig::Env>("env"),
        F<&MCPServerConfig::Enabled>("enabled"),   F<&MCPServerConfig::Namespace>("namespace"),
        F<&MCPServerConfig::Risk>("risk"),
    };
    return f;
  }
};

// The top of the walk. A section missing from this list is reported as an unknown key, even if
// Config has a member for it.
template <>
struct Schema<Config> {
  static const std::vector<Field<Config>>& Fields() {
    static const std::vector<Field<Config>> f = {
        F<&Config::Server>("server"),
        F<&Config::Log>("log"),
        F<&Config::Store>("store"),
        F<&Config::LLM>("llm"),
        F<&Config::Agents>("agents"),
        F<&Config::Skills>("skills"),
        F<&Config::Execution>("execution"),
        F<&Config::Simulation>("simulation"),
        F<&Config::RobotRuntime>("robot_runtime"),
        F<&Config::MCPServers>("mcp_servers"),
    };
    return f;
  }
};

// The text is made from v before v is moved into the error, an order that C++17 guarantees for
// chained calls. Carrying the record along lets callers reach the list through
// As<ValidationError>.
core::Error ProblemsError(std::vector<std::string> problems) {
  ValidationError v{std::move(problems)};
  return core::Error::New(v.Error()).WithData(std::move(v));
}

}  // namespace

// Each problem starts its own line, so the text ends without a line break.
std::string ValidationError::Error() const {
  std::string out = fmt::format("配置 schema 校验未通过，共 {} 处问题:", Problems.size());
  for (const auto& p : Problems) {
    out += "\n  - ";
    out += p;
  }
  return out;
}

// Syntax errors come back as the parser reported them and carry no ValidationError. Repeated keys
// pass this check; the decoder is the one that refuses them.
core::Status ValidateYAML(std::string_view data) {
  auto root = ParseYAMLNode(data);
  if (!root) return core::Fail(root.error());
  // An empty document (nothing, comments only, or a bare null) passes.
  if (root->IsNull()) return core::Ok();
  // Only the problems matter here; the values read are dropped on return.
  Config scratch;
  Walker walker(/*refuse_duplicates=*/false);
  walker.Value(*root, "", &scratch);
  if (!walker.Problems().empty()) return core::Fail(ProblemsError(walker.Problems()));
  return core::Ok();
}

// The base is taken by value, so a failed decode cannot leave the caller's record half changed. An
// empty document gives the base back as it came.
core::Result<Config> DecodeYAMLOnto(std::string_view data, Config base) {
  auto root = ParseYAMLNode(data);
  if (!root) return core::Fail(root.error());
  if (root->IsNull()) return base;
  Walker walker(/*refuse_duplicates=*/true);
  walker.Value(*root, "", &base);
  // Problems go first: a document with both a bad value and a repeated key reports the bad value.
  if (!walker.Problems().empty()) return core::Fail(ProblemsError(walker.Problems()));
  if (walker.Duplicate()) return core::Fail(*walker.Duplicate());
  return base;
}

// The check runs first so that its errors reach the caller without a prefix. Both passes walk the
// same data by the same rules, which leaves repeated keys as what the second one can still refuse,
// and those get the wrapping text.
core::Result<Config> ParseYAML(std::string_view data) {
  if (auto ok = ValidateYAML(data); !ok) return core::Fail(ok.error());
  auto cfg = DecodeYAMLOnto(data, Default());
  if (!cfg) return core::Fail(core::Error::Wrap("解析配置 YAML 失败", cfg.error()));
  return cfg;
}

}  // namespace talveron::config
