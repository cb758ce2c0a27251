/*
 * Keeps the registered routes as a tree with one level per path segment and answers requests from
 * it. Add checks a pattern and extends the tree; a bad pattern is only remembered, for Check to
 * report. ServeHTTP runs the middlewares, which end in Dispatch, and Dispatch asks Find, which
 * walks the tree and yields a route, a 404 or a 405. The inline and streaming lookups first try
 * side tables filled by Add, which often saves the walk. Nothing locks the tree, so it must be
 * complete before the first request.
 */
#include "internal/server/http/router.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/server/http/write.h"

namespace talveron::server::http {

namespace router_detail {

using ReadyCheck = std::function<bool(const Request&, std::string_view user_id)>;

struct Route {
  Handler handler;
  Inlining inlining = Inlining::kWorker;
  // Held apart so that its address stays put while routes are added.
  std::shared_ptr<const ReadyCheck> ready;
  StreamHandler* stream = nullptr;
};

// An entry of the inline routes without parameters.
struct ExactInline {
  Inlining inlining = Inlining::kWorker;
  std::shared_ptr<const ReadyCheck> ready;
};

struct Node;

// A parameter edge out of a node: "{name}", "{name:a|b}" or "{name}suffix".
struct ParamEdge {
  std::string name;
  std::vector<std::string> names;  // allowed whole segments; empty = any
  std::string suffix;
  std::unique_ptr<Node> node;

  int Rank() const { return !names.empty() ? 0 : !suffix.empty() ? 1 : 2; }
  // The name counts too, so "{id}" and "{name}" at one place are two edges with subtrees of their
  // own.
  bool Same(const ParamEdge& o) const { return name == o.name && names == o.names && suffix == o.suffix; }
  // The parameter's value when seg matches.
  bool Match(std::string_view seg, std::string_view* value) const {
    // An empty segment is never a parameter, so "/projects/" does not reach a "/projects/{id}"
    // route.
    if (seg.empty()) return false;
    if (!names.empty()) {
      if (std::find(names.begin(), names.end(), seg) == names.end()) return false;
      *value = seg;
      return true;
    }
    if (!suffix.empty()) {
      // The segment must be longer than the suffix: "v2.glb" gives "v2", but ".glb" alone would
      // leave an empty value.
      if (seg.size() <= suffix.size() || !seg.ends_with(suffix)) return false;
      *value = seg.substr(0, seg.size() - suffix.size());
      return true;
    }
    *value = seg;
    return true;
  }
};

// One position in the tree, reached by the segments before it. A node without routes is only a
// step towards longer patterns.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::vector<ParamEdge> params;  // in matching order
  std::unique_ptr<Node> catch_all;
  std::vector<std::pair<std::string, Route>> routes;  // by method; "*" = any

  // The exact method wins over "*", whichever was registered first; null when neither is there.
  const Route* RouteFor(std::string_view method) const {
    const Route* any = nullptr;
    for (const auto& [m, route] : routes) {
      if (m == method) return &route;
      if (m == "*") any = &route;
    }
    return any;
  }
};

// The methods an "Allow" header lists, in this order; others follow sorted.
constexpr std::array<std::string_view, 9> kMethodOrder = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                          "DELETE", "CONNECT", "OPTIONS", "TRACE"};

// Cuts a path at its slashes after dropping one leading slash. There is always at least one
// segment, and a trailing slash adds an empty one: "/a/" gives "a" and "", which keeps it apart
// from "/a". The views point into the caller's path.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

}  // namespace router_detail

using namespace router_detail;

struct Router::Impl {
  Node root;
  // "METHOD path" of the inline routes without parameters: the common
  // question Inline answers without a tree walk.
  std::map<std::string, ExactInline, std::less<>> inline_exact;
  // Set once an inline route has a parameter or serves every method. From then on inline_exact is
  // incomplete and InlineRuleOf walks the tree.
  bool inline_with_params = false;
  // The literal beginnings of the streaming routes' patterns: most
  // requests are told apart from them without a tree walk.
  std::vector<std::string> stream_prefixes;
  std::vector<Middleware> middlewares;
  std::optional<core::Error> problem;
  mutable std::once_flag chain_once;
  mutable Handler chain;

  // Only the first text is kept; the caller of Add learns of it through Check.
  void Fail(std::string text) {
    if (!problem) problem = core::Error::New(std::move(text));
  }

  // Depth-first search: the literal child, the parameter edges in their order, then the catch-all.
  // It backtracks when a branch ends without a route for the method, so a DELETE that a literal
  // "snapshot" lacks may still be served by "{robot_id}". params holds the values of the current
  // branch only.
  void Walk(const Node& node, const std::vector<std::string_view>& segs, size_t i, std::string_view method,
            std::vector<std::pair<std::string, std::string>>& params, Match& out) const {
    if (out.kind == Match::Kind::kFound) return;
    if (i == segs.size()) {
      Settle(node, method, params, out);
      return;
    }
    std::string_view seg = segs[i];
    if (auto it = node.literals.find(seg); it != node.literals.end()) {
      Walk(*it->second, segs, i + 1, method, params, out);
      if (out.kind == Match::Kind::kFound) return;
    }
    for (const ParamEdge& edge : node.params) {
      std::string_view value;
      if (!edge.Match(seg, &value)) continue;
      params.emplace_back(edge.name, std::string(value));
      Walk(*edge.node, segs, i + 1, method, params, out);
      if (out.kind == Match::Kind::kFound) return;
      // Undo this edge's value before the next sibling is tried, or a failed branch would leave
      // its parameter in the result.
      params.pop_back();
    }
    if (node.catch_all) {
      // Everything from this segment on, slashes included.
      std::string rest;
      // The segments are joined after decoding, so "a%2Fb/c.md" gives "a/b/c.md".
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest += '/';
        rest.append(segs[j]);
      }
      params.emplace_back("*", std::move(rest));
      Settle(*node.catch_all, method, params, out);
      if (out.kind == Match::Kind::kFound) return;
      params.pop_back();
    }
  }

  // Records what the end of a branch means for the request. A found route replaces what was noted
  // before; a method mismatch only adds to the allowed methods, so a 405 unites those of every
  // matching pattern. The pointers put in out lead into the tree and rely on no route being added
  // meanwhile.
  static void Settle(const Node& node, std::string_view method,
                     const std::vector<std::pair<std::string, std::string>>& params, Match& out) {
    if (node.routes.empty()) return;
    if (const Route* route = node.RouteFor(method)) {
      out.kind = Match::Kind::kFound;
      out.handler = &route->handler;
      out.inline_handler = route->inlining == Inlining::kInline;
      out.inlining = route->inlining;
      out.ready = route->ready ? route->ready.get() : nullptr;
      out.stream = route->stream;
      out.params = params;
      out.allow.clear();
      return;
    }
    out.kind = Match::Kind::kMethodNotAllowed;
    // The list cannot contain "*": a node with such a route has an answer for every method.
    for (const auto& [m, route] : node.routes) {
      if (std::find(out.allow.begin(), out.allow.end(), m) == out.allow.end()) out.allow.push_back(m);
    }
  }

  void Dispatch(ResponseWriter& w, Request& r) const {
    Match m = Find(r.method, r.raw_path.empty() ? r.path : r.raw_path);
    switch (m.kind) {
      case Match::Kind::kFound:
        r.params = std::move(m.params);
        if (m.stream != nullptr) {
          // The listener runs the stream handler once the chain returns.
          r.stream_admitted = true;
          return;
        }
        (*m.handler)(w, r);
        return;
      case Match::Kind::kMethodNotAllowed:
        for (const auto& method : m.allow) w.Header().Add("Allow", method);
        w.WriteHeader(405);
        return;
      case Match::Kind::kNotFound:
        NotFound(w);
        return;
    }
  }

  // Splits first and decodes afterwards, so an escaped slash cannot make a new segment. A path
  // without '%' is matched on views into it, without copies.
  Match Find(std::string_view method, std::string_view path) const {
    Match out;
    std::vector<std::string_view> segs = Split(path);
    std::vector<std::string> decoded;
    if (path.find('%') != std::string_view::npos) {
      // Sized once up front: the views taken below point into these strings, which must not move.
      decoded.resize(segs.size());
      for (size_t i = 0; i < segs.size(); ++i) {
        if (!PercentDecode(segs[i], false, &decoded[i])) return out;
        segs[i] = decoded[i];
      }
    }
    std::vector<std::pair<std::string, std::string>> params;
    Walk(root, segs, 0, method, params, out);
    if (out.kind == Match::Kind::kMethodNotAllowed) {
      std::vector<std::string> ordered;
      // Known methods come in the table's order, the rest sorted by name, so POST registered
      // before GET still yields GET, POST.
      for (std::string_view known : kMethodOrder) {
        if (std::find(out.allow.begin(), out.allow.end(), known) != out.allow.end()) ordered.emplace_back(known);
      }
      std::vector<std::string> others;
      for (const auto& m : out.allow) {
        if (std::find(kMethodOrder.begin(), kMethodOrder.end(), m) == kMethodOrder.end()) others.push_back(m);
      }
      std::sort(others.begin(), others.end());
      ordered.insert(ordered.end(), others.begin(), others.end());
      out.allow = std::move(ordered);
    }
    return out;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) { impl_->middlewares.push_back(std::move(middleware)); }

core::Status Router::Check() const {
  if (impl_->problem) return core::Fail(*impl_->problem);
  return core::Ok();
}

// Follows the pattern's segments down from the root, creating missing nodes, and puts the route on
// the last one. When it fails midway the new nodes stay, but without a route they answer no path.
void Router::Add(std::string_view method, std::string pattern, Handler handler, RouteOptions options,
                 StreamHandler* stream) {
  if (!pattern.starts_with('/')) {
    impl_->Fail("路由模式必须以 / 开头: " + pattern);
    return;
  }
  std::vector<std::string_view> segs = Split(pattern);
  Node* node = &impl_->root;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // Only a last "*" is a catch-all; an earlier one reaches the literal check below and is
    // refused.
    if (seg == "*" && i + 1 == segs.size()) {
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node = node->catch_all.get();
      break;
    }
    if (!seg.starts_with('{')) {
      if (seg.find_first_of("{}*") != std::string_view::npos) {
        impl_->Fail("路由模式 " + pattern + " 的段 \"" + std::string(seg) + "\" 非法");
        return;
      }
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
      continue;
    }
    size_t close = seg.find('}');
    if (close == std::string_view::npos || close < 2) {
      impl_->Fail("路由模式 " + pattern + " 的参数段 \"" + std::string(seg) + "\" 非法");
      return;
    }
    ParamEdge edge;
    // For "{version}.glb" close is 8: inner is the 7 characters "version" and the suffix is
    // ".glb".
    std::string_view inner = seg.substr(1, close - 1);
    if (size_t colon = inner.find(':'); colon != std::string_view::npos) {
      edge.name = std::string(inner.substr(0, colon));
      std::string_view list = inner.substr(colon + 1);
      size_t start = 0;
      while (start <= list.size()) {
        size_t bar = list.find('|', start);
        if (bar == std::string_view::npos) bar = list.size();
        if (bar > start) edge.names.emplace_back(list.substr(start, bar - start));
        start = bar + 1;
      }
    } else {
      edge.name = std::string(inner);
    }
    edge.suffix = std::string(seg.substr(close + 1));
    // A name list with a suffix is refused because Match compares the whole segment with the names
    // and would never look at the suffix. Braces in the suffix would be a second parameter, as in
    // "{a}{b}".
    if (edge.name.empty() || (!edge.names.empty() && !edge.suffix.empty()) ||
        edge.suffix.find_first_of("{}") != std::string::npos) {
      impl_->Fail("路由模式 " + pattern + " 的参数段 \"" + std::string(seg) + "\" 非法");
      return;
    }
    auto same =
        std::find_if(node->params.begin(), node->params.end(), [&](const ParamEdge& e) { return e.Same(edge); });
    if (same == node->params.end()) {
      edge.node = std::make_unique<Node>();
      // Keep the matching order: name lists, then suffixes, then plain,
      // each in registration order.
      auto pos = std::find_if(node->params.begin(), node->params.end(),
                              [&](const ParamEdge& e) { return e.Rank() > edge.Rank(); });
      // insert may move the other edges, but their nodes sit behind unique_ptr and stay put; same
      // must be taken anew from its result.
      same = node->params.insert(pos, std::move(edge));
    }
    node = same->node.get();
  }
  for (const auto& [m, route] : node->routes) {
    if (m == method) {
      impl_->Fail("路由重复注册: " + std::string(method) + " " + pattern);
      return;
    }
  }
  // inline_handler wins when both options are set.
  const Inlining inlining = options.inline_handler              ? Inlining::kInline
                            : options.inline_when_authenticated ? Inlining::kInlineWhenAuthenticated
                                                                : Inlining::kWorker;
  std::shared_ptr<const ReadyCheck> ready;
  if (options.ready && inlining == Inlining::kInlineWhenAuthenticated) {
    ready = std::make_shared<const ReadyCheck>(std::move(options.ready));
  }
  node->routes.emplace_back(std::string(method), Route{std::move(handler), inlining, ready, stream});
  if (stream != nullptr) impl_->stream_prefixes.push_back(pattern.substr(0, pattern.find_first_of("{*")));
  if (inlining != Inlining::kWorker) {
    // A "*" route cannot be a key here, as lookups build the key from the request's own method.
    if (pattern.find_first_of("{*") == std::string::npos && method != "*") {
      impl_->inline_exact.emplace(std::string(method) + " " + pattern, ExactInline{inlining, std::move(ready)});
    } else {
      impl_->inline_with_params = true;
    }
  }
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The first request builds the chain, and concurrent first requests wait for it. A middleware
  // added later would not be in it.
  std::call_once(impl_->chain_once, [this] {
    Handler h = [impl = impl_.get()](ResponseWriter& w, Request& r) { impl->Dispatch(w, r); };
    // Wrapping from last to first leaves the first added outermost: with A and B added, h becomes
    // B(Dispatch), then A(B(Dispatch)).
    for (auto it = impl_->middlewares.rbegin(); it != impl_->middlewares.rend(); ++it) h = (*it)(std::move(h));
    impl_->chain = std::move(h);
  });
  impl_->chain(w, r);
}

Router::Match Router::Find(std::string_view method, std::string_view path) const { return impl_->Find(method, path); }

bool Router::Inline(std::string_view method, std::string_view path) const {
  return InliningOf(method, path) == Inlining::kInline;
}

Inlining Router::InliningOf(std::string_view method, std::string_view path) const {
  return InlineRuleOf(method, path).inlining;
}

InlineRule Router::InlineRuleOf(std::string_view method, std::string_view path) const {
  if (!impl_->inline_with_params) {
    std::string key;
    key.reserve(method.size() + 1 + path.size());
    key.append(method).append(" ").append(path);
    auto it = impl_->inline_exact.find(key);
    // No entry means an ordinary route or none at all, and both give kWorker.
    if (it == impl_->inline_exact.end()) return {};
    return {it->second.inlining, it->second.ready.get()};
  }
  Match m = impl_->Find(method, path);
  if (m.kind != Match::Kind::kFound) return {};
  return {m.inlining, m.ready};
}

StreamHandler* Router::FindStream(std::string_view method, std::string_view path) const {
  // An escaped path is looked up in full: its escapes may hide a prefix.
  bool maybe = path.find('%') != std::string_view::npos;
  for (const std::string& prefix : impl_->stream_prefixes) maybe = maybe || path.starts_with(prefix);
  if (!maybe) return nullptr;
  Match m = impl_->Find(method, path);
  // The prefix was only a hint; an ordinary route with a more specific pattern may have won.
  return m.kind == Match::Kind::kFound ? m.stream : nullptr;
}

Group Group::Sub(std::string_view prefix) const { return Group(router_, prefix_ + std::string(prefix)); }

void Group::Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) const {
  // Inside a prefix "/" is registered twice, so "/api/v1/projects" and "/api/v1/projects/" both
  // answer. The handler is copied for the first and moved into the second.
  if (pattern == "/" && !prefix_.empty()) {
    router_->Add(method, prefix_, handler, options);
    router_->Add(method, prefix_ + "/", std::move(handler), options);
    return;
  }
  router_->Add(method, prefix_ + std::string(pattern), std::move(handler), options);
}

void Group::Stream(std::string_view pattern, StreamHandler& handler) const {
  // Never called: the router stops at a streaming route and the listener
  // runs the stream handler.
  Handler unused = [](ResponseWriter& w, Request&) { WriteInternalError(w); };
  // This bypasses Handle, so a "/" pattern would be added only with its slash.
  router_->Add("*", prefix_ + std::string(pattern), std::move(unused), {}, &handler);
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("没有与该路径匹配的路由\n");
}

}  // namespace talveron::server::http
