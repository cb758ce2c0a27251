// The semantic map routes and the Studio snapshot over HTTP on 127.0.0.1,
// against a migrated store and an event bus.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/conversations.h"
#include "internal/event/envelope.h"
#include "internal/server/projectapi/project_routes_testing.h"
#include "internal/server/projectapi/projects_handler.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::projectapi {
namespace {

// Every test runs against its own store and server, with an active project "Maps" owned by the
// admin and a second project owned by another user. Tests act over HTTP through Do or Update and
// use the store directly only to read the current state or to set up rows.
class MapRoutesTest : public ProjectRoutesFixture {
 protected:
  void SetUp() override {
    ProjectsDeps deps = Deps();
    // The base's Deps() leaves conversations unset, so the fixture adds its own before the handler
    // is built from deps.
    deps.conversations = &conversations_;
    StartServer(std::move(deps));
    // A failed ASSERT inside StartServer returns only from StartServer, so SetUp has to look for
    // it here; without this check it would go on with an empty admin_.
    if (HasFatalFailure()) return;
    auto project = store::Projects(*ts_).CreateProject(admin_, "Maps");
    ASSERT_TRUE(project && project->is_active);
    project_ = project->id;
    SeedForeignProject();
  }

  std::string MapPath(const std::string& slot, const std::string& rest = "") {
    return "/api/v1/projects/" + project_ + "/maps/" + slot + rest;
  }

  // POST .../updates at the map's current generation and revision.
  http::ClientResponse Update(const std::string& slot, core::Json body) {
    // Generation and revision are read from the store for each call and overwrite those in body,
    // so a test can send edits one after another without tracking numbers. A test that wants stale
    // numbers posts through Do instead.
    auto map = store::SemanticMaps(*ts_).GetSemanticMap(project_, slot);
    EXPECT_TRUE(map);
    body["generation"] = map->generation;
    body["revision"] = map->revision;
    return Do("POST", MapPath(slot, "/updates"), body.dump());
  }

  // A workflow of the project in status, last changed at minute.
  void SeedWorkflow(const std::string& id, std::string_view status, int minute) {
    // Minute 0 is Unix second 1800000000, so minute 5 is 1800000300. The one instant fills
    // created_at, started_at and updated_at, which leaves no doubt about which workflow is newer.
    const auto at = core::Time::FromUnix(int64_t{1800000000} + int64_t{minute} * 60);
    auto conn = ts_.Raw();
    // The row goes straight into the table, so a test can put a workflow into any status without
    // taking it through the steps that lead there.
    auto inserted = conn.Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES (?, ?, ?, 'goal', '{}', '[]', '[]', '{}', ?, '', 2, 2, ?, ?, ?)",
        {id, project_, "conv-" + id, std::string(status), at, at, at});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }

  // Built on the base's rows and destroyed before them; the base's TearDown has dropped the server
  // and handler by then, so nothing still holds the pointer given in SetUp.
  app::Conversations conversations_{conversation_rows_, core::SystemClock(), {}, nullptr, ts_.logger};
  std::string project_;
};

// An entity as a body lists it directly: active, with a unit orientation.
core::Json EntityJson(const std::string& id, const std::string& type, const std::string& name) {
  return {{"id", id},
          {"type", type},
          {"name", name},
          {"status", "active"},
          {"pose", {{"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
}

// Folds a refusal into one line, status, code and message, so that a table row can state it whole,
// as in "404 MAP_NOT_FOUND Semantic Map 不存在". An answer that is not JSON or has no "error" gives
// the status and the raw body, so a request that wrongly succeeds shows its answer in the
// mismatch.
std::string Refusal(const http::ClientResponse& res) {
  auto parsed = core::Parse(res.body);
  if (!parsed || !parsed->contains("error")) return std::to_string(res.status) + " " + res.body;
  const auto& e = (*parsed)["error"];
  return std::to_string(res.status) + " " + e.value("code", "") + " " + e.value("message", "");
}

// Sends one request per row and compares the whole refusal, then archives the project and checks
// that this takes precedence over other refusals. No row changes the map, so every row meets it at
// generation 1, revision 0, whatever the order of the rows.
TEST_F(MapRoutesTest, BadPathsAndInputAreRefusedWithTheirCodes) {
  const std::string sim = "simulation_map";
  struct Case {
    std::string method, target, body, want;
  };
  // Some rows hold two faults and so fix the order of the checks. A bogus operation with
  // generation 0 is refused for the operation, and a bogus operation from source "User" for the
  // source. "%2B1" arrives as "+1", which is refused though it reads as a number, while 99 is well
  // formed and fails only because there is no such generation. An empty entity_ids list is refused
  // just as a query with no filter at all. Revisions 5 and 4 conflict because the map is still at
  // 0.
  const std::vector<Case> cases = {
      {"GET", MapPath("Simulation_Map"), "", "404 MAP_NOT_FOUND Semantic Map 不存在"},
      {"POST", MapPath("map-1", "/query"), "{}", "404 MAP_NOT_FOUND Semantic Map 不存在"},
      {"POST", MapPath("REAL_MAP", "/updates"), "{}", "404 MAP_NOT_FOUND Semantic Map 不存在"},
      {"POST", MapPath("realmap", "/generations"), "{}", "404 MAP_NOT_FOUND Semantic Map 不存在"},
      {"GET", "/api/v1/projects/" + foreign_ + "/maps/real_map", "", "404 PROJECT_NOT_FOUND Project 不存在"},
      {"GET", "/api/v1/projects/" + foreign_ + "/studio/snapshot", "", "404 PROJECT_NOT_FOUND Project 不存在"},
      {"GET", MapPath(sim, "?generation=-1"), "", "422 INVALID_MAP_GENERATION generation 必须是非负整数"},
      {"GET", MapPath(sim, "?generation=abc"), "", "422 INVALID_MAP_GENERATION generation 必须是非负整数"},
      {"GET", MapPath(sim, "?generation=1e3"), "", "422 INVALID_MAP_GENERATION generation 必须是非负整数"},
      {"GET", MapPath(sim, "?generation=%2B1"), "", "422 INVALID_MAP_GENERATION generation 必须是非负整数"},
      {"GET", MapPath(sim, "?generation=01x"), "", "422 INVALID_MAP_GENERATION generation 必须是非负整数"},
      {"GET", MapPath(sim, "?generation=99"), "", "404 RESOURCE_NOT_FOUND 资源不存在"},
      {"POST", MapPath(sim, "/query"), "{}", "422 INVALID_STATE 请求内容或当前状态不允许此操作"},
      {"POST", MapPath(sim, "/query"), R"({"entity_ids":[]})", "422 INVALID_STATE 请求内容或当前状态不允许此操作"},
      {"POST", MapPath(sim, "/query"), R"({"entity_ids":["a"],"type":"box"})",
       "422 INVALID_MAP_QUERY entity_ids 不能与其他地图筛选条件同时使用"},
      {"POST", MapPath(sim, "/query"), R"({"entity_ids":["a","  "]})", "422 INVALID_MAP_QUERY entity_ids 不能为空"},
      {"POST", MapPath(sim, "/query"), R"({"generation":-1,"entity_id":"a"})",
       "422 INVALID_MAP_QUERY generation 不能小于 0"},
      {"POST", MapPath(sim, "/query"), "[1]", "400 BAD_REQUEST 请求体不是合法 JSON"},
      {"POST", MapPath(sim, "/query"), "null", "400 BAD_REQUEST 请求体不是合法 JSON"},
      {"POST", MapPath(sim, "/updates"), "\"x\"", "400 BAD_REQUEST 请求体不是合法 JSON"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":0,"operations":[{"op":"bogus"}]})",
       "422 INVALID_MAP_OPERATION 不支持的地图操作"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"source":"User","operations":[{"op":"bogus"}]})",
       "422 INVALID_MAP_SOURCE 公共接口只接受人工地图更新"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"source":"task"})",
       "422 INVALID_MAP_SOURCE 公共接口只接受人工地图更新"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[{"op":"upsert_entity"}]})",
       "422 INVALID_MAP_OPERATION upsert_entity 缺少合法 entity"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[{"op":"upsert_entity","entity":[1]}]})",
       "422 INVALID_MAP_OPERATION upsert_entity 缺少合法 entity"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[{"op":"remove_entity","entity_id":" "}]})",
       "422 INVALID_MAP_OPERATION remove_entity 缺少 entity_id"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[{"op":"upsert_relation","relation":7}]})",
       "422 INVALID_MAP_OPERATION upsert_relation 缺少合法 relation"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[{"op":"remove_relation"}]})",
       "422 INVALID_MAP_OPERATION remove_relation 缺少 relation_id"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":0,"remove_entity_ids":["a"]})",
       "422 INVALID_MAP_GENERATION generation 必须大于 0"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"operations":[]})",
       "422 EMPTY_MAP_UPDATE 地图更新不能为空"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":3,"remove_entity_ids":["a"]})",
       "409 MAP_GENERATION_CONFLICT 地图 generation 已变化，请重新选择"},
      {"POST", MapPath(sim, "/updates"), R"({"generation":1,"revision":5,"remove_entity_ids":["a"]})",
       "409 REVISION_CONFLICT 内容已更新，请重新读取"},
      {"POST", MapPath(sim, "/generations"), R"({"revision":-1})", "422 INVALID_REVISION revision 不能小于 0"},
      {"POST", MapPath(sim, "/generations"), R"({"revision":4})", "409 REVISION_CONFLICT 内容已更新，请重新读取"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the request is printed because the
    // rows share many of their answers.
    EXPECT_EQ(Refusal(Do(c.method, c.target, c.body)), c.want) << c.method << " " << c.target << " " << c.body;
  }
  // One look after the loop covers all rows, since Published reads everything sent since the
  // fixture began.
  EXPECT_TRUE(PublishedTypes().empty());

  auto project = store::Projects(*ts_).GetProject(project_);
  ASSERT_TRUE(project);
  // The UPDATE runs only if ArchiveProject fails, so the project is archived by one way or the
  // other before the last two requests.
  ASSERT_TRUE(store::Projects(*ts_).ArchiveProject(admin_, project_, project->revision) ||
              ts_.Raw().Exec("UPDATE projects SET archived_at = ? WHERE id = ?", {core::Time::Now(), project_}));
  // The slot is misspelled on purpose: the answer is 410 and not 404, so the project's state is
  // checked before the slot.
  EXPECT_EQ(Refusal(Do("GET", MapPath("Simulation_Map"))), "410 PROJECT_ARCHIVED Project 已归档");
  EXPECT_EQ(Refusal(Do("GET", "/api/v1/projects/" + project_ + "/studio/snapshot")),
            "410 PROJECT_ARCHIVED Project 已归档");
}

// Three updates to one map: the first shows what is filled in on storing, the second which events
// a mixed request brings, and the third that a refused one brings none. Each call of Published
// empties the queue, so each part sees only its own events.
TEST_F(MapRoutesTest, AUserEditIsStoredAndPublishedAfterTheStore) {
  // No id, an all-zero orientation and a bounds kind left empty.
  core::Json entity = core::Json::parse(R"({"type":"cup","name":"mug",
      "pose":{"position":{"x":1,"y":2,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":0}},
      "bounds":{"kind":""},"geometry":{"kind":"box","size":{"x":0.1,"y":0.1,"z":0.1}}})");
  core::Json body = core::Json::object();
  body["operations"] = core::Json::array({{{"op", "upsert_entity"}, {"entity", entity}}});
  // The map is at revision 0 here, and this update takes it to 1.
  auto res = Update("simulation_map", body);
  ASSERT_EQ(res.status, 200) << res.body;
  core::Json view = Body(res)["map_snapshot"];
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(view["map_id"], "simulation_map");
  EXPECT_EQ(view["slot"], "simulation_map");
  ASSERT_EQ(view["entities"].size(), 1u);
  const core::Json stored = view["entities"][0];
  // The id is made on the server, so only its shape can be checked: the prefix of 7 characters and
  // 36 more, 43 in all.
  EXPECT_TRUE(stored["id"].get<std::string>().starts_with("entity-")) << stored;
  EXPECT_EQ(stored["id"].get<std::string>().size(), std::string("entity-").size() + 36) << stored;
  // An orientation of four zeros is no rotation at all, so it is stored as the unit one, with w 1.
  EXPECT_EQ(stored["pose"]["orientation"]["w"], 1);
  EXPECT_EQ(stored["bounds"]["kind"], "box");
  // The request named no source; the edit is recorded as the user's.
  EXPECT_EQ(stored["source"], "user");
  auto events = Published();
  // The operation gave no entity id, and the map's own event is the only one. Below, the upsert
  // that names "shelf-1" gets an event of its own as well.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "semantic_map.updated");
  EXPECT_EQ(events[0].resource_type, "semantic_map");
  EXPECT_EQ(events[0].resource_id, "simulation_map");
  EXPECT_EQ(events[0].project_id, project_);
  EXPECT_EQ(events[0].revision, 1);

  // Removing that one and adding one by id publish one event each, in the
  // order of the operations, all with the one payload.
  const std::string id = stored["id"];
  body = core::Json::object();
  body["operations"] = core::Json::array(
      {{{"op", "remove_entity"}, {"entity_id", id}},
       {{"op", "upsert_entity"}, {"entity", {{"id", "shelf-1"}, {"type", "shelf"}, {"name", "top"}}}}});
  // An entity listed directly can travel with operations in one request. It is stored like the
  // others but gets no event of its own, which is why three events are expected below and not
  // four.
  body["entities"] = core::Json::array({EntityJson("box-1", "box", "crate")});
  res = Update("simulation_map", body);
  ASSERT_EQ(res.status, 200) << res.body;
  events = Published();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "semantic_map.updated");
  EXPECT_EQ(events[1].type, "map_entity.removed");
  EXPECT_EQ(events[1].resource_id, id);
  EXPECT_EQ(events[2].type, "map_entity.updated");
  EXPECT_EQ(events[2].resource_id, "shelf-1");
  for (const auto& e : events) {
    // The addresses are compared, not the contents: the envelopes must share one payload object,
    // and equal copies would fail.
    EXPECT_EQ(e.payload.get(), events[0].payload.get());
    // The revision counts requests, not changes: one removal and two additions together take it
    // from 1 to 2.
    EXPECT_EQ(e.revision, 2);
    EXPECT_TRUE(e.session_id.empty());
  }
  const core::Json& payload = *events[0].payload;
  EXPECT_EQ(payload["map_id"], "simulation_map");
  EXPECT_EQ(payload["revision"], 2);
  // The removed mug stays in the snapshot, so it makes three with "shelf-1" and "box-1".
  EXPECT_EQ(payload["map_snapshot"]["entities"].size(), 3u);

  // A failing write changes nothing and publishes nothing.
  body = core::Json::object();
  // The type is a single space, which does not count as a type.
  body["operations"] = core::Json::array({{{"op", "upsert_entity"}, {"entity", {{"type", " "}, {"name", "x"}}}}});
  res = Update("simulation_map", body);
  EXPECT_EQ(Refusal(res), "422 INVALID_STATE 请求内容或当前状态不允许此操作");
  EXPECT_TRUE(PublishedTypes().empty());
}

// Fills generation 1 of the real map, opens generation 2, then reads both and tries to edit the
// closed one.
TEST_F(MapRoutesTest, ANewGenerationClosesTheOldOneWhichStaysReadable) {
  core::Json body = core::Json::object();
  body["entities"] = core::Json::array({EntityJson("a", "cup", "mug")});
  ASSERT_EQ(Update("real_map", body).status, 200);
  (void)Published();

  // The map stands at revision 1, so the request passes only because expected_revision, which is
  // 1, is taken over revision, which is 0. The spaces around the reason are there to be trimmed.
  auto res =
      Do("POST", MapPath("real_map", "/generations"), R"({"revision":0,"expected_revision":1,"reason":" tidy "})");
  ASSERT_EQ(res.status, 201) << res.body;
  core::Json view = Body(res)["map_snapshot"];
  // The exact number of keys makes a field added to or dropped from the view fail the test.
  EXPECT_EQ(view.size(), 12u);
  EXPECT_EQ(view["generation"], 2);
  // A new generation counts its revisions from 0 again and takes over no entities or relations.
  EXPECT_EQ(view["revision"], 0);
  EXPECT_EQ(view["read_only"], false);
  EXPECT_EQ(view["generation_view"]["reason"], "tidy");
  EXPECT_EQ(view["entities"], core::Json::array());
  EXPECT_EQ(view["relations"], core::Json::array());
  // Closing the old generation is not announced separately; the only event is for the new one.
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"semantic_map.generation_created"});

  res = Do("GET", MapPath("real_map", "?generation=1"));
  ASSERT_EQ(res.status, 200) << res.body;
  view = Body(res)["map_snapshot"];
  EXPECT_EQ(view["read_only"], true);
  // The closed generation keeps the revision and the entity it had when it was closed.
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(view["entities"].size(), 1u);
  EXPECT_TRUE(view["generation_view"].contains("closed_at"));
  // A missing, zero or empty generation each means the current one, so 0 is not refused here as it
  // is in an update.
  for (const std::string query : {"", "?generation=0", "?generation="}) {
    view = Body(Do("GET", MapPath("real_map", query)))["map_snapshot"];
    EXPECT_EQ(view["generation"], 2) << query;
    EXPECT_EQ(view["read_only"], false) << query;
  }
  // An edit prepared against the closed generation is refused.
  res = Do("POST", MapPath("real_map", "/updates"), R"({"generation":1,"revision":1,"remove_entity_ids":["a"]})");
  // Revision 1 does not match either, as generation 2 is at 0, but the generation is compared
  // first and gives the refusal.
  EXPECT_EQ(Refusal(res), "409 MAP_GENERATION_CONFLICT 地图 generation 已变化，请重新选择");
}

// Stores three entities and one relation, "b" on "a", then checks which entities and relations
// each kind of query returns.
TEST_F(MapRoutesTest, QueriesByIDsAndByFilters) {
  core::Json body = core::Json::object();
  body["entities"] = core::Json::array(
      {EntityJson("a", "table", "desk"), EntityJson("b", "cup", "mug"), EntityJson("c", "box", "crate")});
  body["relations"] = core::Json::array({{{"id", "r1"}, {"subject_id", "b"}, {"predicate", "on"}, {"object_id", "a"}}});
  ASSERT_EQ(Update("real_map", body).status, 200);

  // Keeps the order of the answer, so the expected lists below check order as well as content.
  auto ids = [](const core::Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"]);
    return out;
  };
  struct Case {
    std::string body;
    std::vector<std::string> entities, relations;
  };
  // By ids, a relation comes along only when both its ends were asked for: "a" alone leaves "r1"
  // out. By type, "cup" finds "b" and also brings "a", the other end of "r1". With both keys
  // given, entity_type wins, so "box" finds "c". An unknown id gives empty lists, not an error.
  // "b" comes before "a" even when "a" is asked for first.
  const std::vector<Case> cases = {
      {R"({"entity_ids":["a","b"]})", {"b", "a"}, {"r1"}},
      {R"({"entity_ids":["a"],"generation":1})", {"a"}, {}},
      {R"({"entity_ids":["nope"]})", {}, {}},
      {R"({"entity_type":"box","type":"cup"})", {"c"}, {}},
      {R"({"type":"cup"})", {"b", "a"}, {"r1"}},
  };
  for (const auto& c : cases) {
    auto res = Do("POST", MapPath("real_map", "/query"), c.body);
    ASSERT_EQ(res.status, 200) << c.body << " " << res.body;
    const core::Json view = Body(res)["map_view"];
    EXPECT_EQ(ids(view["entities"]), c.entities) << c.body;
    EXPECT_EQ(ids(view["relations"]), c.relations) << c.body;
    EXPECT_EQ(view.size(), 12u);
  }
}

// Takes the snapshot of an untouched project, then seeds workflows and map edits and takes it
// again.
TEST_F(MapRoutesTest, TheStudioSnapshotShowsOpenWorkflowsThenTheLastEndedOne) {
  // The lambda returns a value, so it has to use EXPECT; ASSERT works only where the function
  // returns void.
  auto snapshot = [this] {
    auto res = Do("GET", "/api/v1/projects/" + project_ + "/studio/snapshot");
    EXPECT_EQ(res.status, 200) << res.body;
    return Body(res)["snapshot"];
  };
  core::Json s = snapshot();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Compares the keys in the order the answer gives them, so moving a field fails the test just as
  // a missing one does.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"snapshot_version", "project", "conversations", "runs", "pending_interactions",
                                      "memory_revision", "event_sequence", "captured_at", "plan_proposal",
                                      "workflow_view", "workflows", "map_summaries", "robot_executions"}));
  EXPECT_EQ(s["snapshot_version"], 3);
  EXPECT_EQ(s["workflows"], core::Json::array());
  EXPECT_TRUE(s["workflow_view"].is_null());
  EXPECT_TRUE(s["plan_proposal"].is_null());
  // Lists with nothing in them are sent as [] and not as null, unlike the two single objects
  // above.
  for (const char* list : {"conversations", "runs", "pending_interactions", "robot_executions"}) {
    EXPECT_EQ(s[list], core::Json::array()) << list;
  }

  // The store keeps one open workflow per project; the snapshot's rule
  // covers any number, so the test lifts that guard.
  ASSERT_TRUE(ts_.Raw().Exec("DROP INDEX idx_workflows_one_open_per_project"));
  // The rows go in neither by time nor by status, so the order of insertion cannot pass for the
  // right answer.
  SeedWorkflow("wf-ended-old", "completed", 1);
  SeedWorkflow("wf-open-old", "running", 2);
  SeedWorkflow("wf-ended-new", "failed", 5);
  SeedWorkflow("wf-open-new", "paused", 4);
  SeedWorkflow("wf-ended-mid", "stopped", 3);
  // A removed entity still counts; its relation does not.
  core::Json body = core::Json::object();
  body["entities"] = core::Json::array(
      {EntityJson("a", "table", "desk"), EntityJson("b", "cup", "mug"), EntityJson("c", "box", "crate")});
  body["relations"] = core::Json::array({{{"id", "r1"}, {"subject_id", "b"}, {"predicate", "on"}, {"object_id", "a"}},
                                         {{"id", "r2"}, {"subject_id", "c"}, {"predicate", "on"}, {"object_id", "a"}}});
  ASSERT_EQ(Update("simulation_map", body).status, 200);
  body = core::Json::object();
  // Removing "c" takes its relation "r2" out of the count and raises the map to revision 2.
  body["remove_entity_ids"] = {"c"};
  ASSERT_EQ(Update("simulation_map", body).status, 200);

  s = snapshot();
  std::vector<std::string> workflows;
  for (const auto& w : s["workflows"]) workflows.push_back(w["id"]);
  // Open workflows come first, the newest change first (minute 4, then 2). Of the ended ones only
  // the newest follows, from minute 5; those of minutes 3 and 1 are left out.
  EXPECT_EQ(workflows, (std::vector<std::string>{"wf-open-new", "wf-open-old", "wf-ended-new"}));
  // The view is of the first workflow listed, although "wf-ended-new" changed a minute later.
  EXPECT_EQ(s["workflow_view"]["workflow"]["id"], "wf-open-new");
  // Both maps are summed up, also the real map, which this test never wrote to.
  ASSERT_EQ(s["map_summaries"].size(), 2u);
  EXPECT_EQ(
      s["map_summaries"][0],
      core::Json::parse(R"({"map_id":"real_map","generation":1,"revision":0,"entity_count":0,"relation_count":0})"));
  EXPECT_EQ(s["map_summaries"][1],
            core::Json::parse(
                R"({"map_id":"simulation_map","generation":1,"revision":2,"entity_count":3,"relation_count":1})"));
}

}  // namespace
}  // namespace talveron::server::projectapi
