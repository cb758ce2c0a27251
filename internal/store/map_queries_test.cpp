#include "internal/store/map_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/store/map_updates.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSlot = "real_map";

MapEntity Entity(const std::string& id, const std::string& type, const std::string& name, double x = 0,
                 double y = 0, double z = 0) {
  MapEntity e;
  e.ID = id;
  e.Type = type;
  e.Name = name;
  e.Pose.Position = {x, y, z};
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

std::vector<std::string> EntityIDs(const MapSnapshot& snap) {
  std::vector<std::string> ids;
  for (const auto& e : snap.Entities) ids.push_back(e.ID);
  return ids;
}

std::vector<std::string> RelationIDs(const MapSnapshot& snap) {
  std::vector<std::string> ids;
  for (const auto& r : snap.Relations) ids.push_back(r.ID);
  return ids;
}

class MapQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ts_->CreateProject("u1", "A");
    ASSERT_TRUE(p) << p.error().what();
    project_ = p->ID;
  }

  // Applies a "user" batch at the map's current generation and revision.
  void Write(std::vector<MapEntity> entities, std::vector<MapRelation> relations = {},
             std::vector<std::string> remove_entities = {}) {
    auto map = ts_->GetSemanticMap(project_, kSlot);
    ASSERT_TRUE(map) << map.error().what();
    MapUpdate u;
    u.Generation = map->Generation;
    u.ExpectedRevision = map->Revision;
    u.Source = "user";
    u.Entities = std::move(entities);
    u.Relations = std::move(relations);
    u.RemoveEntityIDs = std::move(remove_entities);
    auto snap = ts_->ApplyMapUpdate(project_, kSlot, core::Time::Now(), std::move(u));
    ASSERT_TRUE(snap) << snap.error().what();
  }

  core::Result<MapSnapshot> Query(MapQuery q) { return ts_->QuerySemanticMap(project_, kSlot, q); }

  TestStore ts_ = OpenTestStore();
  std::string project_;
};

TEST_F(MapQueriesTest, QueryRefusesMissingFiltersAndUnknownStatus) {
  MapQuery none;
  none.Generation = 1;
  none.Limit = 5;
  auto r = Query(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "map.query 必须提供至少一个过滤条件: 状态或状态迁移非法");
  EXPECT_TRUE(r.error().Is(ErrInvalidState));

  MapQuery deleted;
  deleted.Status = "deleted";
  r = Query(deleted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  MapQuery bad_slot;
  bad_slot.EntityType = "cup";
  auto s = ts_->QuerySemanticMap(project_, "Real_map", bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrInvalidState));
  s = ts_->QuerySemanticMap("proj-missing", kSlot, bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrNotFound));
  bad_slot.Generation = 7;
  s = Query(bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrNotFound));
}

TEST(PointInsideBoundsTest, BoxesAndPolygons) {
  Bounds box;
  box.Kind = "box";
  box.Size = Position{2, 2, 0};
  Bounds square;
  square.Kind = "polygon";
  square.Points = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
  Bounds two_points;
  two_points.Kind = "region";
  two_points.Points = {{0, 0, 0}, {4, 4, 0}};
  Bounds box_without_size;
  box_without_size.Kind = "box";
  Bounds offset_box;
  offset_box.Kind = "box";
  offset_box.Size = Position{1, 1, 1};
  struct Case {
    const char* name;
    const Bounds& bounds;
    Position point;
    Position centre;
    bool inside;
  } cases[] = {
      {"box corner is inside", box, {1, 1, 0}, {0, 0, 0}, true},
      {"box beyond x", box, {1.01, 0, 0}, {0, 0, 0}, false},
      {"flat box height tolerance", box, {0, 0, 0.000001}, {0, 0, 0}, true},
      {"flat box above tolerance", box, {0, 0, 0.00001}, {0, 0, 0}, false},
      {"box around its centre", offset_box, {10.4, -4.6, 3.5}, {10, -5, 3}, true},
      {"box around its centre, outside", offset_box, {0, 0, 0}, {10, -5, 3}, false},
      {"box without size has no points", box_without_size, {0, 0, 0}, {0, 0, 0}, false},
      {"square inside", square, {2, 2, 0}, {}, true},
      {"square inside whatever z", square, {2, 2, 99}, {}, true},
      {"square outside", square, {5, 2, 0}, {}, false},
      {"square ignores the centre", square, {2, 2, 0}, {100, 100, 0}, true},
      {"two points are no area", two_points, {1, 1, 0}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointInsideBounds(c.bounds, c.point, c.centre), c.inside) << c.name;
  }
}

TEST_F(MapQueriesTest, RegionFilter) {
  auto zone = Entity("zone", "zone", "kitchen");
  zone.Bounds.Kind = "box";
  zone.Bounds.Size = Position{2, 2, 0};
  auto floor = Entity("floor", "zone", "floor");
  floor.Bounds.Kind = "region";
  floor.Bounds.Points = {{10, 10, 0}, {14, 10, 0}, {14, 14, 0}, {10, 14, 0}};
  auto barrel = Entity("barrel", "zone", "barrel");
  barrel.Bounds.Kind = "cylinder";
  barrel.Bounds.Radius = 1;
  barrel.Bounds.Height = 1;
  auto gone = Entity("gone", "zone", "gone");
  gone.Bounds = zone.Bounds;
  Write({zone, floor, barrel, gone, Entity("a", "cup", "a", 1, 1, 0), Entity("b", "cup", "b", 1.01, 0, 0),
         Entity("c", "cup", "c", 0, 0, 0.000001), Entity("d", "cup", "d", 12, 12, 5)});
  Write({}, {}, {"gone"});

  MapQuery q;
  q.EntityType = "cup";
  q.RegionID = "zone";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("a", "c"));

  q.RegionID = "floor";
  r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("d"));

  q.RegionID = "barrel";
  r = Query(q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  for (const char* id : {"gone", "nothing"}) {
    q.RegionID = id;
    r = Query(q);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().SameIdentity(ErrNotFound)) << id;
  }
}

TEST_F(MapQueriesTest, PredicateQueryReturnsRelationsWithTheirEndpoints) {
  Write({Entity("t", "table", "table"), Entity("c1", "cup", "c1"), Entity("c2", "cup", "c2"),
         Entity("c3", "cup", "c3"), Entity("s", "shelf", "shelf")},
        {Relation("r1", "c1", "on", "t"), Relation("r2", "c2", "on", "t"), Relation("r3", "c3", "in", "s"),
         Relation("r4", "c3", "on", "s")});
  Write({}, {}, {"c2"});

  MapQuery q;
  q.Predicate = "on";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r1", "r4"));
  // Ordered by type, name, id.
  EXPECT_THAT(EntityIDs(*r), ElementsAre("c1", "c3", "s", "t"));
  EXPECT_TRUE(r->NameMatches.empty());

  q.SubjectID = "c3";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r4"));
  EXPECT_THAT(EntityIDs(*r), ElementsAre("c3", "s"));

  MapQuery none;
  none.Predicate = "under";
  r = Query(none);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Entities, IsEmpty());
  EXPECT_THAT(r->Relations, IsEmpty());
}

// Five entities of one type, queried with Limit 2: the first two by name and
// identifier, plus the far ends of those of the generation's first two
// relations that touch them.
TEST_F(MapQueriesTest, LimitKeepsTheFirstEntitiesAndTheFirstRelations) {
  Write({Entity("e1", "cup", "alpha"), Entity("e2", "cup", "alpha"), Entity("e3", "cup", "beta"),
         Entity("e4", "cup", "delta"), Entity("e5", "cup", "gamma"), Entity("t1", "table", "t1"),
         Entity("t2", "table", "t2"), Entity("t3", "table", "t3")},
        // Relation order: predicate, subject, object, id.
        {Relation("ra", "e2", "at", "t1"),    // 1st: touches e2 -> t1 joins
         Relation("rb", "e4", "beside", "t2"),  // 2nd: touches neither kept cup
         Relation("rc", "e1", "on", "t3"),    // 3rd: cut by the limit
         Relation("rd", "e3", "on", "t2")});
  MapQuery q;
  q.EntityType = "cup";
  q.Limit = 2;
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("e1", "e2", "t1"));
  EXPECT_THAT(RelationIDs(*r), ElementsAre("ra"));

  // Without a limit every cup comes with the far ends of its relations.
  q.Limit = 0;
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("e1", "e2", "e3", "e4", "e5", "t1", "t2", "t3"));
  EXPECT_THAT(RelationIDs(*r), ElementsAre("ra", "rb", "rc", "rd"));
}

TEST_F(MapQueriesTest, EntityQueryFollowsRelationsInOrder) {
  // a is selected; "at a->b" admits b, which admits "by b->c" after it, but
  // "after c->d" sorts before "at" and is passed by before c joins.
  Write({Entity("a", "cup", "a"), Entity("b", "box", "b"), Entity("c", "box", "c"), Entity("d", "box", "d"),
         Entity("lonely", "cup", "lonely")},
        {Relation("r1", "a", "at", "b"), Relation("r2", "b", "by", "c"), Relation("r0", "c", "after", "d")});
  MapQuery q;
  q.EntityID = "a";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r1", "r2"));
  EXPECT_THAT(EntityIDs(*r), ElementsAre("b", "c", "a"));

  q.EntityID = "lonely";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("lonely"));
  EXPECT_THAT(r->Relations, IsEmpty());

  // Both kinds of filter: the entities are the endpoints of the relations
  // that survived both.
  MapQuery both;
  both.EntityIDs = {"a", "lonely"};
  both.Predicate = "by";
  r = Query(both);
  ASSERT_TRUE(r);
  EXPECT_THAT(RelationIDs(*r), IsEmpty());
  EXPECT_THAT(r->Entities, IsEmpty());
  both.EntityIDs = {"b"};
  r = Query(both);
  ASSERT_TRUE(r);
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r2"));
  EXPECT_THAT(EntityIDs(*r), ElementsAre("b", "c"));
}

TEST_F(MapQueriesTest, FiltersCombineAndNamesAreCounted) {
  Write({Entity("m1", "cup", "mug"), Entity("m2", "cup", "mug"), Entity("m3", "glass", "mug"),
         Entity("p1", "plate", "plate")});
  Write({}, {}, {"m2"});
  MapQuery q;
  q.EntityNames = {"mug", "spoon"};
  q.EntityTypes = {"cup", "plate"};
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m1", "m2"));
  EXPECT_EQ(r->NameMatches, (std::map<std::string, int64_t>{{"mug", 2}, {"spoon", 0}}));
  EXPECT_EQ(core::Marshal(ToJson(*r)["name_matches"]), R"({"mug":2,"spoon":0})");

  q.Status = "active";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m1"));
  EXPECT_EQ(r->NameMatches.at("mug"), 1);

  MapQuery removed;
  removed.Status = "removed";
  r = Query(removed);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m2"));

  MapQuery typed;
  typed.EntityType = "glass";
  typed.EntityIDs = {"m1", "m3"};
  r = Query(typed);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m3"));
}

TEST_F(MapQueriesTest, SnapshotsOfCurrentAndOlderGenerations) {
  auto empty = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_FALSE(empty->ReadOnly);
  auto json = ToJson(*empty);
  EXPECT_EQ(core::Marshal(json["entities"]), "[]");
  EXPECT_EQ(core::Marshal(json["relations"]), "[]");
  EXPECT_FALSE(json.contains("name_matches"));

  Write({Entity("a", "cup", "a"), Entity("b", "table", "b"), Entity("c", "table", "c")},
        {Relation("r1", "a", "on", "b"), Relation("r2", "a", "on", "c")});
  Write({}, {}, {"c"});

  auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_FALSE(snap->ReadOnly);
  EXPECT_EQ(snap->Map.Generation, 1);
  EXPECT_EQ(snap->Map.Revision, 2);
  EXPECT_EQ(snap->Generation.Revision, 2);
  ASSERT_EQ(snap->Entities.size(), 3u);
  EXPECT_EQ(snap->Entities[2].ID, "c");
  EXPECT_EQ(snap->Entities[2].Status, "removed");
  EXPECT_THAT(RelationIDs(*snap), ElementsAre("r1"));

  auto map = ts_->GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  auto next = ts_->CreateMapGeneration(project_, kSlot, map->Revision, "reset", core::Time::Now());
  ASSERT_TRUE(next) << next.error().what();

  auto old = ts_->GetMapSnapshot(project_, kSlot, 1);
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_TRUE(old->ReadOnly);
  EXPECT_EQ(old->Map.Generation, 1);
  EXPECT_EQ(old->Map.Revision, 2);
  ASSERT_TRUE(old->Generation.ClosedAt);
  EXPECT_EQ(old->Map.UpdatedAt, *old->Generation.ClosedAt);
  EXPECT_EQ(old->Entities.size(), 3u);

  auto current = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->ReadOnly);
  EXPECT_EQ(current->Map.Generation, 2);
  EXPECT_EQ(current->Map.Revision, 0);
  EXPECT_THAT(current->Entities, IsEmpty());
  EXPECT_THAT(current->Relations, IsEmpty());

  // A query of the older generation reads it, read-only.
  MapQuery q;
  q.Generation = 1;
  q.EntityID = "a";
  auto r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ReadOnly);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("a", "b"));

  auto missing = ts_->GetMapSnapshot(project_, kSlot, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
}

TEST_F(MapQueriesTest, JsonForms) {
  auto e = Entity("a", "cup", "mug", 1.5, 0, 0);
  e.Evidence = {"img-1"};
  Write({e});
  auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap);
  const auto json = ToJson(*snap);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("map", "generation_view", "read_only", "entities", "relations"));
  EXPECT_EQ(json["map"]["map_id"], "real_map");
  EXPECT_FALSE(json["map"].contains("id"));
  const auto& entity = json["entities"][0];
  keys.clear();
  for (auto it = entity.begin(); it != entity.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("generation", "id", "type", "name", "status", "frame_id", "pose", "bounds",
                                "properties", "source", "evidence", "manual_fields", "revision", "updated_at"));
  EXPECT_EQ(core::Marshal(entity["pose"]), R"({"position":{"x":1.5,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}})");
  EXPECT_EQ(core::Marshal(entity["bounds"]), R"({"kind":""})");
  EXPECT_EQ(core::Marshal(entity["properties"]), "{}");
  EXPECT_EQ(core::Marshal(entity["manual_fields"]),
            R"({"bounds":true,"existence":true,"frame_id":true,"name":true,"pose":true,"properties":true,"type":true})");

  MapEntity plain = Entity("b", "cup", "b");
  plain.SourceTimestamp = core::Time::FromUnix(1700000000, 500000000);
  auto plain_json = ToJson(plain);
  EXPECT_FALSE(plain_json.contains("manual_fields"));
  EXPECT_EQ(plain_json["source_timestamp"], "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(core::Marshal(plain_json["evidence"]), "[]");

  MapEntity back;
  ASSERT_TRUE(FromJson(plain_json, back));
  EXPECT_EQ(back.ID, "b");
  EXPECT_EQ(back.Pose.Orientation.W, 1);
  EXPECT_EQ(back.SourceTimestamp, plain.SourceTimestamp);

  MapRelation rel = Relation("r", "a", "on", "b");
  rel.Manual = true;
  EXPECT_EQ(core::Marshal(ToJson(rel)),
            R"({"generation":0,"id":"r","subject_id":"a","predicate":"on","object_id":"b","source":"",)"
            R"("evidence":[],"manual":true,"revision":0,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(MapQueriesTest, UndecodableStoredRowFailsTheRead) {
  Write({Entity("a", "cup", "a")});
  struct Case {
    const char* column;
    const char* text;
  } cases[] = {
      {"pose_json", "{not json"},
      {"bounds_json", R"({"kind":5})"},
      {"properties_json", "[1]"},
      {"evidence_json", R"({"a":1})"},
      {"manual_json", R"({"pose":"yes"})"},
  };
  for (const auto& c : cases) {
    {
      auto s = ts_.Raw();
      // Put every column back first, then break the one under test.
      ASSERT_TRUE(s.Exec("UPDATE map_entities SET pose_json = '{\"orientation\":{\"w\":1}}', bounds_json = '{}', "
                         "properties_json = '{}', evidence_json = '[]', manual_json = '{}'"));
      ASSERT_TRUE(s.Exec(std::string("UPDATE map_entities SET ") + c.column + " = ?", {c.text}));
    }
    auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
    EXPECT_FALSE(snap) << c.column;
  }
  {
    auto s = ts_.Raw();
    ASSERT_TRUE(s.Exec("UPDATE map_entities SET manual_json = 'null', properties_json = 'null', "
                       "evidence_json = 'null'"));
  }
  auto snap = ts_->GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_TRUE(snap->Entities[0].ManualFields.empty());
  EXPECT_TRUE(snap->Entities[0].Properties.is_object());
  EXPECT_TRUE(snap->Entities[0].Evidence.empty());
}

}  // namespace
}  // namespace talveron::store
