/*
 * Represents an error as a shared, immutable node, so copying an Error is cheap and keeps its
 * identity. Wrapping builds a new node above its causes; Is and FindAny walk that tree depth first
 * from the outermost node. Identity is the node's address, which is why equal texts do not match.
 */
#include "pkg/core/error.h"

#include <functional>

namespace talveron::core {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::any data;
  // For a payload-carrying copy, the node whose identity it keeps.
  std::shared_ptr<const Node> same_as;
};

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, const Error& cause) {
  std::string text = std::move(message);
  text += ": ";
  text += cause.Message();
  return WrapText(std::move(text), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  return WrapText(std::move(text), std::vector<Error>{cause});
}

Error Error::WrapText(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += "\n";
    text += errors[i].Message();
  }
  return WrapText(std::move(text), std::move(errors));
}

Error Error::WithAny(std::any value) const {
  auto n = std::make_shared<Node>();
  n->message = node_->message;
  n->causes = node_->causes;
  n->data = std::move(value);
  // Points at the first node even when a copy is given a second payload, so Is has to follow one
  // same_as step and not a chain.
  n->same_as = node_->same_as ? node_->same_as : node_;
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_->message; }
const std::vector<Error>& Error::Causes() const { return node_->causes; }

bool Error::Is(const Error& target) const {
  // The target may itself be a payload copy, so it is reduced to the node it stands for before the
  // walk.
  const Node* want = target.node_->same_as ? target.node_->same_as.get() : target.node_.get();
  std::function<bool(const Node*)> walk = [&](const Node* n) {
    if (n == want || (n->same_as && n->same_as.get() == want)) return true;
    for (const auto& c : n->causes) {
      if (walk(c.node_.get())) return true;
    }
    return false;
  };
  return walk(node_.get());
}

const std::any* Error::FindAny(bool (*pred)(const std::any&)) const {
  std::function<const std::any*(const Node*)> walk = [&](const Node* n) -> const std::any* {
    // An outer payload hides one of the same type deeper down. The returned pointer stays valid as
    // long as some Error holds this node.
    if (n->data.has_value() && pred(n->data)) return &n->data;
    for (const auto& c : n->causes) {
      if (auto* f = walk(c.node_.get())) return f;
    }
    return nullptr;
  };
  return walk(node_.get());
}

}  // namespace talveron::core
