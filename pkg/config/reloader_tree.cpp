// The generic configuration tree: built from a Config through its YAML form,
// hashed, merged with an edit and decoded back into a Config.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/internal.h"
#include "pkg/config/reloader.h"
#include "pkg/config/yaml.h"
#include "pkg/core/ids.h"

namespace talveron::config {

using core::Error;
using core::Fail;
using core::Json;

namespace {

// The type comes from the YAML tag and not from the look of the text, so a quoted "8080" stays a
// text. An integer that the integer parser refuses is tried as a float, and a number that no
// parser accepts is kept as its raw text.
Json TreeScalarToJson(const YAML::Node& node) {
  const std::string tag = NodeTag(node);
  const std::string& text = node.Scalar();
  if (tag == "!!null") return nullptr;
  if (tag == "!!bool") return text == "true" || text == "True" || text == "TRUE";
  if (tag == "!!int") {
    if (auto v = detail::ParseYAMLInt(text)) return *v;
    if (auto f = detail::ParseYAMLFloat(text)) return *f;
  }
  if (tag == "!!float") {
    if (auto f = detail::ParseYAMLFloat(text)) return *f;
  }
  return text;
}

// Works down the node recursively; the first error found at any depth ends the conversion and is
// returned as it is.
core::Result<Json> NodeToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      return TreeScalarToJson(node);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = NodeToJson(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) {
        // Object names in the tree are texts, so a list or map used as a key cannot be
        // represented. A scalar key is taken by its text, so the key 1 becomes "1"; if a name
        // occurs twice, the later value stays.
        if (!kv.first.IsScalar()) return Fail("map key is not a scalar");
        auto v = NodeToJson(kv.second);
        if (!v) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

// Texts that would read back as something else are quoted (as the
// configuration writer does), so that a text stays a text.
void EmitText(YAML::Emitter& out, const std::string& s) {
  // For instance, the text "8080" would read back as a number and is quoted. An address such as
  // ":8080" is quoted because of its leading colon, whatever type it resolves to.
  if (ResolvePlainTag(s) != "!!str" || s.starts_with(':')) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

std::string TreeFloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Gives the shortest text that reads back as exactly the same double. The value 3.0 comes out as
  // "3" and gets ".0" added below, while "1e+22" already shows that it is a float.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string text(buf, ptr);
  // Keep a float a float when read back.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

void EmitJson(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      // An empty map has no block form, so it is written in flow style as {}; the same goes for an
      // empty list below.
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      {
        // Keys in byte order, whatever order the tree holds them in.
        std::vector<std::pair<const std::string*, const Json*>> entries;
        entries.reserve(v.size());
        // The pairs only point at the keys and values inside v, which is not changed while they
        // are in use, so sorting moves pointers and copies no subtree.
        for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out << YAML::BeginMap;
        for (const auto& [key, value] : entries) {
          out << YAML::Key;
          EmitText(out, *key);
          out << YAML::Value;
          EmitJson(out, *value);
        }
        out << YAML::EndMap;
        return;
      }
    case Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) EmitJson(out, item);
      out << YAML::EndSeq;
      return;
    case Json::value_t::string:
      EmitText(out, v.get<std::string>());
      return;
    case Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out << std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out << std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out << TreeFloatText(v.get<double>());
      return;
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

// The emitter keeps its errors to itself, so its state is checked after writing, and exceptions
// become error results too. The added line break ends the last line of the document.
core::Result<std::string> TreeYAML(const Json& tree) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    EmitJson(out, tree);
    if (!out.good()) return Fail(Error::New("yaml: " + out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

namespace {

// The tree with every object's keys in byte order, refusing values JSON
// cannot carry.
core::Result<nlohmann::json> Canonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // This JSON type keeps its keys sorted, so copying an object into it is what puts the keys
      // in order.
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto c = Canonical(it.value());
        if (!c) return c;
        out[it.key()] = std::move(*c);
      }
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v) {
        auto c = Canonical(item);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return out;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Written out as JSON, a NaN or an infinity would turn into null and hash like a real null,
      // so it is refused here.
      if (!std::isfinite(d)) return Fail(fmt::format("json: unsupported value: {}", d));
      return nlohmann::json(d);
    }
    case Json::value_t::string:
      return nlohmann::json(v.get<std::string>());
    case Json::value_t::boolean:
      return nlohmann::json(v.get<bool>());
    case Json::value_t::number_integer:
      return nlohmann::json(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return nlohmann::json(v.get<uint64_t>());
    case Json::value_t::null:
      return nlohmann::json(nullptr);
    default:
      return Fail("json: unsupported value");
  }
}

// Only values that are not objects yield a path: {"log": {"level": "warn"}} gives "log.level". A
// list or a null counts as one value, and an empty object adds nothing.
void CollectPaths(const Json& patch, const std::string& prefix, bool top, std::vector<std::string>& out) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    std::string path = top ? it.key() : prefix + "." + it.key();
    if (it.value().is_object()) {
      CollectPaths(it.value(), path, false, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

core::Result<Json> Tree(const Config& cfg) {
  // Going through the YAML form gives the tree the key names and value forms of the configuration
  // file.
  auto yaml = MarshalYAML(cfg);
  if (!yaml) return Fail(Error::Wrap("序列化配置快照失败", yaml.error()));
  auto node = ParseYAMLNode(*yaml);
  if (!node) return Fail(Error::Wrap("构建配置树失败", node.error()));
  auto tree = NodeToJson(*node);
  if (!tree) return Fail(Error::Wrap("构建配置树失败", tree.error()));
  return tree;
}

// Trees that differ only in the order of their keys get the same hash, while the order inside
// lists still counts. The catch is needed because dump throws on text that is not valid UTF-8.
core::Result<std::string> TreeHash(const Json& tree) {
  try {
    auto canonical = Canonical(tree);
    if (!canonical) return Fail(Error::Wrap("规范化配置树失败", canonical.error()));
    return core::Sha256Hex(canonical->dump());
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("规范化配置树失败", Error::New(e.what())));
  }
}

core::Result<Config> DecodeTree(const Json& tree) {
  auto yaml = TreeYAML(tree);
  if (!yaml) return Fail(Error::Wrap("序列化合并结果失败", yaml.error()));
  // Validation comes before decoding, and its error is passed on without a prefix, unlike the
  // errors of the steps around it.
  if (auto st = ValidateYAML(*yaml); !st) return Fail(st.error());
  // Decoding starts from an empty Config and not from Default(), so a key absent from the tree
  // does not pick up its default here.
  auto cfg = DecodeYAMLOnto(*yaml, Config{});
  if (!cfg) return Fail(Error::Wrap("解码合并结果失败", cfg.error()));
  return cfg;
}

// Returns a new tree and leaves both inputs alone. Merging {"a": {"x": null, "z": 3}} into {"a":
// {"x": 1, "y": 2}} gives {"a": {"y": 2, "z": 3}}. A patch that is not an object changes nothing.
Json MergeTree(const Json& base, const Json& patch) {
  Json out = base.is_object() ? base : Json::object();
  if (!patch.is_object()) return out;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const Json& value = it.value();
    if (value.is_null()) {
      // A null in the patch means removal; if the key is not there, nothing happens.
      out.erase(it.key());
      continue;
    }
    auto existing = out.find(it.key());
    // Only two objects are merged key by key. Any other pairing replaces the old value whole, so a
    // list in the patch takes the place of the old list and is not appended to it.
    if (value.is_object() && existing != out.end() && existing->is_object()) {
      *existing = MergeTree(*existing, value);
    } else {
      out[it.key()] = value;
    }
  }
  return out;
}

std::vector<std::string> PatchPaths(const Json& patch) {
  std::vector<std::string> paths;
  if (patch.is_object()) CollectPaths(patch, "", true, paths);
  // Sorting makes the result independent of the order in which the patch holds its keys.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace talveron::config
