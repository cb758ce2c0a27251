// The runtimes of purpose runs in process: what each purpose is limited to,
// how it is guarded, and what it keeps of the agent's profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/builtin/register.h"
#include "internal/agent/builtin/store_areas_testing.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/agent/runtime/tool_policies.h"
#include "internal/agent/team/team.h"
#include "internal/event/bus.h"
#include "internal/skill/skill_store.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store_testing.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime {
namespace {

namespace fs = std::filesystem;

// Checks purpose runs against a real Service built over a test store, copied agent templates and a
// mock model. SetUp assembles the default team and creates conversation "cs-1", and the tests then
// call Prepare and inspect the config and derived profile that come back. One table covers the
// purposes chosen by mode or by planning, while separate tests cover robot execution, unrestricted
// workers, refused agents and the repetition guard. The model factory records the reasoning effort
// of each endpoint it is given, which is how the tests see a setting that the config does not
// show. The empty skill store here serves only as an override to be recognised by its address.
class NoSkills final : public skill::SkillStore {
 public:
  std::optional<skill::Skill> Get(std::string_view) const override { return std::nullopt; }
  std::vector<skill::Skill> List() const override { return {}; }
  std::string Summary() const override { return ""; }
};

// Members are destroyed in reverse order of declaration, so service_ goes before bus_, whose
// address it was given, and before the store areas and the store declared above them. Keep that
// order when adding members.
class PurposeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_dir_.path() / "agents", fs::copy_options::recursive);
    config::LLMConfig llm;
    // The only provider is also the default, so a conversation without a model choice of its own
    // resolves to it.
    llm.Default = "reasoner";
    config::LLMProviderConfig reasoner;
    reasoner.Component = "mock";
    reasoner.Model = "mock-reasoner";
    // Listing "reasoning_effort" is what lets a robot execution run set its effort; without it the
    // builder would leave the options alone and the "low" check below would fail.
    reasoner.Capabilities = {"text", "reasoning_effort"};
    llm.Providers["reasoner"] = reasoner;
    auto registry = llm::Registry::Load(llm);
    ASSERT_TRUE(registry) << registry.error().Message();
    auto project = store::Projects(*st_).EnsureDefaultProject("u1");
    ASSERT_TRUE(project) << project.error().Message();
    // Kept to compare with the workspace root of an unrestricted run, as "cs-1" is created in this
    // same project.
    workspace_ = project->workspace_root;

    // The built-in tools and stand-ins for the robot tools.
    auto tools = std::make_shared<tool::Registry>();
    ASSERT_TRUE(builtin::RegisterAll(*tools, builtin_areas_.Areas(), core::SystemClock()));
    for (const char* name : {"robot.get", "robot.run", "robot.stop"}) {
      ASSERT_TRUE(tools->Register(tool::MakeTool(name, "robot")));
    }

    Deps deps;
    deps.profiles = std::make_shared<profile::Loader>(profiles_dir_.path() / "agents");
    deps.llm = *registry;
    deps.store = areas_.Areas();
    deps.bus = &bus_;
    deps.retry_pause = &model::RealRetryPause();
    deps.logger = st_.logger;
    deps.tools.registry = tools;
    deps.tools.executor = std::make_shared<tool::Executor>(tools, core::SystemClock());
    // Stands where a real model would be built and notes the effort first. An endpoint whose
    // options lack the key is recorded as "", which differs from not being called at all.
    deps.build_model = [this](const core::Context&, const llm::Provider& endpoint,
                              const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
      std::lock_guard lock(mu_);
      efforts_.push_back(endpoint.Options.value("reasoning_effort", ""));
      return std::shared_ptr<kernel::ChatModel>(kernel::NewMockChatModel());
    };
    service_ = std::make_unique<Service>(std::move(deps), core::SystemClock());
    auto teams = team::LoadTeams(profiles_dir_.path() / "agents" / "teams");
    ASSERT_TRUE(teams) << teams.error().Message();
    ASSERT_TRUE(service_->AssembleTeam(core::Context::Background(), teams->at("default")));

    // Prepare names this id, and the project id ties the conversation to the workspace saved
    // above.
    store::ChatSession session;
    session.id = "cs-1";
    session.user_id = "u1";
    session.project_id = project->id;
    session.title = "会话";
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    ASSERT_TRUE(store::Conversations(*st_).CreateChatSession(session));
  }

  // Goes through the service rather than the builder, so the agent check and the choice of purpose
  // are tested too. With no store passed, the override is null.
  core::Result<PurposeBuild> Prepare(const std::string& agent, const std::string& run_kind,
                                     std::vector<std::string> modes,
                                     std::shared_ptr<const skill::SkillStore> skills = nullptr) {
    return service_->PreparePurposeRuntime(core::Context::Background(), "cs-1", agent, run_kind, std::move(skills),
                                           modes);
  }

  // Gives the names as the model sees them, with underscores: map.query appears as map_query.
  static std::vector<std::string> ToolNames(const runner::AgentConfig& config) {
    std::vector<std::string> names;
    for (const auto& t : config.tools) names.push_back(t->Info(core::Context::Background()).name);
    return names;
  }

  // Gives "" both when the last model had no effort set and when no model was built, so a check
  // for "" means most after a non-empty effort.
  std::string LastEffort() {
    std::lock_guard lock(mu_);
    return efforts_.empty() ? "" : efforts_.back();
  }

  store::TestStore st_ = store::OpenTestStore();
  TestStoreAreas areas_{*st_};
  builtin::TestStoreAreas builtin_areas_{*st_};
  store::TempDir profiles_dir_;
  event::Bus bus_{log::Logger::New(log::Level::kError), core::SystemClock()};
  std::unique_ptr<Service> service_;
  std::string workspace_;
  std::mutex mu_;
  std::vector<std::string> efforts_;
};

// Each row runs through the same checks. The agent and run kind matter as much as the mode:
// "robot:r1" with "task_execution" would be a robot execution run, but the first mode is matched
// earlier and makes it a decision or a recovery.
TEST_F(PurposeRuntimeTest, EachPurposeGetsItsToolsPolicySkillsAndWorkspace) {
  // Handed to every case, including those that must ignore it, so the table can tell who takes the
  // override.
  auto override_skills = std::make_shared<NoSkills>();
  enum class Policy { kNone, kPlanMode, kPlanning, kDecision };
  struct Case {
    const char* name;
    std::string agent, run_kind;
    std::vector<std::string> modes;
    std::vector<std::string> namespaces;  // the derived profile's
    std::vector<std::string> tools;       // model-side names offered
    Policy policy;
    std::set<std::string> allowed;  // of a decision policy
    std::string suffix_opening;
    bool override_skills;  // the override is the skill reader
  } cases[] = {
      {"plan conversation",
       "leader",
       "conversation",
       {"plan"},
       {"system.*", "artifact.get", "artifact.list", "map.query", "plan.suggest", "interaction.ask"},
       {"system_time", "system_echo", "system_calc", "artifact_get", "artifact_list", "map_query", "plan_suggest",
        "interaction_ask"},
       Policy::kPlanMode,
       {},
       "\n当前对话由用户显式选择了 Plan Mode。",
       false},
      {"task planning",
       "developer-1",
       "task_planning",
       {""},
       {"map.query", "interaction.ask"},
       {"map_query", "interaction_ask"},
       Policy::kPlanning,
       {},
       "\n\n当前是 Task Planning Run：",
       true},
      {"robot decision",
       "robot:r1",
       "task_execution",
       {"robot_decision"},
       {"interaction.ask"},
       {"interaction_ask"},
       Policy::kDecision,
       {"skill", "interaction.ask"},
       "\n\n当前是Robot Skill安全checkpoint的局部决策Run。",
       true},
      {"navigation decision",
       "robot:r1",
       "task_execution",
       {"robot_navigation_decision"},
       {"robot.get", "map.query", "interaction.ask"},
       {"robot_get", "map_query", "interaction_ask"},
       Policy::kDecision,
       {"skill", "interaction.ask", "robot.get", "map.query"},
       "\n\n当前是Robot Skill安全checkpoint的局部决策Run。",
       true},
      {"task recovery",
       "robot:r1",
       "task_execution",
       {"task_recovery"},
       {"robot.get", "map.query", "artifact.get", "artifact.list", "interaction.ask"},
       {"artifact_get", "artifact_list", "map_query", "robot_get", "interaction_ask"},
       Policy::kDecision,
       {"skill", "robot.get", "map.query", "artifact.get", "artifact.list", "interaction.ask"},
       "\n\n当前是已明确failed的Robot Execution恢复Run。",
       true},
      {"workflow summary",
       "leader",
       "conversation",
       {"workflow_summary"},
       {},
       {},
       Policy::kNone,
       {},
       "\n\n当前 Run 只负责总结一个已经进入终态的 Workflow。",
       false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; a failed ASSERT below ends the whole test, not just
    // this row.
    SCOPED_TRACE(c.name);
    auto built = Prepare(c.agent, c.run_kind, c.modes, override_skills);
    ASSERT_TRUE(built) << built.error().Message();
    const runner::AgentConfig& config = built->config;
    const profile::Profile& derived = *built->runtime.profile;
    // Compares order as well as content, unlike the offered tools, which are sorted on both sides
    // below.
    EXPECT_EQ(derived.tools.namespaces, c.namespaces);
    EXPECT_TRUE(derived.tools.pinned.empty());
    EXPECT_FALSE(derived.tools.tool_search);
    EXPECT_TRUE(derived.interrupt.approval_required.empty());
    // Chooses the purpose a second time from the same inputs. The fixed opening pins down which
    // text it is, since ends_with alone would also accept an empty suffix.
    const std::string suffix = PurposeInstructionSuffix(ChoosePurpose(c.run_kind, c.agent, c.modes).purpose);
    EXPECT_TRUE(suffix.starts_with(c.suffix_opening));
    EXPECT_TRUE(derived.instruction.ends_with(suffix));
    EXPECT_EQ(config.instruction, derived.instruction);
    EXPECT_EQ(config.purpose, c.run_kind);

    std::vector<std::string> tools = ToolNames(config);
    std::vector<std::string> want = c.tools;
    // For the plan conversation the pattern system.* widens to system_time, system_echo and
    // system_calc, so six namespaces give eight tools.
    std::sort(tools.begin(), tools.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tools, want);
    EXPECT_TRUE(config.return_directly.empty());
    // All the cases here are restricted, and a restricted run is given no workspace even though
    // the conversation has one.
    EXPECT_EQ(config.workspace_root, "");
    // Compares pointers, not contents. The plan conversation must take the conversation's own
    // reader and the workflow summary no store, so both expect false.
    EXPECT_EQ(config.skill_store == override_skills, c.override_skills);

    // The cast also gives null for a policy of some other type, so the case without a policy
    // checks tool_policy itself. The other cases look through the guard at the policy inside.
    const auto* guard = dynamic_cast<const NoProgressToolPolicy*>(config.tool_policy.get());
    switch (c.policy) {
      case Policy::kNone:
        EXPECT_EQ(config.tool_policy, nullptr);
        break;
      case Policy::kPlanMode:
        ASSERT_NE(guard, nullptr);
        EXPECT_NE(dynamic_cast<const ConversationPlanToolPolicy*>(&guard->Inner()), nullptr);
        break;
      case Policy::kPlanning:
        ASSERT_NE(guard, nullptr);
        EXPECT_NE(dynamic_cast<const PlanningToolPolicy*>(&guard->Inner()), nullptr);
        break;
      case Policy::kDecision: {
        ASSERT_NE(guard, nullptr);
        const auto* decision = dynamic_cast<const TaskDecisionToolPolicy*>(&guard->Inner());
        ASSERT_NE(decision, nullptr);
        // The allowed set is the row's namespaces plus "skill": the plain robot decision has
        // interaction.ask alone as a namespace and allows two names.
        EXPECT_EQ(decision->Allowed(), c.allowed);
        break;
      }
    }
  }
}

TEST_F(PurposeRuntimeTest, ARobotAgentExecutesWithFiveToolsAndALowEffort) {
  // With no modes the first counts as "", so the run kind and the "robot:" prefix decide. The
  // override is passed only to show that this purpose ignores it, as the null skill store proves
  // below.
  auto built = Prepare("robot:r1", "task_execution", {}, std::make_shared<NoSkills>());
  ASSERT_TRUE(built) << built.error().Message();
  const runner::AgentConfig& config = built->config;
  std::vector<std::string> tools = ToolNames(config);
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"interaction_ask", "map_query", "robot_get", "robot_run", "robot_stop"}));
  // The key keeps the dotted name although the model is offered robot_run.
  EXPECT_EQ(config.return_directly, (std::map<std::string, bool>{{"robot.run", true}}));
  EXPECT_EQ(config.skill_store, nullptr);
  EXPECT_EQ(config.workspace_root, "");
  EXPECT_EQ(config.tool_policy, nullptr);
  EXPECT_TRUE(built->runtime.profile->interrupt.approval_required.empty());
  EXPECT_TRUE(built->runtime.profile->instruction.ends_with(PurposeInstructionSuffix(RuntimePurpose::kRobotExecution)));
  // The conversation left the effort at "auto" and the endpoint takes one.
  EXPECT_EQ(LastEffort(), "low");
  EXPECT_EQ(built->runtime.model_resolution.resolved_model, "mock-reasoner");

  // Other purposes keep the conversation's effort.
  ASSERT_TRUE(Prepare("robot:r1", "task_execution", {"task_recovery"}));
  EXPECT_EQ(LastEffort(), "");

  // The whole runtime builds.
  auto runtime = service_->BuildPurposeRuntime(core::Context::Background(), "cs-1", "robot:r1", "task_execution", {});
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_NE((*runtime)->runner, nullptr);
}

TEST_F(PurposeRuntimeTest, AnUnrestrictedWorkerKeepsItsProfileWorkspaceAndSkills) {
  // A worker without the "robot:" prefix matches no purpose for "task_execution", so the derived
  // profile should equal the loaded one and the workspace should be that of the conversation's
  // project.
  auto built = Prepare("developer-1", "task_execution", {});
  ASSERT_TRUE(built) << built.error().Message();
  auto loaded = service_->ProfileForAgent("developer-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(built->runtime.profile->instruction, (*loaded)->instruction);
  EXPECT_EQ(built->runtime.profile->tools.namespaces, (*loaded)->tools.namespaces);
  EXPECT_EQ(built->config.workspace_root, workspace_);
  EXPECT_EQ(built->config.tool_policy, nullptr);
  EXPECT_TRUE(built->config.return_directly.empty());
}

TEST_F(PurposeRuntimeTest, OnlyTheLeaderAndWorkersRunPurposes) {
  // "query-1" exists but is neither the leader nor a worker. The text after the colon comes from
  // ErrInvalidState, which core::Is still finds through the wrapping.
  auto refused = Prepare("query-1", "task_execution", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Task Agent \"query-1\" 不是 worker: 状态或状态迁移非法");
  EXPECT_TRUE(core::Is(refused.error(), store::ErrInvalidState));
  // An agent that is not there fails earlier, in the profile lookup, and so gets a different
  // message.
  auto unknown = Prepare("nobody", "task_execution", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Agent \"nobody\" 不存在");
}

// Drives the policy directly, without a model or a runner. The first refusal is a successful
// result carrying an error in its JSON, which lets the model read it and change course; the same
// refusal again is a real failure.
TEST_F(PurposeRuntimeTest, APlanningRunRefusesRobotToolsThenEndsOnTheRepetition) {
  auto built = Prepare("developer-1", "task_planning", {""});
  ASSERT_TRUE(built) << built.error().Message();
  auto& policy = *built->config.tool_policy;
  int runs = 0;
  // Would succeed if it were reached, so a count of 0 at the end shows that both calls were
  // stopped before the tool.
  runner::ToolCallEndpoint run = [&](const core::Context&, std::string_view) -> core::Result<std::string> {
    ++runs;
    return std::string(R"({"ok":true})");
  };
  auto first = policy.WrapToolCall(core::Context::Background(), {"robot.run", "c1"}, "{}", run);
  ASSERT_TRUE(first);
  EXPECT_EQ(core::Parse(*first)->at("error").at("message"), "Planning Run 不允许调用工具 \"robot.run\"");
  // Only the call id differs from the first call, so a new id does not hide the repetition.
  auto second = policy.WrapToolCall(core::Context::Background(), {"robot.run", "c2"}, "{}", run);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "Agent 连续调用工具 \"robot.run\" 得到相同错误且没有新增证据: TOOL_ERROR: Planning Run 不允许调用工具 "
            "\"robot.run\"");
  EXPECT_EQ(runs, 0);

  // Each runtime has a guard of its own.
  auto again = Prepare("developer-1", "task_planning", {""});
  ASSERT_TRUE(again);
  EXPECT_NE(again->config.tool_policy, built->config.tool_policy);
}

}  // namespace
}  // namespace talveron::agent::runtime
