// The approval gate alone (schemas, validation, the approval rule) and in
// a built agent (refusals as results, the approval interrupt and its
// resume from the checkpoint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/framework/checkpoint.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/agent/runner/tool_adapter.h"
#include "internal/security/approval_info.h"
#include "internal/security/middleware.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/scope.h"
#include "internal/tool/tool_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::security {
namespace {

using agent::runner::EventKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Defaults to low risk and a schema that takes any object, so a test spells out only what it is
// about. The namespace is the text before the first dot: "robot.move" gives "robot". A name
// without a dot, such as "execute", is its own namespace, because find returns npos and substr
// then takes the whole string.
tool::Definition Def(std::string name, std::string risk = "low", std::string schema = R"({"type":"object"})") {
  tool::Definition def;
  def.namespace_name = name.substr(0, name.find('.'));
  // Must follow the line above, which still reads name.
  def.name = std::move(name);
  def.description = "test";
  def.parameters_json = std::move(schema);
  def.annotations.risk = std::move(risk);
  return def;
}

// Makes a gate for "agent-1". EXPECT_TRUE does not end the test, so a failed construction is
// recorded with its message and a null pointer is returned.
std::shared_ptr<Middleware> Gate(const std::vector<tool::Definition>& defs, std::vector<std::string> patterns = {},
                                 const log::Logger* logger = nullptr) {
  auto gate = NewMiddleware(defs, std::move(patterns), "agent-1", logger);
  EXPECT_TRUE(gate.has_value()) << (gate ? "" : gate.error().Message());
  return gate ? *gate : nullptr;
}

// Puts an execution scope into a background context. With bound set, it fills the four ids that
// robot.run needs to go unasked; run_kind must also be "task_execution" for that.
core::Context WithScope(std::string run_kind, std::string execution_mode = "", bool bound = false) {
  tool::ExecutionScope scope;
  scope.run_kind = std::move(run_kind);
  scope.session_id = "sess-1";
  scope.project_id = "proj-1";
  scope.workspace_root = "/tmp/ws";
  scope.execution_mode = std::move(execution_mode);
  if (bound) {
    scope.workflow_id = "wf-1";
    scope.task_id = "task-1";
    scope.subtask_id = "sub-1";
    scope.robot_id = "robot-1";
  }
  return tool::WithExecutionScope(core::Context::Background(), std::move(scope));
}

// Only the prefix is compared, because the cause after the colon comes from the parser or the
// schema compiler. The empty and the cut-off text fail in parsing; the misspelt type and the
// remote reference are valid JSON and fail in compiling.
TEST(CompileToolSchema, NamesEachKindOfFailure) {
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "工具 \"x\" 的参数 schema 不是合法 JSON: "},
           {"{\"type\":", "工具 \"x\" 的参数 schema 不是合法 JSON: "},
           {R"({"type":"objekt"})", "工具 \"x\" 的参数 schema 编译失败: "},
           {R"({"$ref":"https://example.com/remote.json"})", "工具 \"x\" 的参数 schema 编译失败: "},
       }) {
    SCOPED_TRACE(c.text);
    auto schema = CompileToolSchema("x", c.text);
    ASSERT_FALSE(schema.has_value());
    EXPECT_THAT(schema.error().Message(), StartsWith(c.want));
  }
  // The same tool name with a sound schema compiles, so the failures above come from the texts.
  EXPECT_TRUE(CompileToolSchema("x", R"({"type":"object","properties":{"n":{"type":"integer"}}})").has_value());
}

// The definition "a" is sound and comes first, yet one bad schema after it means no gate at all.
TEST(NewMiddleware, TheFirstBadSchemaFailsTheGate) {
  auto bad_json = NewMiddleware({Def("a"), Def("x", "low", "{nope")}, {}, "agent-1", nullptr);
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_THAT(bad_json.error().Message(), StartsWith("工具 \"x\" 的参数 schema 不是合法 JSON: "));
  // Valid JSON this time, so it gets past the parser and fails in the compiler: "minimum" has to
  // be a number.
  auto bad_schema = NewMiddleware({Def("x", "low", R"({"minimum":"zero"})")}, {}, "agent-1", nullptr);
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_THAT(bad_schema.error().Message(), StartsWith("工具 \"x\" 的参数 schema 编译失败: "));
}

// The speed is required and at most 2: 1.5 passes, 5 exceeds the maximum, and empty arguments,
// read as {}, lack the key. The same empty text satisfies system.time, whose schema asks only for
// an object.
TEST(Validate, ArgumentsAgainstTheToolSchema) {
  auto gate =
      Gate({Def("robot.move", "low",
                R"({"type":"object","properties":{"speed":{"type":"number","maximum":2}},"required":["speed"]})"),
            Def("system.time")});
  EXPECT_TRUE(gate->Validate("system.time", ""));  // empty counts as {}
  EXPECT_TRUE(gate->Validate("robot.move", R"({"speed":1.5})"));
  auto not_json = gate->Validate("robot.move", "{bad");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().Message(), StartsWith("参数不是合法 JSON: "));
  auto too_fast = gate->Validate("robot.move", R"({"speed":5})");
  ASSERT_FALSE(too_fast);
  EXPECT_THAT(too_fast.error().Message(), StartsWith("参数不满足工具 \"robot.move\" 的 schema: "));
  // The report points to the member that failed, which is what the model needs to correct its
  // call.
  EXPECT_THAT(too_fast.error().Message(), HasSubstr("/speed"));
  auto missing = gate->Validate("robot.move", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("参数不满足工具 \"robot.move\" 的 schema: "));
}

// The gate knows no tools here, because NeedsApproval reads only the context, the definition
// passed in and the patterns. Several cases set a scope rule against a risk or a pattern that
// would decide otherwise, which pins the order of the rules.
TEST(NeedsApproval, TheSevenRowsInOrder) {
  // "artifact" and "*" are near misses on purpose: they show that neither reaches "artifact.get",
  // while "robot.*" and "artifact.put" do match.
  auto gate = Gate({}, {"robot.*", "artifact", "*", "artifact.put"});
  const core::Context none = core::Context::Background();
  struct Case {
    std::string label;
    core::Context ctx;
    tool::Definition def;
    bool want;
  };
  const std::vector<Case> cases = {
      // 1: execute decides by the execution mode alone, even at high risk.
      {"execute auto", WithScope("conversation", "auto"), Def("execute", "high"), false},
      {"execute full", WithScope("conversation", "full"), Def("execute", "critical"), false},
      {"execute ask", WithScope("conversation", "ask"), Def("execute"), true},
      {"execute empty mode", WithScope("conversation"), Def("execute"), true},
      // 2: execute_host only in full mode.
      {"execute_host auto", WithScope("conversation", "auto"), Def("execute_host"), true},
      {"execute_host full", WithScope("conversation", "full"), Def("execute_host", "high"), false},
      // 3: robot.run in a bound task execution run only.
      {"robot.run conversation", WithScope("conversation"), Def("robot.run"), true},
      {"robot.run bound task", WithScope("task_execution", "", true), Def("robot.run", "critical"), false},
      {"robot.run unbound task", WithScope("task_execution"), Def("robot.run"), true},
      // 4: robot.stop never, despite the pattern robot.*.
      {"robot.stop", WithScope("conversation"), Def("robot.stop", "high"), false},
      // Without a scope the four are ordinary tools.
      {"execute without scope", none, Def("execute"), false},
      {"robot.stop without scope", none, Def("robot.stop"), true},
      // 5: risk.
      {"risk high", none, Def("map.query", "high"), true},
      {"risk critical", none, Def("map.query", "critical"), true},
      {"risk medium", none, Def("map.query", "medium"), false},
      // 6: patterns.
      {"robot.* matches robot.get", none, Def("robot.get"), true},
      {"artifact does not match artifact.get", none, Def("artifact.get"), false},
      {"artifact.put named", none, Def("artifact.put"), true},
      {"a lone * matches only *", none, Def("*"), true},
      // 7: nothing else.
      {"plain", none, Def("system.time"), false},
  };
  // The label names the case, and EXPECT lets the loop go on, so one run reports each case that
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(gate->NeedsApproval(c.ctx, c.def), c.want) << c.label;
  }
  // "artifact" alone does not reach "artifact.put".
  EXPECT_FALSE(Gate({}, {"artifact"})->NeedsApproval(none, Def("artifact.put")));
}

// A log sink that keeps the records.
class Lines final : public log::Writer {
 public:
  // Takes the lock because a logger may be used from several threads. A line that does not parse
  // as JSON is dropped, and the tests notice it as a missing message.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    auto json = core::Parse(line);
    if (json) records_.push_back(*json);
  }
  // Gives the message texts in the order they were written, so tests can compare the gate's
  // decisions as a sequence.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r["msg"].get<std::string>());
    return out;
  }
  std::vector<core::Json> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Json> records_;
};

// An agent whose tools come from a registry and pass the gate; the
// interrupted run is kept in a run session of a test store.
class GateAgentTest : public ::testing::Test {
 protected:
  // Run and Resume both work under the id "run-a", so its session is created before a test body
  // starts.
  void SetUp() override {
    store::RunSession run;
    run.id = "run-a";
    run.status = "running";
    run.agent_name = "probe";
    ASSERT_TRUE(store::Runs(*ts_).CreateRunSession(run));
  }

  // Offers the tools named, defines the gate over defs.
  agent::runner::AgentConfig Config(const std::vector<tool::Definition>& offered,
                                    const std::vector<tool::Definition>& defined,
                                    std::vector<agent::kernel::MockReply> script) {
    // The offered tools are those the model can call, the defined ones those the gate knows.
    // Separate lists let a test offer a tool that the gate has no definition of.
    for (const auto& def : offered) {
      if (registry_->Get(def.name)) continue;  // a rebuilt agent, as after a restart
      EXPECT_TRUE(registry_->Register(std::make_shared<tool::FuncTool>(
          def, [this, name = def.name](const core::Context&, std::string_view args) -> core::Result<std::string> {
            // Counts real executions across all tools of the fixture, which tells a refusal from a
            // tool that ran.
            ++runs_;
            return "ran " + name + " " + std::string(args);
          })));
    }
    auto adapted = agent::runner::AdaptTools(offered, executor_);
    EXPECT_TRUE(adapted.has_value());
    auto model = std::make_shared<agent::kernel::MockChatModel>();
    // Each built agent gets a new model that starts at the beginning of its script, so a resumed
    // agent needs a script without the replies already used.
    model->SetScript(std::move(script));
    agent::runner::AgentConfig config;
    config.name = "agent-1";
    config.model = model;
    config.tools = *adapted;
    // The gate logs to logger_ and so into lines_, while the agent gets the test store's logger
    // below. That keeps Messages() to the gate's own records.
    config.safety = Gate(defined, {}, &logger_);
    config.store = areas_.Areas();
    config.logger = std::make_shared<log::Logger>(ts_.logger);
    return config;
  }

  // Collects events until the stream has no more. A stream that failed to open is recorded as a
  // test failure and gives an empty list.
  std::vector<agent::runner::Event> Drain(core::Result<agent::runner::EventStream> stream) {
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Message());
    std::vector<agent::runner::Event> events;
    if (!stream) return events;
    while (auto event = stream->Next()) events.push_back(std::move(*event));
    return events;
  }

  std::vector<agent::runner::Event> Run(const agent::runner::AgentConfig& config, const core::Context& ctx) {
    auto runner = agent::runner::BuildAgent(ctx, config);
    EXPECT_TRUE(runner.has_value());
    // The checkpoint goes under the same id that Resume reads from.
    return Drain((*runner)->RunWithCheckpoint(ctx, {}, "go", "run-a"));
  }

  // Builds a new runner instead of reusing the one that stopped, so the interrupted run has to be
  // picked up from its checkpoint. The data maps interrupt ids to answers.
  std::vector<agent::runner::Event> Resume(const agent::runner::AgentConfig& config, const core::Context& ctx,
                                           agent::framework::ResumeData data) {
    auto runner = agent::runner::BuildAgent(ctx, config);
    EXPECT_TRUE(runner.has_value());
    return Drain((*runner)->Resume(ctx, "run-a", std::move(data)));
  }

  // Plain integers keep the expected sequences short. They follow the numeric values of EventKind,
  // so renumbering that enum means changing the expectations too.
  static std::vector<int> Kinds(const std::vector<agent::runner::Event>& events) {
    std::vector<int> kinds;
    for (const auto& e : events) kinds.push_back(static_cast<int>(e.kind));
    return kinds;
  }

  // The order of these members matters: areas_ uses the store, executor_ the registry and logger_
  // the sink, so each has to be declared after what it is built from.
  store::TestStore ts_ = store::OpenTestStore();
  agent::runner::TestStoreAreas areas_{*ts_};
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<tool::Executor> executor_ = std::make_shared<tool::Executor>(registry_, core::SystemClock());
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, lines_);
  std::atomic<int> runs_{0};
};

// A model turn without text that makes one tool call. The name is the spelling the model uses,
// with an underscore for the dot: "robot_run" reaches the tool "robot.run".
agent::kernel::MockReply Calls(std::string id, std::string name, std::string args) {
  return agent::kernel::MockReply{"",
                                  {agent::kernel::FunctionToolCall(std::move(id), std::move(name), std::move(args))}};
}

// One turn makes two bad calls: "x" is offered but not defined for the gate, and "robot_move" is
// defined but gets broken JSON. Both are refused, and the model still gets its next turn and says
// "done".
TEST_F(GateAgentTest, RefusalsAreResultsAndTheRunGoesOn) {
  auto config = Config({Def("x"), Def("robot.move")}, {Def("robot.move")},
                       {agent::kernel::MockReply{"",
                                                 {agent::kernel::FunctionToolCall("c1", "x", "{}"),
                                                  agent::kernel::FunctionToolCall("c2", "robot_move", "{bad")}},
                        agent::kernel::MockReply{"done", {}}});
  auto events = Run(config, core::Context::Background());
  // The two 4s carry the results in call order. A stopped run would end in 7 instead.
  ASSERT_THAT(Kinds(events), ElementsAre(3, 3, 4, 4, 1, 5));
  EXPECT_EQ(events[2].text,
            R"({"ok":false,"error":{"code":"UNKNOWN_TOOL","message":"工具 \"x\" 未登记","retryable":false}})");
  // Parsed instead of compared whole, because the message ends with the JSON parser's own cause.
  auto refusal = core::Parse(events[3].text);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ((*refusal)["error"]["code"], "PARAM_VIOLATION");
  EXPECT_THAT((*refusal)["error"]["message"].get<std::string>(), StartsWith("参数不是合法 JSON: "));
  EXPECT_EQ((*refusal)["error"]["retryable"], false);
  // Neither refused call reached its tool.
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_THAT(lines_->Messages(), ElementsAre("工具不在门禁清单，按拒绝处理", "工具调用被参数校验拦截"));
  auto records = lines_->Records();
  EXPECT_EQ(records[0]["tool"], "x");
  EXPECT_EQ(records[0]["call_id"], "c1");
  EXPECT_EQ(records[1]["tool"], "robot.move");
  EXPECT_THAT(records[1]["error"].get<std::string>(), StartsWith("参数不是合法 JSON: "));
}

// Stops one robot.run call for approval, then answers it in turn with a text, false and true. The
// original checkpoint bytes are written back before the second and third answers, so that these
// start from the same stopped run.
TEST_F(GateAgentTest, AnApprovalStopsTheRunAndTheAnswerDecidesAfterARestart) {
  const auto script = std::vector<agent::kernel::MockReply>{Calls("c1", "robot_run", R"({"skill":"wave"})"),
                                                            agent::kernel::MockReply{"done", {}}};
  // A resumed run already has its tool call, so the new model is asked only for the closing reply.
  const auto done = std::vector<agent::kernel::MockReply>{agent::kernel::MockReply{"done", {}}};
  auto config = Config({Def("robot.run")}, {Def("robot.run")}, script);
  const core::Context ctx = WithScope("conversation");
  auto first = Run(config, ctx);
  ASSERT_THAT(Kinds(first), ElementsAre(3, 7));
  ASSERT_EQ(first[1].interrupts.size(), 1u);
  const std::string id = first[1].interrupts[0].id;
  // The pointer form of any_cast yields null for another type, which the next line reports instead
  // of an exception.
  const auto* info = std::any_cast<ApprovalInfo>(&first[1].interrupts[0].info);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (ApprovalInfo{"agent-1", "robot.run", "robot", "low", "是否批准执行 robot.run（风险等级：low）？",
                                 R"({"skill":"wave"})"}));
  EXPECT_EQ(runs_.load(), 0);

  // The saved checkpoint holds the information under its registered name.
  auto bytes = *store::Runs(*ts_).GetRunCheckpoint("run-a");
  // Checked before the dereferences below; the same bytes are written back later for the other
  // answers.
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, HasSubstr("\"type\":\"security.approval_info\""));
  // Decoding relies on the registration made by NewMiddleware: the information comes back as a
  // typed ApprovalInfo equal to the one raised.
  auto decoded = agent::framework::DecodeCheckpoint(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::any_cast<ApprovalInfo>(decoded->RootPoints()[0].info), *info);

  // Text instead of a boolean: the call stops again, without information.
  auto again = Resume(config, ctx, {{id, std::string("yes")}});
  // A lone 7 means that the run stopped again before a tool result or a model turn.
  ASSERT_THAT(Kinds(again), ElementsAre(7));
  // The id stays the same, so a later answer can still be addressed to it.
  EXPECT_EQ(again[0].interrupts[0].id, id);
  EXPECT_FALSE(again[0].interrupts[0].info.has_value());

  // Rejected: the refusal is the result, the tool never ran.
  ASSERT_TRUE(store::Runs(*ts_).SaveRunCheckpoint("run-a", *bytes));
  // Model and gate are new here, but the registry is the fixture's, so Config skips registering
  // robot.run a second time.
  auto rejected = Resume(Config({Def("robot.run")}, {Def("robot.run")}, done), ctx, {{id, false}});
  ASSERT_THAT(Kinds(rejected), ElementsAre(4, 1, 5));
  EXPECT_EQ(
      rejected[0].text,
      R"({"ok":false,"error":{"code":"APPROVAL_REJECTED","message":"操作未获批准（拒绝或超时），robot.run 未执行","retryable":false}})");
  EXPECT_EQ(runs_.load(), 0);

  // Approved: the tool's own result.
  ASSERT_TRUE(store::Runs(*ts_).SaveRunCheckpoint("run-a", *bytes));
  auto approved = Resume(Config({Def("robot.run")}, {Def("robot.run")}, done), ctx, {{id, true}});
  ASSERT_THAT(Kinds(approved), ElementsAre(4, 1, 5));
  EXPECT_EQ(approved[0].text, R"(ran robot.run {"skill":"wave"})");
  // One execution in the whole test: only the approved resume reached the tool.
  EXPECT_EQ(runs_.load(), 1);
  // Three messages for four passes through the gate, because the resume with a text stops again
  // without logging.
  EXPECT_THAT(lines_->Messages(),
              ElementsAre("危险工具调用，发起审批中断", "审批未通过，取消工具调用", "审批通过，放行工具调用"));
}

// High risk alone would ask. The bound scope decides first for robot.run, so no 7 appears and the
// tool's own result follows the call.
TEST_F(GateAgentTest, ABoundTaskExecutionRunsRobotRunWithoutAsking) {
  auto config = Config({Def("robot.run", "high")}, {Def("robot.run", "high")},
                       {Calls("c1", "robot_run", "{}"), agent::kernel::MockReply{"done", {}}});
  auto events = Run(config, WithScope("task_execution", "", true));
  ASSERT_THAT(Kinds(events), ElementsAre(3, 4, 1, 5));
  EXPECT_EQ(events[1].text, "ran robot.run {}");
  EXPECT_THAT(lines_->Messages(), ElementsAre("工具调用放行"));
}

// The first definition has low risk and would let the call run, so ending in 7 shows that the
// "high" one took its place. No scope is set, and map.query has no rule of its own, so the risk
// decides.
TEST_F(GateAgentTest, TheLaterOfTwoDefinitionsDecides) {
  auto config = Config({Def("map.query")}, {Def("map.query", "low"), Def("map.query", "high")},
                       {Calls("c1", "map_query", "{}"), agent::kernel::MockReply{"done", {}}});
  auto events = Run(config, core::Context::Background());
  ASSERT_THAT(Kinds(events), ElementsAre(3, 7));
}

}  // namespace
}  // namespace talveron::security
