// The Studio snapshot and a map query by ids through the API routes, on
// loopback, against a store holding a large project: 100,000 runs, 10,000
// interactions (500 of them pending), 50 workflows (one open, as the store
// allows) and two maps of 20,000 entities each, the simulation map with
// 20,000 relations.
//
// BM_StudioSnapshot times GET /projects/{id}/studio/snapshot (the store's
// transaction, the later reads, the JSON answer and its transfer) and
// reports peak_above_idle_mb: the highest resident memory while answering,
// above the resident memory before the first answer (the kernel's peak
// mark is reset first). BM_MapQueryByIDs times POST
// /projects/{id}/maps/simulation_map/query with 1,000 entity ids.
//
// Aims: a snapshot under 50 ms and under 64 MB above idle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/conversations.h"
#include "internal/app/maps.h"
#include "internal/app/projects.h"
#include "internal/app/runs.h"
#include "internal/app/studio.h"
#include "internal/app/workflows.h"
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
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/studio.h"
#include "internal/store/users.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron {
namespace {

// kPending must divide kInteractions, and kQueryIDs must divide kEntities, because the seeding
// uses the integer quotients as strides. With these values both strides are 20. A kPending above
// kInteractions would make its stride 0 and the modulo below undefined.
constexpr int kRuns = 100'000;
constexpr int kInteractions = 10'000;
constexpr int kPending = 500;
constexpr int kWorkflows = 50;
constexpr int kEntities = 20'000;
// Must not exceed kEntities: relation i has entity i as its subject, so a larger count would name
// entities that were not seeded.
constexpr int kRelations = 20'000;
constexpr int kQueryIDs = 1'000;

// Resident memory in kB: the current size and the peak mark.
int64_t StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer field name that begins with it. std::stoll
    // skips the blanks before the number and stops at the " kB" after it.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  // Reached when the file could not be read or has no such field.
  return -1;
}

// Writing 5 to clear_refs sets VmHWM back to the current resident size. Without it the peak
// reached while seeding, in this same process, would be counted as the snapshot's.
void ResetPeakMark() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Unlike assert, this still evaluates its argument in a build with NDEBUG, which matters because
// the seeding calls stand inside that argument. It aborts so that no figure is taken from a
// half-filled store.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seeding failed: %s\n", what);
    std::abort();
  }
}

struct Fixture {
  Fixture() {
    // The server seeds the admin.
    server::projectapi::ProjectsDeps deps;
    deps.projects = &projects;
    deps.runs = &runs;
    deps.workflows = &workflows;
    deps.conversations = &conversations;
    deps.maps = &maps;
    deps.studio = &studio;
    deps.logger = ts.logger;
    // The routes given to the server are made from this handler, so it has to exist before the
    // server starts.
    handler = std::make_unique<server::projectapi::ProjectsHandler>(std::move(deps), core::SystemClock());
    auto started =
        server::api::TestAPIServer::Start(ts, core::SystemClock(), {server::projectapi::ProjectRoutes(*handler)});
    Check(started.has_value(), "server");
    server = std::move(*started);

    // Has to come after the server's start, which creates this user.
    auto admin = store::Users(*ts).GetByUsername("admin");
    Check(admin.has_value(), "admin");
    auto project = store::Projects(*ts).CreateProject(admin->id, "Big");
    Check(project.has_value(), "project");
    project_id = project->id;
    owner_id = admin->id;
    // The runs, interactions and workflows below all name "conv-1", so the conversation is stored
    // before them.
    store::ChatSession session;
    session.id = "conv-1";
    session.user_id = admin->id;
    session.project_id = project_id;
    session.title = "bench";
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    Check(store::Conversations(*ts).CreateChatSession(session).has_value(), "conversation");

    {
      // One transaction holds all 110,050 inserts, so the seeding pays for a single commit instead
      // of one for each row.
      auto tx = ts->db().Begin();
      Check(tx.has_value(), "begin");
      for (int i = 0; i < kRuns; ++i) {
        // Start times are one second apart, so no two runs share one: run-0 starts at
        // 1,800,000,000 and run-99999 at 1,800,099,999.
        const core::Time at = core::Time::FromUnix(1'800'000'000 + i);
        Check(tx->Exec("INSERT INTO run_sessions (id, project_id, chat_session_id, agent_id, status, started_at, "
                       "updated_at) VALUES (?, ?, 'conv-1', 'leader', 'completed', ?, ?)",
                       {"run-" + std::to_string(i), project_id, at, at})
                  .has_value(),
              "run");
      }
      for (int i = 0; i < kInteractions; ++i) {
        const core::Time at = core::Time::FromUnix(1'800'000'000 + i);
        // 10,000 / 500 gives 20, so int-0, int-20 and so on up to int-9980 are pending, exactly
        // 500 spread evenly over the creation times.
        const bool pending = i % (kInteractions / kPending) == 0;
        Check(tx->Exec("INSERT INTO interactions (id, project_id, session_id, agent, type, status, payload, run_id, "
                       "created_at) VALUES (?, ?, 'conv-1', 'leader', 'question', ?, ?, 'run-1', ?)",
                       {"int-" + std::to_string(i), project_id, std::string(pending ? "pending" : "answered"),
                        std::string(R"({"question":"继续吗?","options":["是","否"]})"), at})
                  .has_value(),
              "interaction");
      }
      for (int i = 0; i < kWorkflows; ++i) {
        const core::Time at = core::Time::FromUnix(1'800'000'000 + i * 60);
        // Only wf-49 is running, and with workflows 60 s apart it is also the newest. A second
        // open one would break the store's limit.
        const bool open = i == kWorkflows - 1;
        Check(tx->Exec("INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, "
                       "constraints_json, criteria_json, map_scope_json, status, reason, revision, "
                       "confirmed_revision, created_at, started_at, updated_at) VALUES (?, ?, 'conv-1', 'goal', "
                       "'{}', '[]', '[]', '{}', ?, '', 2, 2, ?, ?, ?)",
                       {"wf-" + std::to_string(i), project_id, std::string(open ? "running" : "completed"), at, at, at})
                  .has_value(),
              "workflow");
      }
      Check(tx->Commit().has_value(), "commit");
    }

    for (const char* slot : {"real_map", "simulation_map"}) {
      // Built afresh for each slot, since the update is moved into ApplyMapUpdate at the end of
      // the pass.
      store::MapUpdate update;
      update.source = "user";
      update.generation = 1;
      for (int i = 0; i < kEntities; ++i) {
        store::MapEntity e;
        e.id = "e-" + std::to_string(i);
        e.type = i % 3 == 0 ? "cup" : "box";
        e.name = "thing " + std::to_string(i);
        e.status = "active";
        // Lays the entities out on a grid 100 wide and 200 deep, one to a cell. The integer
        // division picks the row: e-1234 stands at (34, 12, 0).
        e.pose.position = {static_cast<double>(i % 100), static_cast<double>(i / 100), 0};
        e.pose.orientation.w = 1;
        e.properties = core::Json{{"colour", "red"}, {"mass", 0.25}};
        update.entities.push_back(std::move(e));
      }
      if (std::string(slot) == "simulation_map") {
        for (int i = 0; i < kRelations; ++i) {
          store::MapRelation r;
          r.id = "r-" + std::to_string(i);
          r.subject_id = "e-" + std::to_string(i);
          // 7 shares no factor with 20,000, so each entity is the object of exactly one relation,
          // and none is related to itself. For example, r-3000 gives 21,001 % 20,000, so its
          // object is e-1001.
          r.object_id = "e-" + std::to_string((i * 7 + 1) % kEntities);
          r.predicate = "on";
          update.relations.push_back(std::move(r));
        }
      }
      auto applied = store::MapUpdates(*ts).ApplyMapUpdate(project_id, slot, core::Time::Now(), std::move(update));
      // Printed before Check, which knows only its fixed label and aborts.
      if (!applied) std::fprintf(stderr, "%s\n", applied.error().Message().c_str());
      Check(applied.has_value(), "map");
    }

    core::Json ids = core::Json::array();
    // Takes every 20th entity, e-0, e-20 up to e-19980, so the ids span the whole map rather than
    // one run of neighbouring rows.
    for (int i = 0; i < kQueryIDs; ++i) ids.push_back("e-" + std::to_string(i * (kEntities / kQueryIDs)));
    query_body = core::Json{{"entity_ids", ids}}.dump();
  }

  // Members are initialised in the order declared, before the constructor's body runs. The store
  // therefore comes first, then the row classes built on it, then the app classes built on those.
  // Keep that order when adding one.
  store::TestStore ts = store::OpenTestStore();
  std::string project_id;
  std::optional<std::string> owner_id;
  store::Projects project_rows{*ts};
  store::Contexts contexts{*ts};
  store::ProjectAccess access{*ts};
  store::SemanticMaps map_rows{*ts};
  store::MapQueries map_queries{*ts};
  store::MapUpdates map_updates{*ts};
  store::Studio studio_rows{*ts};
  store::Workflows workflow_rows{*ts};
  store::PlanProposals proposal_rows{*ts};
  app::Projects projects{project_rows, contexts, access};
  store::Runs run_rows{*ts};
  store::Events run_events{*ts};
  store::Conversations conversation_rows{*ts};
  app::Runs runs{run_rows, run_events};
  app::Workflows workflows{workflow_rows, proposal_rows};
  app::Conversations conversations{conversation_rows, core::SystemClock(), {}, nullptr, ts.logger};
  app::Maps maps{map_rows, map_queries, map_updates, core::SystemClock()};
  app::StudioSnapshots studio{studio_rows, proposal_rows, workflow_rows, map_rows, map_queries};
  std::unique_ptr<server::projectapi::ProjectsHandler> handler;
  std::unique_ptr<server::api::TestAPIServer> server;
  std::string query_body;
};

// Seeds on the first call and hands the same fixture to every benchmark and every repeated call by
// the library. Callers take it before their timed loop, so seeding is not timed. It is never
// deleted, so nothing is torn down at exit.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_StudioSnapshot(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string target = "/api/v1/projects/" + f.project_id + "/studio/snapshot";
  size_t bytes = 0;
  // Read after Shared(), so the seeded store and the running server count as idle. The library may
  // call this function several times with growing iteration counts, and each call takes its own
  // idle figure and resets the mark.
  const int64_t idle_kb = StatusKB("VmRSS");
  ResetPeakMark();
  for (auto _ : state) {
    auto res = f.server->Do("GET", target);
    if (res.status != 200) {
      // The loop must be left once SkipWithError is called; returning also leaves out the
      // counters.
      state.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body.substr(0, 200)).c_str());
      return;
    }
    bytes = res.body.size();
  }
  const int64_t peak_kb = StatusKB("VmHWM");
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
  // The client runs in this process too, so its copy of the answer is part of the peak. An idle
  // size of 204,800 kB and a peak of 256,000 kB give 50.
  state.counters["peak_above_idle_mb"] = static_cast<double>(peak_kb - idle_kb) / 1024.0;
}
BENCHMARK(BM_StudioSnapshot)->Unit(benchmark::kMillisecond)->MinTime(3);

// The snapshot's reads alone, without the JSON answer and the transfer.
void BM_StudioSnapshotReads(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string owner = *f.owner_id;
  for (auto _ : state) {
    auto built = f.studio.Build(owner, f.project_id);
    if (!built) {
      state.SkipWithError(built.error().error.Message().c_str());
      return;
    }
    // Uses the result so that the compiler can't drop the work as unused.
    benchmark::DoNotOptimize(built->records.runs.size());
  }
}
BENCHMARK(BM_StudioSnapshotReads)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_MapQueryByIDs(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string target = "/api/v1/projects/" + f.project_id + "/maps/simulation_map/query";
  std::string body;
  for (auto _ : state) {
    auto res = f.server->Do("POST", target, f.query_body);
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      return;
    }
    // Keeps the last answer so that it can be parsed after the loop, outside the measured time.
    body = std::move(res.body);
  }
  // The counts show how much the query really returned, so a fast time from a nearly empty answer
  // can be told apart.
  state.counters["entities"] = static_cast<double>(core::Json::parse(body)["map_view"]["entities"].size());
  state.counters["relations"] = static_cast<double>(core::Json::parse(body)["map_view"]["relations"].size());
}
BENCHMARK(BM_MapQueryByIDs)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace talveron

BENCHMARK_MAIN();
