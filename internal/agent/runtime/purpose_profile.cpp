/*
 * Narrows an agent to what one kind of run needs. ChoosePurpose maps the run kind, agent id and
 * first interaction mode to a PurposeChoice, and the other functions derive the tool list, extra
 * instructions, call guard and skill source from it. The tool list, the guard and the prompt text
 * describe the same limits separately, so a change to a purpose's tools usually touches all three.
 * An unrestricted choice leaves the profile unchanged and gets no guard.
 */
#include "internal/agent/runtime/purpose_profile.h"

#include <utility>

#include "internal/agent/runtime/run_options.h"
#include "internal/agent/runtime/tool_policies.h"

namespace talveron::agent::runtime {

namespace {

constexpr std::string_view kPurposeRobotPrefix = "robot:";

// The suffixes are appended directly to the profile's instruction, so each begins with its own
// line break.
constexpr std::string_view kPlanningSuffix =
    "\n\n当前是 Task Planning Run：根据 Task 输入和实际的 Robot/Skill 目录拆解当前 Task；"
    "需要时加载 Project Agent Skill 或当前 Robot Skill 的正文；只有确实需要环境事实时才调用 map.query。"
    "不要读取文件或 Artifact，不要执行命令、运行 Robot Skill、委派其他 Agent、部署或操作机器人。"
    "工具无法确定、且会改变业务结果、授权或安全选择的问题，使用 interaction.ask 询问用户；"
    "设备忙碌或离线属于资源等待，不要为此询问用户。最终回复必须是调用方要求的单个 JSON 对象。";

// This text names plan.suggest, interaction.ask, map.query and artifact.list, which
// PurposeToolAllowList grants for the same purpose; renaming a tool means changing both places.
// The limit of one more call after BAD_ARGUMENTS is only a request to the model as far as this
// string goes.
constexpr std::string_view kPlanConversationSuffix =
    "\n当前对话由用户显式选择了 Plan Mode。你仍在同一个对话中与用户交流：先读取必要的上下文，说明你对需求的理解，"
    "只提出真正会改变方案的问题；需要结构化回答时使用 interaction.ask，用户的回答会在新的 Leader Run 中回到你这里。"
    "不要修改文件、执行命令、调用 Skill、委派其他 Agent、部署或操作机器人。"
    "需求尚不清楚时不要调用 plan.suggest；目标、约束和完成条件足够明确时，调用 plan.suggest，"
    "并在 tasks 中提交完整的 Leader Task 列表，依赖写在 dependencies 中。"
    "每个 Task 只描述业务目标、角色、能力、资源范围和完成标准，不要填写 SubTask、Stage、Action 或 Ability。"
    "plan.suggest 成功表示当前 revision "
    "已就绪并显示在方案卡片上，只需简短请用户审阅、批准或继续讨论，不要重复方案内容。"
    "批准由用户在界面上携带精确的 revision 直接提交给 Workflow 服务，Leader 不执行任何批准状态迁移，"
    "也不能因为一条聊天消息就声称 Workflow 已经启动；用户要求修改时，重新调用 plan.suggest 生成新的 revision。"
    "constraints 和 completion_criteria 必须是数组或对象；只有用户要求核对地图、且已有精确的 map_id、generation 和 "
    "selections 时才填写 map_binding，否则省略；任何结构化字段都不能用 true 或 false 占位。"
    "收到 BAD_ARGUMENTS 结果后修正参数，最多再调用一次。"
    "不要根据 artifact.list 推断 Workflow 或机器人的执行状态，也不要把 Markdown 文本当作可执行的 Workflow 展示。"
    "\nPlan Mode 的 Leader 本来就不会注入 robot.get、robot.run、robot.stop；方案确认后，"
    "Workflow 会把它们交给所绑定机器人的 Robot Worker，不要告诉用户缺少机器人工具。"
    "用户给出的目标、位姿、generation 或 revision 可以原样写入 Robot Task 的 input。"
    "只有用户要求核对地图、或方案必须选定当前地图实体时才调用 map.query；用户表示直接传值或不要查询后，停止调用 "
    "map.query。"
    "\nTask required_role 只能使用 robot、developer、map、monitor；resource_requirements 只能包含 robot_ids、"
    "robot_models、backends、workspace_write，并且只填写用户要求的限制。backends 只能填写机器人实际目录中的实现标识，"
    "simulation 是环境类别而不是 backend，不需要限制时请省略。业务对象、目标和几何提示写入 Task 的 input；"
    "查询得到的稳定引用原样写入，entity_id 只是可选的规划来源。"
    "选择、映射和完成标准必须依据项目知识、Agent Skill 和实时查询，不能依据名称猜测。";

constexpr std::string_view kRobotDecisionSuffix =
    "\n\n当前是Robot Skill安全checkpoint的局部决策Run。只能根据当前请求的 reason、context、allowed_decisions 和 "
    "response_schema 返回有类型的 JSON；不要调用 robot.run 或 robot.stop，不要修改 Workflow，也不要重新规划整个 Task。"
    "抓取或放置 checkpoint 不是导航规划，不得改写底盘目标。只有遇到真实的业务或安全选择时才询问用户。";

constexpr std::string_view kTaskRecoverySuffix =
    "\n\n当前是已明确failed的Robot Execution恢复Run。可以读取当前机器人、地图和相关证据，"
    "并就真实的业务或安全选择询问用户；不要直接运行或停止机器人，不要改动已完成的步骤，也不要重放失败的执行。"
    "只返回调用方要求的恢复 JSON。";

constexpr std::string_view kRobotExecutionSuffix =
    "\n\n当前是Robot Task中一个SubTask的执行Run。只能读取当前机器人或所需的地图引用、询问用户，"
    "以及运行或安全停止当前 Robot Skill；不要读写工作区，不要委派 SubAgent，也不要处理其他 Task。";

// The ban on tool calls goes with an empty tool list and PurposeSkills::kNone for this purpose.
constexpr std::string_view kWorkflowSummarySuffix =
    "\n\n当前 Run 只负责总结一个已经进入终态的 Workflow。必须依据注入的结构化 Task、SubTask 结果和证据进行总结；"
    "不要调用工具，不要重新规划，不要声称没有发生的结果，也不要启动任何执行。";

}  // namespace

// The first match wins, so the order of the checks is part of the result. A task execution run of
// agent "robot:a" normally becomes kRobotExecution, but with kModeRobotDecision as its mode it
// becomes kRobotDecision, because that check comes earlier.
PurposeChoice ChoosePurpose(std::string_view run_kind, std::string_view agent_id,
                            const std::vector<std::string>& interaction_modes) {
  // Only the first mode counts; later entries are ignored, and an empty list acts like a mode that
  // matches none of the checks.
  const std::string_view mode = interaction_modes.empty() ? std::string_view() : interaction_modes.front();
  // Tested ahead of the run kind, so plan mode wins even for a task planning run.
  if (mode == kModePlan) return {RuntimePurpose::kPlanConversation};
  if (run_kind == kRunKindTaskPlanning) return {RuntimePurpose::kPlanning};
  if (mode == kModeRobotDecision) return {RuntimePurpose::kRobotDecision};
  // Same purpose as the line above, but the navigation flag adds robot.get and map.query to the
  // tools and to the guard.
  if (mode == kModeRobotNavigationDecision) return {RuntimePurpose::kRobotDecision, true};
  if (mode == kModeTaskRecovery) return {RuntimePurpose::kTaskRecovery};
  // Both conditions are needed: a task execution run of an agent without the "robot:" prefix falls
  // through and, unless its mode is kModeWorkflowSummary, stays unrestricted.
  if (run_kind == kRunKindTaskExecution && agent_id.starts_with(kPurposeRobotPrefix)) {
    return {RuntimePurpose::kRobotExecution};
  }
  if (mode == kModeWorkflowSummary) return {RuntimePurpose::kWorkflowSummary};
  return {};
}

// An empty list is returned both for kWorkflowSummary and for kUnrestricted, so the list alone
// does not tell them apart; DerivePurposeProfile checks Restricted() before using it.
std::vector<std::string> PurposeToolAllowList(const PurposeChoice& choice) {
  switch (choice.purpose) {
    case RuntimePurpose::kPlanConversation:
      return {"system.*", "artifact.get", "artifact.list", "map.query", "plan.suggest", "interaction.ask"};
    case RuntimePurpose::kPlanning:
      return {"map.query", "interaction.ask"};
    case RuntimePurpose::kRobotDecision:
      if (choice.navigation) return {"robot.get", "map.query", "interaction.ask"};
      return {"interaction.ask"};
    case RuntimePurpose::kTaskRecovery:
      return {"robot.get", "map.query", "artifact.get", "artifact.list", "interaction.ask"};
    case RuntimePurpose::kRobotExecution:
      return {"robot.get", "robot.run", "robot.stop", "map.query", "interaction.ask"};
    case RuntimePurpose::kWorkflowSummary:
    case RuntimePurpose::kUnrestricted:
      return {};
  }
  return {};
}

std::string PurposeInstructionSuffix(RuntimePurpose purpose) {
  switch (purpose) {
    case RuntimePurpose::kPlanConversation:
      return std::string(kPlanConversationSuffix);
    case RuntimePurpose::kPlanning:
      return std::string(kPlanningSuffix);
    case RuntimePurpose::kRobotDecision:
      return std::string(kRobotDecisionSuffix);
    case RuntimePurpose::kTaskRecovery:
      return std::string(kTaskRecoverySuffix);
    case RuntimePurpose::kRobotExecution:
      return std::string(kRobotExecutionSuffix);
    case RuntimePurpose::kWorkflowSummary:
      return std::string(kWorkflowSummarySuffix);
    case RuntimePurpose::kUnrestricted:
      return {};
  }
  return {};
}

// Works on a copy, so the caller's profile keeps its own tools and instruction for other runs.
profile::Profile DerivePurposeProfile(const profile::Profile& profile, const PurposeChoice& choice) {
  profile::Profile copy = profile;
  if (!choice.Restricted()) return copy;
  // The purpose's list replaces the profile's namespaces instead of being intersected with them.
  // Pinned tools and tool search are switched off as well, leaving this list as the profile's only
  // source of tools.
  copy.tools.namespaces = PurposeToolAllowList(choice);
  copy.tools.pinned.clear();
  copy.tools.tool_search = false;
  copy.interrupt.approval_required.clear();
  copy.instruction += PurposeInstructionSuffix(choice.purpose);
  return copy;
}

// The result may be null, so a caller has to check it before use. Otherwise it is a
// purpose-specific policy wrapped in a NoProgressToolPolicy.
std::shared_ptr<runner::ToolCallGuard> PurposeToolPolicy(const PurposeChoice& choice) {
  std::shared_ptr<runner::ToolCallGuard> inner;
  switch (choice.purpose) {
    case RuntimePurpose::kPlanConversation:
      inner = std::make_shared<ConversationPlanToolPolicy>();
      break;
    case RuntimePurpose::kPlanning:
      inner = std::make_shared<PlanningToolPolicy>();
      break;
    case RuntimePurpose::kRobotDecision:
      // In the decision and recovery cases the guard's set equals the purpose's allow list plus
      // "skill"; keep them in step, or a tool may be offered and then not be in the guard's set.
      if (choice.navigation) {
        inner = std::make_shared<TaskDecisionToolPolicy>(
            std::set<std::string>{"skill", "interaction.ask", "robot.get", "map.query"});
      } else {
        inner = std::make_shared<TaskDecisionToolPolicy>(std::set<std::string>{"skill", "interaction.ask"});
      }
      break;
    case RuntimePurpose::kTaskRecovery:
      inner = std::make_shared<TaskDecisionToolPolicy>(
          std::set<std::string>{"skill", "robot.get", "map.query", "artifact.get", "artifact.list", "interaction.ask"});
      break;
    case RuntimePurpose::kRobotExecution:
    case RuntimePurpose::kWorkflowSummary:
    case RuntimePurpose::kUnrestricted:
      // Returns before the wrapping below, so these three purposes go without the
      // NoProgressToolPolicy too.
      return nullptr;
  }
  return std::make_shared<NoProgressToolPolicy>(std::move(inner));
}

// Robot execution and workflow summary runs get no skills, while planning, decision and recovery
// runs use kOverrideOrConversation.
PurposeSkills PurposeSkillSource(RuntimePurpose purpose) {
  switch (purpose) {
    case RuntimePurpose::kPlanConversation:
    case RuntimePurpose::kUnrestricted:
      return PurposeSkills::kConversation;
    case RuntimePurpose::kPlanning:
    case RuntimePurpose::kRobotDecision:
    case RuntimePurpose::kTaskRecovery:
      return PurposeSkills::kOverrideOrConversation;
    case RuntimePurpose::kRobotExecution:
    case RuntimePurpose::kWorkflowSummary:
      return PurposeSkills::kNone;
  }
  // Reached only by a value outside the enumerators; it gets no skills.
  return PurposeSkills::kNone;
}

// An explicit choice such as "high" is kept. Empty and "auto" both become "low"; "auto" is also
// what ModelSelector proposes when the profile names no effort.
std::string RobotExecutionReasoningEffort(std::string_view chosen) {
  if (chosen.empty() || chosen == "auto") return "low";
  return std::string(chosen);
}

}  // namespace talveron::agent::runtime
