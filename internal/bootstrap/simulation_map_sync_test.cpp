// The simulation map synchronisation over a real store: how snapshot items
// become map entities, which of them are written, what is announced, and
// the source links.
#include "internal/bootstrap/simulation_map_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/simulation_map_entities.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/simulation/errors.h"
#include "internal/store/errors.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

using core::Json;

// It has to equal the slot the synchronisation writes to, or Map() and Entities() would look at
// another map. The announcements repeat it as map_id and resource_id.
constexpr const char* kSlot = "simulation_map";

// An empty frame leaves frame_id out altogether, which is how a test reaches the fallback to the
// snapshot's frame. Pose(2, "") gives position [2.0,0,0.5] and the identity rotation, with no
// frame_id.
std::string Pose(double x, const std::string& frame = "world") {
  Json pose = {{"position", {x, 0, 0.5}}, {"quaternion_xyzw", {0, 0, 0, 1}}};
  if (!frame.empty()) pose["frame_id"] = frame;
  return pose.dump();
}

// The source id stays obj-1 whatever x is, so a second snapshot with another x describes the same
// entity moved and not a new one.
std::string Cup(double x = 0.5) {
  return R"({"source_id":"obj-1","category":"cup","name":"Cup","pose":)" + Pose(x) +
         R"(,"extent":[1,2,3],"state":{"filled":false},"visual_ref":{"visual_id":"box"}})";
}

// Two calls with equal items give equal snapshots, time and instance included; a test that wants a
// later observation changes its own copy.
simulation::SceneSnapshot Snapshot(std::vector<std::string> objects, std::vector<std::string> regions = {},
                                   std::vector<std::string> robots = {}) {
  simulation::SceneSnapshot s;
  s.instance_id = "inst-1";
  // The map's generation does not follow this number: after a checkpoint with new_generation the
  // map stands at 2 while the snapshot still says 1.
  s.generation = 1;
  s.coordinate_frame = "world";
  s.objects = std::move(objects);
  s.regions = std::move(regions);
  s.robots = std::move(robots);
  s.observed_at = store::kT0;
  return s;
}

class SimulationMapSyncTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so project_ is set wherever a test
  // uses it.
  void SetUp() override {
    auto project = store::Projects(*ts_).CreateProject("u1", "A");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
  }

  // ASSERT needs a function returning void, so a failed read is recorded with EXPECT and an empty
  // map is returned instead of dereferencing the error.
  store::SemanticMap Map() {
    auto map = maps_.GetSemanticMap(project_, kSlot);
    EXPECT_TRUE(map) << map.error().Message();
    return map ? *map : store::SemanticMap{};
  }
  std::vector<store::MapEntity> Entities() {
    auto snapshot = queries_.GetMapSnapshot(project_, kSlot, 0);
    EXPECT_TRUE(snapshot) << snapshot.error().Message();
    return snapshot ? snapshot->entities : std::vector<store::MapEntity>{};
  }
  // The source id sits in the entity's properties and is not the entity's own id. The result is a
  // copy, so a test can edit it and send it back as an update without touching anything stored.
  std::optional<store::MapEntity> EntityOf(const std::string& source_id) {
    for (auto& e : Entities()) {
      if (e.properties.value("source_id", "") == source_id) return e;
    }
    return std::nullopt;
  }
  // With new_generation a fresh generation is opened before the items are looked at; otherwise the
  // items are compared with, and written into, the one already open.
  core::Status Apply(const simulation::SceneSnapshot& snapshot, const std::string& reason = "manual",
                     bool new_generation = false) {
    return sync_.ApplySimulationCheckpoint(core::Context::Background(), project_, snapshot, reason, new_generation);
  }
  // The announcements so far, up to a marker published now: every
  // announcement reaches the bus before the call that made it returns.
  std::vector<event::Envelope> Announced() {
    bus_.Publish(event::kTopicAgentEvents,
                 event::NewEnvelope("", event::kChannelDialogue, "marker", "normal", nullptr, core::SystemClock()));
    std::vector<event::Envelope> out;
    for (;;) {
      // The background context is never cancelled, so on an empty queue this would wait without
      // end; the marker published above is what ends the loop.
      auto item = rx_.Receive(core::Context::Background());
      if (!item) break;
      const auto* envelope = item->As<event::Envelope>();
      if (envelope == nullptr) continue;
      // Everything up to the marker has been taken off the queue by now, so the next call reports
      // only what was announced in between. Tests drop one result to start counting from zero.
      if (envelope->type == "marker") break;
      out.push_back(*envelope);
    }
    return out;
  }

  // The members are built in this order: the store over the clock, the three store areas over the
  // store, the receiver over the bus, and the synchronisation over them all. Moving a user above
  // what it uses would hand it something not yet built.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::SemanticMaps maps_{*ts_};
  store::MapQueries queries_{*ts_};
  store::MapUpdates updates_{*ts_};
  event::Bus bus_{ts_.logger, core::SystemClock()};
  // Subscribed while the fixture is built, before a test can apply anything, so no announcement is
  // missed.
  event::Receiver rx_ = bus_.Subscribe(event::kTopicAgentEvents);
  SimulationMapSync sync_{maps_, queries_, updates_, &bus_, clock_};
  std::string project_;
};

TEST_F(SimulationMapSyncTest, ItemsBecomeEntities) {
  const std::string shelf = R"({"source_id":"reg-1","category":"zone","name":"Shelf","pose":)" + Pose(2, "") + "}";
  // Only the two required fields, so that type, pose, bounds and frame have to come from defaults.
  const std::string loose = R"({"source_id":"obj-2","name":"Loose"})";
  // A robot names itself with robot_id and base_pose instead of source_id and pose, and here it
  // has no name.
  const std::string robot =
      R"({"robot_id":"robot-1","base_pose":)" + Pose(-1) + R"(,"visual_ref":{"visual_id":"r1_pro_chassis"}})";
  ASSERT_TRUE(Apply(Snapshot({Cup(), loose}, {shelf}, {robot})));

  auto cup = EntityOf("obj-1");
  ASSERT_TRUE(cup);
  EXPECT_EQ(cup->type, "cup");
  EXPECT_EQ(cup->name, "Cup");
  EXPECT_EQ(cup->status, "active");
  EXPECT_EQ(cup->source, "simulation");
  // The extent array is read in the order x, y, z: [1,2,3] becomes a box of size x 1, y 2, z 3.
  EXPECT_EQ(store::ToJson(cup->bounds), Json::parse(R"({"kind":"box","size":{"x":1,"y":2,"z":3}})"));
  EXPECT_EQ(store::ToJson(cup->pose),
            Json::parse(R"({"position":{"x":0.5,"y":0,"z":0.5},"orientation":{"x":0,"y":0,"z":0,"w":1}})"));
  // The keys of state are laid out directly among the properties, next to source_id and
  // visual_ref, and not under a "state" key.
  EXPECT_EQ(cup->properties, Json::parse(R"({"filled":false,"source_id":"obj-1","visual_ref":{"visual_id":"box"}})"));
  EXPECT_EQ(cup->evidence, std::vector<std::string>{"scene-snapshot:inst-1"});
  ASSERT_TRUE(cup->source_timestamp);
  EXPECT_EQ(*cup->source_timestamp, store::kT0);

  auto region = EntityOf("reg-1");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->type, "region");     // a region's category does not count
  EXPECT_EQ(region->frame_id, "world");  // the snapshot's frame when the pose names none
  // Without an extent there is no box to build, so the region is a point.
  EXPECT_EQ(region->bounds.kind, "point");

  auto unplaced = EntityOf("obj-2");
  ASSERT_TRUE(unplaced);
  EXPECT_EQ(unplaced->type, "region");  // an object without category
  // A missing pose still gets the identity rotation (w is 1); a quaternion of four zeros would be
  // no rotation at all.
  EXPECT_EQ(store::ToJson(unplaced->pose)["orientation"], Json::parse(R"({"x":0,"y":0,"z":0,"w":1})"));

  auto r = EntityOf("robot-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "robot");
  // The robot_id stands in for the missing name.
  EXPECT_EQ(r->name, "robot-1");
  // The item has no "virtual" key; the conversion adds it for robots.
  EXPECT_EQ(r->properties,
            Json::parse(R"({"virtual":true,"source_id":"robot-1","visual_ref":{"visual_id":"r1_pro_chassis"}})"));

  const auto announced = Announced();
  // Four entities were written, yet there is one announcement and one revision step: both count
  // checkpoints, not entities.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].type, "simulation.map.synced");
  EXPECT_EQ(announced[0].channel, "dialogue");
  EXPECT_EQ(announced[0].importance, "normal");
  EXPECT_EQ(announced[0].project_id, project_);
  EXPECT_EQ(announced[0].resource_type, "semantic_map");
  EXPECT_EQ(announced[0].resource_id, "simulation_map");
  EXPECT_EQ(announced[0].revision, 1);
  // Compared as text, so the order of the keys is part of the expectation.
  EXPECT_EQ(core::Marshal(*announced[0].payload),
            R"({"map_id":"simulation_map","generation":1,"revision":1,"reason":"manual"})");
}

TEST_F(SimulationMapSyncTest, AnUnchangedSnapshotWritesAndAnnouncesNothing) {
  ASSERT_TRUE(Apply(Snapshot({Cup()})));
  ASSERT_EQ(Announced().size(), 1u);
  // Only the time differs.
  auto later = Snapshot({Cup()});
  later.observed_at = store::At(1797422500);
  // The instance id ends up in the evidence, which the comparison leaves out, so a new instance
  // alone is no reason to write.
  later.instance_id = "inst-2";
  ASSERT_TRUE(Apply(later));
  EXPECT_EQ(Map().revision, 1);
  EXPECT_TRUE(Announced().empty());
  // A moved cup is written, and only the cup.
  ASSERT_TRUE(Apply(Snapshot({Cup(0.7)})));
  EXPECT_EQ(Map().revision, 2);
  EXPECT_EQ(EntityOf("obj-1")->pose.position.x, 0.7);
  EXPECT_EQ(Announced().size(), 1u);
}

TEST_F(SimulationMapSyncTest, ANewGenerationOfAnEmptySceneIsAnnounced) {
  ASSERT_TRUE(Apply(Snapshot({Cup()})));
  (void)Announced();
  ASSERT_TRUE(Apply(Snapshot({}), "scene_start", true));
  const store::SemanticMap map = Map();
  EXPECT_EQ(map.generation, 2);
  // There is nothing to write, so the new generation stays at revision 0, and the cup of
  // generation 1 is not carried over.
  EXPECT_EQ(map.revision, 0);
  EXPECT_TRUE(Entities().empty());
  const auto announced = Announced();
  // Here the announcement does not depend on a write: listeners have to learn that the previous
  // generation's entities are gone.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(core::Marshal(*announced[0].payload),
            R"({"map_id":"simulation_map","generation":2,"revision":0,"reason":"scene_start"})");
  EXPECT_EQ(announced[0].revision, 0);
}

TEST_F(SimulationMapSyncTest, HandSetFieldsAndVanishedEntitiesStay) {
  ASSERT_TRUE(Apply(Snapshot({Cup(), R"({"source_id":"obj-2","name":"Box"})"})));
  // A user moves the cup by hand: the pose is marked manual.
  store::MapEntity moved = *EntityOf("obj-1");
  moved.pose.position.x = 3;
  // The update names the generation and revision it was built on, both read just now; a map that
  // has moved on since then refuses it with a conflict.
  store::MapUpdate update;
  update.generation = Map().generation;
  update.expected_revision = Map().revision;
  update.source = "user";
  update.entities = {moved};
  auto applied = updates_.ApplyMapUpdate(project_, kSlot, clock_.Now(), update);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(EntityOf("obj-1")->manual_fields.at("pose"));
  // Kept so that the check below shows that no further write happened, whatever number the user's
  // update led to.
  const int64_t revision = Map().revision;
  (void)Announced();

  // Another pose from the simulation changes nothing; obj-2 vanished.
  ASSERT_TRUE(Apply(Snapshot({Cup(0.9)})));
  EXPECT_EQ(Map().revision, revision);
  EXPECT_TRUE(Announced().empty());
  EXPECT_EQ(EntityOf("obj-1")->pose.position.x, 3);
  ASSERT_TRUE(EntityOf("obj-2"));
  // An object that is missing from a snapshot is left as it was: the synchronisation neither
  // removes it nor changes its status.
  EXPECT_EQ(EntityOf("obj-2")->status, "active");
}

// A clock whose next reading first runs a hook: the synchronisation reads
// the time just before it writes, so the hook is a writer that got there
// first.
class RacingClock final : public core::Clock {
 public:
  explicit RacingClock(const core::Clock& base) : base_(base) {}
  core::Time Now() const override {
    if (hook) {
      // The hook is taken out before it runs, so it fires once, and a reading of this clock from
      // inside it would not start it again. The explicit nullptr is needed because a moved-from
      // std::function holds an unspecified value.
      auto run = std::move(hook);
      hook = nullptr;
      run();
    }
    return base_.Now();
  }
  // Mutable because Now() is const in the interface and still has to clear the hook.
  mutable std::function<void()> hook;

 private:
  const core::Clock& base_;
};

TEST_F(SimulationMapSyncTest, AWriterThatGotThereFirstWinsWithoutARetry) {
  ASSERT_TRUE(Apply(Snapshot({Cup(), R"({"source_id":"obj-2","name":"Box"})"})));
  (void)Announced();
  RacingClock racing(clock_);
  // A second synchronisation over the same store and bus; only its clock differs, so the hook
  // fires inside its write path and nowhere else.
  SimulationMapSync sync(maps_, queries_, updates_, &bus_, racing);
  racing.hook = [this] {
    store::MapEntity renamed = *EntityOf("obj-2");
    // The hook changes obj-2 while the snapshot moves obj-1. The two writes still collide, because
    // the revision counts for the whole map and not for one entity.
    renamed.name = "Crate";
    store::MapUpdate update;
    update.generation = Map().generation;
    update.expected_revision = Map().revision;
    update.source = "user";
    update.entities = {renamed};
    auto applied = updates_.ApplyMapUpdate(project_, kSlot, clock_.Now(), update);
    ASSERT_TRUE(applied) << applied.error().Message();
  };
  auto raced =
      sync.ApplySimulationCheckpoint(core::Context::Background(), project_, Snapshot({Cup(0.9)}), "manual", false);
  ASSERT_FALSE(raced);
  // The synchronisation planned its write on revision 1 and the hook raised the map to 2, so the
  // write is refused. A retry would have moved the cup to 0.9.
  EXPECT_TRUE(core::Is(raced.error(), store::ErrRevisionConflict)) << raced.error().Message();
  // The user's write stands alone: the cup was not moved, nothing announced.
  EXPECT_EQ(Map().revision, 2);
  EXPECT_EQ(EntityOf("obj-1")->pose.position.x, 0.5);
  EXPECT_EQ(EntityOf("obj-2")->name, "Crate");
  EXPECT_TRUE(Announced().empty());
}

TEST_F(SimulationMapSyncTest, BadItemsWriteNothing) {
  struct Case {
    std::string name;
    simulation::SceneSnapshot snapshot;
    std::string error;
  };
  // 1e999 is well-formed JSON but beyond the largest double, about 1.8e308, so the item has to be
  // rejected instead of storing an infinity.
  const std::vector<Case> cases = {
      {"no source id", Snapshot({R"({"name":"Cup"})"}), "Runtime 场景对象缺少 source_id 或 name"},
      {"no name", Snapshot({}, {R"({"source_id":"r"})"}), "Runtime 场景对象缺少 source_id 或 name"},
      {"robot without pose", Snapshot({}, {}, {R"({"robot_id":"robot-1"})"}),
       "Runtime Robot 状态缺少 robot_id 或 base_pose"},
      {"robot without id", Snapshot({}, {}, {R"({"base_pose":)" + Pose(0) + "}"}),
       "Runtime Robot 状态缺少 robot_id 或 base_pose"},
      {"infinite position", Snapshot({R"({"source_id":"a","name":"A","pose":{"position":[1e999,0,0]}})"}),
       "解析 Runtime 场景对象失败: "},
      {"infinite state", Snapshot({R"({"source_id":"a","name":"A","state":{"t":-1e999}})"}),
       "解析 Runtime 场景对象失败: "},
      {"short extent", Snapshot({R"({"source_id":"a","name":"A","extent":[1,2]})"}), "解析 Runtime 场景对象失败: "},
      {"state not an object", Snapshot({R"({"source_id":"a","name":"A","state":[1]})"}), "解析 Runtime 场景对象失败: "},
      {"robot not an object", Snapshot({}, {}, {"7"}), "解析 Runtime Robot 状态失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good item before the bad one is not written either.
    auto snapshot = c.snapshot;
    // The cup is put first to show that all items are converted before the first one is written.
    snapshot.objects.insert(snapshot.objects.begin(), Cup());
    // Opening a generation each time gives every case an empty map at revision 0, independent of
    // the cases before it.
    auto applied = Apply(snapshot, "scene_reset", true);
    ASSERT_FALSE(applied);
    // rfind limited to position 0 can only match at the start, so this is a prefix test, and a
    // message that goes on with details passes too.
    EXPECT_EQ(applied.error().Message().rfind(c.error, 0), 0u) << applied.error().Message();
    // The generation opened first stays open, empty.
    EXPECT_EQ(Map().revision, 0);
    EXPECT_TRUE(Entities().empty());
    EXPECT_TRUE(Announced().empty());
  }
}

TEST_F(SimulationMapSyncTest, SourceLinks) {
  ASSERT_TRUE(Apply(Snapshot({Cup()})));
  const std::string entity = EntityOf("obj-1")->id;
  auto found = sync_.ResolveSimulationSource(project_, 1, "obj-1");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, entity);
  auto source = sync_.ResolveSimulationEntity(project_, 1, entity);
  ASSERT_TRUE(source) << source.error().Message();
  EXPECT_EQ(*source, "obj-1");

  auto unknown = sync_.ResolveSimulationSource(project_, 1, "obj-9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), simulation::ErrNotFound));
  // The two ErrNotFound are different errors: callers of the simulation see its own, and the
  // store's must not show through.
  EXPECT_FALSE(core::Is(unknown.error(), store::ErrNotFound));

  // The same cup is in the new generation, so what makes the old links stale is the generation
  // number 1 and not a missing object.
  ASSERT_TRUE(Apply(Snapshot({Cup()}), "scene_reset", true));
  for (auto stale :
       {sync_.ResolveSimulationSource(project_, 1, "obj-1"), sync_.ResolveSimulationEntity(project_, 1, entity)}) {
    ASSERT_FALSE(stale);
    EXPECT_TRUE(core::Is(stale.error(), simulation::ErrConflict)) << stale.error().Message();
  }
  auto missing_project = sync_.ResolveSimulationEntity("project-nope", 1, entity);
  ASSERT_FALSE(missing_project);
  // An unknown project is reported as not found, not as a stale generation.
  EXPECT_TRUE(core::Is(missing_project.error(), simulation::ErrNotFound));
}

TEST(SameSimulationEntity, ComparesTheVisibleFieldsOnly) {
  auto entities = SimulationSnapshotEntities(Snapshot({Cup()}));
  ASSERT_TRUE(entities) << entities.error().Message();
  const store::MapEntity base = (*entities)[0].entity;
  struct Case {
    std::string name;
    void (*change)(store::MapEntity&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"evidence", [](store::MapEntity& e) { e.evidence = {"other"}; }, true},
      {"time", [](store::MapEntity& e) { e.source_timestamp.reset(); }, true},
      {"name", [](store::MapEntity& e) { e.name = "Mug"; }, false},
      {"frame", [](store::MapEntity& e) { e.frame_id = "table"; }, false},
      {"bounds", [](store::MapEntity& e) { e.bounds.kind = "point"; }, false},
      {"property", [](store::MapEntity& e) { e.properties["filled"] = true; }, false},
      {"status", [](store::MapEntity& e) { e.status = "removed"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes do not add up.
    store::MapEntity stored = base;
    c.change(stored);
    // The stored entity goes first; the manual marks tried further down are set on it alone.
    EXPECT_EQ(SameSimulationEntity(stored, base), c.same);
  }
  // A whole number read back as a float is the same number.
  store::MapEntity whole = base, read_back = base;
  whole.properties["n"] = 1;
  read_back.properties["n"] = 1.0;
  EXPECT_TRUE(SameSimulationEntity(read_back, whole));

  // Marks make the marked field count as unchanged, and only that one.
  store::MapEntity stored = base;
  stored.name = "Mug";
  // A mark set to false counts as no mark, which is why the moved pose below is still noticed.
  stored.manual_fields = {{"name", true}, {"pose", false}};
  EXPECT_TRUE(SameSimulationEntity(stored, base));
  stored.pose.position.x = 9;
  EXPECT_FALSE(SameSimulationEntity(stored, base));
  stored.manual_fields["pose"] = true;
  EXPECT_TRUE(SameSimulationEntity(stored, base));
  stored.status = "uncertain";
  EXPECT_FALSE(SameSimulationEntity(stored, base));
  // The mark that protects the status is named "existence", not "status".
  stored.manual_fields["existence"] = true;
  EXPECT_TRUE(SameSimulationEntity(stored, base));
}

}  // namespace
}  // namespace talveron::bootstrap
