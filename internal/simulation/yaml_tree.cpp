/*
 * Reads one YAML document into a tree of shared nodes and decodes that tree strictly.
 * ParseFirstDocument checks the raw text, then lets yaml-cpp send its events to TreeBuilder, which
 * gives each node a tag and a line. StrictDecoder's methods turn nodes into strings, numbers,
 * lists, maps or JSON. Most of them return nothing: they record the first problem in error, so a
 * caller has to look there before using the output.
 */
#include "internal/simulation/yaml_tree.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "pkg/config/yaml.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::simulation::yaml {

namespace {
namespace yaml_tree_detail {

// Aliases may repeat nodes; a document that expands beyond this is refused.
constexpr size_t kMaxNodes = 100000;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Brings the long form of a standard tag to the short one, "!!int" for instance, which is the form
// the decoder compares with. Other tags pass unchanged.
std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

// Builds the tree of one document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Null when the limit was passed, since Add then stops storing nodes; check too_large first.
  NodePtr root() const { return root_; }
  bool too_large() const { return too_large_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = std::make_shared<Node>();
    n->tag = "!!null";
    // yaml-cpp counts lines from zero, the messages from one.
    n->line = mark.line + 1;
    Add(n, anchor);
  }
  // Shares the anchored node instead of copying it, but charges its full expanded size to the
  // count.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return;
    // An alias to a node of weight 5 adds 4 here and 1 in Add, so it costs 5.
    count_ += it->second->weight - 1;  // Add counts one more
    Add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kScalar;
    n->value = value;
    n->line = mark.line + 1;
    // yaml-cpp marks an untagged plain scalar with "?" and a quoted one with "!". So 12 is
    // resolved by its text to a number, while "12" in quotes stays a string.
    if (tag == "?" || tag.empty()) {
      n->tag = config::ResolvePlainTag(value);
    } else if (tag == "!") {
      n->tag = "!!str";
    } else {
      n->tag = ShortTag(tag);
    }
    // A null that was written out gets the same kind as an absent value, so the decoder has one
    // case to test.
    if (n->tag == "!!null") n->kind = Node::Kind::kNull;
    Add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, tag, anchor, Node::Kind::kSequence, "!!seq");
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, tag, anchor, Node::Kind::kMap, "!!map");
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open_ {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
  };

  // Only puts the collection on the stack. It joins its parent in Close, once its items are
  // complete.
  void Open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, Node::Kind kind,
            const char* default_tag) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = mark.line + 1;
    n->tag = (tag.empty() || tag == "?" || tag == "!") ? default_tag : ShortTag(tag);
    stack_.push_back({n, anchor});
  }
  void Close() {
    if (stack_.empty()) return;
    Open_ top = stack_.back();
    stack_.pop_back();
    // Adds up the expanded size of the items. The cap of 100001 keeps nested aliases from
    // overflowing the sum and is still enough to break the limit.
    for (const auto& c : top.node->items) top.node->weight = std::min(top.node->weight + c->weight, kMaxNodes + 1);
    Add(top.node, top.anchor);
  }
  // Counts a finished node and hangs it under the innermost open collection, or makes it the root
  // if none is open. Keys and values of a map arrive in turn, so they alternate in items.
  void Add(NodePtr n, YAML::anchor_t anchor) {
    if (++count_ > kMaxNodes) too_large_ = true;
    // Collections get here only when closed, so an alias cannot make a node contain itself.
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

// Reads decimal with a sign, or octal and hexadecimal without one: "0x1F" is 31, "0o17" is 15, and
// "-0x10" is refused because the decimal reading stops at the x.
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
  // Unsigned, because the magnitude of INT64_MIN is one more than INT64_MAX and would not fit an
  // int64_t.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // Converting and negating would overflow for that one value, so it is returned directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseFiniteFloat(std::string_view text) {
  // std::from_chars does not accept a leading plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing characters, values out of range such as 1e999, and infinities or NaN, which
  // JSON cannot hold.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace yaml_tree_detail
}  // namespace

core::Result<NodePtr> ParseFirstDocument(std::string_view data, size_t max_bytes) {
  using yaml_tree_detail::kMaxNodes;
  // The size is checked first, so the scans and the copy below handle at most max_bytes.
  if (data.size() > max_bytes) {
    return core::Fail(fmt::format("内容过大：{} 字节，上限为 {} 字节", data.size(), max_bytes));
  }
  if (data.find('\0') != std::string_view::npos) return core::Fail("内容含有 NUL 字节");
  if (!core::IsValidUTF8(data)) return core::Fail("内容不是合法的 UTF-8 文本");

  std::istringstream in{std::string(data)};
  yaml_tree_detail::TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Handles one document; whatever follows it is not decoded. False means there was none.
    if (!parser.HandleNextDocument(builder)) return core::Fail("内容为空，没有 YAML 文档");
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  }
  // The builder does not stop the parser at the limit, so this is tested before the root, then
  // null, is handed out.
  if (builder.too_large()) return core::Fail(fmt::format("YAML 文档展开后超过 {} 个节点", kMaxNodes));
  return builder.root();
}

std::string StrictDecoder::Describe(const Node& n) {
  if (n.kind == Node::Kind::kScalar) return n.tag + " " + core::Quote(n.value);
  return n.tag;
}

// At the top level the path is empty, and the message then starts without a stray colon.
std::string StrictDecoder::Label(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

// Null is not a map here; a caller that allows it must test for it first, as AnyMap does.
bool StrictDecoder::ExpectMap(const Node& n, const std::string& prefix) {
  if (n.kind == Node::Kind::kMap) return true;
  Fail(n, Label(prefix) + fmt::format("无法把 {} 读作映射", Describe(n)));
  return false;
}

// Keys are compared by text, so 1 and "1" count as duplicates. A null key is read as the empty
// text. seen keeps the line of the first use for the message.
bool StrictDecoder::Key(const Node& k, const std::string& prefix, std::map<std::string, int>& seen, std::string& key) {
  if (k.kind != Node::Kind::kScalar && k.kind != Node::Kind::kNull) {
    Fail(k, Label(prefix) + fmt::format("无法把 {} 用作映射的键", k.tag));
    return false;
  }
  key = k.kind == Node::Kind::kScalar ? k.value : std::string();
  auto [pos, fresh] = seen.emplace(key, k.line);
  if (!fresh) {
    Fail(k, fmt::format("映射键 {} 已在第 {} 行定义", core::Quote(key), pos->second));
    return false;
  }
  return true;
}

// Any scalar but !!binary gives its text as written, so an unquoted 12 or true is read as "12" or
// "true".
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

// The spelling is checked besides the tag, since a value tagged !!bool by hand may hold any text.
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

// Decimal only: 0x10 fails here because the x is left over, while Any accepts it through ParseInt.
// A number beyond int64_t fails too.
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
  // Stops at the first error. The third item of tags is reported as tags[2].
  for (size_t i = 0; i < n.items.size() && !error; ++i) {
    std::string item;
    Text(*n.items[i], fmt::format("{}[{}]", path, i), item);
    list.push_back(std::move(item));
  }
  // The list is handed over whole or not at all; an error noted earlier by another field also
  // leaves out unchanged.
  if (!error) out = std::move(list);
}

void StrictDecoder::TextMap(const Node& n, const std::string& path, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> map;
  Map(n, path, [&](const std::string& key, const Node& v, const std::string& p) {
    std::string value;
    Text(v, p, value);
    map[key] = std::move(value);
  });
  if (!error) out = std::move(map);
}

// Converts a node by its kind and tag, calling itself for items and members. Scalars follow the
// tag: 12 becomes a number, the quoted "12" a string.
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
      // Sorted by key, so the JSON object does not depend on the order in the document.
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
    if (auto v = yaml_tree_detail::ParseInt(n.value)) {
      out = *v;
    } else {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作整数", Describe(n)));
    }
  } else if (n.tag == "!!float") {
    if (auto v = yaml_tree_detail::ParseFiniteFloat(n.value)) {
      out = *v;
    } else {
      Fail(n, Label(path) + fmt::format("无法把 {} 读作有限数值", Describe(n)));
    }
  } else if (n.tag == "!!str") {
    out = n.value;
  } else {
    // Tags without a JSON counterpart here, such as !!binary or an application's own, are refused
    // rather than read as text.
    Fail(n, Label(path) + fmt::format("不支持标签为 {} 的值", n.tag));
  }
}

// An absent value stays null in the JSON, so it can be told from an empty map.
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

// Keeps the first error only. The loops above also use error as their signal to stop.
void StrictDecoder::Fail(const Node& n, std::string text) {
  if (!error) error = fmt::format("第 {} 行：{}", n.line, text);
}

}  // namespace talveron::simulation::yaml
