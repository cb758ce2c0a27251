#include "internal/simulation/manifest_yaml.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "pkg/config/yaml.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {

// A manifest is a few kilobytes; anything this large is not one.
constexpr size_t kMaxManifestBytes = 1024 * 1024;
// Aliases may repeat nodes; a document that expands beyond this is refused.
constexpr size_t kMaxNodes = 100000;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct YNode {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  std::string tag;  // resolved short form: "!!str", "!!int", "!!map" ...
  std::string value;
  int line = 0;
  size_t weight = 1;                                // nodes in this subtree with aliases expanded (saturating)
  std::vector<std::shared_ptr<const YNode>> items;  // sequence items, or key, value, key, value ...
};
using NodePtr = std::shared_ptr<const YNode>;

std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

// Builds the tree of one document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  NodePtr root() const { return root_; }
  bool too_large() const { return too_large_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = std::make_shared<YNode>();
    n->tag = "!!null";
    n->line = mark.line + 1;
    Add(n, anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return;
    count_ += it->second->weight - 1;  // Add counts one more
    Add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = std::make_shared<YNode>();
    n->kind = YNode::Kind::kScalar;
    n->value = value;
    n->line = mark.line + 1;
    if (tag == "?" || tag.empty()) {
      n->tag = config::ResolvePlainTag(value);
    } else if (tag == "!") {
      n->tag = "!!str";
    } else {
      n->tag = ShortTag(tag);
    }
    if (n->tag == "!!null") n->kind = YNode::Kind::kNull;
    Add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, tag, anchor, YNode::Kind::kSequence, "!!seq");
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, tag, anchor, YNode::Kind::kMap, "!!map");
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open_ {
    std::shared_ptr<YNode> node;
    YAML::anchor_t anchor;
  };

  void Open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, YNode::Kind kind,
            const char* default_tag) {
    auto n = std::make_shared<YNode>();
    n->kind = kind;
    n->line = mark.line + 1;
    n->tag = (tag.empty() || tag == "?" || tag == "!") ? default_tag : ShortTag(tag);
    stack_.push_back({n, anchor});
  }
  void Close() {
    if (stack_.empty()) return;
    Open_ top = stack_.back();
    stack_.pop_back();
    for (const auto& c : top.node->items) top.node->weight = std::min(top.node->weight + c->weight, kMaxNodes + 1);
    Add(top.node, top.anchor);
  }
  void Add(NodePtr n, YAML::anchor_t anchor) {
    if (++count_ > kMaxNodes) too_large_ = true;
    if (anchor != 0) anchors_[anchor] = n;
    if (too_large_) return;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().node->items.push_back(std::move(n));
    }
  }

  std::vector<Open_> stack_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  NodePtr root_;
  size_t count_ = 0;
  bool too_large_ = false;
};

std::string Describe(const YNode& n) {
  if (n.kind == YNode::Kind::kScalar) return n.tag + " " + core::Quote(n.value);
  return n.tag;
}

// Reads the tree into the record, stopping at the first problem.
class Decoder {
 public:
  std::optional<std::string> error;

  void Installation(const YNode& n, RuntimeInstallation& out) {
    Map(n, "", [&](const std::string& key, const YNode& v, const std::string& path) {
      if (key == "schema_version") return Int(v, path, out.schema_version);
      if (key == "installation_id") return Text(v, path, out.installation_id);
      if (key == "profile") return Profile(v, path, out.profile);
      if (key == "pack_id") return Text(v, path, out.pack_id);
      if (key == "pack_version") return Text(v, path, out.pack_version);
      if (key == "runner") return Text(v, path, out.runner);
      if (key == "launch_mode") return Text(v, path, out.launch_mode);
      if (key == "environment_path") return Text(v, path, out.environment_path);
      if (key == "pack_path") return Text(v, path, out.pack_path);
      if (key == "scene_catalog_path") return Text(v, path, out.scene_catalog_path);
      if (key == "content_refs") return TextMap(v, path, out.content_refs);
      if (key == "accepted_licenses") return TextList(v, path, out.accepted_licenses);
      if (key == "development") return Bool(v, path, out.development);
      if (key == "endpoint") return Text(v, path, out.endpoint);
      if (key == "workdir") return Text(v, path, out.workdir);
      if (key == "image") return Text(v, path, out.image);
      if (key == "command") return TextList(v, path, out.command);
      if (key == "environment_refs") return TextMap(v, path, out.environment_refs);
      if (key == "asset_data_mounts") return Mounts(v, path, out.asset_data_mounts);
      if (key == "hardware_requirements") return TextMap(v, path, out.hardware_requirements);
      if (key == "enabled") return Bool(v, path, out.enabled);
      if (key == "installed_version") return Text(v, path, out.installed_version);
      return Unknown(v, path);
    });
  }

 private:
  template <typename Fn>
  void Map(const YNode& n, const std::string& prefix, Fn&& field) {
    if (n.kind == YNode::Kind::kNull) return;
    if (n.kind != YNode::Kind::kMap) {
      Fail(n, Label(prefix) + fmt::format("无法把 {} 读作映射", Describe(n)));
      return;
    }
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 1 < n.items.size() && !error; i += 2) {
      const YNode& k = *n.items[i];
      if (k.kind != YNode::Kind::kScalar && k.kind != YNode::Kind::kNull) {
        Fail(k, Label(prefix) + fmt::format("无法把 {} 用作映射的键", k.tag));
        return;
      }
      std::string key = k.kind == YNode::Kind::kScalar ? k.value : std::string();
      auto [pos, fresh] = seen.emplace(key, k.line);
      if (!fresh) {
        Fail(k, fmt::format("映射键 {} 已在第 {} 行定义", core::Quote(key), pos->second));
        return;
      }
      field(key, *n.items[i + 1], prefix.empty() ? key : prefix + "." + key);
    }
  }

  void Profile(const YNode& n, const std::string& prefix, RuntimeProfile& out) {
    Map(n, prefix, [&](const std::string& key, const YNode& v, const std::string& path) {
      if (key == "runtime_profile_id") return Text(v, path, out.runtime_profile_id);
      if (key == "name") return Text(v, path, out.name);
      if (key == "engine") return Text(v, path, out.engine);
      if (key == "loader") return Text(v, path, out.loader);
      if (key == "api_version") return Text(v, path, out.api_version);
      if (key == "scene_kinds") return TextList(v, path, out.scene_kinds);
      if (key == "capabilities") return Capability(v, path, out.capabilities);
      if (key == "environment") return Text(v, path, out.environment);
      if (key == "environment_ready") return Bool(v, path, out.environment_ready);
      if (key == "available") return Bool(v, path, out.available);
      if (key == "availability_known") return Bool(v, path, out.availability_known);
      if (key == "unavailable_reason") return Text(v, path, out.unavailable_reason);
      return Unknown(v, path);
    });
  }

  void Capability(const YNode& n, const std::string& prefix, RuntimeCapability& out) {
    Map(n, prefix, [&](const std::string& key, const YNode& v, const std::string& path) {
      if (key == "editable_scene") return Bool(v, path, out.editable_scene);
      if (key == "native_evaluator") return Bool(v, path, out.native_evaluator);
      if (key == "viewer") return Bool(v, path, out.viewer);
      if (key == "viewer_camera_modes") return TextList(v, path, out.viewer_camera_modes);
      if (key == "scene_step") return Bool(v, path, out.scene_step);
      if (key == "scene_reset") return Bool(v, path, out.scene_reset);
      if (key == "robot_models") return TextList(v, path, out.robot_models);
      if (key == "sensor_kinds") return TextList(v, path, out.sensor_kinds);
      return Unknown(v, path);
    });
  }

  void Mounts(const YNode& n, const std::string& path, std::vector<RuntimeMount>& out) {
    if (n.kind == YNode::Kind::kNull) return;
    if (n.kind != YNode::Kind::kSequence) {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作列表", Describe(n)));
      return;
    }
    out.clear();
    for (size_t i = 0; i < n.items.size() && !error; ++i) {
      RuntimeMount mount;
      std::string item_path = fmt::format("{}[{}]", path, i);
      Map(*n.items[i], item_path, [&](const std::string& key, const YNode& v, const std::string& p) {
        if (key == "kind") return Text(v, p, mount.kind);
        if (key == "source") return Text(v, p, mount.source);
        if (key == "target") return Text(v, p, mount.target);
        if (key == "read_only") return Bool(v, p, mount.read_only);
        return Unknown(v, p);
      });
      out.push_back(std::move(mount));
    }
  }

  void Text(const YNode& n, const std::string& path, std::string& out) {
    if (n.kind == YNode::Kind::kNull) {
      out.clear();
      return;
    }
    if (n.kind != YNode::Kind::kScalar || n.tag == "!!binary") {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作字符串", Describe(n)));
      return;
    }
    out = n.value;
  }

  void Bool(const YNode& n, const std::string& path, bool& out) {
    if (n.kind == YNode::Kind::kNull) {
      out = false;
      return;
    }
    if (n.kind == YNode::Kind::kScalar && n.tag == "!!bool") {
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

  void Int(const YNode& n, const std::string& path, int64_t& out) {
    if (n.kind == YNode::Kind::kNull) {
      out = 0;
      return;
    }
    if (n.kind == YNode::Kind::kScalar && n.tag == "!!int") {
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

  void TextList(const YNode& n, const std::string& path, std::vector<std::string>& out) {
    if (n.kind == YNode::Kind::kNull) {
      out.clear();
      return;
    }
    if (n.kind != YNode::Kind::kSequence) {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作字符串列表", Describe(n)));
      return;
    }
    std::vector<std::string> list;
    for (size_t i = 0; i < n.items.size() && !error; ++i) {
      std::string item;
      Text(*n.items[i], fmt::format("{}[{}]", path, i), item);
      list.push_back(std::move(item));
    }
    if (!error) out = std::move(list);
  }

  void TextMap(const YNode& n, const std::string& path, std::map<std::string, std::string>& out) {
    std::map<std::string, std::string> map;
    Map(n, path, [&](const std::string& key, const YNode& v, const std::string& p) {
      std::string value;
      Text(v, p, value);
      map[key] = std::move(value);
    });
    if (!error) out = std::move(map);
  }

  void Unknown(const YNode& n, const std::string& path) { Fail(n, fmt::format("未知字段 {}", core::Quote(path))); }

  static std::string Label(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

  void Fail(const YNode& n, std::string text) {
    if (!error) error = fmt::format("第 {} 行：{}", n.line, text);
  }
};

}  // namespace

core::Result<RuntimeInstallation> DecodeRuntimeManifestYAML(std::string_view data) {
  if (data.size() > kMaxManifestBytes) {
    return core::Fail(fmt::format("内容过大：{} 字节，上限为 {} 字节", data.size(), kMaxManifestBytes));
  }
  if (data.find('\0') != std::string_view::npos) return core::Fail("内容含有 NUL 字节");
  if (!core::IsValidUTF8(data)) return core::Fail("内容不是合法的 UTF-8 文本");

  std::istringstream in{std::string(data)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return core::Fail("内容为空，没有 YAML 文档");
  } catch (const YAML::Exception& e) {
    std::string what = e.what();
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(what)));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  }
  if (builder.too_large()) return core::Fail(fmt::format("YAML 文档展开后超过 {} 个节点", kMaxNodes));

  RuntimeInstallation out;
  if (builder.root()) {
    Decoder decoder;
    decoder.Installation(*builder.root(), out);
    if (decoder.error) return core::Fail(*decoder.error);
  }
  return out;
}

}  // namespace talveron::simulation
