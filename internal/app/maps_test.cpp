// The map use cases over a migrated store: a query by entity ids, read in
// one transaction, answers what the same query made once per id and merged
// answers.
#include "internal/app/maps.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/projects.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"

namespace talveron::app {
namespace {

// One of the two names IsMapSlot accepts; the fixture reads and writes this slot alone.
constexpr const char* kSlot = "real_map";

// The orientation is a quaternion, where all zeros is no rotation at all; w = 1 with the other
// parts zero is the identity.
store::MapEntity Entity(const std::string& id, const std::string& type, const std::string& name) {
  store::MapEntity e;
  e.id = id;
  e.type = type;
  e.name = name;
  e.pose.orientation.w = 1;
  return e;
}

// The arguments read as a sentence: Relation("r-ab", "b", "on", "a") says that b is on a. The
// letters of the id do not give the direction.
store::MapRelation Relation(const std::string& id, const std::string& subject, const std::string& predicate,
                            const std::string& object) {
  store::MapRelation r;
  r.id = id;
  r.subject_id = subject;
  r.predicate = predicate;
  r.object_id = object;
  return r;
}

// Gives each test its own store and project. Apply writes through the service; ByIDs and PerID
// then put the same question in two ways and both answer entity ids and relation ids as vectors,
// so comparing them checks the order as well as the content.
class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto project = store::Projects(*ts_).CreateProject("u1", "A");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
  }

  // Reads the generation and revision afresh before each edit, so a test can apply several updates
  // in a row without tracking the revision. A failed ASSERT leaves only this helper: the calling
  // test goes on.
  void Apply(MapUpdate update) {
    auto map = store::SemanticMaps(*ts_).GetSemanticMap(project_, kSlot);
    ASSERT_TRUE(map);
    update.generation = map->generation;
    update.expected_revision = map->revision;
    auto applied = maps_.ApplyUserUpdate(project_, kSlot, std::move(update));
    ASSERT_TRUE(applied) << applied.error().Message();
  }

  // The rule the one-read query stands for: one store query per id, each
  // with that id as its only filter; per result in order, the requested
  // entities not yet added and the relations not yet added; then only the
  // relations whose two ends were added.
  std::pair<std::vector<std::string>, std::vector<std::string>> PerID(const std::vector<std::string>& ids) {
    std::set<std::string> requested(ids.begin(), ids.end());
    std::vector<std::string> entities, relations;
    std::set<std::string> seen_entities, seen_relations;
    std::vector<MapRelation> merged;
    for (const auto& id : ids) {
      MapQuery query;
      query.entity_id = id;
      auto result = maps_.Query(project_, kSlot, query);
      EXPECT_TRUE(result) << result.error().Message();
      // EXPECT_TRUE records a failure without returning, so the error case must be skipped before
      // result is dereferenced.
      if (!result) continue;
      for (const auto& e : result->entities) {
        // The requested check drops neighbours the query reached on its own, such as x when only a
        // was asked for.
        if (requested.contains(e.id) && seen_entities.insert(e.id).second) entities.push_back(e.id);
      }
      for (const auto& r : result->relations) {
        if (seen_relations.insert(r.id).second) merged.push_back(r);
      }
    }
    std::set<std::string> added(entities.begin(), entities.end());
    for (const auto& r : merged) {
      // Both ends must have been added: for {"a"} the relation r-ab is read, but b was not
      // requested, so it is dropped.
      if (added.contains(r.subject_id) && added.contains(r.object_id)) relations.push_back(r.id);
    }
    return {entities, relations};
  }

  std::pair<std::vector<std::string>, std::vector<std::string>> ByIDs(const std::vector<std::string>& ids) {
    std::vector<std::string> entities, relations;
    // Generation 0 means the current one, which is the generation Apply wrote to.
    auto result = maps_.QueryByIDs(project_, kSlot, 0, ids);
    EXPECT_TRUE(result) << result.error().Message();
    if (!result) return {};
    for (const auto& e : result->entities) entities.push_back(e.id);
    for (const auto& r : result->relations) relations.push_back(r.id);
    return {entities, relations};
  }

  // Members are built in this order and destroyed in reverse: the store comes first because the
  // areas are made from it, and maps_ last because it keeps references to them.
  store::TestStore ts_ = store::OpenTestStore();
  store::SemanticMaps map_rows_{*ts_};
  store::MapQueries map_queries_{*ts_};
  store::MapUpdates map_updates_{*ts_};
  Maps maps_{map_rows_, map_queries_, map_updates_, core::SystemClock()};
  std::string project_;
};

TEST_F(MapsTest, AQueryByIDsAnswersAsOneQueryPerID) {
  // Types and names order the entities differently from their ids; "d" is
  // removed, so its relation to "c" is never shown; "x" was not asked for.
  MapUpdate seed;
  seed.entities = {Entity("a", "table", "zeta"), Entity("b", "cup", "mug"),   Entity("c", "cup", "glass"),
                   Entity("d", "box", "crate"),  Entity("e", "shelf", "top"), Entity("f", "cup", "alpha"),
                   Entity("x", "arm", "robot")};
  // The walk takes relations by predicate first, so reach depends on the start. From f, r-fe
  // ("on") selects e, but e's r-ea ("holds") sorts earlier and is already passed, so a is not
  // reached. From e, r-ea is taken and a is reached.
  seed.relations = {Relation("r-ab", "b", "on", "a"),     Relation("r-cb", "c", "near_by", "b"),
                    Relation("r-cd", "c", "inside", "d"), Relation("r-ea", "e", "holds", "a"),
                    Relation("r-xa", "x", "holds", "a"),  Relation("r-fe", "f", "on", "e"),
                    Relation("r-ac", "a", "holds", "c")};
  Apply(seed);
  MapUpdate removal;
  removal.remove_entity_ids = {"d"};
  Apply(removal);

  // Covers reversed order, a repeated id, an unknown one (zz) and the removed d. In {"a", "b"} the
  // walk from a already reaches b, and "cup" sorts before "table", so b is listed before a.
  const std::vector<std::vector<std::string>> cases = {
      {"a"},
      {"a", "b"},
      {"b", "a"},
      {"c", "a", "b", "zz"},
      {"d", "c"},
      {"a", "a", "b"},
      {"f", "e", "d", "c", "b", "a"},
      {"zz"},
      {"e", "x", "a"},
  };
  for (const auto& ids : cases) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    EXPECT_EQ(ByIDs(ids), PerID(ids));
  }
  // The cases of the routes' contract, spelt out.
  EXPECT_EQ(ByIDs({"a", "b"}), (std::pair<std::vector<std::string>, std::vector<std::string>>{{"b", "a"}, {"r-ab"}}));
  // With a alone, every relation touching it lacks its other end and none is shown.
  EXPECT_EQ(ByIDs({"a"}).second, std::vector<std::string>{});
  // A removed entity is still answered when asked for by its id; only its relations are gone.
  EXPECT_EQ(ByIDs({"d"}).first, std::vector<std::string>{"d"});
}

TEST_F(MapsTest, AQueryByIDsAnswersAsOneQueryPerIDOnARandomMap) {
  std::mt19937 random(7);  // fixed: the same map every run
  constexpr int kEntities = 60;
  MapUpdate seed;
  const char* types[] = {"cup", "box", "table"};
  for (int i = 0; i < kEntities; ++i) {
    // Three types and 20 names leave room for entities alike in both, whose order then falls to
    // the id.
    seed.entities.push_back(Entity("e" + std::to_string(i), types[random() % 3], "n" + std::to_string(random() % 20)));
  }
  std::set<std::pair<int, int>> pairs;
  const char* predicates[] = {"on", "holds", "inside", "part_of"};
  for (int k = 0; k < 150; ++k) {
    const int a = static_cast<int>(random() % kEntities), b = static_cast<int>(random() % kEntities);
    // Skips self-relations and repeats of an ordered pair, so there may be fewer than 150
    // relations; (a, b) and (b, a) can both occur.
    if (a == b || !pairs.emplace(a, b).second) continue;
    seed.relations.push_back(
        Relation("r" + std::to_string(k), "e" + std::to_string(a), predicates[random() % 4], "e" + std::to_string(b)));
  }
  Apply(seed);
  MapUpdate removal;
  removal.remove_entity_ids = {"e3", "e17", "e40"};
  Apply(removal);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> ids;
    const int n = 1 + static_cast<int>(random() % 8);
    // The range runs to e64 while the map ends at e59, so some ids may name nothing; repeats and
    // the three removed entities can come up too.
    for (int i = 0; i < n; ++i) ids.push_back("e" + std::to_string(random() % (kEntities + 5)));
    SCOPED_TRACE(::testing::PrintToString(ids));
    EXPECT_EQ(ByIDs(ids), PerID(ids));
  }
}

TEST_F(MapsTest, AQueryByIDsHasNoLimitOnTheirNumber) {
  MapUpdate seed;
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back("missing-" + std::to_string(i));
  seed.entities = {Entity("a", "table", "zeta")};
  Apply(seed);
  // The one id that exists goes last, so a query that cut the list short would miss it.
  ids.push_back("a");
  auto result = maps_.QueryByIDs(project_, kSlot, 0, ids);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(result->entities.size(), 1u);
  EXPECT_EQ(result->entities[0].id, "a");
}

}  // namespace
}  // namespace talveron::app
