/*
 * Checks the registry, the definition text and the name predicates through their public functions.
 * Most registry cases fill a fresh registry with stub tools and compare the names it lists, so
 * they check both membership and order. The table-driven cases run one body per row and, where
 * rows could be confused, print the row's input on failure.
 */
#include "internal/tool/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/tool/names.h"
#include "internal/tool/tool_testing.h"

namespace talveron::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of defs, so comparing the result with ElementsAre also checks the sorting.
std::vector<std::string> Names(const std::vector<Definition>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

// Accepts empty texts, which the refusal cases need; timeout and the two flags stay at their
// defaults until a test sets them.
Definition Def(std::string name, std::string namespace_name, std::string description, std::string parameters_json,
               std::string risk) {
  Definition def;
  def.name = std::move(name);
  def.namespace_name = std::move(namespace_name);
  def.description = std::move(description);
  def.parameters_json = std::move(parameters_json);
  def.annotations.risk = std::move(risk);
  return def;
}

// A registry holding tools of the given names, each in the namespace before
// its first dot.
std::shared_ptr<Registry> RegistryOf(const std::vector<std::string>& names) {
  auto reg = std::make_shared<Registry>();
  for (const auto& name : names) {
    // A name without a dot becomes its own namespace, because find gives npos and substr then
    // takes the whole text: "robot.run" goes into "robot", and "systems" into "systems". EXPECT is
    // used since the ASSERT macros need a function that returns void.
    EXPECT_TRUE(reg->Register(MakeTool(name, name.substr(0, name.find('.')))).has_value()) << name;
  }
  return reg;
}

TEST(DefinitionTest, FormatShowsEveryFieldInOrder) {
  Definition def = Def("robot.run", "robot", "run a skill", R"({"type":"object"})", "high");
  // 90 seconds must come out as 1m30s, so the duration is split into units and not shown as a bare
  // count.
  def.annotations.timeout = std::chrono::seconds(90);
  def.annotations.streaming = true;
  EXPECT_EQ(FormatDefinition(def),
            R"({Name:robot.run Namespace:robot Description:run a skill ParametersJSON:{"type":"object"} )"
            "Annotations:{Risk:high Timeout:1m30s Streaming:true Idempotent:false}}");
  // An empty definition still shows each label, with nothing after the empty texts and 0s for the
  // timeout.
  EXPECT_EQ(FormatDefinition(Definition{}),
            "{Name: Namespace: Description: ParametersJSON: Annotations:{Risk: Timeout:0s Streaming:false "
            "Idempotent:false}}");
}

TEST(RegistryTest, RegisterRefusesAnIncompleteContract) {
  struct Case {
    std::string name, namespace_name, description;
  };
  // Each row leaves exactly one of the three required texts empty, so each check has to refuse by
  // itself.
  for (const Case& c : std::vector<Case>{{"robot.run", "robot", ""}, {"", "robot", "d"}, {"robot.run", "", "d"}}) {
    Registry reg;
    Definition def = Def(c.name, c.namespace_name, c.description, "{}", "high");
    // A null run function is enough here, as Register reads only the definition and does not run
    // the tool.
    auto st = reg.Register(std::make_shared<FuncTool>(def, nullptr));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "工具契约不完整（name/namespace/description 必填）: " + FormatDefinition(def));
    // The registry is new for each row, so an empty list shows that the refused tool was not
    // stored.
    EXPECT_THAT(reg.List(), IsEmpty());
  }

  // The whole definition is shown, annotations included.
  Registry reg;
  Definition def = Def("robot.run", "robot", "", "{}", "high");
  auto st = reg.Register(std::make_shared<FuncTool>(def, nullptr));
  ASSERT_FALSE(st.has_value());
  // Written out in full instead of built with FormatDefinition, so a change in that function's
  // output shows up here too.
  EXPECT_EQ(st.error().Message(),
            "工具契约不完整（name/namespace/description 必填）: {Name:robot.run Namespace:robot Description: "
            "ParametersJSON:{} Annotations:{Risk:high Timeout:0s Streaming:false Idempotent:false}}");
  // A null pointer has to be refused before Def is called on it.
  EXPECT_FALSE(reg.Register(nullptr).has_value());
}

TEST(RegistryTest, DuplicateNameFailsAndKeepsTheFirst) {
  Registry reg;
  auto first = MakeTool("robot.run", "robot");
  ASSERT_TRUE(reg.Register(first).has_value());
  // The second tool differs in namespace, which shows that the name alone decides what counts as a
  // duplicate.
  auto st = reg.Register(MakeTool("robot.run", "other"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "工具 \"robot.run\" 重复注册");
  // Compares pointers, so a replacement by an equal-looking tool would fail.
  EXPECT_EQ(reg.Get("robot.run"), first);
  EXPECT_THAT(Names(reg.List()), ElementsAre("robot.run"));
  EXPECT_EQ(reg.Get("robot.stop"), nullptr);
}

TEST(RegistryTest, ListAndByNamespaceSortByName) {
  auto reg = RegistryOf({"system.time", "artifact.get", "robot.run", "robot.get", "robotics.x"});
  // "robot.run" comes before "robotics.x" because the names first differ at the sixth character,
  // where '.' is a smaller byte than 'i'.
  EXPECT_THAT(Names(reg->List()), ElementsAre("artifact.get", "robot.get", "robot.run", "robotics.x", "system.time"));
  EXPECT_THAT(Names(reg->ByNamespace("robot")), ElementsAre("robot.get", "robot.run"));
  // The namespace is compared whole, so a mere beginning of "robot" finds nothing.
  EXPECT_THAT(reg->ByNamespace("rob"), IsEmpty());
  EXPECT_EQ(reg->List()[0].description, "test tool artifact.get");
}

TEST(RegistryTest, MatchNamespaces) {
  // Registered out of order and with two undotted names, to tell prefix patterns from exact ones
  // and to show that results are sorted.
  auto reg = RegistryOf({"system.time", "robot.run", "system.echo", "robot.get", "systems", "robot"});
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{"*"}, {}},
           {{"system.*", "robot.get"}, {"robot.get", "system.echo", "system.time"}},
           {{"system*"}, {"system.echo", "system.time", "systems"}},
           {{"robot"}, {"robot"}},
           {{"robot.*"}, {"robot.get", "robot.run"}},
           {{}, {}},
           {{"nothing.*", "x"}, {}},
       }) {
    // Results follow list order, not pattern order: {"system.*", "robot.get"} yields "robot.get"
    // first. An empty pattern list selects nothing.
    EXPECT_EQ(Names(reg->MatchNamespaces(c.patterns)), c.want) << ::testing::PrintToString(c.patterns);
  }
  // "*" matches only a tool that is named "*".
  ASSERT_TRUE(reg->Register(MakeTool("*", "star")).has_value());
  // The other six tools are still registered, so a wildcard reading of "*" would return seven
  // names.
  EXPECT_THAT(Names(reg->MatchNamespaces({"*"})), ElementsAre("*"));
}

TEST(NamesTest, NamespaceMatch) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"robot.run", {"robot.*"}, true},
           {"robot.", {"robot.*"}, true},  // the name may equal the prefix
           {"robot", {"robot.*"}, false},
           {"robot.run", {"robot"}, false},
           {"robot", {"robot"}, true},
           {"systems", {"system*"}, true},
           {"system.time", {"system*"}, true},
           {"anything", {"*"}, false},
           {"*", {"*"}, true},
           {"a.b", {"x", "a.*"}, true},
           {"a.b", {}, false},
       }) {
    EXPECT_EQ(NamespaceMatch(c.name, c.patterns), c.want) << c.name << " " << ::testing::PrintToString(c.patterns);
  }
}

TEST(NamesTest, PlanningPredicates) {
  struct Case {
    std::string name;
    bool planning, conversation_plan;
  };
  // "system." passes on the bare prefix while "system" lacks the dot and fails. The two predicates
  // differ only in the rows for "plan.suggest" and "robot.get".
  for (const Case& c : std::vector<Case>{
           {"system.time", true, true},
           {"system.", true, true},
           {"system", false, false},
           {"artifact.get", true, true},
           {"artifact.list", true, true},
           {"artifact.register", false, false},
           {"map.query", true, true},
           {"interaction.ask", true, true},
           {"plan.suggest", false, true},
           {"robot.get", false, true},
           {"robot.run", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(PlanningToolAllowed(c.name), c.planning) << c.name;
    EXPECT_EQ(ConversationPlanToolAllowed(c.name), c.conversation_plan) << c.name;
  }
}

}  // namespace
}  // namespace talveron::tool
