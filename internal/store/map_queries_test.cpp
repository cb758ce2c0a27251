/*
 * Exercises the read side of the semantic map against a test store: filtered queries,
 * whole-generation snapshots, the point-in-bounds test and the JSON and row forms. The fixture
 * gives a test its own store and project; content goes in as user batches through the update API,
 * then comes back through snapshots and queries. Helpers reduce a snapshot to its identifiers in
 * list order, so most expectations check selection and sorting together. Removal takes a second
 * batch, because the entity must first exist. One test corrupts stored columns over a raw
 * connection to check how decoding fails.
 */
#include "internal/store/map_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSlot = "real_map";

// Leaves status, frame, source and revision blank for the write path to fill. The orientation gets
// w = 1, the identity rotation, since an all-zero quaternion is no rotation.
MapEntity Entity(const std::string& id, const std::string& type, const std::string& name, double x = 0, double y = 0,
                 double z = 0) {
  MapEntity e;
  e.id = id;
  e.type = type;
  e.name = name;
  e.pose.position = {x, y, z};
  e.pose.orientation.w = 1;
  return e;
}

// Arguments read as a sentence, subject then predicate then object, which differs from the sort
// order of predicate, subject, object, id.
MapRelation Relation(const std::string& id, const std::string& subject, const std::string& predicate,
                     const std::string& object) {
  MapRelation r;
  r.id = id;
  r.subject_id = subject;
  r.predicate = predicate;
  r.object_id = object;
  return r;
}

// Keeps the snapshot's order, so an ElementsAre on the result also checks the sort by type, name,
// id.
std::vector<std::string> EntityIDs(const MapSnapshot& snap) {
  std::vector<std::string> ids;
  for (const auto& e : snap.entities) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> RelationIDs(const MapSnapshot& snap) {
  std::vector<std::string> ids;
  for (const auto& r : snap.relations) ids.push_back(r.id);
  return ids;
}

// GoogleTest builds a new fixture object per test, so map revisions and identifiers from one test
// are not seen by another.
class MapQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Projects(*ts_).CreateProject("u1", "A");
    // A fatal failure here makes GoogleTest skip the test body, so project_ is not used while
    // empty.
    ASSERT_TRUE(p) << p.error().what();
    project_ = p->id;
  }

  // Applies a "user" batch at the map's current generation and revision.
  void Write(std::vector<MapEntity> entities, std::vector<MapRelation> relations = {},
             std::vector<std::string> remove_entities = {}) {
    // Reads the map anew on each call because a batch names the revision it expects; a second
    // Write in the same test must carry the number left by the first. A failed ASSERT returns from
    // this helper, not from the calling test.
    auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSlot);
    ASSERT_TRUE(map) << map.error().what();
    MapUpdate u;
    u.generation = map->generation;
    u.expected_revision = map->revision;
    // A user batch sets the manual marks on the entities it creates; JsonForms relies on this when
    // it expects all seven of them.
    u.source = "user";
    u.entities = std::move(entities);
    u.relations = std::move(relations);
    u.remove_entity_ids = std::move(remove_entities);
    auto snap = MapUpdates(*ts_).ApplyMapUpdate(project_, kSlot, core::Time::Now(), std::move(u));
    ASSERT_TRUE(snap) << snap.error().what();
  }

  // Takes the filter by value, so a test can alter one field of its own query and run it again.
  // The temporary MapQueries refers to the store just for this call.
  core::Result<MapSnapshot> Query(MapQuery q) { return MapQueries(*ts_).QuerySemanticMap(project_, kSlot, q); }

  TestStore ts_ = OpenTestStore();
  std::string project_;
};

TEST_F(MapQueriesTest, QueryRefusesMissingFiltersAndUnknownStatus) {
  MapQuery none;
  // Generation and limit say where to read and how much, not what to match, so setting both still
  // counts as no filter.
  none.generation = 1;
  none.limit = 5;
  auto r = Query(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "map.query 必须提供至少一个过滤条件: 状态或状态迁移非法");
  EXPECT_TRUE(r.error().Is(ErrInvalidState));

  MapQuery deleted;
  // A status is an entity filter by itself, so this query gets past the missing-filter check and
  // fails on the unknown value.
  deleted.status = "deleted";
  r = Query(deleted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  // Carries a valid filter so that the errors below come from the slot, the project and the
  // generation. A slot differing in letter case is an invalid state, while an unknown project or
  // generation is not found.
  MapQuery bad_slot;
  bad_slot.entity_type = "cup";
  auto s = MapQueries(*ts_).QuerySemanticMap(project_, "Real_map", bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrInvalidState));
  s = MapQueries(*ts_).QuerySemanticMap("proj-missing", kSlot, bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrNotFound));
  bad_slot.generation = 7;
  s = Query(bad_slot);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameIdentity(ErrNotFound));
}

// Needs no store, as the function works on its arguments alone.
TEST(PointInsideBoundsTest, BoxesAndPolygons) {
  Bounds box;
  box.kind = "box";
  // Size is the full extent: 2 by 2 around the centre reaches 1 each way, and the zero height
  // leaves just the tolerance of 0.000001.
  box.size = Position{2, 2, 0};
  Bounds square;
  square.kind = "polygon";
  square.points = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
  Bounds two_points;
  two_points.kind = "region";
  two_points.points = {{0, 0, 0}, {4, 4, 0}};
  // With neither size nor points this falls through to the polygon rule, where fewer than three
  // points enclose nothing.
  Bounds box_without_size;
  box_without_size.kind = "box";
  Bounds offset_box;
  offset_box.kind = "box";
  offset_box.size = Position{1, 1, 1};
  // The offset box of size 1 around (10, -5, 3) reaches 0.5 each way: the point (10.4, -4.6, 3.5)
  // is 0.4 off in x and y and exactly on the border in z, hence inside. The bounds are held by
  // reference, so they must be declared before the table and outlive it.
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
  // The box has no position of its own; it is centred on the entity's pose, here the origin, and
  // so covers -1 to 1 in x and y.
  auto zone = Entity("zone", "zone", "kitchen");
  zone.bounds.kind = "box";
  zone.bounds.size = Position{2, 2, 0};
  auto floor = Entity("floor", "zone", "floor");
  floor.bounds.kind = "region";
  // Polygon points are absolute: the area is 10 to 14 in x and y although the entity itself stands
  // at the origin.
  floor.bounds.points = {{10, 10, 0}, {14, 10, 0}, {14, 14, 0}, {10, 14, 0}};
  auto barrel = Entity("barrel", "zone", "barrel");
  barrel.bounds.kind = "cylinder";
  barrel.bounds.radius = 1;
  barrel.bounds.height = 1;
  auto gone = Entity("gone", "zone", "gone");
  // Shares the kitchen's usable bounds, so its later refusal can come only from being removed.
  gone.bounds = zone.bounds;
  // a sits on the box corner, b is 0.01 past the edge, c is at the height tolerance, and d lies in
  // the floor polygon, where its height of 5 does not matter.
  Write({zone, floor, barrel, gone, Entity("a", "cup", "a", 1, 1, 0), Entity("b", "cup", "b", 1.01, 0, 0),
         Entity("c", "cup", "c", 0, 0, 0.000001), Entity("d", "cup", "d", 12, 12, 5)});
  Write({}, {}, {"gone"});

  MapQuery q;
  // The zone entities stand at the origin too, inside the kitchen box; the type filter keeps them
  // out of the result.
  q.entity_type = "cup";
  q.region_id = "zone";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("a", "c"));

  q.region_id = "floor";
  r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("d"));

  q.region_id = "barrel";
  r = Query(q);
  ASSERT_FALSE(r);
  // The barrel exists, but a cylinder's radius and height give neither a size nor points to test
  // against, so the query fails rather than returning an empty list.
  EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState));

  // A removed region and one that never existed give the same error.
  for (const char* id : {"gone", "nothing"}) {
    q.region_id = id;
    r = Query(q);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().SameIdentity(ErrNotFound)) << id;
  }
}

TEST_F(MapQueriesTest, PredicateQueryReturnsRelationsWithTheirEndpoints) {
  Write({Entity("t", "table", "table"), Entity("c1", "cup", "c1"), Entity("c2", "cup", "c2"), Entity("c3", "cup", "c3"),
         Entity("s", "shelf", "shelf")},
        {Relation("r1", "c1", "on", "t"), Relation("r2", "c2", "on", "t"), Relation("r3", "c3", "in", "s"),
         Relation("r4", "c3", "on", "s")});
  // Removing c2 takes r2 out of the results below, though its predicate matches.
  Write({}, {}, {"c2"});

  MapQuery q;
  q.predicate = "on";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r1", "r4"));
  // Ordered by type, name, id.
  EXPECT_THAT(EntityIDs(*r), ElementsAre("c1", "c3", "s", "t"));
  // Counts appear just for names the query asked for, and this one asked for none.
  EXPECT_TRUE(r->name_matches.empty());

  // Relation filters combine with AND: r1 has the predicate but starts at c1, so r4 alone remains.
  q.subject_id = "c3";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r4"));
  EXPECT_THAT(EntityIDs(*r), ElementsAre("c3", "s"));

  MapQuery none;
  none.predicate = "under";
  r = Query(none);
  // A filter that matches nothing is a success with empty lists, not an error.
  ASSERT_TRUE(r);
  EXPECT_THAT(r->entities, IsEmpty());
  EXPECT_THAT(r->relations, IsEmpty());
}

// Five entities of one type, queried with Limit 2: the first two by name and
// identifier, plus the far ends of those of the generation's first two
// relations that touch them.
TEST_F(MapQueriesTest, LimitKeepsTheFirstEntitiesAndTheFirstRelations) {
  // e1 and e2 share the name alpha, so the identifier decides between them; beta, delta and gamma
  // follow.
  Write({Entity("e1", "cup", "alpha"), Entity("e2", "cup", "alpha"), Entity("e3", "cup", "beta"),
         Entity("e4", "cup", "delta"), Entity("e5", "cup", "gamma"), Entity("t1", "table", "t1"),
         Entity("t2", "table", "t2"), Entity("t3", "table", "t3")},
        // Relation order: predicate, subject, object, id.
        {Relation("ra", "e2", "at", "t1"),      // 1st: touches e2 -> t1 joins
         Relation("rb", "e4", "beside", "t2"),  // 2nd: touches neither kept cup
         Relation("rc", "e1", "on", "t3"),      // 3rd: cut by the limit
         Relation("rd", "e3", "on", "t2")});
  MapQuery q;
  q.entity_type = "cup";
  q.limit = 2;
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  // Three entities under a limit of 2: the cap picks the cups first, and endpoints of kept
  // relations are added afterwards. t3 stays out although its relation touches the kept e1,
  // because that relation is third in order.
  EXPECT_THAT(EntityIDs(*r), ElementsAre("e1", "e2", "t1"));
  EXPECT_THAT(RelationIDs(*r), ElementsAre("ra"));

  // Without a limit every cup comes with the far ends of its relations.
  q.limit = 0;
  r = Query(q);
  ASSERT_TRUE(r);
  // e5 has no relation and is still listed, since the entity filter selected it directly.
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
  q.entity_id = "a";
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(RelationIDs(*r), ElementsAre("r1", "r2"));
  // Type sorts before name, so the boxes b and c precede the selected cup a.
  EXPECT_THAT(EntityIDs(*r), ElementsAre("b", "c", "a"));

  q.entity_id = "lonely";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("lonely"));
  EXPECT_THAT(r->relations, IsEmpty());

  // Both kinds of filter: the entities are the endpoints of the relations
  // that survived both.
  MapQuery both;
  // Neither a nor lonely is an end of the "by" relation, so nothing survives, and the selected
  // entities vanish with it. With entity filters alone they would have been returned.
  both.entity_ids = {"a", "lonely"};
  both.predicate = "by";
  r = Query(both);
  ASSERT_TRUE(r);
  EXPECT_THAT(RelationIDs(*r), IsEmpty());
  EXPECT_THAT(r->entities, IsEmpty());
  both.entity_ids = {"b"};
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
  // Values within one list are alternatives, while separate filters must all hold: m3 has the name
  // but is a glass, p1 has the type but not the name. Without a status filter the removed m2 still
  // matches.
  q.entity_names = {"mug", "spoon"};
  q.entity_types = {"cup", "plate"};
  auto r = Query(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m1", "m2"));
  // Counting follows the other filters, so mug is 2 and not 3, and a requested name without a
  // match is reported as 0 instead of being left out.
  EXPECT_EQ(r->name_matches, (std::map<std::string, int64_t>{{"mug", 2}, {"spoon", 0}}));
  EXPECT_EQ(core::Marshal(ToJson(*r)["name_matches"]), R"({"mug":2,"spoon":0})");

  q.status = "active";
  r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m1"));
  // The status filter lowers the count as well: m2 is removed, leaving m1.
  EXPECT_EQ(r->name_matches.at("mug"), 1);

  MapQuery removed;
  removed.status = "removed";
  r = Query(removed);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m2"));

  MapQuery typed;
  typed.entity_type = "glass";
  // The single type and the identifier list intersect: m1 is listed but is a cup.
  typed.entity_ids = {"m1", "m3"};
  r = Query(typed);
  ASSERT_TRUE(r);
  EXPECT_THAT(EntityIDs(*r), ElementsAre("m3"));
}

TEST_F(MapQueriesTest, SnapshotsOfCurrentAndOlderGenerations) {
  // A project without any batch already has a readable map; its lists are written as [] and the
  // unused name counts are omitted.
  auto empty = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_FALSE(empty->read_only);
  auto json = ToJson(*empty);
  EXPECT_EQ(core::Marshal(json["entities"]), "[]");
  EXPECT_EQ(core::Marshal(json["relations"]), "[]");
  EXPECT_FALSE(json.contains("name_matches"));

  Write({Entity("a", "cup", "a"), Entity("b", "table", "b"), Entity("c", "table", "c")},
        {Relation("r1", "a", "on", "b"), Relation("r2", "a", "on", "c")});
  Write({}, {}, {"c"});

  auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_FALSE(snap->read_only);
  EXPECT_EQ(snap->map.generation, 1);
  // The revision counts batches, not rows: one that adds three entities and two relations, then
  // one that removes c.
  EXPECT_EQ(snap->map.revision, 2);
  EXPECT_EQ(snap->generation_view.revision, 2);
  // A removed entity stays in the snapshot with its status changed, while r2, which ends at it, is
  // left out.
  ASSERT_EQ(snap->entities.size(), 3u);
  EXPECT_EQ(snap->entities[2].id, "c");
  EXPECT_EQ(snap->entities[2].status, "removed");
  EXPECT_THAT(RelationIDs(*snap), ElementsAre("r1"));

  auto map = SemanticMaps(*ts_).GetSemanticMap(project_, kSlot);
  ASSERT_TRUE(map);
  // Passes the revision just read. The new generation becomes current with revision 0 and no
  // content, and generation 1 is closed.
  auto next = SemanticMaps(*ts_).CreateMapGeneration(project_, kSlot, map->revision, "reset", core::Time::Now());
  ASSERT_TRUE(next) << next.error().what();

  auto old = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 1);
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_TRUE(old->read_only);
  EXPECT_EQ(old->map.generation, 1);
  EXPECT_EQ(old->map.revision, 2);
  ASSERT_TRUE(old->generation_view.closed_at);
  // For a closed generation the map is shown as it was then, so its update time is the closing
  // time.
  EXPECT_EQ(old->map.updated_at, *old->generation_view.closed_at);
  EXPECT_EQ(old->entities.size(), 3u);

  auto current = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->read_only);
  EXPECT_EQ(current->map.generation, 2);
  EXPECT_EQ(current->map.revision, 0);
  EXPECT_THAT(current->entities, IsEmpty());
  EXPECT_THAT(current->relations, IsEmpty());

  // A query of the older generation reads it, read-only.
  MapQuery q;
  q.generation = 1;
  q.entity_id = "a";
  auto r = Query(q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->read_only);
  // Reading the old generation by query still follows relations: b comes in through r1, while c is
  // absent because r2 ends at a removed entity.
  EXPECT_THAT(EntityIDs(*r), ElementsAre("a", "b"));

  auto missing = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
}

TEST_F(MapQueriesTest, JsonForms) {
  auto e = Entity("a", "cup", "mug", 1.5, 0, 0);
  e.evidence = {"img-1"};
  Write({e});
  auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap);
  const auto json = ToJson(*snap);
  // Key order is part of the JSON form, so the keys are collected in sequence instead of being
  // looked up by name.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("map", "generation_view", "read_only", "entities", "relations"));
  // The map_id written out is the slot name; the row identifier is not exposed.
  EXPECT_EQ(json["map"]["map_id"], "real_map");
  EXPECT_FALSE(json["map"].contains("id"));
  const auto& entity = json["entities"][0];
  keys.clear();
  for (auto it = entity.begin(); it != entity.end(); ++it) keys.push_back(it.key());
  // source_timestamp is missing because none was given, and manual_fields is present because the
  // entity came from a user batch.
  EXPECT_THAT(keys, ElementsAre("generation", "id", "type", "name", "status", "frame_id", "pose", "bounds",
                                "properties", "source", "evidence", "manual_fields", "revision", "updated_at"));
  EXPECT_EQ(core::Marshal(entity["pose"]),
            R"({"position":{"x":1.5,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}})");
  EXPECT_EQ(core::Marshal(entity["bounds"]), R"({"kind":""})");
  EXPECT_EQ(core::Marshal(entity["properties"]), "{}");
  EXPECT_EQ(
      core::Marshal(entity["manual_fields"]),
      R"({"bounds":true,"existence":true,"frame_id":true,"name":true,"pose":true,"properties":true,"type":true})");

  // Converted without being stored, so it has no manual marks and the key is dropped; an empty
  // evidence list is still written as [].
  MapEntity plain = Entity("b", "cup", "b");
  // The second argument is nanoseconds: 500000000 becomes the .5 at the end of the text.
  plain.source_timestamp = core::Time::FromUnix(1700000000, 500000000);
  auto plain_json = ToJson(plain);
  EXPECT_FALSE(plain_json.contains("manual_fields"));
  EXPECT_EQ(plain_json["source_timestamp"], "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(core::Marshal(plain_json["evidence"]), "[]");

  MapEntity back;
  ASSERT_TRUE(FromJson(plain_json, back));
  EXPECT_EQ(back.id, "b");
  EXPECT_EQ(back.pose.orientation.w, 1);
  EXPECT_EQ(back.source_timestamp, plain.source_timestamp);

  MapRelation rel = Relation("r", "a", "on", "b");
  rel.manual = true;
  // An unstored relation shows its zero values in full: generation and revision 0, an empty source
  // and the year 1 time are written, not omitted.
  EXPECT_EQ(core::Marshal(ToJson(rel)),
            R"({"generation":0,"id":"r","subject_id":"a","predicate":"on","object_id":"b","source":"",)"
            R"("evidence":[],"manual":true,"revision":0,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(MapQueriesTest, UndecodableStoredRowFailsTheRead) {
  Write({Entity("a", "cup", "a")});
  struct Case {
    const char* column;
    const char* text;
    // The parser's own wording is not pinned down; the messages for wrong types are, since they
    // name the field at fault.
    const char* message;  // "" when any error will do
  } cases[] = {
      {"pose_json", "{not json", ""},
      {"bounds_json", R"({"kind":5})", "Bounds.kind: expected a string, got the number 5"},
      {"properties_json", "[1]", "MapEntity.properties: expected an object, got a list"},
      {"evidence_json", R"({"a":1})", "MapEntity.evidence: expected a list of strings, got an object"},
      {"manual_json", R"({"pose":"yes"})", "MapEntity.manual_fields.pose: expected true or false, got a string"},
  };
  // The inner block ends the raw connection's scope before the snapshot is read.
  for (const auto& c : cases) {
    {
      auto s = ts_.Raw();
      // Put every column back first, then break the one under test.
      ASSERT_TRUE(
          s.Exec("UPDATE map_entities SET pose_json = '{\"orientation\":{\"w\":1}}', bounds_json = '{}', "
                 "properties_json = '{}', evidence_json = '[]', manual_json = '{}'"));
      // A column name cannot be a bound parameter, so it is joined into the statement from the
      // fixed table above; the broken text is bound.
      ASSERT_TRUE(s.Exec(std::string("UPDATE map_entities SET ") + c.column + " = ?", {c.text}));
    }
    auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
    ASSERT_FALSE(snap) << c.column;
    if (*c.message != '\0') {
      EXPECT_EQ(snap.error().Message(), c.message) << c.column;
    }
  }
  {
    auto s = ts_.Raw();
    // A stored JSON null decodes to an empty value instead of failing. Setting these three columns
    // is enough for a readable row: the last round reset all five and then broke only manual_json.
    ASSERT_TRUE(
        s.Exec("UPDATE map_entities SET manual_json = 'null', properties_json = 'null', "
               "evidence_json = 'null'"));
  }
  auto snap = MapQueries(*ts_).GetMapSnapshot(project_, kSlot, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_TRUE(snap->entities[0].manual_fields.empty());
  EXPECT_TRUE(snap->entities[0].properties.is_object());
  EXPECT_TRUE(snap->entities[0].evidence.empty());
}

}  // namespace
}  // namespace talveron::store
