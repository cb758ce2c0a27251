#include "internal/store/map_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* kSlot = "simulation_map";
constexpr const char* kEntityIDPattern = "entity-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

MapEntity Entity(const std::string& id, const std::string& type, const std::string& name, double x = 0) {
  MapEntity e;
  e.ID = id;
  e.Type = type;
  e.Name = name;
  e.Pose.Position.X = x;
  e.Pose.Orientation.W = 1;
  return e;
}

MapRelation Relation(const std::string& id, const std::string& subject, const std::string& predicate,
                     const std::string& object) {
  MapRelation r;
  r.ID = id;
  r.SubjectID = subject;
  r.Predicate = predicate;
  r.ObjectID = object;
  return r;
}

const std::map<std::string, bool> kAllMarks = {{"existence", true}, {"type", true},   {"name", true},
                                               {"frame_id", true},  {"pose", true},   {"bounds", true},
                                               {"properties", true}};

class MapUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ts_->CreateProject("u1", "A");
    ASSERT_TRUE(p) << p.error().what();
    project_ = p->ID;
  }

  // An update of source at the map's current generation and revision.
  MapUpdate Update(const std::string& source) {
    auto map = ts_->GetSemanticMap(project_, kSlot);
    EXPECT_TRUE(map) << map.error().what();
    MapUpdate u;
    u.Source = source;
    if (map) {
      u.Generation = map->Generation;
      u.ExpectedRevision = map->Revision;
    }
    return u;
  }

  core::Result<MapSnapshot> Apply(MapUpdate u) {
    return ts_->ApplyMapUpdate(project_, kSlot, core::Time::Now(), std::move(u));
  }

  MapEntity Stored(const std::string& id) {
    auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
    EXPECT_TRUE(snap) << snap.error().what();
    if (snap) {
      for (const auto& e : snap->Entities) {
        if (e.ID == id) return e;
      }
    }
    ADD_FAILURE() << "no entity " << id;
    return {};
  }

  int64_t Count(const std::string& table) {
    auto s = ts_.Raw();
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

TEST(MapManualTest, PreserveManualKeepsMarkedFieldsOnly) {
  MapEntity stored = Entity("e", "cup", "mug", 1);
  stored.Status = "active";
  stored.FrameID = "world";
  stored.Properties = core::Json{{"color", "red"}};
  stored.Evidence = {"a"};
  stored.ManualFields = {{"name", true}, {"pose", true}, {"properties", false}};
  MapEntity incoming = Entity("e", "glass", "tumbler", 5);
  incoming.Status = "uncertain";
  incoming.FrameID = "camera";
  incoming.Properties = core::Json{{"color", "blue"}};
  incoming.Evidence = {"b", "a"};
  incoming.ManualFields = {{"type", true}};
  preserveManual(incoming, stored);
  EXPECT_EQ(incoming.Name, "mug");
  EXPECT_EQ(incoming.Pose.Position.X, 1);
  EXPECT_EQ(incoming.Type, "glass");
  EXPECT_EQ(incoming.Status, "uncertain");
  EXPECT_EQ(incoming.FrameID, "camera");
  EXPECT_EQ(incoming.Properties["color"], "blue");
  EXPECT_THAT(incoming.Evidence, ElementsAre("a", "b"));
  EXPECT_EQ(incoming.ManualFields, stored.ManualFields);
}

TEST_F(MapUpdatesTest, ChecksBeforeTheTransaction) {
  for (const char* source : {"User", "robot", ""}) {
    MapUpdate u;
    u.Source = source;
    // The project does not exist: the source is refused before any read.
    auto r = ts_->ApplyMapUpdate("proj-missing", kSlot, core::Time::Now(), u);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().what(), "地图更新来源非法: 状态或状态迁移非法") << source;
    EXPECT_TRUE(r.error().Is(ErrInvalidState));
  }
  MapUpdate bad_slot = Update("user");
  auto r = ts_->ApplyMapUpdate(project_, "Simulation_map", core::Time::Now(), bad_slot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  auto map = ts_->GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  ASSERT_TRUE(ts_->CreateMapGeneration(project_, kSlot, 0, "next", core::Time::Now()));
  ASSERT_TRUE(ts_->CreateMapGeneration(project_, kSlot, 0, "again", core::Time::Now()));
  MapUpdate stale = Update("user");
  stale.Generation = 2;
  r = Apply(stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrStaleMapGeneration));

  MapUpdate behind = Update("user");
  ASSERT_TRUE(Apply(behind));
  r = Apply(behind);  // same expected revision again
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));
}

TEST_F(MapUpdatesTest, EmptyUpdateRaisesBothRevisions) {
  auto r = Apply(Update("observation"));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Map.Revision, 1);
  EXPECT_EQ(r->Generation.Revision, 1);
  EXPECT_THAT(r->Entities, IsEmpty());
  auto map = ts_->GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Revision, 1);
  auto gen = ts_->getMapGeneration(map->ID, 1);
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->Revision, 1);
}

TEST_F(MapUpdatesTest, AutomaticWriteKeepsWhatTheUserSet) {
  auto u = Update("user");
  MapEntity e = Entity("", "cup", "mug", 1);
  e.Properties = core::Json{{"color", "red"}};
  e.Evidence = {"photo-1", " photo-2 "};
  e.Bounds.Kind = "box";
  e.Bounds.Size = Position{1, 1, 1};
  u.Entities = {e};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Entities.size(), 1u);
  const MapEntity created = r->Entities[0];
  EXPECT_THAT(created.ID, MatchesRegex(kEntityIDPattern));
  EXPECT_EQ(created.Status, "active");
  EXPECT_EQ(created.FrameID, "world");
  EXPECT_EQ(created.ManualFields, kAllMarks);
  EXPECT_EQ(created.Source, "user");
  EXPECT_EQ(created.Revision, 1);
  // A user's evidence is stored as given.
  EXPECT_THAT(created.Evidence, ElementsAre("photo-1", " photo-2 "));

  auto sim = Update("simulation");
  MapEntity s = Entity(created.ID, "glass", "tumbler", 7);
  s.Status = "uncertain";
  s.FrameID = "camera";
  s.Properties = core::Json{{"color", "blue"}};
  s.Evidence = {"photo-2", "sim-1"};
  s.SourceTimestamp = core::Time::FromUnix(1700000000);
  s.ManualFields = {};
  sim.Entities = {s};
  r = Apply(sim);
  ASSERT_TRUE(r) << r.error().what();
  const MapEntity after = Stored(created.ID);
  EXPECT_EQ(after.Type, "cup");
  EXPECT_EQ(after.Name, "mug");
  EXPECT_EQ(after.Status, "active");
  EXPECT_EQ(after.FrameID, "world");
  EXPECT_EQ(after.Pose.Position.X, 1);
  EXPECT_EQ(after.Bounds.Kind, "box");
  EXPECT_EQ(after.Properties["color"], "red");
  EXPECT_EQ(after.ManualFields, kAllMarks);
  EXPECT_THAT(after.Evidence, ElementsAre("photo-1", "photo-2", "sim-1"));
  EXPECT_EQ(after.SourceTimestamp, core::Time::FromUnix(1700000000));
  EXPECT_EQ(after.Source, "simulation");
  EXPECT_EQ(after.Revision, 2);
}

TEST_F(MapUpdatesTest, AutomaticWritesReplaceUnmarkedEntities) {
  auto u = Update("task");
  MapEntity e = Entity("e1", "cup", "mug", 1);
  e.Evidence = {"a", "a"};
  e.ManualFields = {{"name", true}};  // an automatic source may mark a new entity
  u.Entities = {e, Entity("e2", "box", "crate")};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(Stored("e1").Evidence, ElementsAre("a", "a"));  // new: stored as given
  EXPECT_EQ(Stored("e1").ManualFields, (std::map<std::string, bool>{{"name", true}}));

  u = Update("observation");
  MapEntity e1 = Entity("e1", "glass", "tumbler", 3);
  e1.ManualFields = {{"type", true}};  // ignored for an existing entity
  MapEntity e2 = Entity("e2", "bin", "trash", 4);
  e2.Status = "uncertain";
  e2.FrameID = "lidar";
  e2.Evidence = {"b", "a"};
  e2.Properties = core::Json{{"full", true}};
  u.Entities = {e1, e2};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  auto first = Stored("e1");
  EXPECT_EQ(first.Name, "mug");
  EXPECT_EQ(first.Type, "glass");
  EXPECT_EQ(first.Pose.Position.X, 3);
  EXPECT_EQ(first.ManualFields, (std::map<std::string, bool>{{"name", true}}));
  EXPECT_THAT(first.Evidence, ElementsAre("a"));
  auto second = Stored("e2");
  EXPECT_EQ(second.Type, "bin");
  EXPECT_EQ(second.Name, "trash");
  EXPECT_EQ(second.Status, "uncertain");
  EXPECT_EQ(second.FrameID, "lidar");
  EXPECT_EQ(second.Pose.Position.X, 4);
  EXPECT_EQ(second.Properties["full"], true);
  EXPECT_THAT(second.Evidence, ElementsAre("b", "a"));
  EXPECT_TRUE(second.ManualFields.empty());
  EXPECT_EQ(second.Source, "observation");
  EXPECT_EQ(second.Revision, 2);
}

TEST_F(MapUpdatesTest, EntityValidation) {
  MapEntity no_orientation = Entity("x", "cup", "mug");
  no_orientation.Pose.Orientation.W = 0;
  MapEntity flat_cylinder = Entity("x", "cup", "mug");
  flat_cylinder.Bounds.Kind = "cylinder";
  MapEntity bad_status = Entity("x", "cup", "mug");
  bad_status.Status = "deleted";
  MapEntity bad_properties = Entity("x", "cup", "mug");
  bad_properties.Properties = core::Json::array({1});
  struct Case {
    const char* name;
    MapEntity entity;
    std::string want;
  } cases[] = {
      {"blank type", Entity("x", "  ", "mug"), "状态或状态迁移非法"},
      {"blank name", Entity("x", "cup", "\t"), "状态或状态迁移非法"},
      {"unknown status", bad_status, "状态或状态迁移非法"},
      {"orientation left at zero", no_orientation, "四元数必须归一化且顺序为 xyzw: 状态或状态迁移非法"},
      {"cylinder without radius", flat_cylinder, "cylinder 尺寸非法: 状态或状态迁移非法"},
      {"properties not an object", bad_properties, "Entity properties 必须是 JSON 对象: 状态或状态迁移非法"},
  };
  for (const auto& c : cases) {
    auto u = Update("user");
    // A valid entity first: the failure must take it back too.
    u.Entities = {Entity("ok", "cup", "mug"), c.entity};
    auto r = Apply(u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidState)) << c.name;
  }
  EXPECT_EQ(Count("map_entities"), 0);
  auto map = ts_->GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Revision, 0);
}

TEST_F(MapUpdatesTest, RemovalRespectsTheExistenceMark) {
  auto u = Update("user");
  u.Entities = {Entity("cup", "cup", "mug"), Entity("table", "table", "table")};
  u.Relations = {Relation("r1", "cup", "on", "table")};
  ASSERT_TRUE(Apply(u));

  u = Update("simulation");
  u.RemoveEntityIDs = {"table"};
  auto r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "来源 simulation 不能移除人工 Entity table: 状态或状态迁移非法");
  EXPECT_TRUE(r.error().Is(ErrInvalidState));

  u = Update("user");
  u.RemoveEntityIDs = {"nothing"};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));

  u = Update("user");
  u.RemoveEntityIDs = {"table"};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(Stored("table").Status, "removed");
  EXPECT_EQ(Stored("table").Revision, 2);
  EXPECT_THAT(r->Relations, IsEmpty());
  MapQuery q;
  q.Predicate = "on";
  auto found = ts_->QuerySemanticMap(project_, kSlot, q);
  ASSERT_TRUE(found);
  EXPECT_THAT(found->Relations, IsEmpty());
  EXPECT_EQ(Count("map_relations"), 1);  // the row stays

  // A relation may not point at it while it is removed.
  u = Update("user");
  u.Relations = {Relation("r2", "table", "supports", "cup")};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));

  // Written active again, its relations come back.
  u = Update("user");
  u.Entities = {Entity("table", "table", "table")};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Relations.size(), 1u);
  EXPECT_EQ(r->Relations[0].ID, "r1");
}

TEST_F(MapUpdatesTest, AutomaticSourceMayRemoveWhatItOwns) {
  auto u = Update("task");
  u.Entities = {Entity("e", "cup", "mug")};
  ASSERT_TRUE(Apply(u));
  u = Update("task");
  u.RemoveEntityIDs = {"e"};
  ASSERT_TRUE(Apply(u));
  EXPECT_EQ(Stored("e").Status, "removed");
  // Written again it becomes active (no existence mark to keep).
  u = Update("observation");
  u.Entities = {Entity("e", "cup", "mug")};
  ASSERT_TRUE(Apply(u));
  EXPECT_EQ(Stored("e").Status, "active");
}

TEST_F(MapUpdatesTest, SourceLinks) {
  auto u = Update("simulation");
  MapSourceEntity se{"obj-7", Entity("", "cup", "mug")};
  u.SourceEntities = {se};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Entities.size(), 1u);
  const std::string id = r->Entities[0].ID;
  EXPECT_THAT(id, MatchesRegex(kEntityIDPattern));

  // The same object again, without an identifier, lands on the same entity.
  u = Update("simulation");
  se.Entity.Name = "mug 2";
  u.SourceEntities = {se};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Entities.size(), 1u);
  EXPECT_EQ(r->Entities[0].ID, id);
  EXPECT_EQ(r->Entities[0].Name, "mug 2");
  EXPECT_EQ(r->Entities[0].Revision, 2);

  // Naming the identifier it is linked to is fine; another one is not.
  u = Update("simulation");
  se.Entity.ID = id;
  u.SourceEntities = {se};
  ASSERT_TRUE(Apply(u));
  u = Update("simulation");
  se.Entity.ID = "entity-other";
  u.SourceEntities = {se};
  r = Apply(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "来源对象不能改绑到另一个 Entity: 状态或状态迁移非法");

  // A new object with an identifier of its own keeps it; two objects may
  // share an entity.
  u = Update("simulation");
  u.SourceEntities = {{"obj-8", Entity("shared", "box", "crate")}, {"obj-9", Entity("shared", "box", "crate")}};
  ASSERT_TRUE(Apply(u));

  auto resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 1, "simulation", "obj-7");
  ASSERT_TRUE(resolved) << resolved.error().what();
  EXPECT_EQ(*resolved, id);
  resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 1, "simulation", "obj-9");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "shared");
  auto back = ts_->ResolveMapEntitySource(project_, kSlot, 1, "simulation", id);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, "obj-7");
  back = ts_->ResolveMapEntitySource(project_, kSlot, 1, "simulation", "shared");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "obj-8");

  // Links belong to their source.
  resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 1, "task", "obj-7");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
  back = ts_->ResolveMapEntitySource(project_, kSlot, 1, "observation", id);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrNotFound));

  // A removed entity is not resolved.
  u = Update("user");
  u.RemoveEntityIDs = {id};
  ASSERT_TRUE(Apply(u));
  resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 1, "simulation", "obj-7");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
  back = ts_->ResolveMapEntitySource(project_, kSlot, 1, "simulation", id);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrNotFound));

  // A new generation starts without links.
  auto map = ts_->GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  ASSERT_TRUE(ts_->CreateMapGeneration(project_, kSlot, map->Revision, "reset", core::Time::Now()));
  resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 1, "simulation", "obj-9");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrStaleMapGeneration));
  back = ts_->ResolveMapEntitySource(project_, kSlot, 1, "simulation", "shared");
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().SameIdentity(ErrStaleMapGeneration));
  resolved = ts_->ResolveMapSourceEntity(project_, kSlot, 2, "simulation", "obj-9");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameIdentity(ErrNotFound));
}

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
    u.SourceEntities = {{c.source_id, Entity("", "cup", "mug")}};
    auto r = Apply(u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << c.name;
  }
  // A link made before a later failure of the same batch is taken back.
  auto u = Update("simulation");
  u.SourceEntities = {{"obj-1", Entity("", "cup", "mug")}};
  u.RemoveEntityIDs = {"nothing"};
  ASSERT_FALSE(Apply(u));
  EXPECT_EQ(Count("map_source_mappings"), 0);
  EXPECT_EQ(Count("map_entities"), 0);
}

TEST_F(MapUpdatesTest, Relations) {
  auto u = Update("task");
  u.Entities = {Entity("a", "cup", "a"), Entity("b", "table", "b"), Entity("c", "table", "c")};
  u.Relations = {Relation("", "a", "on", "b")};
  auto r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Relations.size(), 1u);
  EXPECT_THAT(r->Relations[0].ID,
              MatchesRegex("relation-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_FALSE(r->Relations[0].Manual);
  EXPECT_EQ(r->Relations[0].Revision, 1);

  struct Bad {
    const char* name;
    MapRelation relation;
    const core::Error* want;
  } bad[] = {
      {"unstable predicate", Relation("x", "a", "near", "b"), &ErrInvalidState},
      {"unstable predicate in capitals", Relation("x", "a", " Visible ", "b"), &ErrInvalidState},
      {"blank predicate", Relation("x", "a", " ", "b"), &ErrInvalidState},
      {"subject equals object", Relation("x", "a", "on", "a"), &ErrInvalidState},
      {"no subject", Relation("x", "", "on", "a"), &ErrInvalidState},
      {"missing object", Relation("x", "a", "on", "zzz"), &ErrNotFound},
  };
  for (const auto& c : bad) {
    u = Update("task");
    u.Relations = {c.relation};
    auto failed = Apply(u);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().SameIdentity(*c.want)) << c.name << ": " << failed.error().what();
  }

  // A user relation is manual; automatic sources can neither overwrite nor
  // delete it.
  u = Update("user");
  MapRelation manual = Relation("m", "a", "On_Top_Of", "c");
  manual.Evidence = {"e1"};
  u.Relations = {manual};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  u = Update("simulation");
  u.Relations = {Relation("m", "a", "under", "b")};
  auto refused = Apply(u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "来源 simulation 不能覆盖人工 Relation m: 状态或状态迁移非法");
  u = Update("simulation");
  u.RemoveRelationIDs = {"m", "unknown"};
  ASSERT_TRUE(Apply(u));
  auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Relations.size(), 2u);
  EXPECT_EQ(snap->Relations[0].ID, "m");  // "On_Top_Of" sorts before "on"
  EXPECT_EQ(snap->Relations[0].Predicate, "On_Top_Of");
  EXPECT_TRUE(snap->Relations[0].Manual);
  EXPECT_EQ(snap->Relations[0].Source, "user");

  // An automatic source rewrites its own relation; a manual flag it sends
  // sticks.
  const std::string auto_id = snap->Relations[1].ID;
  u = Update("observation");
  MapRelation rewrite = Relation(auto_id, "a", "inside", "c");
  rewrite.Manual = true;
  u.Relations = {rewrite};
  r = Apply(u);
  ASSERT_TRUE(r) << r.error().what();
  u = Update("user");
  MapRelation user_again = Relation(auto_id, "a", "inside", "c");
  u.Relations = {user_again};
  ASSERT_TRUE(Apply(u));
  snap = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap);
  MapRelation rewritten;
  for (const auto& rel : snap->Relations) {
    if (rel.ID == auto_id) rewritten = rel;
  }
  EXPECT_EQ(rewritten.Predicate, "inside");
  EXPECT_EQ(rewritten.ObjectID, "c");
  EXPECT_TRUE(rewritten.Manual);
  EXPECT_EQ(rewritten.Revision, 3);

  // The user deletes relations for good.
  u = Update("user");
  u.RemoveRelationIDs = {"m", auto_id};
  r = Apply(u);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Relations, IsEmpty());
  EXPECT_EQ(Count("map_relations"), 0);
}

TEST_F(MapUpdatesTest, ConcurrentUpdatesAtTheSameRevisionHaveOneWinner) {
  constexpr int kWriters = 4;
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      MapUpdate u;
      u.Generation = 1;
      u.ExpectedRevision = 0;
      u.Source = "observation";
      u.Entities = {Entity("e" + std::to_string(i), "cup", "mug")};
      auto r = ts_->ApplyMapUpdate(project_, kSlot, core::Time::Now(), u);
      if (r) {
        ++won;
      } else if (r.error().SameIdentity(ErrRevisionConflict)) {
        ++conflicts;
      } else {
        ADD_FAILURE() << r.error().what();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  EXPECT_EQ(Count("map_entities"), 1);
}

TEST(MapUpdateJsonTest, RoundTrip) {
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
  EXPECT_EQ(u.Generation, 3);
  EXPECT_EQ(u.ExpectedRevision, 5);
  ASSERT_EQ(u.Entities.size(), 1u);
  EXPECT_EQ(u.Entities[0].Pose.Position.X, 1);
  ASSERT_TRUE(u.Entities[0].Bounds.Size);
  EXPECT_EQ(u.Entities[0].Bounds.Size->Y, 2);
  EXPECT_EQ(u.Entities[0].ManualFields, (std::map<std::string, bool>{{"pose", true}}));
  ASSERT_TRUE(u.Entities[0].SourceTimestamp);
  EXPECT_THAT(u.RemoveEntityIDs, ElementsAre("e9"));
  ASSERT_EQ(u.Relations.size(), 1u);
  EXPECT_TRUE(u.Relations[0].Manual);
  ASSERT_EQ(u.SourceEntities.size(), 1u);
  EXPECT_EQ(u.SourceEntities[0].SourceID, "obj-1");
  EXPECT_EQ(u.SourceEntities[0].Entity.Name, "crate");
  EXPECT_THAT(u.RemoveRelationIDs, ElementsAre("r9"));

  auto json = ToJson(u);
  MapUpdate again;
  ASSERT_TRUE(FromJson(json, again));
  EXPECT_EQ(core::Marshal(ToJson(again)), core::Marshal(json));

  MapUpdate empty;
  empty.Source = "user";
  EXPECT_EQ(core::Marshal(ToJson(empty)), R"({"generation":0,"expected_revision":0,"source":"user"})");

  auto wrong = core::Parse(R"({"entities": [{"properties": [1]}]})");
  ASSERT_TRUE(wrong);
  MapUpdate bad;
  EXPECT_FALSE(FromJson(*wrong, bad));
}

}  // namespace
}  // namespace talveron::store
