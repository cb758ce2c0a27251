// The HTTP router: groups of routes, path parameters and a middleware chain.
//
// Patterns are paths whose segments are literals or parameters:
//   "{name}"            one non-empty segment, the parameter "name";
//   "{name:a|b|c}"      one segment that is, as a whole, one of the names;
//   "{name}.glb"        one segment ending in ".glb"; the parameter is the
//                       (non-empty) text before it;
//   a trailing "/*"     everything after that slash, slashes included, as
//                       the parameter "*" (may be empty).
// Where a literal segment and a parameter could both match, the literal
// wins; then a parameter with a name list, then one with a suffix, then a
// plain one, then the trailing "/*". A pattern "/" registered in a group
// answers the group's own path with and without a trailing slash; any other
// path matches exactly (a trailing slash is not ignored).
//
// A streaming route (Group::Stream) serves every method of its pattern with
// a StreamHandler (stream.h): the middlewares run as for any route, then
// the handler reads the body and writes the answer itself, as a coroutine
// on the connection's I/O thread. The listener asks FindStream after
// reading a request's header.
//
// Requests are routed on their path as sent (Request::raw_path), each
// segment decoded on its own: a parameter may hold an escaped slash.
//
// A path with no route answers 404 with a short plain-text body; a path with
// routes, none for the method, answers 405 with an empty body and one
// "Allow" header per method registered there.
//
// Routes are added at start-up, before the first request; the router is
// read-only afterwards and safe for concurrent requests. Families of routes
// are added from their own files through a Group:
//
//   void RegisterThingRoutes(http::Group api, ThingHandler& h) {
//     http::Group things = api.Sub("/things");
//     things.Get("/", [&h](auto& w, auto& r) { h.HandleList(w, r); });
//     things.Get("/{id}", [&h](auto& w, auto& r) { h.HandleGet(w, r); });
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/handler.h"
#include "pkg/core/error.h"

namespace talveron::server::http {

struct RouteOptions {
  // The handler, and every middleware on its path, answers without waiting
  // on disk, locks or other services: it runs on the connection's I/O
  // thread instead of a worker. Only for public routes (the authentication
  // middleware then does no store call) with trivial handlers.
  bool inline_handler = false;
  // The handler answers from memory, but the route needs a user token: it
  // runs on the I/O thread when the caller's token is already known to be
  // valid without the store (Inlining tells; the listener's caller asks
  // the authentication service), and on a worker otherwise.
  bool inline_when_authenticated = false;
  // With inline_when_authenticated, for a handler that answers from memory
  // only some of the time (a copy it keeps of what the store holds):
  // whether it can answer this caller's request without the store now.
  // When it says no the request runs on a worker. Called on the I/O thread
  // with the caller's user id; must not block.
  std::function<bool(const Request&, std::string_view user_id)> ready{};
};

// Where a route's requests may run (RouteOptions).
enum class Inlining { kWorker, kInline, kInlineWhenAuthenticated };

// How a route was registered to run: where, and for kInlineWhenAuthenticated
// the route's ready check (null when it has none).
struct InlineRule {
  Inlining inlining = Inlining::kWorker;
  const std::function<bool(const Request&, std::string_view user_id)>* ready = nullptr;
};

class Router;
class StreamHandler;

// A path prefix of a router; adding a route to a group adds prefix+pattern.
class Group {
 public:
  Group Sub(std::string_view prefix) const;
  void Handle(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {}) const;
  // Every method.
  void Any(std::string_view pattern, Handler handler) const { Handle("*", pattern, std::move(handler)); }
  void Get(std::string_view pattern, Handler handler, RouteOptions options = {}) const {
    Handle("GET", pattern, std::move(handler), options);
  }
  void Post(std::string_view pattern, Handler handler) const { Handle("POST", pattern, std::move(handler)); }
  void Put(std::string_view pattern, Handler handler) const { Handle("PUT", pattern, std::move(handler)); }
  void Patch(std::string_view pattern, Handler handler) const { Handle("PATCH", pattern, std::move(handler)); }
  void Delete(std::string_view pattern, Handler handler) const { Handle("DELETE", pattern, std::move(handler)); }
  // A streaming route for every method; the handler must outlive the
  // router.
  void Stream(std::string_view pattern, StreamHandler& handler) const;
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a middleware; the first added is the outermost. All middlewares
  // are added before the first request.
  void Use(Middleware middleware);
  // The group of the whole path space ("").
  Group Root() { return Group(this, ""); }

  // Nothing when every pattern given so far was valid and no method and
  // pattern were registered twice; otherwise the first such problem.
  core::Status Check() const;

  // Runs the middleware chain and the route's handler.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;  // set when found
    bool inline_handler = false;
    Inlining inlining = Inlining::kWorker;
    // The route's ready check; set when found and the route has one.
    const std::function<bool(const Request&, std::string_view user_id)>* ready = nullptr;
    StreamHandler* stream = nullptr;  // set when found and the route streams
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allow;  // methods, when not allowed
  };
  // The lookups below take the path as sent: each segment is decoded on its
  // own before it is matched, so "a%2Fb" is one segment "a/b". A path with a
  // broken escape has no route.
  //
  // The route lookup alone.
  Match Find(std::string_view method, std::string_view path) const;
  // Whether the request's route was registered inline.
  bool Inline(std::string_view method, std::string_view path) const;
  // How the request's route was registered (kWorker without a route).
  Inlining InliningOf(std::string_view method, std::string_view path) const;
  // The same with the route's ready check.
  InlineRule InlineRuleOf(std::string_view method, std::string_view path) const;
  // The handler of the request's route when that route streams, else null.
  StreamHandler* FindStream(std::string_view method, std::string_view path) const;

 private:
  friend class Group;
  void Add(std::string_view method, std::string pattern, Handler handler, RouteOptions options,
           StreamHandler* stream = nullptr);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The plain-text answer of a path with no route.
void NotFound(ResponseWriter& w);

}  // namespace talveron::server::http
