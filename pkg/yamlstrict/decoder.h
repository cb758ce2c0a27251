// Strict decoding of a YAML node tree (document.h) into records: unknown
// keys, repeated keys and values of the wrong type are refused with a
// message that names the line and the key path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/json_fwd.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::yamlstrict {

// Reads a node tree into records, stopping at the first problem, which is
// kept in error as "第 N 行：<text>".
class StrictDecoder {
 public:
  std::optional<std::string> error;

 protected:
  // Calls field(key, value, path) for every entry of a mapping (null reads
  // as an empty mapping); a non-scalar or repeated key fails.
  template <typename Fn>
  void Map(const Node& n, const std::string& prefix, Fn&& field) {
    if (n.kind == Node::Kind::kNull) return;
    if (!ExpectMap(n, prefix)) return;
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 1 < n.items.size() && !error; i += 2) {
      std::string key;
      if (!Key(*n.items[i], prefix, seen, key)) return;
      field(key, *n.items[i + 1], prefix.empty() ? key : prefix + "." + key);
    }
  }
  // Calls item(node, path) for every item of a sequence (null reads as no
  // items).
  template <typename Fn>
  void Sequence(const Node& n, const std::string& path, Fn&& item) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kSequence) {
      Fail(n, Label(path) + "无法把 " + Describe(n) + " 读作列表");
      return;
    }
    for (size_t i = 0; i < n.items.size() && !error; ++i) item(*n.items[i], path + "[" + std::to_string(i) + "]");
  }

  void Text(const Node& n, const std::string& path, std::string& out);
  void Bool(const Node& n, const std::string& path, bool& out);
  void Int(const Node& n, const std::string& path, int64_t& out);
  // A finite number written as an integer or a float.
  void Float(const Node& n, const std::string& path, double& out);
  void TextList(const Node& n, const std::string& path, std::vector<std::string>& out);
  void TextMap(const Node& n, const std::string& path, std::map<std::string, std::string>& out);
  // Any value as JSON: a mapping an object (keys in byte order), a sequence
  // a list, a scalar what its tag resolves to (null, boolean, integer,
  // float, else text).
  void Any(const Node& n, const std::string& path, core::Json& out);
  // A mapping of any values as a JSON object (null reads as null).
  void AnyMap(const Node& n, const std::string& path, core::Json& out);
  void Unknown(const Node& n, const std::string& path);
  void Fail(const Node& n, std::string text);

  static std::string Label(const std::string& path);
  static std::string Describe(const Node& n);

 private:
  bool ExpectMap(const Node& n, const std::string& prefix);
  bool Key(const Node& k, const std::string& prefix, std::map<std::string, int>& seen, std::string& key);
};

}  // namespace talveron::yamlstrict
