/*
 * Reads YAML text into a tree of shared nodes with resolved tags and line numbers, and offers a
 * bounded file read and a test for a second document beside it. ParseFirstDocument checks the raw
 * bytes, then lets the parser send its events to TreeBuilder, which keeps open containers on a
 * stack and attaches each one to its parent when it closes. Aliases share the anchored node
 * instead of copying it, so the size limit counts nodes as if they were expanded.
 */
#include "pkg/yamlstrict/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "pkg/config/yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::yamlstrict {

namespace {
namespace document_detail {

// Aliases may repeat nodes; a document that expands beyond this is refused.
constexpr size_t kMaxNodes = 100000;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Shortens the long form of a core tag to the "!!str" style that the comparisons elsewhere rely
// on; a local tag such as "!x" passes unchanged.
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
    auto n = std::make_shared<Node>();
    n->tag = "!!null";
    // yaml-cpp counts lines from 0, messages from 1.
    n->line = mark.line + 1;
    Add(n, anchor);
  }
  // The shared node keeps the line of its anchor, so a message about an aliased value names the
  // place where it is written.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return;
    // An alias costs as much as the whole subtree behind it: with a weight of 4, 3 are added here
    // and 1 in Add.
    count_ += it->second->weight - 1;  // Add counts one more
    Add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kScalar;
    n->value = value;
    n->line = mark.line + 1;
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one. So a plain 12 is
    // resolved by its text, while "12" in quotes stays a string.
    if (tag == "?" || tag.empty()) {
      n->tag = config::ResolvePlainTag(value);
    } else if (tag == "!") {
      n->tag = "!!str";
    } else {
      n->tag = ShortTag(tag);
    }
    // A scalar resolved or tagged as null must have the null kind too, because readers test the
    // kind and not the tag.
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
  // A container whose end has not been seen yet. The anchor waits with it because the node is
  // registered only on closing, which keeps cycles out of the tree.
  struct OpenNode {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
  };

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
    // The entry is copied and popped before Add runs, since Add takes the top of the stack as the
    // parent.
    OpenNode top = stack_.back();
    stack_.pop_back();
    // Nested aliases can multiply the weight at every level, so the sum is capped to keep it from
    // overflowing. The cap lies one above the limit and still trips it: 60000 + 60000 becomes
    // 100001.
    for (const auto& c : top.node->items) top.node->weight = std::min(top.node->weight + c->weight, kMaxNodes + 1);
    Add(top.node, top.anchor);
  }
  // Every finished node passes through here, children before their container. A mapping thus holds
  // its keys and values alternately in items, the order in which the decoder's Map walks them in
  // pairs.
  void Add(NodePtr n, YAML::anchor_t anchor) {
    if (++count_ > kMaxNodes) too_large_ = true;
    if (anchor != 0) anchors_[anchor] = n;
    // Past the limit the parser still sends events, but nothing more is attached, so the tree
    // stops growing.
    if (too_large_) return;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().node->items.push_back(std::move(n));
    }
  }

  std::vector<OpenNode> stack_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  NodePtr root_;
  size_t count_ = 0;
  bool too_large_ = false;
};

// Takes the events of a document without keeping anything.
class Discard : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace document_detail
}  // namespace

// The size is checked first, so that the scans and the copy below work on bounded input; exactly
// max_bytes still passes.
core::Result<NodePtr> ParseFirstDocument(std::string_view data, size_t max_bytes) {
  using document_detail::kMaxNodes;
  if (data.size() > max_bytes) {
    return core::Fail(fmt::format("内容过大：{} 字节，上限为 {} 字节", data.size(), max_bytes));
  }
  // NUL is valid UTF-8, so the next check would let it through.
  if (data.find('\0') != std::string_view::npos) return core::Fail("内容含有 NUL 字节");
  if (!core::IsValidUTF8(data)) return core::Fail("内容不是合法的 UTF-8 文本");

  std::istringstream in{std::string(data)};
  document_detail::TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return core::Fail("内容为空，没有 YAML 文档");
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  }
  // Must come before root() is used: once the limit is passed, Add returns without setting the
  // root.
  if (builder.too_large()) return core::Fail(fmt::format("YAML 文档展开后超过 {} 个节点", kMaxNodes));
  return builder.root();
}

// Reads at most max_bytes + 1 bytes and does not itself refuse a larger file. With a limit of 10,
// a 50-byte file yields 11 bytes, which ParseFirstDocument refuses under the same limit.
core::Result<std::string> ReadDocumentFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  std::string out;
  const size_t limit = max_bytes + 1;
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved for the message.
      const int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("read {}: {}", path, core::ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Parses up to two documents in full without building a tree, so a syntax error in either is
// returned as an error, not as false. What follows the second document is not parsed.
core::Result<bool> HasSecondDocument(std::string_view data) {
  std::istringstream in{std::string(data)};
  document_detail::Discard discard;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(discard)) return false;
    return parser.HandleNextDocument(discard);
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("yaml 语法错误", core::Error::New(e.what())));
  }
}

}  // namespace talveron::yamlstrict
