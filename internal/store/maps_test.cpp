/*
 * Checks the semantic map store through a test database, and the geometry, bounds and predicate
 * rules without one. Each MapsTest case opens its own store and project, then calls SemanticMaps
 * views made on the spot. Where the store's calls would not produce a wanted state, raw SQL edits
 * the rows directly, and the effect is read back through the views. The MapRules cases are mostly
 * tables of input and expected message, so a new rule usually means a new table row.
 */
#include "internal/store/maps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using ::testing::MatchesRegex;

// Ordering comparisons with NaN are false, so a check such as x < 0 alone would let it through.
// The tables below therefore test NaN and infinity as inputs of their own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes straight to map_entities, so the map's revision and updated_at stay as they were. map_id
// is the row identifier of the map, not its slot name, and the caller picks the generation, which
// need not be the current one.
void AddEntity(const TestStore& ts, const std::string& map_id, int64_t generation, const std::string& id,
               const std::string& status) {
  sqltest::ExecSQL(
      ts,
      "INSERT INTO map_entities (map_id, generation, id, type, name, status, frame_id, source, updated_at) "
      "VALUES (?, ?, ?, 'object', 'cup', ?, 'world', 'user', ?)",
      {map_id, generation, id, status, core::Time::Now()});
}

// ts_ is opened when the fixture is constructed, before SetUp runs, so SetUp can already use it to
// fill project_.
class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Projects(*ts_).CreateProject("u1", "A");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // project_.
    ASSERT_TRUE(p) << p.error().what();
    project_ = *p;
  }
  TestStore ts_ = OpenTestStore();
  Project project_;
};

TEST_F(MapsTest, NewProjectHasTwoMapsWithInitialGenerations) {
  auto maps = SemanticMaps(*ts_).ListSemanticMaps(project_.id);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 2u);
  // The list puts real_map before simulation_map, so the index of a slot here is also its position
  // in the result.
  const char* slots[] = {"real_map", "simulation_map"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& m = (*maps)[i];
    // The 4 that opens the third group is the version digit of a random UUID.
    EXPECT_THAT(m.id, MatchesRegex("map-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
    EXPECT_EQ(m.slot, slots[i]);
    EXPECT_EQ(m.map_id, slots[i]);
    EXPECT_EQ(m.project_id, project_.id);
    EXPECT_EQ(m.generation, 1);
    EXPECT_EQ(m.revision, 0);
    EXPECT_EQ(m.frame_id, "world");
    auto g = SemanticMaps(*ts_).GetMapGeneration(m.id, 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->reason, "initial");
    EXPECT_EQ(g->revision, 0);
    EXPECT_FALSE(g->closed_at);
    // The map and its first generation must carry the same creation time, not two separate clock
    // readings.
    EXPECT_EQ(g->created_at, m.created_at);
  }
  // Only generation 1 has been opened, so the next number has no record yet.
  auto missing = SemanticMaps(*ts_).GetMapGeneration((*maps)[0].id, 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
}

TEST_F(MapsTest, EnsureIsHarmlessAgainAndCreatesOnlyMissingMaps) {
  auto before = SemanticMaps(*ts_).ListSemanticMaps(project_.id);
  ASSERT_TRUE(before);
  // This passes a later time than the one used at creation, so an unchanged updated_at below shows
  // that existing rows are not rewritten.
  auto again = SemanticMaps(*ts_).EnsureSemanticMaps(project_.id, core::Time::Now());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].slot, "real_map");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*again)[i].id, (*before)[i].id);
    EXPECT_EQ((*again)[i].updated_at, (*before)[i].updated_at);
  }

  // A project that lost one map gets it back; the other stays as it was.
  sqltest::ExecSQL(ts_, "DELETE FROM semantic_maps WHERE project_id = ? AND slot = 'real_map'", {project_.id});
  auto repaired = SemanticMaps(*ts_).EnsureSemanticMaps(project_.id, core::Time::Now());
  ASSERT_TRUE(repaired);
  ASSERT_EQ(repaired->size(), 2u);
  // Index 0 is the deleted real_map, which comes back under a new row identifier, while index 1
  // keeps its old one.
  EXPECT_NE((*repaired)[0].id, (*before)[0].id);
  EXPECT_EQ((*repaired)[1].id, (*before)[1].id);
  // A recreated map needs its own generation 1 record, looked up by the new identifier. Without it
  // the map would name a current generation that cannot be found.
  EXPECT_TRUE(SemanticMaps(*ts_).GetMapGeneration((*repaired)[0].id, 1));

  // An unknown project is an error when maps are to be created, but just an empty list when they
  // are only listed.
  auto unknown = SemanticMaps(*ts_).EnsureSemanticMaps("proj-none", core::Time::Now());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));
  auto none = SemanticMaps(*ts_).ListSemanticMaps("proj-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MapsTest, GetBySlotAndByIdAndJsonForm) {
  auto m = SemanticMaps(*ts_).GetSemanticMap(project_.id, "simulation_map");
  ASSERT_TRUE(m);
  auto by_id = SemanticMaps(*ts_).GetSemanticMapByID(m->id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->slot, "simulation_map");

  const auto j = ToJson(*m);
  EXPECT_FALSE(j.contains("id"));
  EXPECT_EQ(j["map_id"], "simulation_map");
  // Collecting the keys by iteration checks their order as well as their presence, which
  // contains() could not show.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("map_id", "project_id", "slot", "generation", "revision", "frame_id",
                                           "created_at", "updated_at"));

  // Slot names match exactly, including case. A bad name gives ErrInvalidState even though the
  // project exists, which callers can tell apart from the ErrNotFound of a valid slot without a
  // map.
  for (const std::string slot : {"Simulation_map", "", "map"}) {
    auto r = SemanticMaps(*ts_).GetSemanticMap(project_.id, slot);
    ASSERT_FALSE(r) << slot;
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << slot;
  }
  auto missing = SemanticMaps(*ts_).GetSemanticMap("proj-none", "real_map");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
  auto missing_id = SemanticMaps(*ts_).GetSemanticMapByID("map-none");
  ASSERT_FALSE(missing_id);
  EXPECT_TRUE(missing_id.error().SameIdentity(ErrNotFound));
}

TEST_F(MapsTest, CreateGenerationChecksRevisionAndStartsEmpty) {
  auto m = SemanticMaps(*ts_).GetSemanticMap(project_.id, "real_map");
  ASSERT_TRUE(m);
  // Raises the revision in both tables, as applied updates would have left it. The stale call
  // below can then pass 3 against 4, and the closed generation has a final revision other than 0.
  sqltest::ExecSQL(ts_, "UPDATE semantic_maps SET revision = 4 WHERE id = ?", {m->id});
  sqltest::ExecSQL(ts_, "UPDATE map_generations SET revision = 4 WHERE map_id = ?", {m->id});
  AddEntity(ts_, m->id, 1, "entity-1", "active");

  // The seconds fall on 2026-12-16 at 12:00:00 UTC. The extra 500000000 nanoseconds show up as .5
  // in the JSON checked below, so the fraction must survive storage.
  const core::Time now = core::Time::FromUnix(1797422400, 500000000);
  auto stale = SemanticMaps(*ts_).CreateMapGeneration(project_.id, "real_map", 3, "x", now);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameIdentity(ErrRevisionConflict));
  // A conflict must leave nothing behind: generation 1 is still open and generation 2 was not
  // created.
  EXPECT_FALSE(SemanticMaps(*ts_).GetMapGeneration(m->id, 1)->closed_at);
  EXPECT_FALSE(SemanticMaps(*ts_).GetMapGeneration(m->id, 2));

  // The blanks and the newline around the reason are there to be trimmed, as the stored reason
  // below shows.
  auto next = SemanticMaps(*ts_).CreateMapGeneration(project_.id, "real_map", 4, "  rebuilt from scan \n", now);
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(next->generation, 2);
  EXPECT_EQ(next->revision, 0);
  EXPECT_EQ(next->updated_at, now);
  auto old_gen = SemanticMaps(*ts_).GetMapGeneration(m->id, 1);
  ASSERT_TRUE(old_gen);
  ASSERT_TRUE(old_gen->closed_at);
  EXPECT_EQ(*old_gen->closed_at, now);
  // The closed record keeps the revision it ended at, 4, while the map itself starts again from 0.
  EXPECT_EQ(old_gen->revision, 4);
  auto new_gen = SemanticMaps(*ts_).GetMapGeneration(m->id, 2);
  ASSERT_TRUE(new_gen);
  EXPECT_EQ(new_gen->reason, "rebuilt from scan");
  EXPECT_EQ(new_gen->revision, 0);
  EXPECT_EQ(new_gen->created_at, now);
  EXPECT_FALSE(new_gen->closed_at);
  // closed_at is left out while the generation is open, and map_id is not part of the JSON form.
  EXPECT_EQ(core::Marshal(ToJson(*new_gen)),
            R"({"generation":2,"revision":0,"reason":"rebuilt from scan","created_at":"2026-12-16T12:00:00.5Z"})");

  // Nothing of the old generation is carried over.
  auto ref = SemanticMaps(*ts_).ValidateMapReference(project_.id, "real_map", 2, {"entity-1"});
  // Generation 2 is the current one, so the stale check passes and the failure comes from entity-1
  // existing only in generation 1.
  ASSERT_FALSE(ref);
  EXPECT_TRUE(ref.error().SameIdentity(ErrNotFound));
  // The other slot is untouched.
  EXPECT_EQ(SemanticMaps(*ts_).GetSemanticMap(project_.id, "simulation_map")->generation, 1);

  // The revision 0 and the empty reason play no part here, because the slot name alone decides the
  // error.
  auto bad_slot = SemanticMaps(*ts_).CreateMapGeneration(project_.id, "Real_map", 0, "", now);
  ASSERT_FALSE(bad_slot);
  EXPECT_TRUE(bad_slot.error().SameIdentity(ErrInvalidState));
}

TEST_F(MapsTest, ConcurrentGenerationsAtTheSameRevisionWinOrConflict) {
  // Callers that read revision 0 before a winner committed find the revision
  // at 0 again afterwards; they must still see that the map moved and get a
  // conflict, not a broken generation.
  std::atomic<int> wins{0}, conflicts{0}, others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures locals by reference, which holds because every thread is joined before
    // they are read or go out of scope.
    threads.emplace_back([&] {
      // All eight threads expect revision 0, and each new generation starts at 0 as well. A check
      // of the revision alone could therefore not tell a moved map from an unmoved one.
      auto r = SemanticMaps(*ts_).CreateMapGeneration(project_.id, "simulation_map", 0, "reset", core::Time::Now());
      if (r) {
        ++wins;
      } else if (r.error().SameIdentity(ErrRevisionConflict)) {
        ++conflicts;
      } else {
        ++others;
        ADD_FAILURE() << r.error().what();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto m = SemanticMaps(*ts_).GetSemanticMap(project_.id, "simulation_map");
  ASSERT_TRUE(m);
  EXPECT_EQ(others, 0);
  // The number of winners is not fixed, since a thread that starts after another's commit may
  // rightly succeed too. With 3 wins, for example, the map must be at generation 4 and the other 5
  // calls must be conflicts.
  EXPECT_EQ(m->generation, 1 + wins);
  // Each generation below the current one is closed exactly once and the
  // current one is open.
  for (int64_t g = 1; g <= m->generation; ++g) {
    auto gen = SemanticMaps(*ts_).GetMapGeneration(m->id, g);
    ASSERT_TRUE(gen) << g;
    // For a map at generation 4, records 1 to 3 must have closed_at and record 4 must not.
    EXPECT_EQ(gen->closed_at.has_value(), g < m->generation) << g;
  }
  EXPECT_EQ(wins + conflicts, 8);
}

TEST_F(MapsTest, ValidateMapReference) {
  auto m = SemanticMaps(*ts_).GetSemanticMap(project_.id, "simulation_map");
  ASSERT_TRUE(m);
  AddEntity(ts_, m->id, 1, "entity-a", "active");
  AddEntity(ts_, m->id, 1, "entity-u", "uncertain");
  AddEntity(ts_, m->id, 1, "entity-r", "removed");
  // Two calls move the map from generation 1 to 3. Both expect revision 0, because the generation
  // opened by the first call starts there.
  ASSERT_TRUE(SemanticMaps(*ts_).CreateMapGeneration(project_.id, "simulation_map", 0, "", core::Time::Now()));
  ASSERT_TRUE(SemanticMaps(*ts_).CreateMapGeneration(project_.id, "simulation_map", 0, "", core::Time::Now()));
  // The same identifiers are added again, since a new generation starts empty. The lookups below
  // must find these rows and not those of generation 1.
  AddEntity(ts_, m->id, 3, "entity-a", "active");
  AddEntity(ts_, m->id, 3, "entity-u", "uncertain");
  AddEntity(ts_, m->id, 3, "entity-r", "removed");

  struct Case {
    std::string name;
    std::string slot;
    int64_t generation;
    std::vector<std::string> entities;
    // No value means that the reference must be accepted.
    std::optional<core::Error> want;
  };
  // An uncertain entity counts as present and a removed one does not. The removed entity is listed
  // after a live one, so one bad identifier must fail the whole call. In the last row real_map is
  // still at generation 1, so that reference passes the generation check and fails on the entity.
  const std::vector<Case> cases = {
      {"current, no entities", "simulation_map", 3, {}, std::nullopt},
      {"current, live entities", "simulation_map", 3, {"entity-a", "entity-u"}, std::nullopt},
      {"bad slot", "SIMULATION_MAP", 3, {}, ErrInvalidState},
      {"stale generation", "simulation_map", 2, {}, ErrStaleMapGeneration},
      {"removed entity", "simulation_map", 3, {"entity-a", "entity-r"}, ErrNotFound},
      {"missing entity", "simulation_map", 3, {"entity-x"}, ErrNotFound},
      {"other slot has no entity", "real_map", 1, {"entity-a"}, ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = SemanticMaps(*ts_).ValidateMapReference(project_.id, c.slot, c.generation, c.entities);
    if (!c.want) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so r.error() is
      // not reached on success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().what();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().SameIdentity(*c.want)) << c.name << ": " << r.error().what();
    }
  }
  // With no entities to look up, the error can only come from the missing map.
  auto unknown = SemanticMaps(*ts_).ValidateMapReference("proj-none", "real_map", 1, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));
}

// Takes the orientation first, the reverse of the field order in Pose, because most cases vary
// only that and leave the position at the origin.
Pose PoseWith(Quaternion q, Position p = {}) { return Pose{p, q}; }

TEST(MapRules, PoseRule) {
  // Both texts end with the message of ErrInvalidState, which wrapping appends after the rule's
  // own message.
  const std::string finite = "位姿必须是有限数值: 状态或状态迁移非法";
  const std::string norm = "四元数必须归一化且顺序为 xyzw: 状态或状态迁移非法";
  struct Case {
    std::string name;
    Pose pose;
    std::string want;  // "" = accepted
  };
  // The norm may differ from 1 by 0.001, so 1.0009 passes (off by 0.0009) and 1.002 fails (off by
  // 0.002). A NaN in the orientation must report the finite rule, not the norm rule. The numbers
  // of 1e200 are finite, but their squares overflow to infinity, so that pose must fail on the
  // norm.
  const std::vector<Case> cases = {
      {"identity", PoseWith({0, 0, 0, 1}), ""},
      {"zero orientation", PoseWith({0, 0, 0, 0}), norm},
      {"norm 1.0009", PoseWith({0, 0, 0, 1.0009}), ""},
      {"norm 0.9991", PoseWith({0, 0, 0, 0.9991}), ""},
      {"norm 1.002", PoseWith({0, 0, 0, 1.002}), norm},
      {"rotated unit", PoseWith({0, 0, std::sqrt(0.5), std::sqrt(0.5)}), ""},
      {"NaN position", PoseWith({0, 0, 0, 1}, {kNaN, 0, 0}), finite},
      {"infinite position", PoseWith({0, 0, 0, 1}, {0, 0, -kInf}), finite},
      {"NaN orientation", PoseWith({kNaN, 0, 0, 1}), finite},
      {"huge orientation", PoseWith({1e200, 1e200, 0, 0}), norm},
  };
  for (const auto& c : cases) {
    auto st = validatePose(c.pose);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.want) << c.name;
      EXPECT_TRUE(core::Is(st.error(), ErrInvalidState)) << c.name;
    }
  }
}

TEST(MapRules, BoundsRule) {
  // These helpers fill Bounds by position, in the order kind, size, radius, height, points, so a
  // change of the field order breaks them.
  auto box = [](double x, double y, double z) { return Bounds{"box", Position{x, y, z}, 0, 0, {}}; };
  auto cylinder = [](double r, double h) { return Bounds{"cylinder", std::nullopt, r, h, {}}; };
  auto area = [](std::string kind, std::vector<Position> pts) {
    return Bounds{std::move(kind), std::nullopt, 0, 0, std::move(pts)};
  };
  // Three points is the smallest area accepted.
  const std::vector<Position> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  struct Case {
    std::string name;
    Bounds bounds;
    std::string want;  // message before ": 状态或状态迁移非法", "" = accepted
  };
  // A box needs x and y above 0 but may have z of 0, and a cylinder needs a radius above 0 but may
  // have height 0. A box without size fails even when radius and height are set. The polygon with
  // a NaN has three points, so it passes the count and fails on the point itself.
  const std::vector<Case> cases = {
      {"none", Bounds{}, ""},
      {"point ignores its fields", Bounds{"point", Position{-1, kNaN, 0}, -3, kInf, {}}, ""},
      {"flat box", box(1, 1, 0), ""},
      {"box without width", box(0, 1, 1), "box size 非法"},
      {"box with negative depth", box(1, 1, -0.1), "box size 非法"},
      {"box with NaN", box(1, kNaN, 1), "box size 非法"},
      {"box without size", Bounds{"box", std::nullopt, 1, 1, {}}, "box size 非法"},
      {"flat cylinder", cylinder(0.5, 0), ""},
      {"cylinder of radius 0", cylinder(0, 1), "cylinder 尺寸非法"},
      {"cylinder of infinite height", cylinder(1, kInf), "cylinder 尺寸非法"},
      {"region", area("region", tri), ""},
      {"plane", area("plane", tri), ""},
      {"polygon of two points", area("polygon", {{0, 0, 0}, {1, 0, 0}}), "区域至少需要三个点"},
      {"polygon with NaN point", area("polygon", {{0, 0, 0}, {1, 0, 0}, {kNaN, 0, 0}}), "区域点非法"},
      {"kind in other case", Bounds{"Box", Position{1, 1, 1}, 0, 0, {}}, "不支持的 bounds.kind"},
      {"unknown kind", Bounds{"sphere", std::nullopt, 1, 0, {}}, "不支持的 bounds.kind"},
  };
  for (const auto& c : cases) {
    auto st = validateBounds(c.bounds);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.want + ": 状态或状态迁移非法") << c.name;
      EXPECT_TRUE(core::Is(st.error(), ErrInvalidState)) << c.name;
    }
  }
  // Negative coordinates are valid, since only finiteness matters for a position.
  EXPECT_TRUE(validatePosition({1, -2, 3}));
  EXPECT_FALSE(validatePosition({1, kInf, 3}));
}

TEST(MapRules, StablePredicates) {
  // Case and surrounding blanks do not count, so "NEAR" and "  near " are both refused. A
  // predicate of blanks alone is treated like an empty one.
  for (const std::string p : {"near", "NEAR", "  near ", "Visible", "behind", "left_of", "right_of", "in_front_of",
                              "distance", "reachable", "", "   "}) {
    EXPECT_FALSE(stableMapPredicate(p)) << '"' << p << '"';
  }
  // "nearby" shows that the whole word is compared: beginning with "near" is not enough to be
  // refused.
  for (const std::string p : {"on", "inside", "Supports", " part_of ", "nearby"}) {
    EXPECT_TRUE(stableMapPredicate(p)) << '"' << p << '"';
  }
}

TEST(MapRules, GeometryJsonForms) {
  Bounds b{"polygon", std::nullopt, 0, 0, {{0, 0, 0}, {1.5, 0, 0}, {0, 1, -2}}};
  EXPECT_EQ(core::Marshal(ToJson(b)),
            R"({"kind":"polygon","points":[{"x":0,"y":0,"z":0},{"x":1.5,"y":0,"z":0},{"x":0,"y":1,"z":-2}]})");
  // kind is written even when empty, unlike the other members.
  EXPECT_EQ(core::Marshal(ToJson(Bounds{})), R"({"kind":""})");
  // A cylinder has no use for size, but the encoder writes whatever is set, whatever the kind.
  Bounds c{"cylinder", Position{1, 2, 3}, 0.25, 2, {}};
  EXPECT_EQ(core::Marshal(ToJson(c)), R"({"kind":"cylinder","size":{"x":1,"y":2,"z":3},"radius":0.25,"height":2})");
  Pose pose{{1, 2, 3}, {0, 0, 0, 1}};
  EXPECT_EQ(core::Marshal(ToJson(pose)), R"({"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0,"w":1}})");

  // Decoding gives back what was written.
  auto pose_back = PoseFromJson(ToJson(pose));
  ASSERT_TRUE(pose_back);
  EXPECT_EQ(core::Marshal(ToJson(*pose_back)), core::Marshal(ToJson(pose)));
  for (const auto& bounds : {b, c, Bounds{}}) {
    auto back = BoundsFromJson(ToJson(bounds));
    ASSERT_TRUE(back);
    EXPECT_EQ(core::Marshal(ToJson(*back)), core::Marshal(ToJson(bounds)));
  }
  // The stored default '{}' and absent members give zero values; unknown keys are ignored.
  auto empty = PoseFromJson(core::Json::object());
  ASSERT_TRUE(empty);
  // The decoded default is all zeros and not the identity, so validatePose would refuse it for its
  // norm.
  EXPECT_EQ(empty->orientation.w, 0);
  auto extra = BoundsFromJson(core::Json::parse(R"({"kind":"box","size":{"x":1,"y":1,"z":1},"color":"red"})"));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->size);
  // Wrong types fail, naming the record and the key.
  struct Bad {
    // Chooses the decoder: PoseFromJson when true, BoundsFromJson when false.
    bool pose;
    std::string json;
    std::string message;
  };
  // An error in a nested value names the innermost record, so a bad x inside a pose or a point
  // list reads Position.x, without the outer path.
  for (const auto& c : std::vector<Bad>{
           {true, R"({"position":{"x":"1"}})", "Position.x: expected a number, got a string"},
           {true, "[]", "Pose: expected a JSON object, got a list"},
           {false, R"({"kind":3})", "Bounds.kind: expected a string, got the number 3"},
           {false, R"({"points":{}})", "Bounds.points: expected a list, got an object"},
           {false, R"({"points":[{"x":true}]})", "Position.x: expected a number, got a boolean"},
       }) {
    const auto value = core::Json::parse(c.json);
    // Stays in place if decoding wrongly succeeds, so the comparison below fails with a readable
    // text.
    std::string message = "(no error)";
    if (c.pose) {
      if (auto r = PoseFromJson(value); !r) message = r.error().Message();
    } else {
      if (auto r = BoundsFromJson(value); !r) message = r.error().Message();
    }
    EXPECT_EQ(message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace talveron::store
