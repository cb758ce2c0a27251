/*
 * Checks structured interactions from three sides: how a question request becomes a stored form
 * with a JSON schema, how answers are validated against such a schema, and how the service carries
 * a question from creation to its end. The first two groups call free functions and need no store.
 * The service tests share a fixture that holds a test store, a fake clock and an event bus
 * subscription. They ask a question, answer or cancel it, then compare the returned message, the
 * stored row and sometimes the published envelopes. Envelopes are read one at a time, so a test
 * has to consume them in publishing order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/interaction/conversations_testing.h"
#include "internal/interaction/errors.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/interaction/service.h"
#include "internal/interaction/structured.h"
#include "internal/store/artifacts.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::interaction {
namespace {

using store::kT0;

// Makes an optional field with a usable label, so a test needs to spell out only what it varies.
// Each option string serves as the value and gives the label too: "a" becomes value "a" with label
// "a 项". An empty type is passed on as it is; the selection test below shows it ending up as
// "string" in the schema.
AgentQuestionField Field(std::string name, std::vector<std::string> options = {}, std::string type = "") {
  AgentQuestionField field;
  field.name = std::move(name);
  // A label of blanks only is refused, so the helper needs real text here.
  field.label = "标签";
  field.value_type = std::move(type);
  for (auto& value : options) field.options.push_back({value, value + " 项", ""});
  return field;
}

// Fills in a request whose user, project, session and run match the rows the service fixture
// seeds, so the same helper works for the pure build tests and for the service. allow_other is
// left at its default, which the service test sees announced as true.
AgentQuestionRequest Question(std::string kind, std::vector<AgentQuestionField> fields) {
  AgentQuestionRequest request;
  request.user_id = "u-1";
  request.project_id = "proj-default-u-1";
  request.session_id = "cs-1";
  request.run_id = "run-1";
  request.source_agent_id = "leader";
  request.ui_kind = std::move(kind);
  // The surrounding spaces are deliberate: the announced prompt is later expected without them,
  // which proves that it is trimmed.
  request.prompt = "  选哪个？ ";
  request.fields = std::move(fields);
  return request;
}

// Each case carries one defect and compares the whole message, so a change of wording shows up
// here. Where a detail is given, it stands before the general text, as in the confirm case.
TEST(BuildAgentQuestionTest, RefusesMalformedQuestions) {
  struct Case {
    std::string name;
    AgentQuestionRequest request;
    std::string message;
  };
  AgentQuestionRequest blank = Question("form", {Field("x")});
  blank.prompt = " ";
  // Only the label is blanked and the value "a" stays, so the refusal can come from the label
  // alone.
  AgentQuestionField bad_option = Field("x", {"a"});
  bad_option.options[0].label = " ";
  // The duplicate case pairs "x" with " x ", which shows that names are compared after trimming;
  // the message quotes the trimmed name.
  const std::vector<Case> cases = {
      {"blank prompt", blank, "状态或状态迁移非法"},
      {"confirm with fields", Question("confirm", {Field("x")}), "confirm 不接受 fields: 状态或状态迁移非法"},
      {"unknown presentation", Question("slider", {Field("x")}), "状态或状态迁移非法"},
      {"no fields", Question("form", {}), "状态或状态迁移非法"},
      {"two fields outside form", Question("single_select", {Field("a", {"1"}), Field("b", {"2"})}),
       "single_select 只能定义一个回答字段: 状态或状态迁移非法"},
      {"duplicate names", Question("form", {Field("x"), Field(" x ")}), "Interaction 字段重复: x"},
      {"blank label", Question("form", {AgentQuestionField{"x", " ", "", "", false, {}}}), "状态或状态迁移非法"},
      {"unsupported type", Question("parameter", {Field("x", {}, "object")}), "不支持的回答字段类型: object"},
      {"selection without options", Question("single_select", {Field("x")}),
       "选择类 Interaction 必须提供 options: 状态或状态迁移非法"},
      {"blank option label", Question("multi_select", {bad_option}), "状态或状态迁移非法"},
  };
  for (const Case& k : cases) {
    auto built = BuildAgentQuestion(k.request);
    // Must be fatal, since the next line reads the error, which exists only when the build failed.
    ASSERT_FALSE(built) << k.name;
    EXPECT_EQ(built.error().Message(), k.message) << k.name;
  }
}

// Walks through the presentations and pins the type, schema, candidates and payload each one
// yields. A confirm keeps its own type, while a single selection is stored as type "input".
TEST(BuildAgentQuestionTest, BuildsSchemasByPresentation) {
  auto confirm = BuildAgentQuestion(Question("confirm", {}));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->type, "confirm");
  EXPECT_EQ(confirm->response_schema, kDefaultConfirmSchema);
  // The line before compares against the constant itself and would follow any edit of it. The
  // fixed length makes a change to the constant visible.
  EXPECT_EQ(confirm->response_schema.size(), 115u);

  auto single = BuildAgentQuestion(Question("single_select", {Field("choice", {"a", "b", "c"})}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->type, "input");
  // This compares text, not parsed JSON, so member order counts as well. There is no "required"
  // member because the field is optional.
  EXPECT_EQ(single->response_schema,
            R"({"type":"object","properties":{"choice":{"type":"string","title":"标签","enum":["a","b","c"]}},)"
            R"("additionalProperties":false})");
  // Three options give three candidates.
  EXPECT_EQ(core::Parse(single->candidates).value().size(), 3u);

  // The declared type "boolean" is overridden: a multi selection turns the field into an array of
  // strings limited to the option values.
  auto multi = BuildAgentQuestion(Question("multi_select", {Field("picks", {"a"}, "boolean")}));
  ASSERT_TRUE(multi);
  EXPECT_EQ(core::Parse(multi->response_schema).value()["properties"]["picks"],
            core::Parse(R"({"type":"array","title":"标签","items":{"type":"string","enum":["a"]}})").value());

  // Only the first field is required, so the schema's list must hold "n" and leave out "m".
  AgentQuestionField required = Field("n", {}, "integer");
  required.required = true;
  auto form = BuildAgentQuestion(Question("form", {required, Field("m")}));
  ASSERT_TRUE(form);
  EXPECT_EQ(core::Parse(form->response_schema).value()["required"], core::Parse(R"(["n"])").value());
  // Neither field has options, so candidates stays an empty string and not an empty JSON array.
  EXPECT_TRUE(form->candidates.empty());
  // The payload repeats the fields in request order and keeps the value type as given, so "m"
  // still shows an empty one.
  EXPECT_EQ(form->payload, R"({"fields":[{"name":"n","label":"标签","value_type":"integer","required":true},)"
                           R"({"name":"m","label":"标签","value_type":"","required":false}]})");
}

// Covers the four ways validation can fail, each with its own prefix: unreadable schema, schema
// that does not compile, unreadable answer, and answer that breaks the schema.
TEST(ResponseSchemaTest, ChecksSchemasAndAnswers) {
  struct Case {
    std::string name, schema, answer, message;
  };
  const std::string confirm(kDefaultConfirmSchema);
  // An empty message marks an answer that must be accepted. The integer in the last case is above
  // the signed 64-bit maximum of 9223372036854775807 but still fits an unsigned 64-bit value.
  const std::vector<Case> cases = {
      {"schema not JSON", "{", "{}", "response_schema 不是合法 JSON: "},
      {"schema not compilable", R"({"type":7})", "{}", "response_schema 编译失败: "},
      {"answer not JSON", confirm, "{", "response 不是合法 JSON: "},
      {"extra member", confirm, R"({"approved":true,"note":"x"})", "response 不满足 schema: "},
      {"missing member", confirm, "{}", "response 不满足 schema: "},
      {"accepted", confirm, R"({"approved":false})", ""},
      {"large integer kept exact", R"({"const":12345678901234567890})", "12345678901234567890", ""},
  };
  for (const Case& k : cases) {
    auto valid = ValidateResponse(k.schema, k.answer);
    if (k.message.empty()) {
      // The streamed error text is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(valid) << k.name << ": " << valid.error().Message();
      continue;
    }
    ASSERT_FALSE(valid) << k.name;
    // Only the prefix is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(valid.error().Message().starts_with(k.message)) << k.name << ": " << valid.error().Message();
  }
}

// Pins what the helpers do with good input and their fallbacks for input they cannot use.
TEST(ResponseSchemaTest, SelectionHelpers) {
  const std::string one = R"({"type":"object","properties":{"choice":{"type":"string","enum":["a"]}}})";
  // The field name is taken from the schema's properties. With no property, or a schema that does
  // not parse, the name falls back by kind: "value" for a single selection and "values" for a
  // multi selection.
  EXPECT_EQ(SelectionResponseField(one, "single_select"), "choice");
  EXPECT_EQ(SelectionResponseField(R"({"properties":{}})", "single_select"), "value");
  EXPECT_EQ(SelectionResponseField("{", "multi_select"), "values");
  // Removing the enum is what opens a selection to other answers; the string type remains. Text
  // that is not JSON comes back unchanged.
  EXPECT_EQ(SelectionSchemaAllowOther(one, "single_select"),
            R"({"type":"object","properties":{"choice":{"type":"string"}}})");
  EXPECT_EQ(SelectionSchemaAllowOther("nonsense", "single_select"), "nonsense");
  // With the key "value", an empty value is dropped and an entry that has only an "id" is not
  // counted, so one of three remains.
  EXPECT_EQ(StructuredCandidateIDs(R"({"candidates":[{"value":"a"},{"value":""},{"id":"x"}]})", "value"),
            std::vector<std::string>{"a"});
  // Candidates may also sit under data.options, and with the key "artifact_id" an entry that has
  // only an "id" does count, unlike in the case before.
  EXPECT_EQ(StructuredCandidateIDs(R"({"data":{"options":[{"artifact_id":"art-1"},{"id":"art-2"}]}})", "artifact_id"),
            (std::vector<std::string>{"art-1", "art-2"}));
  // An entry that is not an object is skipped without an error.
  EXPECT_TRUE(StructuredCandidateIDs(R"({"candidates":[1]})", "value").empty());
}

// Conversations "cs-1" of user "u-1" (active project) and "cs-2" of user
// "u-2", and the running leader run "run-1" of cs-1.
class StructuredServiceTest : public ::testing::Test {
 protected:
  // Wraps the seeding because a fatal failure inside a helper returns only from that helper and
  // SetUp would carry on. The subscription is in place before a test creates its first question,
  // so Next can see its request event.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SeedConversationsAndRun(ts_));
    auto active = store::Projects(*ts_).ActivateProject("u-1", kProject);
    ASSERT_TRUE(active) << active.error().Message();
    events_ = bus_.Subscribe(event::kTopicAgentEvents);
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failure the test goes on with a default interaction, so later failures may be mere
  // consequences of the first.
  store::Interaction Ask(AgentQuestionRequest request) {
    auto created = service_.CreateAgentQuestion(core::Context::Background(), request);
    EXPECT_TRUE(created) << created.error().Message();
    return created ? *created : store::Interaction{};
  }

  // Sends the revision held in the passed interaction. Tests that need a wrong revision call
  // ReplyStructured directly.
  core::Status Answer(const store::Interaction& interaction, const std::string& answer,
                      const std::string& user = "u-1") {
    return service_.ReplyStructured(core::Context::Background(), user, kProject, interaction.id, answer,
                                    interaction.source_revision);
  }

  // Turns success into an empty string, so a comparison with "" prints the error text when it
  // fails.
  static std::string Message(const core::Status& status) { return status ? "" : status.error().Message(); }

  // Takes the next envelope from the subscription and gives up after 20 seconds, so an event that
  // never comes fails the test and does not hang it. Every event a test does not care about still
  // has to be taken before the one it wants.
  event::Envelope Next() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto event = events_.Receive(ctx);
    cancel();
    if (!event || event->As<event::Envelope>() == nullptr) {
      ADD_FAILURE() << "no event";
      return {};
    }
    return *event->As<event::Envelope>();
  }

  static constexpr const char* kProject = "proj-default-u-1";
  // Order of declaration matters from here on. Members are built top to bottom, and the store
  // takes the clock, the bus takes the store's logger, and the service takes the areas, bus,
  // timers and clock. Destruction runs in reverse, so the service goes before what it points to.
  core::FakeClock clock_{kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  // The bus runs on the system clock, so advancing clock_ moves time for the store and the service
  // but not for the bus.
  event::Bus bus_{ts_.logger, core::SystemClock()};
  event::Receiver events_;
  // The tests never fire these timers themselves; they reach a deadline by advancing clock_ and
  // then answering.
  ManualTimers timers_;
  TestStoreAreas areas_{*ts_};
  Service service_{ServiceDeps{areas_.Areas(), &bus_, ts_.logger, &timers_}, clock_};
};

// Follows one question through its whole life: pending with a positive revision, announced,
// answered, announced again as resolved, and closed to a second answer.
TEST_F(StructuredServiceTest, AQuestionIsAnnouncedAnsweredAndRouted) {
  auto interaction = Ask(Question("single_select", {Field("choice", {"a", "b"})}));
  EXPECT_EQ(interaction.status, "pending");
  EXPECT_EQ(interaction.ui_kind, "single_select");
  EXPECT_GT(interaction.source_revision, 0);
  event::Envelope request = Next();
  EXPECT_EQ(request.type, "interaction.request");
  auto payload = *request.payload;
  EXPECT_EQ(payload["prompt"], "选哪个？");
  // The request did not set this, so it shows the default for a selection.
  EXPECT_EQ(payload["allow_other"], true);
  EXPECT_EQ(payload["source_revision"], interaction.source_revision);

  // An answer outside the options passes: allow_other drops the enum.
  EXPECT_EQ(Message(Answer(interaction, R"({"choice":"zzz"})")), "");
  event::Envelope resolved = Next();
  EXPECT_EQ(resolved.type, "interaction.resolved");
  auto resolved_payload = *resolved.payload;
  // The reply travels in the event as a JSON object, not as quoted text.
  EXPECT_EQ(resolved_payload["reply"], core::Parse(R"({"choice":"zzz"})").value());
  EXPECT_EQ(resolved_payload["status"], "answered");
  auto stored = store::Interactions(*ts_).GetInteraction(interaction.id);
  ASSERT_TRUE(stored);
  // Without router a conversation question is handled at once.
  EXPECT_TRUE(stored->handled_at.has_value());
  // The second answer would be valid by itself; it is refused because the first one was final.
  EXPECT_EQ(Message(Answer(interaction, R"({"choice":"a"})")), "交互已终结，无法应答");
}

// Tells apart the two stages an answer passes. A schema violation has its own prefix, while an
// answer that fits the schema but selects nothing usable gets the plain invalid-state message.
TEST_F(StructuredServiceTest, AnswersAreCheckedAgainstSchemaAndSelection) {
  auto closed = Question("single_select", {Field("choice", {"a", "b"})});
  // Keeps the enum in force, so "zzz" is now refused by the schema although the open selection in
  // the test above accepts it.
  closed.allow_other = false;
  struct Case {
    std::string name;
    AgentQuestionRequest question;
    std::string answer, message;
  };
  // The empty list and the blank value show the second stage: both satisfy their schema, the blank
  // one because an open selection has no enum, and are refused afterwards. In the form case 1.5
  // fails because the field is an integer.
  const std::vector<Case> cases = {
      {"confirm extra member", Question("confirm", {}), R"({"approved":true,"note":"x"})", "response 不满足 schema: "},
      {"confirm accepted", Question("confirm", {}), R"({"approved":false})", ""},
      {"multi empty", Question("multi_select", {Field("picks", {"a"})}), R"({"picks":[]})", "状态或状态迁移非法"},
      {"multi accepted", Question("multi_select", {Field("picks", {"a", "b"})}), R"({"picks":["b"]})", ""},
      {"closed selection outside", closed, R"({"choice":"zzz"})", "response 不满足 schema: "},
      {"closed selection inside", closed, R"({"choice":"a"})", ""},
      {"blank value", Question("single_select", {Field("choice", {"a"})}), R"({"choice":" "})", "状态或状态迁移非法"},
      {"form", Question("form", {Field("n", {}, "integer")}), R"({"n":1.5})", "response 不满足 schema: "},
  };
  for (const Case& k : cases) {
    // Each case needs a question of its own, since an accepted answer closes it. Those left
    // pending by a refusal do not block the next one on the same run.
    auto interaction = Ask(k.question);
    auto answered = Message(Answer(interaction, k.answer));
    if (k.message.empty()) {
      EXPECT_EQ(answered, "") << k.name;
    } else {
      EXPECT_TRUE(answered.starts_with(k.message)) << k.name << ": " << answered;
    }
  }
}

// The refused attempts come first and must leave the question pending, because the cancellation
// further down relies on that.
TEST_F(StructuredServiceTest, RevisionsOwnershipAndCancellation) {
  auto interaction = Ask(Question("confirm", {}));
  // One revision too high stands for a caller whose view of the question differs from the stored
  // one.
  EXPECT_EQ(Message(service_.ReplyStructured(core::Context::Background(), "u-1", kProject, interaction.id,
                                             R"({"approved":true})", interaction.source_revision + 1)),
            "数据已被其他操作更新");
  // Another user gets a record-not-found message, which differs from the one for an unknown
  // interaction id just below.
  EXPECT_EQ(Message(service_.ReplyStructured(core::Context::Background(), "u-2", kProject, interaction.id,
                                             R"({"approved":true})", interaction.source_revision)),
            "记录不存在");
  EXPECT_EQ(Message(service_.ReplyStructured(core::Context::Background(), "u-1", kProject, "int-none",
                                             R"({"approved":true})", 0)),
            "交互不存在");
  // Cancelling as another user stops at the check for an active project, so the message differs
  // from that of the reply above.
  EXPECT_EQ(Message(service_.CancelStructured(core::Context::Background(), "u-2", kProject, interaction.id)),
            "Project 当前未激活");
  (void)Next();
  EXPECT_EQ(Message(service_.CancelStructured(core::Context::Background(), "u-1", kProject, interaction.id)), "");
  // The request event was discarded above, so this envelope must be the resolution. It also shows
  // that the refused attempts published nothing in between.
  event::Envelope resolved = Next();
  // A cancelled question is announced with an empty object as its reply, not with null.
  EXPECT_EQ((*resolved.payload)["reply"], core::Json::object());
  EXPECT_EQ(store::Interactions(*ts_).GetInteraction(interaction.id)->status, "cancelled");
  EXPECT_EQ(Message(Answer(interaction, R"({"approved":true})")), "交互已终结，无法应答");
  EXPECT_EQ(Message(service_.CancelStructured(core::Context::Background(), "u-1", kProject, interaction.id)),
            "交互已终结，无法应答");

  // A question has to belong to a running run; an unknown run id is reported as an invalid state,
  // not as a missing record.
  auto not_running = Question("confirm", {});
  not_running.run_id = "run-none";
  auto refused = service_.CreateAgentQuestion(core::Context::Background(), not_running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "状态或状态迁移非法");
}

// Answers of these kinds refer to stored things, so after the schema check the service also looks
// up the map, the entity or the artifact.
TEST_F(StructuredServiceTest, MapFileAndImageAnswers) {
  // The accepted map case needs "real_map" at generation 1 to exist, which this call provides.
  ASSERT_TRUE(store::SemanticMaps(*ts_).EnsureSemanticMaps(kProject, kT0));
  store::Artifacts artifacts(*ts_);
  // Three artifacts separate the two rules under test: one with the right owner and type, one with
  // the wrong type for an image, and one with the wrong owner.
  auto image = artifacts.PutUserArtifact("u-1", "image/png", "图", "{}", "png");
  auto text = artifacts.PutUserArtifact("u-1", "text/plain", "文", "{}", "txt");
  auto foreign = artifacts.PutUserArtifact("u-2", "image/png", "图", "{}", "png");
  // Fatal, because the case table below dereferences all three results.
  ASSERT_TRUE(image && text && foreign);
  struct Case {
    std::string name, kind, answer, message;
  };
  // An empty selection list already fails the schema, whereas a position of two numbers passes it
  // and is refused later. Artifacts may be named singly or as a list. Another user's image gives
  // the same message as a missing file, and a file selection takes an image as well as a text.
  const std::vector<Case> cases = {
      {"map point", "map_select",
       R"({"map_id":"real_map","generation":1,"selections":[{"kind":"point","frame_id":"map","position":[1,2,0]}]})",
       ""},
      {"map point of two numbers", "map_select",
       R"({"map_id":"real_map","generation":1,"selections":[{"kind":"point","frame_id":"map","position":[1,2]}]})",
       "状态或状态迁移非法"},
      {"map stale generation", "map_select",
       R"({"map_id":"real_map","generation":7,"selections":[{"kind":"point","frame_id":"map","position":[1,2,0]}]})",
       "地图 generation 已过期"},
      {"map unknown entity", "map_select",
       R"({"map_id":"real_map","generation":1,"selections":[{"kind":"entity","entity_id":"ent-none"}]})", "记录不存在"},
      {"map without selections", "map_select", R"({"map_id":"real_map","generation":1,"selections":[]})",
       "response 不满足 schema: "},
      {"own image", "image_select", R"({"artifact_id":")" + image->id + R"("})", ""},
      {"own images by list", "image_select", R"({"artifact_ids":[")" + image->id + R"("]})", ""},
      {"another user's image", "image_select", R"({"artifact_id":")" + foreign->id + R"("})", "记录不存在"},
      {"text as image", "image_select", R"({"artifact_id":")" + text->id + R"("})", "状态或状态迁移非法"},
      {"own file", "file_select", R"({"artifact_ids":[")" + text->id + R"(",")" + image->id + R"("]})", ""},
      {"missing file", "file_select", R"({"artifact_id":"art-none"})", "记录不存在"},
      {"empty file answer", "file_select", R"({})", "response 不满足 schema: "},
  };
  for (const Case& k : cases) {
    // These kinds accept a field without options, and the answers never mention "pick": their
    // shape comes from the kind, not from the field name.
    auto interaction = Ask(Question(k.kind, {Field("pick")}));
    auto answered = Message(Answer(interaction, k.answer));
    if (k.message.empty()) {
      EXPECT_EQ(answered, "") << k.name;
    } else {
      EXPECT_TRUE(answered.starts_with(k.message)) << k.name << ": " << answered;
    }
  }
}

// Covers questions made through CreateStructured with a deadline or without a schema, then a tool
// approval written straight to the store.
TEST_F(StructuredServiceTest, ExpiryAndToolApprovals) {
  StructuredRequest request;
  request.project_id = kProject;
  request.session_id = "cs-1";
  request.type = "confirm";
  request.prompt = "继续？";
  request.expires_at = kT0.Add(std::chrono::seconds(10));
  auto expiring = service_.CreateStructured(core::Context::Background(), request);
  ASSERT_TRUE(expiring) << expiring.error().Message();
  // Moves exactly to the deadline: at 10 of 10 seconds the question already counts as expired.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Message(Answer(*expiring, R"({"approved":true})")), "交互已终结，无法应答");
  // The row must say "expired", not just refuse the answer; the repeated answer below then meets a
  // closed interaction.
  EXPECT_EQ(store::Interactions(*ts_).GetInteraction(expiring->id)->status, "expired");
  EXPECT_EQ(Message(Answer(*expiring, R"({"approved":true})")), "交互已终结，无法应答");

  request.type = "input";
  request.ui_kind = "form";
  // The clock has already reached the old deadline. Clearing it leaves the empty response schema
  // as the only defect.
  request.expires_at.reset();
  auto refused = service_.CreateStructured(core::Context::Background(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "input response_schema 不能为空: 状态或状态迁移非法");

  // A tool approval answered here needs only "approved" and keeps the
  // whole document; it cannot be cancelled here.
  store::Interaction approval;
  approval.id = "int-approval";
  approval.session_id = "cs-1";
  approval.run_id = "run-1";
  approval.checkpoint_id = "run-1";
  approval.agent = "leader";
  approval.type = "confirm";
  approval.status = "pending";
  approval.payload = "{}";
  approval.created_at = kT0;
  // The local copy is not refreshed after the insert, so the answers below send its default
  // revision, and that is accepted.
  ASSERT_TRUE(store::Interactions(*ts_).CreateInteraction(approval));
  EXPECT_EQ(Message(service_.CancelStructured(core::Context::Background(), "u-1", kProject, approval.id)),
            "交互不存在");
  // The refusal must leave the approval pending, as the next call answers it successfully.
  EXPECT_EQ(Message(Answer(approval, R"({"comment":"ok"})")), "工具审批响应必须包含 approved: 状态或状态迁移非法");
  EXPECT_EQ(Message(Answer(approval, R"({"approved":true,"comment":"ok"})")), "");
  auto stored = store::Interactions(*ts_).GetInteraction(approval.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reply, R"({"approved":true,"comment":"ok"})");
  EXPECT_TRUE(stored->handled_at.has_value());
}

TEST_F(StructuredServiceTest, AWaitingTaskRunEndsWithItsQuestion) {
  // Task runs "run-a" and "run-b" wait for their questions; run-c is a
  // conversation run waiting for its question, run-d a task run that
  // asked and still runs.
  auto add_run = [&](const std::string& id, const std::string& task, const std::string& status) {
    store::RunSession run;
    run.id = id;
    run.project_id = kProject;
    run.conversation_id = "cs-1";
    run.task_id = task;
    run.workflow_id = task.empty() ? "" : "wf-1";
    run.kind = task.empty() ? "conversation" : "task_planning";
    run.context_id = task.empty() ? "ctx-" + id : "task:" + task;
    run.agent_id = "developer";
    run.status = status;
    run.started_at = kT0;
    run.updated_at = kT0;
    auto created = store::Runs(*ts_).CreateRunSession(run);
    ASSERT_TRUE(created) << created.error().Message();
  };
  // Writes the question directly to the store, so no request event is published and the first
  // envelope read later is a run's end. All questions share a deadline five seconds after the
  // start.
  auto add_question = [&](const std::string& id, const std::string& run, const std::string& task) {
    store::Interaction question;
    question.id = id;
    question.project_id = kProject;
    question.session_id = "cs-1";
    question.task_id = task;
    if (!task.empty()) question.workflow_id = "wf-1";
    question.run_id = run;
    question.type = "confirm";
    question.status = "pending";
    question.payload = "{}";
    question.created_at = kT0;
    question.expires_at = kT0.Add(std::chrono::seconds(5));
    auto created = store::Interactions(*ts_).CreateInteraction(question);
    ASSERT_TRUE(created) << created.error().Message();
  };
  // The workflow goes in first, then its tasks, runs and questions, as each later row names the id
  // of an earlier one.
  store::sqltest::ExecSQL(ts_,
                          "INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, "
                          "confirmed_revision, created_at, updated_at) VALUES ('wf-1', ?, 'cs-1', 'g', 'running', 1, "
                          "1, ?, ?)",
                          {kProject, kT0, kT0});
  int64_t position = 0;
  // The loop variable is a std::string because "task:" + task would not compile with two C
  // strings. Positions run from 1 to 3 through the pre-increment.
  for (const std::string task : {"task-a", "task-b", "task-d"}) {
    store::sqltest::ExecSQL(ts_,
                            "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, goal, "
                            "status, context_id, created_at, updated_at) VALUES (?, 'wf-1', ?, 'developer', "
                            "'developer', 'g', 'paused', ?, ?, ?)",
                            {task, ++position, "task:" + task, kT0, kT0});
  }
  add_run("run-a", "task-a", "waiting_input");
  add_run("run-b", "task-b", "waiting_input");
  add_run("run-c", "", "waiting_input");
  add_run("run-d", "task-d", "running");
  add_question("int-a", "run-a", "task-a");
  add_question("int-b", "run-b", "task-b");
  add_question("int-c", "run-c", "");
  add_question("int-d", "run-d", "task-d");

  // An expired question ends its run, announced like every run end.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Message(Answer(*store::Interactions(*ts_).GetInteraction("int-a"), R"({"approved":true})")),
            "交互已终结，无法应答");
  // The run's end must be the first event seen; the answer that found the question expired
  // announces nothing ahead of it.
  event::Envelope ended = Next();
  EXPECT_EQ(ended.type, "run.completed");
  EXPECT_EQ(ended.resource_id, "run-a");
  EXPECT_EQ((*ended.payload)["run"]["status"], "completed");

  // The conversation's questions cancelled: only the waiting task run ends.
  ASSERT_TRUE(service_.CancelSession(core::Context::Background(), "cs-1"));
  ended = Next();
  EXPECT_EQ(ended.type, "run.completed");
  EXPECT_EQ(ended.resource_id, "run-b");
  std::vector<std::string> statuses;
  for (const char* id : {"run-a", "run-b", "run-c", "run-d"}) {
    statuses.push_back(store::Runs(*ts_).GetRunSession(id)->status);
  }
  // Being cancelled with the session ends a run only if it belongs to a task and is waiting.
  // "run-c" has no task and "run-d" is not waiting, so both keep their status.
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "waiting_input", "running"}));
}

}  // namespace
}  // namespace talveron::interaction
