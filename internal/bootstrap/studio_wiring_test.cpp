// /ws/studio and the project and conversation routes in the wired server:
// connections follow one project, catch up by its event sequence and send
// commands that are checked against the project; a cancelled run's end
// reaches every connection of the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/interaction/service.h"
#include "internal/store/artifacts.h"
#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/users.h"
#include "internal/workflow/service.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

namespace bhttp = boost::beast::http;

// Adds the Studio steps to ChatServerTest. StartStudio has to run before the other helpers,
// because it starts the server and fills admin_ and project_; OtherProject needs both of these and
// fills other_.
class StudioTest : public ChatServerTest {
 protected:
  // An ASSERT in a helper returns from the helper alone, so a failure here is recorded but the
  // calling test goes on.
  void StartStudio() {
    Start();
    auto admin = store::Users(app_->Store()).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_ = admin->id;
    auto project = store::Projects(app_->Store()).EnsureDefaultProject(admin_);
    ASSERT_TRUE(project);
    // The default project may come back inactive, and an inactive project refuses chat messages
    // with PROJECT_INACTIVE, so it is activated before its id is kept.
    if (!project->is_active) project = store::Projects(app_->Store()).ActivateProject(admin_, project->id);
    ASSERT_TRUE(project && project->is_active);
    project_ = project->id;
  }

  // The answer to an upgrade of target: the status and the body.
  std::pair<int, std::string> Upgrade(const std::string& target) {
    Client c;
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    websocket::response_type res;
    beast::error_code ec;
    // The refusals tested here are plain HTTP answers, which make the handshake fail. The overload
    // with ec reports that without throwing, and res still holds the status and the body.
    c.ws.handshake(res, app_->WSAddr(), target, ec);
    return {static_cast<int>(res.result_int()), res.body()};
  }

  // The next frame of any type.
  static std::optional<core::Json> Next(Client& c) {
    auto text = c.Read();
    // A failed read and a frame that is not JSON both give nullopt, so the loops written as "while
    // (auto frame = Next(c))" end on either one.
    if (!text) return std::nullopt;
    auto parsed = core::Parse(*text);
    return parsed ? std::optional<core::Json>(*parsed) : std::nullopt;
  }

  // Frames until (and with) the next "sync.done".
  static std::vector<core::Json> UntilSynced(Client& c) {
    std::vector<core::Json> frames;
    while (auto frame = Next(c)) {
      frames.push_back(*frame);
      if (Type(*frame) == "sync.done") return frames;
    }
    // Reached when reading stops before the sync is answered. The failure is recorded here and the
    // frames so far are returned, so a caller that indexes them has to check the size first.
    ADD_FAILURE() << "no sync.done: " << c.last_error.message();
    return frames;
  }

  // after is the last sequence the client already has, so the replay starts behind it; 0 asks for
  // the project's events from the beginning.
  static std::string Sync(int64_t after) { return R"({"type":"sync","after_sequence":)" + std::to_string(after) + "}"; }

  // Connects to the project's channel; the connection is in the hub once
  // its first sync is answered.
  void OpenStudio(Client& c, const std::string& project_id) {
    // The handshake has no error_code here, so a refused connection throws and ends the test. The
    // replayed frames are read and dropped, which leaves the connection at the live events.
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    c.ws.handshake(app_->WSAddr(), "/ws/studio?project_id=" + project_id + "&token=" + token_);
    c.Send(Sync(0));
    UntilSynced(c);
  }

  // A conversation made through the project route: its view.
  core::Json CreateConversation(const std::string& project_id) {
    // The route also publishes "conversation.created" to connections already open on the project.
    // A test that reads exact next frames has to take that frame into account or make the
    // conversation before it connects.
    auto res = Http("POST", "/api/v1/projects/" + project_id + "/conversations", R"({"title":"studio"})");
    EXPECT_EQ(res.status, 201) << res.body;
    auto parsed = core::Parse(res.body);
    return parsed ? (*parsed)["conversation"] : core::Json();
  }

  // A second project of the admin with a conversation and a finished run,
  // left inactive.
  void OtherProject() {
    store::Projects projects(app_->Store());
    auto other = projects.CreateProject(admin_, "Other");
    ASSERT_TRUE(other);
    other_ = other->id;
    ASSERT_TRUE(projects.ActivateProject(admin_, other_));
    // The fixed ids cs-other and run-other are used by name in the command cases, which send them
    // over a connection of project_ and expect a refusal.
    store::ChatSession session;
    session.id = "cs-other";
    session.user_id = admin_;
    session.project_id = other_;
    session.title = "other";
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    ASSERT_TRUE(store::Conversations(app_->Store()).CreateChatSession(session));
    store::RunSession run;
    run.id = "run-other";
    run.conversation_id = "cs-other";
    run.status = std::string(store::kRunCompleted);
    run.agent_id = "leader";
    ASSERT_TRUE(store::Runs(app_->Store()).CreateRunSession(run));
    // Activating project_ takes the active state away from other_. The PROJECT_INACTIVE cases in
    // CommandsAreCheckedAgainstTheProject depend on this being the last step.
    ASSERT_TRUE(projects.ActivateProject(admin_, project_));
  }

  // Ids of the user and the two projects; other_ stays empty in tests that do not call
  // OtherProject.
  std::string admin_, project_, other_;
};

// Agent questions over the Studio: the leader asks with "interaction_ask",
// the user answers or cancels, and a new leader run continues.
class StudioQuestionTest : public StudioTest {
 protected:
  // Builds one scripted model reply that holds a single tool call. arguments is JSON carried as a
  // string, and Marshal does the escaping, so a raw literal such as kSingleSelect can be passed in
  // unchanged.
  static std::string Call(const std::string& id, const std::string& arguments) {
    return core::Marshal(core::Json{
        {"content", ""}, {"tool_calls", {{{"id", id}, {"name", "interaction_ask"}, {"arguments", arguments}}}}});
  }

  // Frames until (and with) the next "message.done".
  static std::vector<core::Json> UntilRunDone(Client& c) {
    // One leader run ends with one "message.done" here, so a question takes two calls: the first
    // reads the run that asks, the second the run that continues after the answer.
    std::vector<core::Json> frames;
    while (auto frame = Next(c)) {
      frames.push_back(*frame);
      if (Type(*frame) == "message.done") return frames;
    }
    ADD_FAILURE() << "no message.done: " << c.last_error.message();
    return frames;
  }

  // Takes the earliest frame of the type. A missing one is recorded as a failure by its type name,
  // and the empty object returned has no payload to read.
  static core::Json First(const std::vector<core::Json>& frames, const std::string& type) {
    for (const auto& f : frames) {
      if (Type(f) == type) return f;
    }
    ADD_FAILURE() << "no " << type;
    return core::Json::object();
  }

  // Frames answered in order: once the sync after a command is done, the
  // command has been handled in full.
  void Settle(Client& c) {
    // Syncing from 0 replays the project's whole sequence again, and UntilSynced drops it together
    // with frames left over from the command, so the next read starts with something new.
    c.Send(Sync(0));
    UntilSynced(c);
  }

  // Reads the row through an area made for this call, so the tests compare what the store holds
  // and not what the frames said.
  store::Interaction Stored(const std::string& id) {
    auto got = store::Interactions(app_->Store()).GetInteraction(id);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : store::Interaction{};
  }

  // The conversation's latest user message.
  std::string LastUserText(const std::string& session_id) {
    auto messages = store::Conversations(app_->Store()).ListChatMessages(session_id, 0, 0);
    EXPECT_TRUE(messages);
    std::string text;
    if (!messages) return text;
    for (const auto& m : *messages) {
      // A message without an agent_id counts as the user's. Each match overwrites text, so the
      // last one in list order wins; the continuation prompt made from an answer is found this way
      // too.
      if (m.agent_id.empty() && m.message) text = (*m.message).value("content", "");
    }
    return text;
  }

  // A question made directly on the interaction service, of no run.
  store::Interaction Structured(const std::string& session_id, const std::string& kind, const std::string& schema = "",
                                const std::string& candidates = "") {
    // Creating the question also announces it on the project's channel, so an open connection has
    // an "interaction.request" to read before the reply to it. A failed creation is recorded and
    // gives an empty Interaction.
    interaction::StructuredRequest request;
    request.project_id = project_;
    request.session_id = session_id;
    // The type is coarser than the kind: "confirm" stays "confirm", while "multi_select",
    // "map_select" and "image_select" all become "input".
    request.type = kind == "confirm" ? "confirm" : "input";
    request.ui_kind = kind;
    request.prompt = "问题";
    request.response_schema = schema;
    request.candidates = candidates;
    auto created = app_->RuntimeParts().Interactions().CreateStructured(core::Context::Background(), request);
    EXPECT_TRUE(created) << created.error().Message();
    return created ? *created : store::Interaction{};
  }

  // response is pasted in as raw JSON, so the caller passes an object such as {"choice":"a"} and
  // not a quoted string. The default revision 0 fits the questions made by Structured; for a
  // question of the agent, the source_revision of its request is passed.
  static std::string Reply(const std::string& id, const std::string& response, int64_t revision = 0) {
    return R"({"type":"interaction.reply","interaction_id":")" + id + R"(","response":)" + response +
           R"(,"source_revision":)" + std::to_string(revision) + "}";
  }
};

// One field named choice with the values a and b. The two candidates and the enum ["a","b"]
// checked in the test below are derived from it.
constexpr const char* kSingleSelect =
    R"({"prompt":"选哪个？","presentation":"single_select","fields":[{"name":"choice","label":"选择",)"
    R"("value_type":"string","options":[{"value":"a","label":"甲"},{"value":"b","label":"乙"}]}]})";

TEST_F(StudioQuestionTest, AnAnswerOrACancelResumesTheLeader) {
  const std::string cancelled_reply = R"({"content":"好的，不再追问"})";
  // A cancelled question resumes the leader with a text that contains both the cancel phrase and
  // the "question has ended" phrase of the second script. The expected reply is the cancel one, so
  // its script stands ahead of the general one.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv,
                             R"({"scripts":[{"match":"用户取消了本次询问","replies":[)" + cancelled_reply +
                                 R"(]},{"match":"你之前提出的结构化问题已经结束","replies":[{"content":"收到回答"}]},)"
                                 R"({"match":"提问","replies":[)" +
                                 Call("ask-1", kSingleSelect) + R"(,{"content":"等你回答"}]}]})"));
  StartStudio();
  Client c;
  OpenStudio(c, project_);
  auto startup = capture_->Records("内置工具已注册");
  // The start-up log has to hold one such record, and 12 is the number of built-in tools it
  // reports: registering one more or one less changes this line.
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0]["tools"], 12);

  // The first round answers and the second cancels, over the same connection. Each makes its own
  // conversation, so the run counts below start from zero both times.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "answer");
    const std::string id = CreateConversation(project_)["id"];
    c.Send(Message(id, "提问"));
    auto frames = UntilRunDone(c);
    // The tool's result is a JSON text inside the JSON frame, so it needs a second parse before
    // its fields can be read.
    auto result = core::Parse(First(frames, "tool.result")["payload"]["result"].get<std::string>());
    ASSERT_TRUE(result);
    const std::string interaction_id = (*result)["data"]["interaction_id"];
    EXPECT_TRUE(interaction_id.starts_with("int-"));
    // The whole data object is compared, so an extra field fails the test as much as a wrong one.
    EXPECT_EQ((*result)["data"], core::Json::parse(R"({"interaction_id":")" + interaction_id +
                                                   R"(","status":"pending","action":"wait_for_user_answer"})"));
    core::Json request = First(frames, "interaction.request")["payload"];
    EXPECT_EQ(request["type"], "input");
    EXPECT_EQ(request["ui_kind"], "single_select");
    // The question's arguments say nothing of allow_other, yet the request carries true. This is
    // why the answer "zzz" is accepted below although the enum holds a and b alone.
    EXPECT_EQ(request["allow_other"], true);
    EXPECT_EQ(request["candidates"].size(), 2u);
    EXPECT_EQ(request["response_schema"]["properties"]["choice"]["enum"], core::Json::parse(R"(["a","b"])"));
    // The asking run has ended by now and nothing waits inside it: the answer brings a second run
    // instead of waking this one.
    ASSERT_EQ(Runs(id).size(), 1u);

    if (cancel) {
      c.Send(R"({"type":"interaction.cancel","interaction_id":")" + interaction_id + R"("})");
    } else {
      c.Send(Reply(interaction_id, R"({"choice":"zzz"})", request["source_revision"].get<int64_t>()));
    }
    auto resumed = UntilRunDone(c);
    core::Json resolved = First(resumed, "interaction.resolved")["payload"];
    // A cancel is resolved with an empty object as its reply, while an answer is sent back as it
    // was given.
    EXPECT_EQ(resolved["reply"], core::Json::parse(cancel ? "{}" : R"({"choice":"zzz"})"));
    EXPECT_EQ(resolved["status"], cancel ? "cancelled" : "answered");
    EXPECT_EQ(resumed.back()["payload"]["text"], cancel ? "好的，不再追问" : "收到回答");
    // The sync is answered after the reply or cancel before it has been handled in full, so the
    // stored runs and handled_at can be read without a race.
    Settle(c);

    auto runs = Runs(id);
    ASSERT_EQ(runs.size(), 2u);
    // The order of the two runs is not relied on: the continuation is the one that names a source
    // interaction, and the asking run has that field empty.
    const auto& next = runs[0].source_interaction_id.empty() ? runs[1] : runs[0];
    EXPECT_EQ(next.source_interaction_id, interaction_id);
    EXPECT_EQ(next.agent_id, "leader");
    const std::string text = LastUserText(id);
    // The continuation gets its input as a stored user message: a fixed opening, the question's
    // prompt, then the result. The result is the reply's JSON for an answer and a fixed sentence
    // for a cancel.
    EXPECT_TRUE(text.starts_with("你之前提出的结构化问题已经结束。\n问题：选哪个？\n结果：")) << text;
    EXPECT_NE(text.find(cancel ? "用户取消了本次询问，没有提供答案" : R"(用户回答：{"choice":"zzz"})"),
              std::string::npos)
        << text;
    // Once the answer has been routed to a continuation, the interaction is marked as handled.
    EXPECT_TRUE(Stored(interaction_id).handled_at.has_value());

    // Closed: neither a reply nor a second routing changes anything.
    c.Send(Reply(interaction_id, R"({"choice":"a"})", request["source_revision"].get<int64_t>()));
    auto refused = ReadError(c);
    EXPECT_EQ(refused["code"], "INTERACTION_REPLY_FAILED");
    EXPECT_EQ(refused["message"], "交互已终结，无法应答");
    ASSERT_TRUE(app_->Workflow().RouteInteractionAnswer(core::Context::Background(), Stored(interaction_id)));
    EXPECT_EQ(Runs(id).size(), 2u);
    // A continuation that ended in failure is not started again.
    ASSERT_TRUE(store::Runs(app_->Store()).FinishRunSession(next.id, {"completed"}, "failed", "x", core::Time::Now()));
    // The same routing call as above, which succeeded without a new run while the continuation was
    // completed. With the continuation marked failed it returns an error, so the failure is not
    // hidden behind a success.
    auto interrupted = app_->Workflow().RouteInteractionAnswer(core::Context::Background(), Stored(interaction_id));
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().Message(), "Interaction continuation 已中断，需要用户显式恢复");
  }
}

// Covers refusals in both directions: a malformed question goes back to the agent as a tool
// result, and a bad answer goes back to the connection as an error frame.
TEST_F(StudioQuestionTest, RefusedQuestionsAndAnswersReachTheirSenders) {
  // Each field is valid by itself; what is refused is that single_select gets two of them.
  const std::string two_fields =
      R"({"prompt":"两项","presentation":"single_select","fields":[{"name":"a","label":"A","value_type":"string",)"
      R"("options":[{"value":"1","label":"一"}]},{"name":"b","label":"B","value_type":"string",)"
      R"("options":[{"value":"2","label":"二"}]}]})";
  // A confirm question is answered with approved, so it may not define fields of its own.
  const std::string confirm_fields =
      R"({"prompt":"确认？","presentation":"confirm","fields":[{"name":"a","label":"A","value_type":"string"}]})";
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv,
                             R"({"scripts":[{"match":"坏问题","replies":[)" + Call("bad-1", confirm_fields) + "," +
                                 Call("bad-2", two_fields) + R"(,{"content":"放弃"}]}]})"));
  StartStudio();
  const std::string id = CreateConversation(project_)["id"];
  Client c;
  OpenStudio(c, project_);
  c.Send(Message(id, "坏问题"));
  auto frames = UntilRunDone(c);
  std::vector<std::string> errors;
  for (const auto& f : frames) {
    // The run has other frames between the tool results. Skipping them leaves one entry for each
    // tool call, in the order bad-1, bad-2.
    if (Type(f) != "tool.result") continue;
    auto result = core::Parse(f["payload"]["result"].get<std::string>());
    ASSERT_TRUE(result);
    errors.push_back((*result)["error"]["code"].get<std::string>() + " " +
                     (*result)["error"]["message"].get<std::string>());
  }
  // The run still ends normally after two refused questions, because the error is handed to the
  // model as a result and the script goes on to its closing text.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "INTERACTION_CREATE_FAILED confirm 不接受 fields: 状态或状态迁移非法",
                        "INTERACTION_CREATE_FAILED single_select 只能定义一个回答字段: 状态或状态迁移非法"}));

  // Answers to questions made on the service directly, through the Studio.
  ASSERT_TRUE(store::SemanticMaps(app_->Store()).EnsureSemanticMaps(project_, core::Time::Now()));
  store::Artifacts artifacts(app_->Store());
  auto own = artifacts.PutUserArtifact(admin_, "image/png", "图", "{}", "png");
  // Stored under another user's id. Answering with it has to fail with the "record does not exist"
  // message, so the refusal does not tell that the artifact is there.
  auto foreign = artifacts.PutUserArtifact("someone-else", "image/png", "图", "{}", "png");
  ASSERT_TRUE(own && foreign);
  // The schemas come from BuildAgentQuestion, the builder for agent questions, so the cases check
  // answers against what it produces and not against a handwritten copy.
  auto agent_schema = [&](const std::string& kind, const std::string& type = "string") {
    interaction::AgentQuestionRequest question;
    question.ui_kind = kind;
    question.prompt = "问题";
    question.fields.push_back({"pick", "选择", "", type, false, {{"a", "甲", ""}}});
    auto built = interaction::BuildAgentQuestion(question);
    EXPECT_TRUE(built) << built.error().Message();
    return built ? built->response_schema : std::string();
  };
  // An empty error means that the answer is accepted and the stored status becomes "answered";
  // otherwise error is the beginning of the expected message.
  struct Case {
    std::string name, kind, schema, candidates, response, error;
  };
  // Saying no to a confirm is a valid answer, so {"approved":false} is accepted, while a note
  // beside approved breaks the schema. An empty choice list is refused for multi_select.
  const std::vector<Case> cases = {
      {"confirm with a note", "confirm", "", "", R"({"approved":true,"note":"x"})", "response 不满足 schema: "},
      {"confirm refused", "confirm", "", "", R"({"approved":false})", ""},
      {"empty multiple choice", "multi_select", agent_schema("multi_select"), R"([{"value":"a","label":"甲"}])",
       R"({"pick":[]})", "状态或状态迁移非法"},
      {"map point", "map_select", agent_schema("map_select"), "",
       R"({"map_id":"real_map","generation":1,"selections":[{"kind":"point","frame_id":"map","position":[1,2,0]}]})",
       ""},
      {"own image", "image_select", agent_schema("image_select"), "", R"({"artifact_id":")" + own->id + R"("})", ""},
      {"another user's image", "image_select", agent_schema("image_select"), "",
       R"({"artifact_id":")" + foreign->id + R"("})", "记录不存在"},
  };
  for (const Case& k : cases) {
    auto asked = Structured(id, k.kind, k.schema, k.candidates);
    // The announcement must be the very next frame. That holds because each round leaves the
    // connection drained: an accepted answer through Settle, a refused one by reading its error.
    auto announced = Next(c);
    ASSERT_TRUE(announced);
    EXPECT_EQ(Type(*announced), "interaction.request") << k.name;
    c.Send(Reply(asked.id, k.response));
    if (k.error.empty()) {
      Settle(c);
      EXPECT_EQ(Stored(asked.id).status, "answered") << k.name;
      continue;
    }
    auto refused = ReadError(c);
    EXPECT_EQ(refused["code"], "INTERACTION_REPLY_FAILED") << k.name;
    // Compared by prefix because the schema message goes on with details after the colon, which
    // the case leaves out.
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with(k.error)) << k.name << ": " << refused["message"];
  }
}

// The project is checked during the upgrade, so a refused client gets an HTTP status and a JSON
// error and never has an open socket.
TEST_F(StudioTest, UpgradesAreCheckedAgainstTheProject) {
  StartStudio();
  OtherProject();
  store::Projects projects(app_->Store());
  auto archived = projects.CreateProject(admin_, "Archived");
  ASSERT_TRUE(archived);
  // Archiving takes the project's revision, here the one returned by its creation, as nothing has
  // changed the project since.
  ASSERT_TRUE(projects.ArchiveProject(admin_, archived->id, archived->revision));
  ASSERT_TRUE(store::Users(app_->Store()).CreateUser({"u-other", "other", "x", core::Time::Now()}));
  auto foreign = projects.CreateProject("u-other", "Foreign");
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name, target;
    int status;
    std::string code, message;
  };
  const std::string token = "&token=" + token_;
  // Another user's project, an archived one and an unknown id give the same status, code and
  // message, so the answer does not show which ids exist.
  const std::vector<Case> cases = {
      {"no project", "/ws/studio?token=" + token_, 400, "WS_BAD_MESSAGE", "project_id 不能为空"},
      {"another user's project", "/ws/studio?project_id=" + foreign->id + token, 404, "PROJECT_NOT_FOUND",
       "Project 不存在"},
      {"archived project", "/ws/studio?project_id=" + archived->id + token, 404, "PROJECT_NOT_FOUND", "Project 不存在"},
      {"unknown project", "/ws/studio?project_id=proj-none" + token, 404, "PROJECT_NOT_FOUND", "Project 不存在"},
      {"no token", "/ws/studio?project_id=" + project_, 401, "AUTH_TOKEN_REQUIRED", ""},
  };
  for (const Case& c : cases) {
    auto [status, body] = Upgrade(c.target);
    EXPECT_EQ(status, c.status) << c.name;
    auto parsed = core::Parse(body);
    ASSERT_TRUE(parsed) << c.name << ": " << body;
    EXPECT_EQ((*parsed)["error"]["code"], c.code) << c.name;
    // An empty message in a case means that the text is not compared, as for the missing token.
    if (!c.message.empty()) {
      EXPECT_EQ((*parsed)["error"]["message"], c.message) << c.name;
    }
  }
  // An inactive project of the user is followed.
  Client inactive;
  OpenStudio(inactive, other_);
}

// The project routes of the wired server, from a new project to its
// archiving; the changes reach the project's Studio connections.
TEST_F(StudioTest, AProjectIsCreatedActivatedBoundGivenMemoryAndArchived) {
  StartStudio();
  auto parse = [](const server::http::ClientResponse& res) {
    auto parsed = core::Parse(res.body);
    EXPECT_TRUE(parsed) << res.body;
    return parsed ? *parsed : core::Json();
  };
  // The simulation service checks a preference before the project exists.
  auto refused = Http("POST", "/api/v1/projects", R"({"name":"Lab","preferred_runtime_installation_id":"lab"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parse(refused)["error"]["code"], "RUNTIME_INSTALLATION_INVALID");

  auto created = Http("POST", "/api/v1/projects", R"({"name":" Lab "})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = parse(created)["project"]["id"];
  // Creating a project does not activate it; the user's active project stays the same until the
  // activate route is called.
  EXPECT_EQ(parse(created)["project"]["is_active"], false);
  const std::string base = "/api/v1/projects/" + id;
  auto activated = Http("POST", base + "/activate");
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(parse(activated)["project"]["is_active"], true);

  Client studio;
  OpenStudio(studio, id);
  // Ids are trimmed and duplicates dropped: " coder " and "coder" become the same name, so the
  // stored list holds one entry.
  auto bound = Http("PUT", base + "/bindings", R"({"agent_ids":[" coder ","coder"],"skill_names":[]})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(parse(bound)["bindings"]["agent_ids"], core::Json({"coder"}));
  // Memory that was never saved has revision 0, and the first save brings it to 1.
  auto saved = Http("PUT", base + "/memory", R"({"content":"记住这里","revision":0})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(parse(saved)["memory"]["revision"], 1);
  // The creation and activation may still be on their way from the
  // aggregator when the connection syncs: they then arrive live first.
  std::vector<std::string> types;
  while (auto frame = Next(studio)) {
    const std::string type = Type(*frame);
    // The two early types are skipped only while nothing else has been collected. For example
    // activated, bindings.updated, memory.updated gives the expected pair, but an activated
    // arriving after bindings.updated would stay in the list and fail the test.
    if (types.empty() && (type == "project.created" || type == "project.activated")) continue;
    types.push_back(type);
    if (type == "memory.updated") break;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"project.bindings.updated", "memory.updated"}));
  EXPECT_EQ(Get(base + "/memory")["memory"]["content"], "记住这里");

  // Read afresh because the steps above may have raised the revision, and the archive route is
  // given the current one.
  const int64_t revision = Get(base)["project"]["revision"];
  auto archived = Http("DELETE", base + "?revision=" + std::to_string(revision));
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_FALSE(parse(archived)["project"]["archived_at"].is_null());
  // The Default Project is active again.
  auto listed = Get("/api/v1/projects");
  ASSERT_FALSE(listed["projects"].empty());
  // Archiving the active project hands the active state back to project_, which also comes first
  // in the list.
  EXPECT_EQ(listed["projects"][0]["id"], project_);
  EXPECT_EQ(listed["projects"][0]["is_active"], true);
}

TEST_F(StudioTest, SyncFollowsTheProjectSequence) {
  StartStudio();
  Client c;
  OpenStudio(c, project_);
  core::Json conversation = CreateConversation(project_);
  // OpenStudio has read everything up to its sync, so the next frame is the live event of this
  // conversation.
  auto created = Next(c);
  ASSERT_TRUE(created) << c.last_error.message();
  ASSERT_EQ(Type(*created), "conversation.created") << *created;
  EXPECT_EQ((*created)["resource_id"], conversation["id"]);
  const int64_t latest = (*created)["sequence"];
  ASSERT_GT(latest, 0);

  // If latest were 7, Sync(7) would replay nothing, Sync(6) would replay event 7 alone, and
  // Sync(8) would be refused as a gap, because the client claims an event that the project does
  // not have yet.
  c.Send(Sync(latest));
  auto none = UntilSynced(c);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], core::Json({{"type", "sync.done"}, {"count", 0}, {"last_sequence", latest}}));

  c.Send(Sync(latest - 1));
  auto one = UntilSynced(c);
  ASSERT_EQ(one.size(), 2u);
  // The replayed frame carries the same id as the live one, so a client that receives an event
  // both ways can recognise the duplicate.
  EXPECT_EQ(one[0]["id"], (*created)["id"]);
  EXPECT_EQ(one[1], core::Json({{"type", "sync.done"}, {"count", 1}, {"last_sequence", latest}}));

  c.Send(Sync(latest + 1));
  auto gap = Next(c);
  ASSERT_TRUE(gap);
  EXPECT_EQ((*gap)["code"], "SYNC_FAILED");
  EXPECT_EQ((*gap)["message"], "增量存在缺口，请重新读取 Snapshot");

  // A negative value is a malformed message and has another code than the gap. Neither error
  // closes the connection, since the archive event below still arrives on it.
  c.Send(Sync(-1));
  auto negative = Next(c);
  ASSERT_TRUE(negative);
  EXPECT_EQ((*negative)["code"], "WS_BAD_MESSAGE");
  EXPECT_EQ((*negative)["message"], "after_sequence 不能小于 0");

  // The archive of the conversation reaches the project's channel too.
  auto archived =
      Http("DELETE", "/api/v1/projects/" + project_ + "/conversations/" + conversation["id"].get<std::string>());
  ASSERT_EQ(archived.status, 200) << archived.body;
  auto event = Next(c);
  ASSERT_TRUE(event);
  EXPECT_EQ(Type(*event), "conversation.archived");
  // Exactly one higher than the creation: the replays and the refused syncs use up no sequence
  // numbers.
  EXPECT_EQ((*event)["sequence"], latest + 1);
  auto view = core::Parse(archived.body);
  ASSERT_TRUE(view);
  // The event carries the revision after the change, the same as in the route's answer, and
  // archiving raises it by one.
  EXPECT_EQ((*event)["revision"], (*view)["conversation"]["revision"]);
  EXPECT_EQ((*event)["revision"], conversation["revision"].get<int64_t>() + 1);
}

TEST_F(StudioTest, AChatMessageRunsAndEveryConnectionOfTheProjectSeesIt) {
  // A bare array of replies, without the match strings that the question tests use to choose a
  // script.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"([{"content":"工作室回答"}])"));
  StartStudio();
  const std::string id = CreateConversation(project_)["id"];
  Client sender, watcher;
  OpenStudio(sender, project_);
  OpenStudio(watcher, project_);
  sender.Send(Message(id, "你好"));
  // The connections are read one after the other, which works because frames for the watcher wait
  // on its own socket while the sender is read.
  for (Client* c : {&sender, &watcher}) {
    auto frames = UntilDone(*c);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Type(frames.front()), "run.started");
    EXPECT_EQ(frames.front()["project_id"], project_);
    EXPECT_EQ(frames.back()["payload"]["text"], "工作室回答");
  }
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  // The store and the API route are asked separately, so the route's view of the run is checked
  // against the stored status.
  EXPECT_EQ(Get("/api/v1/runs/" + runs[0].id)["run"]["status"], "completed");
  auto events = Get("/api/v1/runs/" + runs[0].id + "/events?limit=500");
  EXPECT_FALSE(events["events"].empty());
  // False means that the run's events fit into the one page of 500 asked for.
  EXPECT_EQ(events["has_more"], false);
}

TEST_F(StudioTest, CommandsAreCheckedAgainstTheProject) {
  StartStudio();
  OtherProject();
  const std::string own = CreateConversation(project_)["id"];
  struct Case {
    std::string name, frame, code, message;
  };
  // The shape of a command is checked before what it refers to: the reply with ia-1 lacks an
  // answer and is refused for that, although no interaction ia-1 exists. The cases that are
  // complete get as far as the ownership check.
  const std::vector<Case> cases = {
      {"not JSON", "{", "WS_BAD_MESSAGE", "消息不是合法 JSON"},
      {"unknown type", R"({"type":"chat.typing"})", "WS_UNKNOWN_TYPE", "未知消息类型: chat.typing"},
      {"cancel without run", R"({"type":"chat.cancel","session_id":")" + own + R"("})", "WS_BAD_MESSAGE",
       "run_id 不能为空"},
      {"run cancel without run", R"({"type":"run.cancel"})", "WS_BAD_MESSAGE", "run_id 不能为空"},
      {"run of another project", R"({"type":"run.cancel","run_id":"run-other"})", "WS_BAD_MESSAGE",
       "Run 不属于当前 Project"},
      {"chat cancel of another project's run", R"({"type":"chat.cancel","run_id":"run-other"})", "WS_BAD_MESSAGE",
       "Run 不属于当前 Project"},
      {"conversation of another project", Message("cs-other", "hi"), "WS_BAD_MESSAGE",
       "Conversation 不属于当前 Project"},
      {"message without text", R"({"type":"chat.message","session_id":")" + own + R"("})", "WS_BAD_MESSAGE",
       "session_id 及 text/attachments 不能为空"},
      {"reasoning option",
       R"({"type":"chat.message","session_id":")" + own + R"(","text":"x","reasoning_effort":"max"})", "WS_BAD_MESSAGE",
       "reasoning_effort 或 reasoning_visibility 非法"},
      {"reply without answer", R"({"type":"interaction.reply","interaction_id":"ia-1"})", "WS_BAD_MESSAGE",
       "interaction_id 与 response 不能为空"},
      {"reply to another project", R"({"type":"interaction.reply","interaction_id":"ia-none","approved":true})",
       "WS_BAD_MESSAGE", "Interaction 不属于当前 Project"},
      {"cancel without interaction", R"({"type":"interaction.cancel"})", "WS_BAD_MESSAGE", "interaction_id不能为空"},
      {"cancel of another project", R"({"type":"interaction.cancel","interaction_id":"ia-none"})", "WS_BAD_MESSAGE",
       "Interaction不属于当前Project"},
  };
  Client c;
  OpenStudio(c, project_);
  // One connection serves all the cases, so this also shows that an error frame leaves the
  // connection open for the next command.
  for (const Case& k : cases) {
    c.Send(k.frame);
    auto reply = ReadError(c);
    EXPECT_EQ(reply["code"], k.code) << k.name;
    EXPECT_EQ(reply["message"], k.message) << k.name;
  }
  // An interrupting message without a run is dropped: the next frame
  // answers the sync after it.
  c.Send(R"({"type":"chat.message","session_id":")" + own + R"(","text":"x","interrupt_current":true})");
  c.Send(Sync(0));
  auto frames = UntilSynced(c);
  for (const auto& f : frames) EXPECT_NE(Type(f), "error") << f;
  // Shows that the interrupting message was dropped and did not start a run later: the sync after
  // it has been answered, so it was handled before this is read.
  EXPECT_TRUE(Runs(own).empty());

  Client inactive;
  // An inactive project can still be followed and synced; it is the commands below that are
  // refused.
  OpenStudio(inactive, other_);
  // These commands are refused before their target is looked up: ia-1 does not exist, yet the
  // answer is PROJECT_INACTIVE and not the message about another project.
  const std::vector<Case> refused = {
      {"message", Message("cs-other", "hi"), "PROJECT_INACTIVE", "Project 当前不可写，请先激活"},
      {"reply", R"({"type":"interaction.reply","interaction_id":"ia-1","approved":true})", "PROJECT_INACTIVE",
       "Project 当前不可写，请先激活"},
      {"interaction cancel", R"({"type":"interaction.cancel","interaction_id":"ia-1"})", "PROJECT_INACTIVE",
       "Project当前不可写，请先激活"},
  };
  for (const Case& k : refused) {
    inactive.Send(k.frame);
    auto reply = ReadError(inactive);
    EXPECT_EQ(reply["code"], k.code) << k.name;
    EXPECT_EQ(reply["message"], k.message) << k.name;
  }
}

// The run is stopped while it waits for the user and not while it works, so the cancel has to end
// a run that would make no further progress by itself.
TEST_F(StudioTest, CancellingARunWaitingForApprovalReachesEveryConnectionOfTheProject) {
  // The leader asks to save an artifact, which needs approval.
  ASSERT_TRUE(core::env::Set(
      agent::kernel::kMockScriptEnv,
      R"([{"content":"","tool_calls":[{"id":"c-put","name":"artifact_put","arguments":"{\"content\":\"x\"}"}]},)"
      R"({"content":"完成"}])"));
  StartStudio();
  Client sender, watcher;
  OpenStudio(sender, project_);
  OpenStudio(watcher, project_);
  struct Case {
    std::string name, type;
    // Whether session_id goes into the command beside run_id; the run is found by its run_id in
    // both cases.
    bool with_session;
  };
  const std::vector<Case> cases = {
      {"chat cancel by run", "chat.cancel", true},
      {"run cancel", "run.cancel", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = CreateConversation(project_)["id"];
    sender.Send(Message(id, "保存一下"));
    // Both connections are read up to the waiting state before the cancel is sent, so what is read
    // from either one afterwards belongs to the cancel.
    for (Client* c : {&sender, &watcher}) {
      while (true) {
        auto frame = Next(*c);
        ASSERT_TRUE(frame) << c->last_error.message();
        if (Type(*frame) == "run.waiting_input") break;
      }
    }
    auto runs = Runs(id);
    ASSERT_EQ(runs.size(), 1u);
    // The frame alone is not enough: the stored status is checked as well, so the cancel is known
    // to meet a waiting run.
    ASSERT_EQ(runs[0].status, "waiting_input");

    core::Json cancel = {{"type", k.type}, {"run_id", runs[0].id}};
    if (k.with_session) cancel["session_id"] = id;
    sender.Send(core::Marshal(cancel));
    for (Client* c : {&sender, &watcher}) {
      std::vector<std::string> types;
      for (const auto& f : UntilDone(*c)) {
        // The text deltas have no part in the order checked below, so they are left out of the
        // list.
        if (Type(f) == "message.delta" || Type(f) == "reasoning.delta") continue;
        types.push_back(Type(f));
        if (Type(f) == "message.done") {
          EXPECT_EQ(f["payload"]["cancelled"], true) << f;
          EXPECT_EQ(f["payload"]["run_id"], runs[0].id);
        }
      }
      auto cancelling = std::find(types.begin(), types.end(), "run.cancelling");
      auto cancelled = std::find(types.begin(), types.end(), "run.cancelled");
      // A missing "run.cancelling" gives types.end(), which is not less than any other position,
      // so the first comparison also proves that it is there. The second condition is needed for a
      // missing "run.cancelled".
      EXPECT_TRUE(cancelling < cancelled && cancelled != types.end()) << core::Marshal(core::Json(types));
      EXPECT_EQ(types.back(), "message.done");
      EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
      // A cancel must not wake the run first: "run.running" would mean that it had gone on working
      // after its wait.
      EXPECT_EQ(std::count(types.begin(), types.end(), "run.running"), 0);
    }
    EXPECT_EQ(Get("/api/v1/runs/" + runs[0].id)["run"]["status"], "cancelled");
  }
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// A map edit and a new generation in the wired server: the journal keeps
// the map events the routes publish, and the Studio snapshot shows them.
TEST_F(StudioTest, MapChangesReachTheJournalAndTheSnapshot) {
  StartStudio();
  Client studio;
  OpenStudio(studio, project_);
  // The journal's rows of a type; the aggregator forwards only what it
  // stored, so a frame seen on the connection is already there.
  auto stored = [this](const std::string& type) {
    // Starts at -1 so that a query which delivers no row cannot be taken for a count of 0, which
    // one of the checks below expects.
    int64_t n = -1;
    auto conn = app_->Store().db().Acquire();
    auto counted = conn.QueryRow("SELECT COUNT(*) FROM events WHERE project_id = ? AND type = ?", {project_, type},
                                 [&n](const store::Row& row) {
                                   n = row.Int(0);
                                   return core::Ok();
                                 });
    EXPECT_TRUE(counted);
    return n;
  };
  // Frames of other types are read and dropped on the way, so the types have to be awaited in the
  // order in which they are published.
  auto await = [&studio](const std::string& type) {
    while (auto frame = Next(studio)) {
      if (Type(*frame) == type) return true;
    }
    ADD_FAILURE() << "no " << type;
    return false;
  };
  const std::string base = "/api/v1/projects/" + project_;
  // Generation 1 and revision 0 are the state of a map that nobody has edited yet. The single
  // operation adds one entity, the mug.
  auto updated =
      Http("POST", base + "/maps/simulation_map/updates",
           R"({"generation":1,"revision":0,"operations":[{"op":"upsert_entity","entity":{"type":"cup","name":"mug",)"
           R"("pose":{"orientation":{"x":0,"y":0,"z":0,"w":0}}}}]})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  ASSERT_TRUE(await("semantic_map.updated"));
  EXPECT_EQ(stored("semantic_map.updated"), 1);
  // The edit is journalled once, as a change of the map; there is no separate event for the entity
  // it touched.
  EXPECT_EQ(stored("map_entity.updated"), 0);

  // The edit brought the map from revision 0 to 1, so this request names revision 1.
  auto created = Http("POST", base + "/maps/simulation_map/generations", R"({"revision":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(await("semantic_map.generation_created"));
  EXPECT_EQ(stored("semantic_map.generation_created"), 1);

  auto snapshot = Get(base + "/studio/snapshot")["snapshot"];
  // The number of top-level fields in the snapshot; adding or removing one has to change this
  // line.
  EXPECT_EQ(snapshot.size(), 13u);
  // A lower bound, because the two map events are counted together with whatever else the project
  // has published.
  EXPECT_GE(snapshot["event_sequence"].get<int64_t>(), 2);
  ASSERT_EQ(snapshot["map_summaries"].size(), 2u);
  EXPECT_EQ(snapshot["map_summaries"][0]["map_id"], "real_map");
  EXPECT_EQ(snapshot["map_summaries"][1]["map_id"], "simulation_map");
  EXPECT_EQ(snapshot["map_summaries"][1]["generation"], 2);
  // The mug stayed behind in generation 1: the summary shows generation 2, which starts without
  // entities.
  EXPECT_EQ(snapshot["map_summaries"][1]["entity_count"], 0);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
