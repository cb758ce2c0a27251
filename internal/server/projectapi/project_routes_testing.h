// The base of the project route tests: a migrated store, an event bus and
// the app services over the store's areas; the routes served over HTTP on
// 127.0.0.1 as the admin, their answers read as JSON and the envelopes they
// publish read back in order. A fixture built on it adds the conversations
// and the stand-ins its routes need and hands them to StartServer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/maps.h"
#include "internal/app/projects.h"
#include "internal/app/runs.h"
#include "internal/app/studio.h"
#include "internal/app/workflows.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/events.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/studio.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {

class ProjectRoutesFixture : public ::testing::Test {
 protected:
  // The server stops before the stand-ins of the fixture built on this one go.
  void TearDown() override {
    server_.reset();
    handler_.reset();
  }

  // The app services of this fixture, the bus and the log.
  ProjectsDeps Deps() {
    ProjectsDeps deps;
    deps.projects = &projects_;
    deps.runs = &runs_;
    deps.workflows = &workflows_;
    deps.maps = &maps_;
    deps.studio = &studio_;
    deps.events = &bus_;
    deps.logger = ts_.logger;
    return deps;
  }

  // Serves the project routes over deps, in place of any earlier server,
  // and reads the admin's id into admin_.
  void StartServer(ProjectsDeps deps) {
    server_.reset();
    handler_ = std::make_unique<ProjectsHandler>(std::move(deps), core::SystemClock());
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {ProjectRoutes(*handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    auto admin = store::Users(*ts_).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_ = admin->id;
  }

  // Project "Foreign" of another user, "u-other", into foreign_.
  void SeedForeignProject() {
    ASSERT_TRUE(store::Users(*ts_).CreateUser({"u-other", "other", "x", core::Time::Now()}));
    auto foreign = store::Projects(*ts_).CreateProject("u-other", "Foreign");
    ASSERT_TRUE(foreign);
    foreign_ = foreign->id;
  }

  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_->Do(method, target, body);
  }

  static core::Json Body(const http::ClientResponse& res) {
    auto parsed = core::Parse(res.body);
    EXPECT_TRUE(parsed) << res.body;
    return parsed ? *parsed : core::Json();
  }

  // The envelopes published since the last call, in order: a marker is
  // published after them and everything before it is read.
  std::vector<event::Envelope> Published() {
    bus_.Publish(event::kTopicAgentEvents, event::NewEnvelope("", event::kChannelDialogue, "test.marker",
                                                              event::kImportanceNormal, nullptr, core::SystemClock()));
    std::vector<event::Envelope> envelopes;
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    while (auto e = published_.Receive(ctx)) {
      const event::Envelope* envelope = e->As<event::Envelope>();
      if (envelope == nullptr) continue;
      if (envelope->type == "test.marker") {
        cancel();
        return envelopes;
      }
      envelopes.push_back(*envelope);
    }
    cancel();
    ADD_FAILURE() << "the marker never arrived";
    return envelopes;
  }
  std::vector<std::string> PublishedTypes() {
    std::vector<std::string> types;
    for (const event::Envelope& envelope : Published()) types.push_back(envelope.type);
    return types;
  }

  store::TestStore ts_ = store::OpenTestStore();
  event::Bus bus_{ts_.logger, core::SystemClock()};
  event::Receiver published_ = bus_.Subscribe(event::kTopicAgentEvents);
  store::Conversations conversation_rows_{*ts_};
  store::Projects project_rows_{*ts_};
  store::Contexts contexts_{*ts_};
  store::ProjectAccess access_{*ts_};
  store::Runs run_rows_{*ts_};
  store::Events run_events_{*ts_};
  store::Workflows workflow_rows_{*ts_};
  store::PlanProposals proposals_{*ts_};
  store::SemanticMaps map_rows_{*ts_};
  store::MapQueries map_queries_{*ts_};
  store::MapUpdates map_updates_{*ts_};
  store::Studio studio_rows_{*ts_};
  app::Projects projects_{project_rows_, contexts_, access_};
  app::Runs runs_{run_rows_, run_events_};
  app::Workflows workflows_{workflow_rows_, proposals_};
  app::Maps maps_{map_rows_, map_queries_, map_updates_, core::SystemClock()};
  app::StudioSnapshots studio_{studio_rows_, proposals_, workflow_rows_, map_rows_, map_queries_};
  std::unique_ptr<ProjectsHandler> handler_;
  std::unique_ptr<api::TestAPIServer> server_;
  std::string admin_, foreign_;
};

}  // namespace talveron::server::projectapi
