// The definitions of the robot tools and their registration.
#include <gtest/gtest.h>

#include "internal/agent/robottools/register.h"
#include "internal/agent/robottools/robottools_testing.h"
#include "internal/tool/registry.h"

namespace talveron::agent::robottools {
namespace {

using RobotToolsRegisterTest = RobotToolsTest;

// Pins the definitions word for word, since names, descriptions and parameter schemas are what a
// model works from when it calls a tool. Any change to them has to be repeated here on purpose.
TEST_F(RobotToolsRegisterTest, DefinitionsAsTheModelSeesThem) {
  struct Case {
    tool::Tool& tool;
    const char* name;
    const char* risk;
    int timeout_s;
    bool idempotent;
    const char* properties;
    const char* required;  // "null" when none
    const char* description;
  } cases[] = {
      {get_, "robot.get", "low", 0, true,
       R"({"include_details":{"type":"boolean","default":false},"skill_name":{"type":"string","minLength":1},)"
       R"("skill_version":{"type":"string","minLength":1},"execution_id":{"type":"string"},)"
       R"("after_sequence":{"type":"integer","minimum":0}})",
       "null",
       "默认返回精简 Robot 在线事实、已装 Skill 摘要、当前 Task/Run/Execution/步骤与只读 physical_state。"
       "physical_state 为 unavailable/stale 时不能据此判断当前携物；holding_object=null 不能证明双工具空载。"
       "include_details仅在未指定skill_name的非Task诊断中返回完整Robot配置；指定skill_name只返回该Skill契约，"
       "不附带全量Ability。执行前缺少准确契约时按需传 skill_name 获取 skill_contract，不得猜字段；"
       "skill_version 省略仅能解析当前 Robot 唯一已安装启用版本，不使用 Registry latest。"
       "按 execution_id 可查询本 Project 此 Robot 的完整执行结果、图像引用与分页事件。"},
      {run_, "robot.run", "high", 900, false,
       R"({"skill_name":{"type":"string"},"skill_version":{"type":"string"},"input":{"type":"object"}})",
       R"(["skill_name","skill_version","input"])",
       "在当前 Robot 上调用一个已安装 Skill；使用准确 skill_version 与契约字段，缺少契约时先 "
       "robot.get(skill_name)。Task 返回 Execution ID；直接请求等待该执行结束或需要处理的状态，"
       "再依据实际结果选择后续技能。忙碌时不会排队，不得重放旧参数。"},
      {stop_, "robot.stop", "high", 0, true, R"({"execution_id":{"type":"string"},"reason":{"type":"string"}})",
       R"(["execution_id","reason"])", "请求当前 Project 中明确 Robot Execution 安全停止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool::Definition def = c.tool.Def();
    EXPECT_EQ(def.name, c.name);
    EXPECT_EQ(def.namespace_name, "robot");
    EXPECT_EQ(def.description, c.description);
    EXPECT_EQ(def.annotations.risk, c.risk);
    // Only robot.run declares a timeout, 900 seconds; for the other two the field must be zero.
    EXPECT_EQ(def.annotations.timeout, core::Duration(std::chrono::seconds(c.timeout_s)));
    EXPECT_EQ(def.annotations.idempotent, c.idempotent);
    EXPECT_FALSE(def.annotations.streaming);
    auto schema = core::Parse(def.parameters_json);
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)["type"], "object");
    // Both sides are text, so the order of the properties and of the keys within each one is
    // checked too, not just their content.
    EXPECT_EQ(core::Marshal((*schema)["properties"]), c.properties);
    // A schema without "required" yields a null Json, which is written as "null"; this is how the
    // table says that robot.get has no mandatory argument.
    EXPECT_EQ(core::Marshal(schema->value("required", core::Json())), c.required);
    // Every tool must reject arguments its schema does not name.
    EXPECT_EQ((*schema)["additionalProperties"], false);
  }
}

// A tool with nothing but a name.
class NamedTool final : public tool::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tool::Definition Def() const override { return {name_, "robot", "stand-in", "{}", {}}; }
  core::Result<std::string> Run(const core::Context&, std::string_view) override { return std::string(); }

 private:
  std::string name_;
};

TEST_F(RobotToolsRegisterTest, RegistersGetRunStopInThisOrderUpToTheFirstClash) {
  tool::Registry registry;
  ASSERT_TRUE(RegisterRobotTools(registry, robots_, {&areas_.executions, &areas_.admission, &areas_.workflows}));
  std::vector<std::string> names;
  // Collected in the order the registry lists them and compared unsorted, so the sequence get,
  // run, stop is part of the check.
  for (const auto& def : registry.List()) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string>{"robot.get", "robot.run", "robot.stop"}));

  tool::Registry taken;
  // Taking the middle name makes both sides of the failure visible: robot.get is registered before
  // the clash and stays, while robot.stop comes after it and is never reached.
  ASSERT_TRUE(taken.Register(std::make_shared<NamedTool>("robot.run")));
  auto clash = RegisterRobotTools(taken, robots_, {&areas_.executions, &areas_.admission, &areas_.workflows});
  ASSERT_FALSE(clash);
  // The message is the registry's own, which shows that the error is passed on unchanged.
  EXPECT_EQ(clash.error().Message(), "工具 \"robot.run\" 重复注册");
  EXPECT_NE(taken.Get("robot.get"), nullptr);
  EXPECT_EQ(taken.Get("robot.stop"), nullptr);
  // The refused registration must not have replaced the tool that already held the name.
  EXPECT_EQ(taken.Get("robot.run")->Def().description, "stand-in");
}

}  // namespace
}  // namespace talveron::agent::robottools
