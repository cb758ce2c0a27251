// The matching rules of the router, on a route table of this test's own
// that has every kind of pattern the API uses.
#include "internal/server/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/http/http_testing.h"
#include "internal/server/http/stream.h"

namespace talveron::server::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Params = std::vector<std::pair<std::string, std::string>>;

// Each handler answers with its own name so a lookup can be checked.
Handler Named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

// GoogleTest builds a new fixture, and so a new router, for each test, so no test sees a chain
// built by another. The table sets literals beside parameters, name lists, a suffix and
// catch-alls.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Group root = router_.Root();
    // The catch-all needs the slash after transfers: "/pilot/v1/transfers/" matches with an empty
    // rest, "/pilot/v1/transfers" does not.
    root.Any("/pilot/v1/transfers/*", Named("transfer"));
    Group api = root.Sub("/api/v1");
    // These two cover both inline kinds. Neither has a parameter, so the inline lookups on this
    // table are answered from the exact entries, without a tree walk.
    api.Get("/system/healthz", Named("healthz"), {.inline_handler = true});
    api.Get("/system/ping", Named("ping"), {.inline_when_authenticated = true});
    Group projects = api.Sub("/projects");
    projects.Get("/", Named("list-projects"));
    projects.Post("/", Named("create-project"));
    projects.Get("/{id}", Named("get-project"));
    projects.Get("/{id}/plan-proposals/active", Named("active-proposal"));
    projects.Get("/{id}/plan-proposals/{proposal_id}", Named("get-proposal"));
    // The list allows whole segments only, so "approve-all" has no route although it begins with
    // an allowed name.
    projects.Post("/{id}/plan-proposals/{proposal_id}/{action:approve|discard}", Named("proposal-action"));
    projects.Post("/{id}/workflows/{workflow_id}/{action:pause|resume|stop|retry-decision|confirm-stop}",
                  Named("workflow-action"));
    // A group's prefix may hold parameters: this "{id}" has the same name as the one above and so
    // extends the same subtree.
    Group sim = projects.Sub("/{id}/simulation");
    sim.Get("/visual-assets/{visual_id}/{version}.glb", Named("visual-asset"));
    Group devices = api.Sub("/devices");
    devices.Get("/snapshot", Named("device-snapshot"));
    devices.Get("/{robot_id}", Named("get-device"));
    // A POST to ".../install" fits this literal and the "{action}" below, and the literal wins;
    // "enable" can only reach "{action}".
    devices.Post("/{robot_id}/skills/{name}/{version}/install", Named("install-skill"));
    devices.Post("/{robot_id}/skills/{name}/{version}/{action}", Named("skill-action"));
    devices.Delete("/{robot_id}/skills/{name}/{version}", Named("delete-skill"));
    api.Get("/skills/{name}/resources/*", Named("skill-resource"));
    // Add reports nothing itself, so a bad pattern would otherwise show up later as a puzzling
    // lookup failure. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(router_.Check());
  }

  Router router_;
};

// Looks each path up through Find alone, without the middlewares, and checks both the chosen route
// and the values taken from the path. Among the misses, "projects//plan-proposals" fails because
// "{id}" refuses an empty segment, and "devices%2Fsnapshot" because it is one segment, not two.
TEST_F(RouterTable, MatchesByTheRules) {
  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // "" for no route
    Params params;
  } cases[] = {
      {"GET", "/api/v1/projects", "list-projects", {}},
      {"GET", "/api/v1/projects/", "list-projects", {}},
      {"POST", "/api/v1/projects/", "create-project", {}},
      {"GET", "/api/v1/projects/p1", "get-project", {{"id", "p1"}}},
      {"GET", "/api/v1/projects/p1/", "", {}},
      {"GET", "/api/v1/projects//plan-proposals/active", "", {}},
      {"GET", "/api/v1/projects/p1/plan-proposals/active", "active-proposal", {{"id", "p1"}}},
      {"GET", "/api/v1/projects/p1/plan-proposals/pp-2", "get-proposal", {{"id", "p1"}, {"proposal_id", "pp-2"}}},
      {"POST",
       "/api/v1/projects/p1/plan-proposals/pp-2/approve",
       "proposal-action",
       {{"id", "p1"}, {"proposal_id", "pp-2"}, {"action", "approve"}}},
      {"POST", "/api/v1/projects/p1/plan-proposals/pp-2/approve-all", "", {}},
      {"POST",
       "/api/v1/projects/p1/workflows/wf/confirm-stop",
       "workflow-action",
       {{"id", "p1"}, {"workflow_id", "wf"}, {"action", "confirm-stop"}}},
      {"POST", "/api/v1/projects/p1/workflows/wf/stopped", "", {}},
      {"POST", "/api/v1/projects/p1/workflows/wf/restart", "", {}},
      {"GET",
       "/api/v1/projects/p1/simulation/visual-assets/cup/v2.glb",
       "visual-asset",
       {{"id", "p1"}, {"visual_id", "cup"}, {"version", "v2"}}},
      {"GET", "/api/v1/projects/p1/simulation/visual-assets/cup/.glb", "", {}},
      {"GET", "/api/v1/projects/p1/simulation/visual-assets/cup/v2.png", "", {}},
      {"GET", "/api/v1/devices/snapshot", "device-snapshot", {}},
      {"GET", "/api/v1/devices/r1", "get-device", {{"robot_id", "r1"}}},
      {"POST",
       "/api/v1/devices/r1/skills/grasp/1.0/install",
       "install-skill",
       {{"robot_id", "r1"}, {"name", "grasp"}, {"version", "1.0"}}},
      {"POST",
       "/api/v1/devices/r1/skills/grasp/1.0/enable",
       "skill-action",
       {{"robot_id", "r1"}, {"name", "grasp"}, {"version", "1.0"}, {"action", "enable"}}},
      {"GET",
       "/api/v1/skills/nav/resources/references/a/b.md",
       "skill-resource",
       {{"name", "nav"}, {"*", "references/a/b.md"}}},
      {"PUT", "/pilot/v1/transfers/tok/part", "transfer", {{"*", "tok/part"}}},
      {"GET", "/pilot/v1/transfers/", "transfer", {{"*", ""}}},
      {"GET", "/pilot/v1/transfers", "", {}},
      {"GET", "/api/v1/unknown", "", {}},
      {"GET", "/", "", {}},
      // Paths as sent: each segment is decoded on its own.
      {"GET", "/api/v1/projects/a%2Fb", "get-project", {{"id", "a/b"}}},
      {"GET", "/api/v1/projects/a%2Fb/plan-proposals/p%20q", "get-proposal", {{"id", "a/b"}, {"proposal_id", "p q"}}},
      {"GET", "/api/v1/%70rojects/p1", "get-project", {{"id", "p1"}}},
      {"GET", "/api/v1/devices%2Fsnapshot", "", {}},
      {"GET", "/api/v1/projects/%2F", "get-project", {{"id", "/"}}},
      {"GET", "/api/v1/projects/p%2", "", {}},
      {"GET", "/api/v1/projects/p%zz", "", {}},
      {"GET", "/api/v1/skills/nav/resources/a%2Fb/c.md", "skill-resource", {{"name", "nav"}, {"*", "a/b/c.md"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Router::Match m = router_.Find(c.method, c.path);
    // A row without a handler must be kNotFound; kMethodNotAllowed would fail it, so these paths
    // may not fit a pattern of another method either.
    if (std::string(c.handler).empty()) {
      EXPECT_EQ(m.kind, Router::Match::Kind::kNotFound);
      continue;
    }
    // Fatal, because the handler pointer is null unless a route was found.
    ASSERT_EQ(m.kind, Router::Match::Kind::kFound);
    RecordingWriter w;
    Request r;
    (*m.handler)(w, r);
    EXPECT_EQ(w.body(), c.handler);
    // Compared in order: the values stand as their segments do in the path.
    EXPECT_EQ(m.params, c.params);
  }
}

// Goes through ServeHTTP, so that status, headers and body are checked as Dispatch writes them. A
// known path with another method gives 405; a path that fits no pattern gives 404.
TEST_F(RouterTable, AnswersNotFoundAndMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::vector<std::string> allow;
  } cases[] = {
      {"PUT", "/api/v1/projects", 405, {"GET", "POST"}},
      {"DELETE", "/api/v1/projects/p1", 405, {"GET"}},
      {"POST", "/api/v1/system/healthz", 405, {"GET"}},
      {"GET", "/api/v1/devices/r1/skills/grasp/1.0", 405, {"DELETE"}},
      {"GET", "/api/v1/nothing/here", 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w;
    Request r;
    r.method = c.method;
    r.path = c.path;
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    // Each method has a header of its own, so the values compare as a list, and its order is part
    // of the check. The 404 row expects none.
    EXPECT_EQ(w.headers().Values("Allow"), c.allow);
    if (c.status == 405) {
      EXPECT_EQ(w.body(), "");
    }
    if (c.status == 404) {
      EXPECT_THAT(w.headers().Get("Content-Type"), HasSubstr("text/plain"));
      EXPECT_FALSE(w.body().empty());
    }
  }
}

// One Request is served twice: Dispatch replaces params, so the second id must be "a/b" and not
// the "p9" of the first call.
TEST_F(RouterTable, ParamsReachTheHandlerAndInlineIsPerRoute) {
  RecordingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/api/v1/projects/p9/plan-proposals/x";
  router_.ServeHTTP(w, r);
  EXPECT_EQ(r.Param("id"), "p9");
  EXPECT_EQ(r.Param("proposal_id"), "x");
  EXPECT_EQ(r.Param("missing"), "");
  // A request read from the network is routed on its path as sent.
  r.path = "/api/v1/projects/a/b/plan-proposals/x";
  r.raw_path = "/api/v1/projects/a%2Fb/plan-proposals/x";
  // path alone would split into one segment too many and find no route; raw_path keeps "a%2Fb" as
  // one.
  router_.ServeHTTP(w, r);
  EXPECT_EQ(r.Param("id"), "a/b");
  EXPECT_TRUE(router_.Inline("GET", "/api/v1/system/healthz"));
  EXPECT_FALSE(router_.Inline("GET", "/api/v1/projects"));
  EXPECT_FALSE(router_.Inline("GET", "/api/v1/system/healthz/"));
  // Inline is true for kInline alone, so a route that also depends on the caller's token gives
  // false.
  EXPECT_FALSE(router_.Inline("GET", "/api/v1/system/ping"));
  EXPECT_EQ(router_.InliningOf("GET", "/api/v1/system/healthz"), Inlining::kInline);
  EXPECT_EQ(router_.InliningOf("GET", "/api/v1/system/ping"), Inlining::kInlineWhenAuthenticated);
  // The path is registered but not for POST, so the answer falls back to kWorker.
  EXPECT_EQ(router_.InliningOf("POST", "/api/v1/system/ping"), Inlining::kWorker);
  EXPECT_EQ(router_.InliningOf("GET", "/api/v1/projects"), Inlining::kWorker);
}

// Each middleware notes its name before it calls the next, so order shows the nesting from the
// outside in.
TEST(Router, MiddlewaresRunInTheOrderAdded) {
  Router router;
  std::vector<std::string> order;
  // The middle lambda runs once, when the chain is built; the innermost runs for each request and
  // keeps its own copy of next.
  auto mark = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](ResponseWriter& w, Request& r) {
        order.push_back(name);
        next(w, r);
      };
    };
  };
  router.Use(mark("outer"));
  router.Use(mark("inner"));
  router.Root().Get("/x", [&order](ResponseWriter&, Request&) { order.push_back("handler"); });
  RecordingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/x";
  router.ServeHTTP(w, r);
  // Also for a path with no route: the middlewares see every request.
  r.path = "/y";
  router.ServeHTTP(w, r);
  // The three entries of "/x" are followed by two for "/y", where Dispatch answers 404 and no
  // handler runs.
  EXPECT_THAT(order, ElementsAre("outer", "inner", "handler", "outer", "inner"));
}

// Registration reports nothing at the call; the problem is read from Check. The rows cover a
// repeated method and pattern, "{}" without a name, a missing '}', a '*' inside a literal and a
// missing leading slash.
TEST(Router, RefusesBadAndDuplicatePatterns) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"/a/{id}", "/a/{id}", "路由重复注册: GET /a/{id}"},
      {"/a/{}", "", "参数段"},
      {"/a/{id", "", "参数段"},
      {"/a/b*", "", "非法"},
      {"a", "", "必须以 / 开头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Router router;
    router.Root().Get(c.first, Named("x"));
    if (*c.second) router.Root().Get(c.second, Named("y"));
    auto ok = router.Check();
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace talveron::server::http

namespace talveron::server::http {
namespace {

// Only its address matters here: FindStream must return it, and the router itself never calls
// Serve.
class NeverServed final : public StreamHandler {
 public:
  boost::asio::awaitable<void> Serve(StreamExchange&) override { co_return; }
};

// Covers both ways a streaming route is met: FindStream, which skips the middlewares, and
// ServeHTTP, which runs them and then stops.
TEST(StreamRoutes, AreFoundForEveryMethodAndStopTheChain) {
  Router router;
  int chain_runs = 0;
  router.Use([&chain_runs](Handler next) -> Handler {
    return [&chain_runs, next = std::move(next)](ResponseWriter& w, Request& r) {
      ++chain_runs;
      next(w, r);
    };
  });
  NeverServed stream;
  StreamHandler* handler = &stream;
  // Leaves "/pilot/v1/transfers/" as the prefix that FindStream tries before it walks the tree.
  router.Root().Sub("/pilot/v1/transfers").Stream("/*", stream);
  router.Root().Get("/pilot/v1/other", [](ResponseWriter& w, Request&) { w.Write("other"); });
  ASSERT_TRUE(router.Check());

  EXPECT_EQ(router.FindStream("PUT", "/pilot/v1/transfers/abc"), handler);
  EXPECT_EQ(router.FindStream("DELETE", "/pilot/v1/transfers/a/b"), handler);
  EXPECT_EQ(router.FindStream("GET", "/pilot/v1/transfers/"), handler);
  // Without the final slash the path does not begin with that prefix, so it is refused before the
  // walk.
  EXPECT_EQ(router.FindStream("GET", "/pilot/v1/transfers"), nullptr);
  EXPECT_EQ(router.FindStream("GET", "/pilot/v1/other"), nullptr);
  EXPECT_EQ(router.FindStream("GET", "/api/v1/projects"), nullptr);

  // The chain runs and the router stops at the route, answering nothing.
  Request r;
  r.method = "PUT";
  r.path = "/pilot/v1/transfers/abc/def";
  RecordingWriter w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(chain_runs, 1);
  EXPECT_TRUE(r.stream_admitted);
  EXPECT_EQ(r.Param("*"), "abc/def");
  // Dispatch returned without touching the writer, so no status was written.
  EXPECT_EQ(w.status(), 0);
}

}  // namespace
}  // namespace talveron::server::http
