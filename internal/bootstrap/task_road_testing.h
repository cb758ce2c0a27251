// Fixture of the end-to-end tests of the workflow task road: the default
// team's server on scripted models, a conversation with an open client, the
// server's events as they arrive and the records the road leaves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/plan_mode_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::runtime_wiring_test {

namespace kernel = agent::kernel;

// Every model the server builds is a scripted one, kept here so that the
// inputs of all their calls can be read. Calls whose latest message holds
// the text given to Hold wait at the recorder's gate until it opens.
class ModelRecorder {
 public:
  agent::runtime::ModelBuilder Builder() {
    return [this](const core::Context&, const llm::Provider&,
                  const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
      auto model = kernel::NewMockChatModel();
      model->RecordCalls();
      core::MutexLock lock(mu_);
      models_.push_back(model);
      return std::shared_ptr<kernel::ChatModel>(std::make_shared<HeldModel>(*this, model));
    };
  }

  // From now on calls whose latest message holds text wait until OpenGate.
  void Hold(std::string text) {
    core::MutexLock lock(mu_);
    held_ = std::move(text);
  }
  // Whether a held call waits at the gate (given up after kWait).
  bool AwaitHeld() { return gate_.WaitInside(1); }
  void OpenGate() { gate_.Open(); }

  // The number of calls so far whose latest message holds the text.
  int CallsHolding(const std::string& text) const {
    int n = 0;
    for (const auto& input : Inputs()) n += Holds(input, text) ? 1 : 0;
    return n;
  }

  // The message lists of every call of every model.
  std::vector<std::vector<kernel::Message>> Inputs() const {
    std::vector<std::shared_ptr<kernel::MockChatModel>> models;
    {
      core::MutexLock lock(mu_);
      models = models_;
    }
    std::vector<std::vector<kernel::Message>> out;
    for (const auto& model : models) {
      auto inputs = model->CallInputs();
      out.insert(out.end(), inputs.begin(), inputs.end());
    }
    return out;
  }

 private:
  // The scripted model, behind the gate for held calls.
  class HeldModel final : public kernel::ChatModel {
   public:
    HeldModel(ModelRecorder& recorder, std::shared_ptr<kernel::MockChatModel> inner)
        : recorder_(recorder), inner_(std::move(inner)) {}
    core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                           const kernel::CallOptions& options) override {
      recorder_.WaitIfHeld(messages);
      return inner_->Generate(ctx, messages, options);
    }
    core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                               const std::vector<kernel::Message>& messages,
                                                               const kernel::CallOptions& options) override {
      recorder_.WaitIfHeld(messages);
      return inner_->Stream(ctx, messages, options);
    }
    std::string GetType() const override { return inner_->GetType(); }
    bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

   private:
    ModelRecorder& recorder_;
    std::shared_ptr<kernel::MockChatModel> inner_;
  };

  // Whether the latest message holds the text.
  static bool Holds(const std::vector<kernel::Message>& messages, const std::string& text) {
    return !messages.empty() && messages.back().content.find(text) != std::string::npos;
  }

  void WaitIfHeld(const std::vector<kernel::Message>& messages) {
    std::string held;
    {
      core::MutexLock lock(mu_);
      held = held_;
    }
    if (held.empty() || !Holds(messages, held)) return;
    gate_.Enter();
    gate_.Leave();
  }

  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<kernel::MockChatModel>> models_;
  std::string held_;
  Gate gate_;
};

// The server's events as they arrive; Await reads on until one matches and
// keeps every envelope read.
class EventLog {
 public:
  explicit EventLog(event::Receiver receiver) : receiver_(std::move(receiver)) {}

  std::optional<event::Envelope> Await(const std::function<bool(const event::Envelope&)>& match) {
    for (const auto& seen : seen_) {
      if (match(seen)) return seen;
    }
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWait);
    std::optional<event::Envelope> found;
    while (!found) {
      auto event = receiver_.Receive(ctx);
      if (!event) break;
      const auto* envelope = event->As<event::Envelope>();
      if (envelope == nullptr) continue;
      seen_.push_back(*envelope);
      if (match(*envelope)) found = *envelope;
    }
    cancel();
    return found;
  }
  std::optional<event::Envelope> AwaitType(const std::string& type) {
    return Await([&](const event::Envelope& e) { return e.type == type; });
  }
  // The first run event of the type whose run matches.
  std::optional<event::Envelope> AwaitRun(const std::string& type, const std::function<bool(const core::Json&)>& run) {
    return Await(
        [&](const event::Envelope& e) { return e.type == type && run(Payload(e).value("run", core::Json())); });
  }

  // The position of the first envelope of the type read so far; -1 when none.
  int IndexOf(const std::string& type) const {
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].type == type) return static_cast<int>(i);
    }
    return -1;
  }
  // The position of the first envelope read so far that matches; -1 when none.
  int IndexWhere(const std::function<bool(const event::Envelope&)>& match) const {
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (match(seen_[i])) return static_cast<int>(i);
    }
    return -1;
  }
  const std::vector<event::Envelope>& Seen() const { return seen_; }

  // The payload as a client reads it: parsed from its text (the rows of a
  // workflow view travel as their JSON text).
  static core::Json Payload(const event::Envelope& e) {
    return e.payload != nullptr ? core::Parse(core::Marshal(*e.payload)).value_or(core::Json()) : core::Json();
  }

 private:
  event::Receiver receiver_;
  std::vector<event::Envelope> seen_;
};

// The scripts of the road's models (task_road_script_testing.h).
using task_road::DeveloperPlan;
using task_road::kPlanningPrompt;
using task_road::kSummaryPrompt;
using task_road::Outcome;
using task_road::Route;
using task_road::StepsAnswer;
using task_road::Text;

// A plan of one "developer" task t1 with the goal.
inline std::string DeveloperPlan(const std::string& goal) { return task_road::DeveloperPlan({goal}); }

// The JSON document that follows the marker in an execution prompt.
inline core::Json ExecutionDocument(const std::string& prompt) {
  constexpr std::string_view kMarker = "\nTask：";
  const auto at = prompt.rfind(kMarker);
  if (at == std::string::npos) return core::Json();
  return core::Parse(prompt.substr(at + kMarker.size())).value_or(core::Json());
}

// The agent's question: one form field for the shelf.
inline core::Json AskForShelf() {
  const std::string arguments = core::Marshal(
      core::Json{{"prompt", "放到哪个货架？"},
                 {"presentation", "form"},
                 {"fields", {{{"name", "shelf"}, {"label", "货架"}, {"value_type", "string"}, {"required", true}}}}});
  return core::Parse(task_road::Call("interaction_ask", arguments)).value_or(core::Json());
}

class TaskRoadTest : public PlanModeServerTest {
 protected:
  void TearDown() override {
    client_.Close();
    PlanModeServerTest::TearDown();
  }

  // The default team's server on the routes, plus the leader's route that
  // suggests plan when asked "制定方案"; a conversation with an open client
  // and a subscription to the server's events.
  // adjust changes the configuration after the default team is set.
  void StartWith(std::vector<core::Json> routes, const std::string& plan,
                 const std::function<void(config::Config&)>& adjust = nullptr) {
    routes.push_back(Route("制定方案", {core::Parse(Call("plan_suggest", plan)).value_or(core::Json()), Text("好")}));
    ASSERT_TRUE(core::env::Set(kernel::kMockScriptEnv, core::Marshal(core::Json{{"scripts", routes}})));
    RuntimeOptions options;
    options.build_model = BuildModels();
    Start(
        [&](config::Config& cfg) {
          DefaultTeam(cfg);
          if (adjust) adjust(cfg);
        },
        std::move(options));
    events_.emplace(app_->EventBus().Subscribe(event::kTopicAgentEvents));
    core::Json session = CreateSession();
    session_ = session.value("id", "");
    project_ = session.value("project_id", "");
    ASSERT_FALSE(project_.empty()) << session.dump();
    Open(client_, session_);
  }

  // How the server builds its models: scripted ones, recorded in models_.
  virtual agent::runtime::ModelBuilder BuildModels() { return models_.Builder(); }

  // The leader suggests the plan and the user approves it; the workflow's id.
  std::string ApprovePlan() {
    client_.Send(PlanMessage(session_, "制定方案"));
    auto frames = RunFrames(client_);
    auto results = ToolResults(frames);
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return "";
    const std::string proposal = results[0]["data"].value("plan_proposal_id", "");
    EXPECT_FALSE(proposal.empty()) << results[0].dump();
    auto approved =
        Http("POST", "/api/v1/projects/" + project_ + "/plan-proposals/" + proposal + "/approve", R"({"revision":1})");
    EXPECT_EQ(approved.status, 200) << approved.body;
    auto body = core::Parse(approved.body);
    return body ? (*body)["workflow_view"]["workflow"].value("id", "") : "";
  }

  store::WorkflowView View(const std::string& workflow_id) {
    auto view = store::Workflows(app_->Store()).GetWorkflowView(workflow_id);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : store::WorkflowView{};
  }

  // The conversation's stored messages whose metadata has the kind.
  std::vector<store::ChatMessage> MessagesOfKind(const std::string& kind) {
    auto messages = store::Conversations(app_->Store()).ListChatMessages(session_, 0, 0);
    EXPECT_TRUE(messages) << messages.error().Message();
    std::vector<store::ChatMessage> out;
    if (!messages) return out;
    for (const auto& m : *messages) {
      auto metadata = core::Parse(m.metadata);
      if (metadata && metadata->value("message_kind", "") == kind) out.push_back(m);
    }
    return out;
  }
  static std::string TextOf(const store::ChatMessage& m) { return m.message ? m.message->value("content", "") : ""; }
  static core::Json MetadataOf(const store::ChatMessage& m) { return core::Parse(m.metadata).value_or(core::Json()); }

  std::optional<store::RunSession> RunOf(const std::string& run_id) {
    auto run = store::Runs(app_->Store()).GetRunSession(run_id);
    return run ? std::optional(*run) : std::nullopt;
  }

  // Waits for the workflow's summary and checks its run, its events and its
  // stored message; the summary's text.
  void ExpectSummary(const std::string& workflow_id, const std::string& status, const std::string& text) {
    auto started = events_->AwaitRun("run.started", [&](const core::Json& run) {
      return run.value("context_id", "") == "workflow-summary:" + workflow_id;
    });
    ASSERT_TRUE(started) << "no summary run";
    const core::Json run = EventLog::Payload(*started)["run"];
    const std::string run_id = run.value("id", "");
    EXPECT_EQ(run["kind"], "conversation");
    EXPECT_EQ(run["workflow_id"], workflow_id);
    EXPECT_EQ(run["agent_id"], "leader");
    EXPECT_FALSE(run.contains("task_id"));
    ASSERT_TRUE(events_->AwaitRun("run.completed", [&](const core::Json& r) { return r.value("id", "") == run_id; }));
    auto done = events_->Await([&](const event::Envelope& e) {
      return e.type == "message.done" && EventLog::Payload(e).value("run_id", "") == run_id;
    });
    ASSERT_TRUE(done) << "no message.done of the summary";
    EXPECT_EQ(EventLog::Payload(*done)["text"], text);
    EXPECT_EQ(done->session_id, session_);

    auto summaries = MessagesOfKind("workflow_summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(TextOf(summaries[0]), text);
    EXPECT_EQ(summaries[0].run_id, run_id);
    EXPECT_EQ(summaries[0].metadata,
              core::Marshal(
                  core::Json{{"message_kind", "workflow_summary"}, {"workflow_id", workflow_id}, {"status", status}}));
    EXPECT_EQ(RunOf(run_id)->status, "completed");
  }

  // Publishes a robot skill of the name and version.
  void PublishSkill(const std::string& name, const std::string& version) {
    const std::string zip = skillarchive::MakeTestZip(
        {skillarchive::ZipFile(name + "/SKILL.md", skillarchive::RobotSkillManifest(name, version))});
    auto published = Http("POST", "/api/v1/robot-skills", zip);
    ASSERT_EQ(published.status, 201) << published.body;
  }

  // Publishes the robot skill "carry" and connects sim as the pilot "p1"
  // of the robot "r1", idle and ready with that skill installed.
  void BringPilotOnline(pilotsim::PilotSim& sim) {
    PublishSkill("carry", "1");
    ConnectRobot(sim, "carry", "1");
  }

  // Connects pilot p1 of robot r1, idle and ready with the skill installed
  // and every input valid (on the backend when one is given), and waits
  // until the server has handled the registration: uplinks are handled in
  // order, so the answer to a later reconciliation report comes after it.
  void ConnectRobot(pilotsim::PilotSim& sim, const std::string& skill, const std::string& version,
                    const std::string& backend = "") {
    auto enrollment = core::Parse(Http("POST", "/api/v1/pilot-enrollments", "{}").body);
    ASSERT_TRUE(enrollment);
    server::http::TestClient anonymous(app_->HTTPAddr());
    auto claimed = core::Parse(
        anonymous
            .Post("/api/v1/pilot-enrollments/claim",
                  core::Marshal(core::Json{{"join_code", (*enrollment)["enrollment"]["code"]}, {"pilot_id", "p1"}}))
            .body);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(sim.Connect(app_->WSAddr(), "Bearer " + (*claimed)["credential"].get<std::string>()));
    sim.SetAckRule("skill.validate_input", pilotsim::AckRule{pilotsim::AckRule::Kind::kOk, "", {{"valid", true}}});
    core::Json pilot{{"pilot_instance_id", "p1"},
                     {"robot_id", "r1"},
                     {"robot_model", "arm-7"},
                     {"robot_status", "idle"},
                     {"ability_framework_status", "ready"}};
    if (!backend.empty()) pilot["backend"] = backend;
    ASSERT_TRUE(sim.Register(pilot, {pilotproto::InstalledSkillReport(skill, version, true)}));
    ASSERT_TRUE(sim.Reconcile(core::Json::array()));
    ASSERT_TRUE(NextCommand(sim, "reconcile.result"));
  }

  // The pilot's next command of the type, answering the others on the way.
  static std::optional<pilotproto::PilotCommand> NextCommand(pilotsim::PilotSim& sim, const std::string& type) {
    for (;;) {
      auto d = sim.Next();
      if (!d.command) {
        ADD_FAILURE() << "no " << type << ": " << pilotsim::DescribeDownlink(d);
        return std::nullopt;
      }
      if (d.command->type == type) return d.command;
    }
  }

  // The stored messages of a task's context, oldest first.
  std::vector<store::ContextMessage> ContextMessages(const std::string& context_id) {
    auto stored = store::Contexts(app_->Store()).ListContextMessagesAfter(context_id, "", 0);
    EXPECT_TRUE(stored) << stored.error().Message();
    return stored ? *stored : std::vector<store::ContextMessage>{};
  }

  ModelRecorder models_;
  std::optional<EventLog> events_;
  Client client_;
  std::string session_, project_;
};

}  // namespace talveron::bootstrap::runtime_wiring_test
