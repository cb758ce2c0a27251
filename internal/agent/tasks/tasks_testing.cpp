/*
 * Builds a working agent runtime over a test store, in which just the model and a few tools are
 * scripted. A test queues the model's turns, starts a run through the fixture, and then inspects
 * the inputs the model was given, the envelopes seen on the bus and the rows in the store. The
 * scripted model and the recorder guard their state with a mutex, since runs and the reader thread
 * work beside the test. Setup steps that fail end the process instead of returning an error.
 */
#include "internal/agent/tasks/tasks_testing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/agent/builtin/register.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/stream_reader.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/team/team.h"
#include "internal/store/assignment.h"
#include "internal/store/interactions.h"
#include "internal/store/proposals.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/sql_testing.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/scope.h"
#include "internal/tool/tool_testing.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::tasks {

namespace {

namespace fs = std::filesystem;

// Stops the whole test program and not just the current test, so the printed step name is the main
// clue to which part of the setup failed.
[[noreturn]] void Abort(const std::string& step, const core::Error& err) {
  std::fprintf(stderr, "task runs fixture: %s: %s\n", step.c_str(), err.Message().c_str());
  std::abort();
}

// Unwraps a result by moving its value out, so callers get a plain value and need no check of
// their own.
template <typename T>
T Must(core::Result<T> result, const std::string& step) {
  if (!result) Abort(step, result.error());
  return std::move(*result);
}

void Must(const core::Status& status, const std::string& step) {
  if (!status) Abort(step, status.error());
}

kernel::Message Fragment(std::string text) { return kernel::AssistantMessage(std::move(text)); }

// "interaction.ask" as the run driver sees it: the question is stored
// pending for the calling run; with "answered_at_once" in its arguments
// the user answers it before the tool returns.
tool::RunFunc StoreQuestion(store::Store& store, const core::Clock& clock) {
  // The store and the clock are captured by reference, so both must outlive every registry that
  // holds this tool.
  return [&store, &clock](const core::Context& ctx, std::string_view arguments) -> core::Result<std::string> {
    // The question's project, task, agent and run are taken from the scope of the call and not
    // from the arguments; a call made without a scope fails.
    auto scope = tool::ExecutionScopeFromContext(ctx);
    if (!scope) return core::Fail(core::Error::New("interaction.ask stand-in: no execution scope"));
    store::Interaction question;
    // The id follows from the run: run "run-7" asks "ia-run-7". A test can work it out in advance,
    // and a second question in the same run would get the same id.
    question.id = "ia-" + scope->run_id;
    question.project_id = scope->project_id;
    question.session_id = scope->session_id;
    question.workflow_id = scope->workflow_id;
    question.task_id = scope->task_id;
    question.agent = scope->agent_id;
    question.type = "question";
    question.ui_kind = "question";
    question.status = "pending";
    question.payload = R"({"prompt":"继续吗？"})";
    question.response_schema = "{}";
    question.run_id = scope->run_id;
    question.created_at = clock.Now();
    if (auto created = store::Interactions(store).CreateInteraction(question); !created) {
      return core::Fail(created.error());
    }
    // This is a plain text search in the raw arguments, so the word counts wherever it stands,
    // even as a key whose value is false.
    if (arguments.find("answered_at_once") != std::string_view::npos) {
      if (auto answered = store::Interactions(store).AnswerInteraction(question.id, R"({"ok":true})", clock.Now());
          !answered) {
        return core::Fail(answered.error());
      }
    }
    // The reply says "pending" even when the answer was stored a moment ago, so the question's
    // real state has to be read from the store.
    return std::string(R"({"interaction_id":")") + question.id +
           R"(","status":"pending","action":"wait_for_user_answer"})";
  };
}

}  // namespace

// ---- ScriptedModel ----

void ScriptedModel::Answer(std::string text) { Queue({Fragment(std::move(text))}); }

// The pieces form a single turn: Stream hands them on one by one, while Generate joins them into
// one message.
void ScriptedModel::AnswerInFragments(std::vector<std::string> pieces) {
  std::vector<kernel::Message> fragments;
  for (auto& piece : pieces) fragments.push_back(Fragment(std::move(piece)));
  Queue(std::move(fragments));
}

// The whole call arrives in one fragment with empty text, and Queue marks the turn as ending in a
// tool call.
void ScriptedModel::CallTool(std::string call_id, std::string name, std::string arguments) {
  kernel::Message call = kernel::AssistantMessage(
      "", {kernel::FunctionToolCall(std::move(call_id), std::move(name), std::move(arguments))});
  call.tool_calls.front().index = 0;
  Queue({std::move(call)});
}

// A turn has at least one fragment, and the finish reason and token usage are put on its last one.
// Pieces "a" and "b", for example, give "b" the stop reason and leave "a" without any. A tool call
// in any fragment changes the reason for the whole turn.
void ScriptedModel::Queue(std::vector<kernel::Message> fragments) {
  if (fragments.empty()) fragments.push_back(Fragment(""));
  bool calls = std::any_of(fragments.begin(), fragments.end(), [](const auto& f) { return !f.tool_calls.empty(); });
  fragments.back().response_meta = kernel::ResponseMeta{
      std::string(calls ? kernel::kFinishToolCalls : kernel::kFinishStop), kernel::TokenUsage{10, 20, 30}};
  core::MutexLock lock(mu_);
  turns_.push_back(Turn{std::move(fragments), std::nullopt});
}

// The error takes a place in the same queue as the answers, so it strikes exactly the call whose
// turn it is.
void ScriptedModel::Fail(core::Error err) {
  core::MutexLock lock(mu_);
  turns_.push_back(Turn{{}, std::move(err)});
}

// Returns a copy made under the lock, so the caller can examine it while further calls are being
// recorded.
std::vector<std::vector<kernel::Message>> ScriptedModel::Inputs() const {
  core::MutexLock lock(mu_);
  return inputs_;
}

std::vector<std::vector<std::string>> ScriptedModel::ToolNames() const {
  core::MutexLock lock(mu_);
  return tool_names_;
}

// Counts the calls received, including those that got a scripted error or found the queue empty.
int ScriptedModel::Calls() const {
  core::MutexLock lock(mu_);
  return static_cast<int>(inputs_.size());
}

// Zero after a test means that every scripted turn was used.
size_t ScriptedModel::Left() const {
  core::MutexLock lock(mu_);
  return turns_.size();
}

// Both ways of calling the model come through here, so they share one script and one record. Turns
// are handed out strictly in the order they were queued.
core::Result<std::vector<kernel::Message>> ScriptedModel::Take(const std::vector<kernel::Message>& messages,
                                                               const kernel::CallOptions& options) {
  core::MutexLock lock(mu_);
  // The input and the tool names are recorded together and before any failure, so the same index
  // in both lists belongs to the same call.
  inputs_.push_back(messages);
  std::vector<std::string> names;
  for (const auto& tool : options.tools) names.push_back(tool.name);
  tool_names_.push_back(std::move(names));
  // A call beyond the script gets an error instead of waiting or repeating the last answer.
  if (turns_.empty()) return core::Fail(core::Error::New("scripted model has no answer left"));
  Turn turn = std::move(turns_.front());
  turns_.pop_front();
  if (turn.err) return core::Fail(*turn.err);
  return std::move(turn.fragments);
}

core::Result<kernel::Message> ScriptedModel::Generate(const core::Context&,
                                                      const std::vector<kernel::Message>& messages,
                                                      const kernel::CallOptions& options) {
  auto fragments = Take(messages, options);
  if (!fragments) return core::Fail(fragments.error());
  return kernel::ConcatMessages(*fragments);
}

core::Result<kernel::StreamReader<kernel::Message>> ScriptedModel::Stream(const core::Context&,
                                                                          const std::vector<kernel::Message>& messages,
                                                                          const kernel::CallOptions& options) {
  auto fragments = Take(messages, options);
  if (!fragments) return core::Fail(fragments.error());
  return kernel::StreamOf(std::move(*fragments));
}

// Searches from the end, so after a correction it gives the correction's text and not the first
// prompt. An input without a user message gives an empty string.
std::string LastUserText(const std::vector<kernel::Message>& input) {
  for (auto it = input.rbegin(); it != input.rend(); ++it) {
    if (it->role == kernel::kRoleUser) return it->content;
  }
  return "";
}

// One matching system message is enough, wherever it stands in the input.
bool SystemMessageEndsWith(const std::vector<kernel::Message>& input, std::string_view text) {
  return std::any_of(input.begin(), input.end(), [&](const kernel::Message& m) {
    return m.role == kernel::kRoleSystem && m.content.ends_with(text);
  });
}

// ---- EnvelopeRecorder ----

EnvelopeRecorder::EnvelopeRecorder(event::Bus& bus) : bus_(bus), receiver_(bus.Subscribe(event::kTopicAgentEvents)) {
  // The subscription is made in the initialiser list, before this thread starts, so the thread
  // finds its receiver ready. The loop ends when Receive returns nothing, as after the
  // destructor's stop request.
  reader_ = std::jthread([this](std::stop_token stop) {
    while (auto event = receiver_.Receive(stop)) {
      const auto* envelope = event->As<event::Envelope>();
      // Events whose content is not an envelope are skipped.
      if (envelope == nullptr) continue;
      {
        // The lock covers just the append and is released before the notification, so a woken
        // waiter can take it at once.
        core::MutexLock lock(mu_);
        envelopes_.push_back(*envelope);
      }
      changed_.notify_all();
    }
  });
}

// The thread is stopped and joined before the receiver is unsubscribed, because it uses the
// receiver until its loop ends.
EnvelopeRecorder::~EnvelopeRecorder() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  bus_.Unsubscribe(receiver_);
}

std::vector<event::Envelope> EnvelopeRecorder::Envelopes() const {
  core::MutexLock lock(mu_);
  return envelopes_;
}

std::vector<std::string> EnvelopeRecorder::Types() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> types;
  for (const auto& e : envelopes_) types.push_back(e.type);
  return types;
}

// Waits until count envelopes of the type have arrived, or for 20 seconds. Running out of time is
// not reported, and the result holds envelopes of all types, so the caller still has to check what
// it got. A count of zero returns without waiting.
std::vector<event::Envelope> EnvelopeRecorder::WaitFor(std::string_view type, size_t count) {
  core::MutexLock lock(mu_);
  auto seen = [&] {
    return static_cast<size_t>(std::count_if(envelopes_.begin(), envelopes_.end(),
                                             [&](const event::Envelope& e) { return e.type == type; })) >= count;
  };
  changed_.wait_for(lock, std::chrono::seconds(20), seen);
  return envelopes_;
}

// Keeps the order of arrival and looks at what is recorded now, without waiting.
std::vector<event::Envelope> EnvelopeRecorder::OfType(std::string_view type) const {
  core::MutexLock lock(mu_);
  std::vector<event::Envelope> out;
  for (const auto& e : envelopes_) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Later waits count from zero again. An event published earlier but not yet read by the thread can
// still be recorded after this.
void EnvelopeRecorder::Clear() {
  core::MutexLock lock(mu_);
  envelopes_.clear();
}

// ---- TaskRunsFixture ----

TaskRunsFixture::TaskRunsFixture() {
  // The agent templates are copied into the fixture's own directory, and the loaders below read
  // that copy, so files changed there leave the originals alone.
  fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_dir.path() / "agents", fs::copy_options::recursive);

  // The provider entry lets the registry load with a default. No request goes to it, because
  // build_model below ignores the provider and returns the scripted model.
  config::LLMConfig llm;
  llm.Default = "mock";
  config::LLMProviderConfig mock;
  mock.Component = "mock";
  mock.Model = "mock";
  llm.Providers["mock"] = mock;
  auto registry = Must(llm::Registry::Load(llm), "LLM registry");

  tools = std::make_shared<tool::Registry>();
  std::vector<std::shared_ptr<tool::Tool>> builtin;
  for (auto& t : builtin::BuiltinTools(builtin_areas.Areas(), clock)) {
    // The built-in question tool is left out and replaced under the same name, so the list must
    // not contain both when it is registered.
    if (t->Def().name != "interaction.ask") builtin.push_back(std::move(t));
  }
  builtin.push_back(tool::MakeTool("interaction.ask", "interaction", StoreQuestion(*st, clock)));
  Must(builtin::RegisterInCatalogueOrder(*tools, std::move(builtin)), "built-in tools");
  // The answer is read from the fixture when the tool is called, so a test can set it after
  // construction. The tool holds the fixture's address, so the fixture must stay where it is.
  Must(tools->Register(tool::MakeTool(
           "robot.get", "robot",
           [this](const core::Context&, std::string_view) -> core::Result<std::string> { return robot_get_answer; })),
       "robot.get");
  // These are registered by name without any behaviour given here, which lets tests check whether
  // a run is offered them.
  for (const char* name : {"robot.run", "robot.stop"}) {
    Must(tools->Register(tool::MakeTool(name, "robot")), name);
  }

  runtime::Deps deps;
  deps.profiles = std::make_shared<profile::Loader>(profiles_dir.path() / "agents");
  deps.llm = registry;
  deps.store = runtime_areas.Areas();
  deps.bus = &bus;
  deps.retry_pause = &model::RealRetryPause();
  deps.logger = st.logger;
  deps.tools.registry = tools;
  // The executor runs on the system clock, while the service below and the task runs use the
  // fixture's clock.
  deps.tools.executor = std::make_shared<tool::Executor>(tools, core::SystemClock());
  // Each request for a model gets the same object, so all agents draw from one queue and their
  // calls land in one record.
  deps.build_model = [m = model](const core::Context&, const llm::Provider&,
                                 const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
    return std::shared_ptr<kernel::ChatModel>(m);
  };
  service = std::make_unique<runtime::Service>(std::move(deps), clock);
  auto teams = Must(team::LoadTeams(profiles_dir.path() / "agents" / "teams"), "teams");
  Must(service->AssembleTeam(core::Context::Background(), teams.at("default")), "team");

  // The workflow is made by the store's own steps: a proposal is submitted and approved, then its
  // task is assigned. Approval and assignment each pass the revision of the record they change, so
  // they must follow the read or submission that supplies it.
  project = Must(workflow::NewActiveProject(*st, "Tasks"), "project");
  Must(workflow::NewConversation(*st, "cs-1", "u1", project.id), "conversation");
  conversation = Must(store::Conversations(*st).GetChatSession("cs-1"), "conversation");

  store::WorkflowDraft draft;
  draft.goal = "写一份仓库报告";
  store::TaskDraft dev;
  dev.id = "task-dev";
  dev.required_role = "developer";
  dev.goal = "写报告";
  dev.input = core::RawJSON(R"({"topic":"仓库"})");
  draft.tasks = {dev};
  auto proposal = Must(store::PlanProposals(*st).SubmitPlanProposal(project.id, conversation.id, draft, "一步完成",
                                                                    core::RawJSON("{}"), "", clock.Now()),
                       "proposal");
  auto view =
      Must(store::PlanProposals(*st).ApprovePlanProposal(proposal.id, proposal.revision, clock.Now()), "approval");
  workflow = view.workflow;
  auto pending = Must(store::Workflows(*st).GetTask("task-dev"), "task");
  task = Must(store::TaskAssignments(*st).AssignTask(pending.id, pending.revision, "developer-1", "", clock.Now()),
              "assignment");
  // The copy held so far dates from before the conversation and the workflow, so it is read again
  // for use in requests.
  project = Must(store::Projects(*st).GetProject(project.id), "project");

  TaskRunsDeps run_deps;
  run_deps.runtime = service.get();
  run_deps.store = areas.Areas();
  run_deps.logger = st.logger;
  // Built last, since its constructor dereferences the service and the store areas prepared above.
  runs = std::make_unique<TaskRuns>(std::move(run_deps));
}

// The task runs go first, because their destructor waits for summary runs that still need the
// service. Shutting the service down before that would take it away from under them.
TaskRunsFixture::~TaskRunsFixture() {
  runs.reset();
  if (service) service->Shutdown();
}

// The task is passed with just its id, role and goal. The assigned agent and robot are missing on
// purpose of the request's shape, so planning has to take them from the stored task.
workflow::TaskPlanRequest TaskRunsFixture::PlanRequest(const store::Task& planned) const {
  workflow::TaskPlanRequest request;
  request.user_id = project.owner_id;
  request.project = project;
  request.conversation = conversation;
  request.workflow = workflow;
  request.task.id = planned.id;
  request.task.required_role = planned.required_role;
  request.task.goal = planned.goal;
  return request;
}

// Rows are inserted directly, so the task starts assigned and "running" without approval or a free
// robot. With "r1" its agent is "robot:r1", and its position is the number of tasks already
// present: after the developer task at 0 it gets 1.
store::Task TaskRunsFixture::AddRobotTask(const std::string& task_id, const std::string& robot_id,
                                          const std::string& subtask_status) {
  auto existing = Must(store::Workflows(*st).ListTasks(workflow.id), "tasks");
  store::sqltest::ExecSQL(
      st,
      "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, assigned_robot_id, goal, "
      "status, context_id, revision, created_at, updated_at) "
      "VALUES (?, ?, ?, 'robot', ?, ?, '搬运货箱', 'running', ?, 1, ?, ?)",
      {task_id, workflow.id, static_cast<int64_t>(existing.size()), "robot:" + robot_id, robot_id,
       std::string(store::kTaskContextPrefix) + task_id, clock.Now(), clock.Now()});
  // The single step is named after the task, as in "task-robot-s1", and takes the status the
  // caller chose, so a test can start from a failed step.
  store::sqltest::ExecSQL(
      st,
      "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, waiting_reason, "
      "revision, created_at, updated_at) VALUES (?, ?, 0, 'robot_skill', '抓取', "
      "'{\"skill_name\":\"pick\",\"skill_version\":\"1.0.0\",\"intent\":\"抓取货箱\"}', '', ?, '', 1, ?, ?)",
      {task_id + "-s1", task_id, subtask_status, clock.Now(), clock.Now()});
  return Task(task_id);
}

// The pilot is online and seen just now, yet its reported states do not count as available for
// assignment. Planning and recovery can still build a catalog from it. The pilot's id comes from
// the robot's, so "r1" gives "pilot-r1".
void TaskRunsFixture::AddPilot(const std::string& robot_id, const std::string& skill) {
  store::RobotPilots pilots(*st);
  store::RobotPilot pilot;
  pilot.pilot_instance_id = "pilot-" + robot_id;
  pilot.robot_id = robot_id;
  pilot.robot_model = "sim-arm";
  pilot.backend = "pilot-sim";
  pilot.status = "online";
  pilot.robot_status = "IDLE";
  pilot.ability_framework_status = "Ready";
  pilot.last_seen_at = clock.Now();
  // The pilot is saved before the skill that refers to it by id.
  Must(pilots.SaveRobotPilot(pilot), "pilot");
  store::RobotPilotSkill installed;
  installed.pilot_instance_id = pilot.pilot_instance_id;
  installed.name = skill;
  installed.version = "1.0.0";
  installed.enabled = true;
  installed.status = "installed";
  installed.updated_at = clock.Now();
  Must(pilots.SaveRobotPilotSkill(installed), "pilot skill");
}

// Reads the stored row afresh on each call; an unknown id ends the test program.
store::Task TaskRunsFixture::Task(const std::string& id) const {
  return Must(store::Workflows(*st).GetTask(id), "task " + id);
}

store::RunSession TaskRunsFixture::Run(const std::string& run_id) const {
  return Must(store::Runs(*st).GetRunSession(run_id), "run " + run_id);
}

std::vector<store::RunSession> TaskRunsFixture::Runs(const std::string& task_id) const {
  // The ids come back as one text joined by spaces, which relies on ids without spaces. COALESCE
  // turns the null of a task without runs into an empty text. Runs started at the same clock time
  // are ordered by rowid, the order of insertion.
  auto ids = store::sqltest::QueryText(
      st,
      "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM run_sessions WHERE task_id = ? "
      "ORDER BY started_at, rowid)",
      {task_id});
  std::vector<store::RunSession> out;
  size_t start = 0;
  // For "a b" the first round cuts "a" and moves start to 2; the second finds no space, takes the
  // end of the text, cuts "b" and moves start past the end. An empty text skips the loop.
  while (start < ids.size()) {
    size_t end = ids.find(' ', start);
    if (end == std::string::npos) end = ids.size();
    out.push_back(Run(ids.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The agent is the one stored on the task, so the task must be assigned already. The kind is
// planning unless the test changes it in the returned request.
TaskAgentRun TaskRunsFixture::AgentRun(const std::string& prompt, const std::string& task_id) const {
  TaskAgentRun request;
  request.project = project;
  request.conversation = conversation;
  request.workflow = workflow;
  request.task = Task(task_id);
  request.agent_id = request.task.assigned_agent_id;
  request.prompt = prompt;
  request.run_kind = "task_planning";
  return request;
}

// Reads the task and its steps from the store at the time of the call. Without a run given, the
// execution keeps a default run record.
workflow::TaskExecution TaskRunsFixture::Execution(const std::string& task_id,
                                                   std::optional<store::RunSession> run) const {
  workflow::TaskExecution execution;
  execution.user_id = project.owner_id;
  execution.project = project;
  execution.conversation = conversation;
  execution.workflow = workflow;
  execution.task = Task(task_id);
  auto subtasks = Must(store::Workflows(*st).ListSubTasks(task_id), "subtasks");
  // An execution carries a single step, so just the first is taken; a task without steps leaves
  // the list empty.
  if (!subtasks.empty()) execution.subtasks = {subtasks.front()};
  if (run) execution.run = *run;
  return execution;
}

// The number in the id is one more than the task's present runs: with two runs, "task-robot" gets
// "run-exec-3-task-robot". The run is stored as queued, and the row is read back so the caller
// holds what the store kept.
store::RunSession TaskRunsFixture::NewQueuedRun(const std::string& task_id) {
  store::Task t = Task(task_id);
  store::RunSession run;
  run.id = "run-exec-" + std::to_string(Runs(task_id).size() + 1) + "-" + task_id;
  run.project_id = project.id;
  run.conversation_id = conversation.id;
  run.workflow_id = workflow.id;
  run.task_id = t.id;
  run.kind = "task_execution";
  run.context_id = t.context_id;
  run.agent_id = t.assigned_agent_id;
  run.status = "queued";
  run.started_at = clock.Now();
  run.updated_at = run.started_at;
  Must(store::Runs(*st).CreateRunSession(run), "queued run");
  return Run(run.id);
}

}  // namespace talveron::agent::tasks
