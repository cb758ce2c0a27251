/*
 * Checks evidence merging, manual protection and the JSON form directly, and update batches
 * against a test store. The store tests follow one pattern: take an update at the current
 * revision, fill it, apply it, then look at the returned snapshot, a fresh read or the raw row
 * counts. Since each successful batch raises the revision, an update has to be taken anew before
 * the next one. Refused batches are expected to leave no rows behind, and the last store test lets
 * several threads compete for one revision.
 */
#include "internal/store/map_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/map_queries.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* kSimulationSlot = "simulation_map";
// The fixed 4 that opens the third group is the version digit of a random UUID, so the pattern
// checks the kind of identifier as well as its shape.
constexpr const char* kEntityIDPattern = "entity-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

// The orientation is the identity quaternion, because one left at zero is refused. Status and
// frame are not set, which lets tests see what ApplyMapUpdate fills in; x serves to tell one pose
// from another.
MapEntity NewEntity(const std::string& id, const std::string& type, const std::string& name, double x = 0) {
  MapEntity e;
  e.id = id;
  e.type = type;
  e.name = name;
  e.pose.position.x = x;
  e.pose.orientation.w = 1;
  return e;
}

// The manual flag and evidence are left alone, so a test that needs them sets them itself.
MapRelation NewRelation(const std::string& id, const std::string& subject, const std::string& predicate,
                        const std::string& object) {
  MapRelation r;
  r.id = id;
  r.subject_id = subject;
  r.predicate = predicate;
  r.object_id = object;
  return r;
}

// What a user write leaves on an entity. It has to list the same seven names as kMapManualFields.
const std::map<std::string, bool> kAllMarks = {{"existence", true}, {"type", true}, {"name", true},
                                               {"frame_id", true},  {"pose", true}, {"bounds", true},
                                               {"properties", true}};

class MapUpdatesTest : public ::testing::Test {
 protected:
  // Every test gets its own store and project, so revisions and row counts start afresh each time.
  void SetUp() override {
    auto p = Projects(*ts_).CreateProject("u1", "A");
    ASSERT_TRUE(p) << p.error().what();
    project_ = p->id;
  }

  // An update of source at the map's current generation and revision.
  MapUpdate Update(const std::string& source) {
    // The map is read at the time of the call, so an update taken before a successful Apply is out
    // of date after it. If the read fails, the test is marked failed and both numbers stay 0.
    auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSimulationSlot);
    EXPECT_TRUE(map) << map.error().what();
    MapUpdate u;
    u.source = source;
    if (map) {
      u.generation = map->generation;
      u.expected_revision = map->revision;
    }
    return u;
  }

  // Takes the update by value, so a test can apply the same one twice.
  core::Result<MapSnapshot> Apply(MapUpdate u) {
    return MapUpdates(*ts_).ApplyMapUpdate(project_, kSimulationSlot, core::Time::Now(), std::move(u));
  }

  // Reads the entity back through a new snapshot instead of trusting what Apply returned. Removed
  // entities are found too, with status "removed".
  MapEntity Stored(const std::string& id) {
    auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSimulationSlot, 0);
    EXPECT_TRUE(snap) << snap.error().what();
    if (snap) {
      for (const auto& e : snap->entities) {
        if (e.id == id) return e;
      }
    }
    // The test is marked failed but goes on with an empty entity, so the expectations that follow
    // report as well.
    ADD_FAILURE() << "no entity " << id;
    return {};
  }

  // Counts rows directly, including those that snapshots hide. The table name is joined into the
  // SQL because a parameter cannot stand for an identifier.
  int64_t Count(const std::string& table) {
    auto s = ts_.Raw();
    // Starting at -1 keeps a failed query from looking like an empty table.
    int64_t n = -1;
    auto r = s.QueryRow("SELECT COUNT(*) FROM " + table, {}, [&](const Row& row) {
      n = row.Int(0);
      return core::Ok();
    });
    EXPECT_TRUE(r);
    return n;
  }

  TestStore ts_ = OpenTestStore();
  std::string project_;
};

// The last case has a repeat inside the stored list alone, showing that the merge also cleans up
// one list and not just the overlap of two.
TEST(MapEvidenceTest, Merge) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> incoming;
    std::vector<std::string> want;
  } cases[] = {
      {"both empty", {}, {}, {}},
      {"stored first, repeats dropped", {"a", "b"}, {"b", "c", "a"}, {"a", "b", "c"}},
      {"trimmed and blanks dropped", {" a ", "  "}, {"a", "", "\tb\n"}, {"a", "b"}},
      {"repeats within one list", {"x", "x"}, {}, {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeMapEvidence(c.stored, c.incoming), c.want) << c.name;
  }
}

// Calls preserveManual without a store. Marked, unmarked and false-marked fields are mixed in one
// entity, so each rule shows next to its opposite.
TEST(MapManualTest, PreserveManualKeepsMarkedFieldsOnly) {
  MapEntity stored = NewEntity("e", "cup", "mug", 1);
  stored.status = "active";
  stored.frame_id = "world";
  stored.properties = core::Json{{"color", "red"}};
  stored.evidence = {"a"};
  // "properties" is marked false and must behave like the fields with no mark: the incoming blue
  // replaces the stored red.
  stored.manual_fields = {{"name", true}, {"pose", true}, {"properties", false}};
  MapEntity incoming = NewEntity("e", "glass", "tumbler", 5);
  incoming.status = "uncertain";
  incoming.frame_id = "camera";
  incoming.properties = core::Json{{"color", "blue"}};
  incoming.evidence = {"b", "a"};
  // The incoming mark on "type" must neither protect anything nor survive, since the stored marks
  // replace it.
  incoming.manual_fields = {{"type", true}};
  preserveManual(incoming, stored);
  EXPECT_EQ(incoming.name, "mug");
  EXPECT_EQ(incoming.pose.position.x, 1);
  EXPECT_EQ(incoming.type, "glass");
  EXPECT_EQ(incoming.status, "uncertain");
  EXPECT_EQ(incoming.frame_id, "camera");
  EXPECT_EQ(incoming.properties["color"], "blue");
  // Incoming {"b", "a"} follows stored {"a"}: "a" is already there, so only "b" is added.
  EXPECT_THAT(incoming.evidence, ElementsAre("a", "b"));
  EXPECT_EQ(incoming.manual_fields, stored.manual_fields);
}

TEST_F(MapUpdatesTest, ChecksBeforeTheTransaction) {
  // "User" shows that case matters, and the empty string that a source must be given.
  for (const char* source : {"User", "robot", ""}) {
    MapUpdate u;
    u.source = source;
    // The project does not exist: the source is refused before any read.
    auto r = MapUpdates(*ts_).ApplyMapUpdate("proj-missing", kSimulationSlot, core::Time::Now(), u);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().what(), "地图更新来源非法: 状态或状态迁移非法") << source;
    EXPECT_TRUE(r.error().Is(ErrInvalidState));
  }
  // The update itself is valid; the capital letter in the slot name is the one thing wrong.
  MapUpdate bad_slot = Update("user");
  auto r = MapUpdates(*ts_).ApplyMapUpdate(project_, "Simulation_map", core::Time::Now(), bad_slot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSimulationSlot);
  ASSERT_TRUE(map);
  // Both calls pass revision 0 and succeed, so a new generation does not raise the map's revision.
  // After the two of them the current generation is 3.
  ASSERT_TRUE(SemanticMaps(*ts_).CreateMapGeneration(project_, kSimulationSlot, 0, "next", core::Time::Now()));
  ASSERT_TRUE(SemanticMaps(*ts_).CreateMapGeneration(project_, kSimulationSlot, 0, "again", core::Time::Now()));
  MapUpdate stale = Update("user");
  // Generation 2 exists but is no longer current. The revision still matches, so the generation
  // check alone must refuse the update.
  stale.generation = 2;
  r = Apply(stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrStaleMapGeneration));

  // Even an empty batch raises the revision, from 0 to 1 here, which is enough to make the same
  // update outdated.
  MapUpdate behind = Update("user");
  ASSERT_TRUE(Apply(behind));
  r = Apply(behind);  // same expected revision again
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));
}

// An update with no changes still counts as one: the map and its generation both go from revision
// 0 to 1, in the returned snapshot and when read again.
TEST_F(MapUpdatesTest, EmptyUpdateRaisesBothRevisions) {
  auto r = Apply(Update("observation"));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->map.revision, 1);
  EXPECT_EQ(r->generation_view.revision, 1);
  EXPECT_THAT(r->entities, IsEmpty());
  auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSimulationSlot);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->revision, 1);
  auto gen = SemanticMaps(*ts_).GetMapGeneration(map->id, 1);
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->revision, 1);
}

TEST_F(MapUpdatesTest, AutomaticWriteKeepsWhatTheUserSet) {
  auto u = Update("user");
  MapEntity e = NewEntity("", "cup", "mug", 1);
  e.properties = core::Json{{"color", "red"}};
  // The spaces around the second item matter: they show that a user's evidence is stored
  // untouched, and later that the merge trims stored items too.
  e.evidence = {"photo-1", " photo-2 "};
  e.bounds.kind = "box";
  e.bounds.size = Position{1, 1, 1};
  u.entities = {e};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->entities.size(), 1u);
  const MapEntity created = r->entities[0];
  EXPECT_THAT(created.id, MatchesRegex(kEntityIDPattern));
  EXPECT_EQ(created.status, "active");
  EXPECT_EQ(created.frame_id, "world");
  EXPECT_EQ(created.manual_fields, kAllMarks);
  EXPECT_EQ(created.source, "user");
  EXPECT_EQ(created.revision, 1);
  // A user's evidence is stored as given.
  EXPECT_THAT(created.evidence, ElementsAre("photo-1", " photo-2 "));

  // The simulation sends a different value for the type, name, status, frame, pose and properties,
  // and no bounds, so each line below would notice a lost protection.
  auto sim = Update("simulation");
  MapEntity s = NewEntity(created.id, "glass", "tumbler", 7);
  s.status = "uncertain";
  s.frame_id = "camera";
  s.properties = core::Json{{"color", "blue"}};
  s.evidence = {"photo-2", "sim-1"};
  s.source_timestamp = core::Time::FromUnix(1700000000);
  s.manual_fields = {};
  sim.entities = {s};
  r = Apply(sim);
  ASSERT_TRUE(r) << r.error().what();
  const MapEntity after = Stored(created.id);
  EXPECT_EQ(after.type, "cup");
  EXPECT_EQ(after.name, "mug");
  EXPECT_EQ(after.status, "active");
  EXPECT_EQ(after.frame_id, "world");
  EXPECT_EQ(after.pose.position.x, 1);
  EXPECT_EQ(after.bounds.kind, "box");
  EXPECT_EQ(after.properties["color"], "red");
  EXPECT_EQ(after.manual_fields, kAllMarks);
  // The stored " photo-2 " trims to "photo-2" and so swallows the incoming one; "sim-1" is the
  // single new item.
  EXPECT_THAT(after.evidence, ElementsAre("photo-1", "photo-2", "sim-1"));
  // The timestamp, source and revision have no manual mark, so they follow the latest write
  // although the content stays the user's.
  EXPECT_EQ(after.source_timestamp, core::Time::FromUnix(1700000000));
  EXPECT_EQ(after.source, "simulation");
  EXPECT_EQ(after.revision, 2);
}

TEST_F(MapUpdatesTest, AutomaticWritesReplaceUnmarkedEntities) {
  auto u = Update("task");
  MapEntity e = NewEntity("e1", "cup", "mug", 1);
  // The repeated item is deliberate: it survives the first write, which has nothing to merge with,
  // and disappears in the second.
  e.evidence = {"a", "a"};
  e.manual_fields = {{"name", true}};  // an automatic source may mark a new entity
  u.entities = {e, NewEntity("e2", "box", "crate")};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(Stored("e1").evidence, ElementsAre("a", "a"));  // new: stored as given
  EXPECT_EQ(Stored("e1").manual_fields, (std::map<std::string, bool>{{"name", true}}));

  u = Update("observation");
  MapEntity e1 = NewEntity("e1", "glass", "tumbler", 3);
  e1.manual_fields = {{"type", true}};  // ignored for an existing entity
  MapEntity e2 = NewEntity("e2", "bin", "trash", 4);
  e2.status = "uncertain";
  e2.frame_id = "lidar";
  e2.evidence = {"b", "a"};
  e2.properties = core::Json{{"full", true}};
  u.entities = {e1, e2};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  // Only the name was marked by the first write, so it stays "mug" while the type and pose follow
  // the observation.
  auto first = Stored("e1");
  EXPECT_EQ(first.name, "mug");
  EXPECT_EQ(first.type, "glass");
  EXPECT_EQ(first.pose.position.x, 3);
  EXPECT_EQ(first.manual_fields, (std::map<std::string, bool>{{"name", true}}));
  // The second write sends no evidence for e1, yet the merge still reduces the stored {"a", "a"}
  // to one item.
  EXPECT_THAT(first.evidence, ElementsAre("a"));
  auto second = Stored("e2");
  EXPECT_EQ(second.type, "bin");
  EXPECT_EQ(second.name, "trash");
  EXPECT_EQ(second.status, "uncertain");
  EXPECT_EQ(second.frame_id, "lidar");
  EXPECT_EQ(second.pose.position.x, 4);
  EXPECT_EQ(second.properties["full"], true);
  EXPECT_THAT(second.evidence, ElementsAre("b", "a"));
  // An automatic write leaves no marks of its own, so the next source may replace this entity just
  // as freely.
  EXPECT_TRUE(second.manual_fields.empty());
  EXPECT_EQ(second.source, "observation");
  EXPECT_EQ(second.revision, 2);
}

TEST_F(MapUpdatesTest, EntityValidation) {
  MapEntity no_orientation = NewEntity("x", "cup", "mug");
  // Undoes the identity orientation that NewEntity sets, leaving a quaternion of length zero.
  no_orientation.pose.orientation.w = 0;
  MapEntity flat_cylinder = NewEntity("x", "cup", "mug");
  flat_cylinder.bounds.kind = "cylinder";
  MapEntity bad_status = NewEntity("x", "cup", "mug");
  bad_status.status = "deleted";
  MapEntity bad_properties = NewEntity("x", "cup", "mug");
  // An array is valid JSON but not an object, which is what the entity's properties have to be.
  bad_properties.properties = core::Json::array({1});
  struct Case {
    const char* name;
    MapEntity entity;
    std::string want;
  } cases[] = {
      {"blank type", NewEntity("x", "  ", "mug"), "状态或状态迁移非法"},
      {"blank name", NewEntity("x", "cup", "\t"), "状态或状态迁移非法"},
      {"unknown status", bad_status, "状态或状态迁移非法"},
      {"orientation left at zero", no_orientation, "四元数必须归一化且顺序为 xyzw: 状态或状态迁移非法"},
      {"cylinder without radius", flat_cylinder, "cylinder 尺寸非法: 状态或状态迁移非法"},
      {"properties not an object", bad_properties, "Entity properties 必须是 JSON 对象: 状态或状态迁移非法"},
  };
  // The full message is compared because the cases share one underlying error; the added text
  // tells which check refused the entity.
  for (const auto& c : cases) {
    auto u = Update("user");
    // A valid entity first: the failure must take it back too.
    u.entities = {NewEntity("ok", "cup", "mug"), c.entity};
    auto r = Apply(u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidState)) << c.name;
  }
  // Checked once after all cases: six refused batches, each with a valid entity written first,
  // must have left no row and no raised revision.
  EXPECT_EQ(Count("map_entities"), 0);
  auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSimulationSlot);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->revision, 0);
}

// Follows one entity through a refused removal, a removal by the user and its return, and watches
// what happens to the relation that points at it.
TEST_F(MapUpdatesTest, RemovalRespectsTheExistenceMark) {
  auto u = Update("user");
  u.entities = {NewEntity("cup", "cup", "mug"), NewEntity("table", "table", "table")};
  u.relations = {NewRelation("r1", "cup", "on", "table")};
  ASSERT_TRUE(Apply(u));

  u = Update("simulation");
  u.remove_entity_ids = {"table"};
  auto r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "来源 simulation 不能移除人工 Entity table: 状态或状态迁移非法");
  EXPECT_TRUE(r.error().Is(ErrInvalidState));

  u = Update("user");
  // An unknown entity id is an error even for a user, unlike an unknown relation id, which is
  // passed over.
  u.remove_entity_ids = {"nothing"};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));

  u = Update("user");
  u.remove_entity_ids = {"table"};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(Stored("table").status, "removed");
  // Creation gave revision 1 and the removal counts as a second change.
  EXPECT_EQ(Stored("table").revision, 2);
  // The relation is hidden because one of its ends is removed; nothing was written to the relation
  // itself.
  EXPECT_THAT(r->relations, IsEmpty());
  MapQuery q;
  q.predicate = "on";
  auto found = MapQueries(*ts_).QuerySemanticMap(project_, kSimulationSlot, q);
  ASSERT_TRUE(found);
  EXPECT_THAT(found->relations, IsEmpty());
  EXPECT_EQ(Count("map_relations"), 1);  // the row stays

  // A relation may not point at it while it is removed.
  u = Update("user");
  u.relations = {NewRelation("r2", "table", "supports", "cup")};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));

  // Written active again, its relations come back.
  u = Update("user");
  // The status is left empty, so the write makes the entity active. r1 shows again without being
  // sent, since its row was still there.
  u.entities = {NewEntity("table", "table", "table")};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->relations.size(), 1u);
  EXPECT_EQ(r->relations[0].id, "r1");
}

// The entity carries no marks, so automatic sources may remove it and write it again, including a
// source other than the one that created it.
TEST_F(MapUpdatesTest, AutomaticSourceMayRemoveWhatItOwns) {
  auto u = Update("task");
  u.entities = {NewEntity("e", "cup", "mug")};
  ASSERT_TRUE(Apply(u));
  u = Update("task");
  u.remove_entity_ids = {"e"};
  ASSERT_TRUE(Apply(u));
  EXPECT_EQ(Stored("e").status, "removed");
  // Written again it becomes active (no existence mark to keep).
  u = Update("observation");
  u.entities = {NewEntity("e", "cup", "mug")};
  ASSERT_TRUE(Apply(u));
  EXPECT_EQ(Stored("e").status, "active");
}

TEST_F(MapUpdatesTest, SourceLinks) {
  auto u = Update("simulation");
  // The entity id is empty, so the first update creates both the entity and its link, and later
  // updates depend on that link.
  MapSourceEntity se{"obj-7", NewEntity("", "cup", "mug")};
  u.source_entities = {se};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->entities.size(), 1u);
  const std::string id = r->entities[0].id;
  EXPECT_THAT(id, MatchesRegex(kEntityIDPattern));

  // The same object again, without an identifier, lands on the same entity.
  u = Update("simulation");
  // Only the name changes, so the new name and revision 2 prove that the existing entity was
  // rewritten and not a second one created.
  se.entity.name = "mug 2";
  u.source_entities = {se};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->entities.size(), 1u);
  EXPECT_EQ(r->entities[0].id, id);
  EXPECT_EQ(r->entities[0].name, "mug 2");
  EXPECT_EQ(r->entities[0].revision, 2);

  // Naming the identifier it is linked to is fine; another one is not.
  u = Update("simulation");
  se.entity.id = id;
  u.source_entities = {se};
  ASSERT_TRUE(Apply(u));
  u = Update("simulation");
  // "obj-7" is already linked, so naming another entity must fail instead of moving the link.
  se.entity.id = "entity-other";
  u.source_entities = {se};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "来源对象不能改绑到另一个 Entity: 状态或状态迁移非法");

  // A new object with an identifier of its own keeps it; two objects may
  // share an entity.
  u = Update("simulation");
  // Neither object is linked yet, so each gets a link of its own to the entity "shared", which the
  // batch writes twice.
  u.source_entities = {{"obj-8", NewEntity("shared", "box", "crate")}, {"obj-9", NewEntity("shared", "box", "crate")}};
  ASSERT_TRUE(Apply(u));

  auto resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 1, "simulation", "obj-7");
  ASSERT_TRUE(resolved) << resolved.error().what();
  EXPECT_EQ(*resolved, id);
  resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 1, "simulation", "obj-9");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "shared");
  auto back = MapUpdates(*ts_).ResolveMapEntitySource(project_, kSimulationSlot, 1, "simulation", id);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, "obj-7");
  back = MapUpdates(*ts_).ResolveMapEntitySource(project_, kSimulationSlot, 1, "simulation", "shared");
  ASSERT_TRUE(back);
  // Both "obj-8" and "obj-9" lead to this entity; the lowest source id is the one returned.
  EXPECT_EQ(*back, "obj-8");

  // Links belong to their source.
  resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 1, "task", "obj-7");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
  back = MapUpdates(*ts_).ResolveMapEntitySource(project_, kSimulationSlot, 1, "observation", id);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrNotFound));

  // A removed entity is not resolved.
  u = Update("user");
  // The link row stays when the entity is removed, so both lookups have to notice the entity's
  // status.
  u.remove_entity_ids = {id};
  ASSERT_TRUE(Apply(u));
  resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 1, "simulation", "obj-7");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
  back = MapUpdates(*ts_).ResolveMapEntitySource(project_, kSimulationSlot, 1, "simulation", id);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrNotFound));

  // A new generation starts without links.
  auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSimulationSlot);
  ASSERT_TRUE(map);
  ASSERT_TRUE(
      SemanticMaps(*ts_).CreateMapGeneration(project_, kSimulationSlot, map->revision, "reset", core::Time::Now()));
  // Generation 1 still holds this link but is no longer current, so the error is about the
  // generation and not about a missing link.
  resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 1, "simulation", "obj-9");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrStaleMapGeneration));
  back = MapUpdates(*ts_).ResolveMapEntitySource(project_, kSimulationSlot, 1, "simulation", "shared");
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrStaleMapGeneration));
  // Generation 2 is current and has no links yet, hence a different error from the one for
  // generation 1.
  resolved = MapUpdates(*ts_).ResolveMapSourceEntity(project_, kSimulationSlot, 2, "simulation", "obj-9");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
}

// The user case has a usable object id and the blank case a permitted source, so each shows one
// reason for refusal by itself.
TEST_F(MapUpdatesTest, SourceEntitiesNeedAnAutomaticSourceAndAnObjectID) {
  struct Case {
    const char* name;
    const char* source;
    const char* source_id;
  } cases[] = {
      {"user", "user", "obj-1"},
      {"blank object id", "simulation", "  "},
  };
  for (const auto& c : cases) {
    auto u = Update(c.source);
    u.source_entities = {{c.source_id, NewEntity("", "cup", "mug")}};
    auto r = Apply(u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << c.name;
  }
  // A link made before a later failure of the same batch is taken back.
  auto u = Update("simulation");
  u.source_entities = {{"obj-1", NewEntity("", "cup", "mug")}};
  // The removal comes after the link and the entity were written in the same transaction, so its
  // failure shows whether both are taken back.
  u.remove_entity_ids = {"nothing"};
  ASSERT_FALSE(Apply(u));
  EXPECT_EQ(Count("map_source_mappings"), 0);
  EXPECT_EQ(Count("map_entities"), 0);
}

TEST_F(MapUpdatesTest, Relations) {
  auto u = Update("task");
  // The entities and the relation between them travel in one batch, which works because entities
  // are written first.
  u.entities = {NewEntity("a", "cup", "a"), NewEntity("b", "table", "b"), NewEntity("c", "table", "c")};
  u.relations = {NewRelation("", "a", "on", "b")};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->relations.size(), 1u);
  EXPECT_THAT(r->relations[0].id,
              MatchesRegex("relation-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_FALSE(r->relations[0].manual);
  EXPECT_EQ(r->relations[0].revision, 1);

  // Each case names the error it expects: a malformed relation gives ErrInvalidState, while a
  // well-formed one pointing at an unknown entity gives ErrNotFound.
  struct Bad {
    const char* name;
    MapRelation relation;
    const core::Error* want;
  } bad[] = {
      {"unstable predicate", NewRelation("x", "a", "near", "b"), &ErrInvalidState},
      {"unstable predicate in capitals", NewRelation("x", "a", " Visible ", "b"), &ErrInvalidState},
      {"blank predicate", NewRelation("x", "a", " ", "b"), &ErrInvalidState},
      {"subject equals object", NewRelation("x", "a", "on", "a"), &ErrInvalidState},
      {"no subject", NewRelation("x", "", "on", "a"), &ErrInvalidState},
      {"missing object", NewRelation("x", "a", "on", "zzz"), &ErrNotFound},
  };
  for (const auto& c : bad) {
    u = Update("task");
    u.relations = {c.relation};
    auto failed = Apply(u);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().SameIdentity(*c.want)) << c.name << ": " << failed.error().what();
  }

  // A user relation is manual; automatic sources can neither overwrite nor
  // delete it.
  u = Update("user");
  // The mixed-case predicate is accepted and, as checked below, stored the way it was written.
  MapRelation manual = NewRelation("m", "a", "On_Top_Of", "c");
  manual.evidence = {"e1"};
  u.relations = {manual};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  u = Update("simulation");
  // The predicate and the object differ from the stored ones, but the refusal comes from the
  // manual flag of the stored relation.
  u.relations = {NewRelation("m", "a", "under", "b")};
  auto refused = Apply(u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "来源 simulation 不能覆盖人工 Relation m: 状态或状态迁移非法");
  u = Update("simulation");
  // One id is a protected relation and the other does not exist. Both are passed over, so the
  // batch succeeds and deletes nothing, whereas overwriting "m" was an error.
  u.remove_relation_ids = {"m", "unknown"};
  ASSERT_TRUE(Apply(u));
  auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSimulationSlot, 0);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->relations.size(), 2u);
  EXPECT_EQ(snap->relations[0].id, "m");  // "On_Top_Of" sorts before "on"
  EXPECT_EQ(snap->relations[0].predicate, "On_Top_Of");
  EXPECT_TRUE(snap->relations[0].manual);
  EXPECT_EQ(snap->relations[0].source, "user");

  // An automatic source rewrites its own relation; a manual flag it sends
  // sticks.
  const std::string auto_id = snap->relations[1].id;
  u = Update("observation");
  MapRelation rewrite = NewRelation(auto_id, "a", "inside", "c");
  // The stored relation is not manual, so the observation may rewrite it, and the flag it sends
  // protects the relation from then on.
  rewrite.manual = true;
  u.relations = {rewrite};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  // The relation is now manual, so this second rewrite has to come from the user.
  u = Update("user");
  MapRelation user_again = NewRelation(auto_id, "a", "inside", "c");
  u.relations = {user_again};
  ASSERT_TRUE(Apply(u));
  snap = MapQueries(*ts_).GetMapSnapshot(project_, kSimulationSlot, 0);
  ASSERT_TRUE(snap);
  MapRelation rewritten;
  for (const auto& rel : snap->relations) {
    if (rel.id == auto_id) rewritten = rel;
  }
  EXPECT_EQ(rewritten.predicate, "inside");
  EXPECT_EQ(rewritten.object_id, "c");
  EXPECT_TRUE(rewritten.manual);
  // The task created it at 1, the observation made it 2 and the user 3.
  EXPECT_EQ(rewritten.revision, 3);

  // The user deletes relations for good.
  u = Update("user");
  u.remove_relation_ids = {"m", auto_id};
  r = Apply(u);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->relations, IsEmpty());
  // The rows themselves are gone, unlike those of removed entities, which stay with a status.
  EXPECT_EQ(Count("map_relations"), 0);
}

// A loser may be stopped by the revision check at the start or by the conditional update at the
// end, depending on timing. Both give the same error, so the counts do not depend on which one it
// was.
TEST_F(MapUpdatesTest, ConcurrentUpdatesAtTheSameRevisionHaveOneWinner) {
  constexpr int kWriters = 4;
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      MapUpdate u;
      // Generation and revision are fixed rather than read from the map: a thread that started
      // late would otherwise see the winner's revision and succeed too.
      u.generation = 1;
      u.expected_revision = 0;
      u.source = "observation";
      u.entities = {NewEntity("e" + std::to_string(i), "cup", "mug")};
      auto r = MapUpdates(*ts_).ApplyMapUpdate(project_, kSimulationSlot, core::Time::Now(), u);
      if (r) {
        ++won;
      } else if (r.error().SameIdentity(ErrRevisionConflict)) {
        ++conflicts;
      } else {
        // Any other error fails the test, so a writer may not lose for a reason such as a locked
        // database.
        ADD_FAILURE() << r.error().what();
      }
    });
  }
  // Destroying a jthread joins it, so all writers are done before the counters are read.
  threads.clear();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  // One entity, though each writer used a different id: the losers left nothing behind.
  EXPECT_EQ(Count("map_entities"), 1);
}

TEST(MapUpdateJsonTest, RoundTrip) {
  // Every list is filled, and "extra" is a key the update does not know. Several entity fields are
  // missing, such as the position's y, to show that gaps are accepted.
  auto parsed = core::Parse(R"({
    "generation": 3, "expected_revision": 5, "source": "simulation",
    "entities": [{"id": "e1", "type": "cup", "name": "mug", "pose": {"position": {"x": 1}, "orientation": {"w": 1}},
                  "bounds": {"kind": "box", "size": {"x": 1, "y": 2, "z": 0}}, "properties": {"k": [1, 2]},
                  "evidence": ["a"], "manual_fields": {"pose": true}, "source_timestamp": "2026-01-02T03:04:05.5Z"}],
    "remove_entity_ids": ["e9"],
    "relations": [{"id": "r1", "subject_id": "e1", "predicate": "on", "object_id": "e2", "manual": true}],
    "source_entities": [{"source_id": "obj-1", "entity": {"type": "box", "name": "crate"}}],
    "remove_relation_ids": ["r9"],
    "extra": 1
  })");
  ASSERT_TRUE(parsed);
  MapUpdate u;
  auto st = FromJson(*parsed, u);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(u.generation, 3);
  EXPECT_EQ(u.expected_revision, 5);
  ASSERT_EQ(u.entities.size(), 1u);
  EXPECT_EQ(u.entities[0].pose.position.x, 1);
  // The size is optional, so its presence is asserted before it is read.
  ASSERT_TRUE(u.entities[0].bounds.size);
  EXPECT_EQ(u.entities[0].bounds.size->y, 2);
  EXPECT_EQ(u.entities[0].manual_fields, (std::map<std::string, bool>{{"pose", true}}));
  ASSERT_TRUE(u.entities[0].source_timestamp);
  EXPECT_THAT(u.remove_entity_ids, ElementsAre("e9"));
  ASSERT_EQ(u.relations.size(), 1u);
  EXPECT_TRUE(u.relations[0].manual);
  ASSERT_EQ(u.source_entities.size(), 1u);
  EXPECT_EQ(u.source_entities[0].source_id, "obj-1");
  EXPECT_EQ(u.source_entities[0].entity.name, "crate");
  EXPECT_THAT(u.remove_relation_ids, ElementsAre("r9"));

  // The result is compared with a second pass rather than with the input text, which holds an
  // unknown key and leaves out fields.
  auto json = ToJson(u);
  MapUpdate again;
  ASSERT_TRUE(FromJson(json, again));
  EXPECT_EQ(core::Marshal(ToJson(again)), core::Marshal(json));

  // The empty lists are missing from the output, while the two numbers are written even at zero.
  MapUpdate empty;
  empty.source = "user";
  EXPECT_EQ(core::Marshal(ToJson(empty)), R"({"generation":0,"expected_revision":0,"source":"user"})");

  // Decoding already refuses properties that are not an object. The check in ApplyMapUpdate covers
  // entities built in code.
  auto wrong = core::Parse(R"({"entities": [{"properties": [1]}]})");
  ASSERT_TRUE(wrong);
  MapUpdate bad;
  EXPECT_FALSE(FromJson(*wrong, bad));
}

}  // namespace
}  // namespace talveron::store
