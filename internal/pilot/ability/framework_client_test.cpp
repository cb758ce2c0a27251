/*
 * Drives AbilityFrameworkClient against a fake framework that answers over HTTP and logs the
 * requests it receives. The fixture starts the fake with one instance, "a/b", and gives the client
 * the matching catalog. A test then scripts the coming answers, makes a call, and checks the
 * result, the payloads attached to the error, or the logged requests. Scripts build on what the
 * fake already holds, so the tables of failing starts reset it and load the base script again
 * before each case.
 */
#include "internal/pilot/ability/framework_client.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/httpstream/request.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

namespace talveron::pilot::ability {
namespace {

using fake_ability_framework::FakeAbilityFramework;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The slash in the instance id makes path escaping visible in the logged requests. The task type
// numbers have to agree with PickCatalog, because the client sends the numbers from its own
// catalog.
constexpr const char* kScript = R"({
  "manifests": {"pick/1.0.0": {"tasks": [
    {"taskType": 1, "taskName": "Pick"},
    {"taskType": 90, "taskName": "GetExecution"},
    {"taskType": 91, "taskName": "StopExecution"}]}},
  "instances": [{"instance_id": "a/b", "ability_name": "pick", "version": "1.0.0", "state": "running"}]
})";

// Mirrors the manifest in kScript: the same three names with 1, 90 and 91.
AbilityTaskCatalog PickCatalog() { return {"a/b", {{"Pick", 1}, {"GetExecution", 90}, {"StopExecution", 91}}}; }

class AbilityClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeAbilityFramework::Start(kScript);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use fake_ and
    // client_ without checking them.
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // Comes after the fake's start, since the endpoint is taken from the running fake.
    client_ = std::make_unique<AbilityFrameworkClient>(fake_->endpoint(), std::vector{PickCatalog()});
  }

  // The assertion ends only this helper; after a refused script the calling test is marked failed
  // but goes on.
  void Script(const std::string& json) { ASSERT_TRUE(fake_->Script(json)) << json; }

  // The framework's answers to the next task's status polls.
  void TaskStatuses(const std::string& statuses_json) {
    // The statuses are spliced in as JSON text: [{"status": "failed"}] becomes {"tasks":
    // [{"times": 1, "statuses": [{"status": "failed"}]}]}.
    Script(R"({"tasks": [{"times": 1, "statuses": )" + statuses_json + "}]}");
  }

  core::Json Requests() {
    auto log = fake_->Requests();
    // ASSERT cannot be used in a function that returns a value, so a failed fetch is recorded here
    // and an empty array is returned.
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : core::Json::array();
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& r : Requests())
      paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return paths;
  }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<FakeAbilityFramework> fake_;
  // Declared after fake_, so the client is destroyed while the fake still exists.
  std::unique_ptr<AbilityFrameworkClient> client_;
};

// Follows one successful start through its whole exchange and checks path, method and body of the
// requests.
TEST_F(AbilityClientTest, StartTaskPostsTheTaskTypeAndPollsUntilCompleted) {
  TaskStatuses(R"([{"status": "running"}, {"status": "running"}, {"status": "completed", "payload": {}}])");
  // Trailing slashes of the endpoint never double the path's.
  AbilityFrameworkClient client(fake_->endpoint() + "//", {PickCatalog()});
  auto task = client.StartTask(ctx_, "a/b", "Pick", core::Json::parse(R"({"target":"cup"})"));
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->task_id, "task-1");
  auto log = Requests();
  // One start and three polls, as two "running" answers come before "completed". The fatal check
  // also guards the indexing below.
  ASSERT_EQ(log.size(), 4u);
  // The instance's slash arrives as %2F, and the two slashes at the end of the endpoint leave no
  // trace.
  EXPECT_EQ(log[0]["path"], "/api/ability/a%2Fb/api/task/start");
  // Comparing the marshalled text also fixes the key names and their order.
  EXPECT_EQ(core::Marshal(log[0]["json"]), R"({"task_type":1,"input":{"target":"cup"}})");
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(log[i]["method"], "POST");
    EXPECT_EQ(log[i]["path"], "/api/ability/a%2Fb/api/task/status");
    EXPECT_EQ(core::Marshal(log[i]["json"]), R"({"task_id":"task-1"})");
  }
}

// In each case the framework accepts the start and the scripted statuses decide the outcome, so
// every failure here must still name the task.
TEST_F(AbilityClientTest, TaskStatusAnswers) {
  struct Case {
    const char* name;
    std::string statuses;
    // Compared as a prefix, so a decoding error may go on with details after the field name.
    std::string error;  // "" for success
    int rejected = 0;   // the start refusal's status, 0 for none
  };
  const std::vector<Case> cases = {
      {"accepted", R"([{"status": "completed", "payload": {"accepted": true}}])", ""},
      {"rejected without message", R"([{"status": "completed", "payload": {"request_rejected": {}}}])",
       "AbilityFramework HTTP 422: Ability 拒绝了 Task 输入", 422},
      {"rejected with message",
       R"([{"status": "running"}, {"status": "completed", "payload": {"request_rejected": {"message": "too far"}}}])",
       "AbilityFramework HTTP 422: too far", 422},
      {"rejected with empty message", R"([{"status": "completed", "payload": {"request_rejected": {"message": ""}}}])",
       "AbilityFramework HTTP 422: Ability 拒绝了 Task 输入", 422},
      {"rejection that is no object", R"([{"status": "completed", "payload": {"request_rejected": true}}])", ""},
      {"completed without payload", R"([{"status": "completed"}])", "Ability Task completed 但缺少 payload"},
      {"completed with null payload", R"([{"status": "completed", "payload": null}])",
       "Ability Task completed 但缺少 payload"},
      {"failed with message", R"([{"status": "failed", "message": "arm blocked"}])", "arm blocked"},
      {"failed without message", R"([{"status": "failed"}])", "Ability Task failed"},
      {"cancelled", R"([{"status": "cancelled", "message": ""}])", "Ability Task cancelled"},
      {"pending", R"([{"status": "pending"}])", R"(未知 Ability Task 状态 "pending")"},
      {"empty status", R"([{"message": "x"}])", R"(未知 Ability Task 状态 "")"},
      {"payload that is no object", R"([{"status": "completed", "payload": [1]}])",
       "解析 AbilityFramework 响应失败: TaskStatus.payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects "task-1", so the fake has to begin afresh; the base script goes in before
    // the case's statuses.
    ASSERT_TRUE(fake_->Reset());
    Script(kScript);
    TaskStatuses(c.statuses);
    auto task = client_->StartTask(ctx_, "a/b", "Pick", core::Json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(task) << task.error().Message();
      EXPECT_EQ(task->task_id, "task-1");
      // The checks below read the error, which a successful case does not have.
      continue;
    }
    ASSERT_FALSE(task);
    EXPECT_THAT(task.error().Message(), StartsWith(c.error));
    // The id has to survive in the error, since the start was accepted before the failure.
    const auto* started = task.error().As<AbilityTask>();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->task_id, "task-1");
    const auto* rejected = task.error().As<AbilityStartRejectedError>();
    // Zero stands for a missing payload, so one comparison covers both the status and the absence
    // of a refusal.
    EXPECT_EQ(rejected ? rejected->status_code : 0, c.rejected);
    if (rejected) {
      // Wraps the error as a caller might, to show that the refusal is still found underneath.
      auto wrapped = core::Error::Wrap("start action", task.error());
      ASSERT_NE(wrapped.As<AbilityStartRejectedError>(), nullptr);
      // The expected message is what follows the first ": ", so "AbilityFramework HTTP 422: too
      // far" gives "too far".
      EXPECT_EQ(wrapped.As<AbilityStartRejectedError>()->message, c.error.substr(c.error.find(": ") + 2));
    }
  }
}

// Replaces the answer of the start or status route to check three things separately: whether the
// failure is a refusal, whether it is another HTTP error, and whether the task is known.
TEST_F(AbilityClientTest, FrameworkAnswersOutsideTheTaskStatus) {
  // 1 MiB more than the client reads of an answer.
  const std::string big_error(5 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string routes;
    std::string error;
    int rejected;     // the start refusal's status, 0 for none
    int http;         // the other HTTP failure's status, 0 for none
    bool task_known;  // the framework accepted the start
  };
  // In the last case 5 MiB of spaces stand before a valid status object. The cut at 4 MiB leaves
  // nothing but spaces, so the parse fails although the full body would have been accepted.
  const std::vector<Case> cases = {
      {"start refused 400",
       R"({"POST /api/ability/{id}/api/task/start": {"status": 400, "body_text": " bad input \n"}})",
       "AbilityFramework HTTP 400: bad input", 400, 0, false},
      {"start refused 404", R"({"POST /api/ability/{id}/api/task/start": {"status": 404, "body_text": "gone"}})",
       "AbilityFramework HTTP 404: gone", 404, 0, false},
      {"start fails 500", R"({"POST /api/ability/{id}/api/task/start": {"status": 500, "body_text": "boom"}})",
       "AbilityFramework HTTP 500: boom", 0, 500, false},
      {"status poll 400 is no refusal",
       R"({"POST /api/ability/{id}/api/task/status": {"status": 400, "body_text": "no such task"}})",
       "AbilityFramework HTTP 400: no such task", 0, 400, true},
      {"start answer that is not JSON",
       R"({"POST /api/ability/{id}/api/task/start": {"body_text": "<html>ok</html>"}})",
       "解析 AbilityFramework 响应失败: ", 0, 0, false},
      {"start answer without task id", R"({"POST /api/ability/{id}/api/task/start": {"body": {"id": "t"}}})",
       "AbilityFramework start 响应缺少 task_id", 0, 0, false},
      {"start answer with a numeric task id", R"({"POST /api/ability/{id}/api/task/start": {"body": {"task_id": 7}}})",
       "解析 AbilityFramework 响应失败: AbilityTask.task_id", 0, 0, false},
      {"status answer that is not JSON", R"({"POST /api/ability/{id}/api/task/status": {"body_text": "busy"}})",
       "解析 AbilityFramework 响应失败: ", 0, 0, true},
      {"status answer cut at 4 MiB",
       R"({"POST /api/ability/{id}/api/task/status": {"body_text": ")" + std::string(5 * 1024 * 1024, ' ') +
           R"({\"status\": \"completed\", \"payload\": {}}"}})",
       "解析 AbilityFramework 响应失败: ", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->Reset());
    Script(kScript);
    // Added on top of the base script, so a case that replaces only the status route still gets
    // its start accepted.
    Script(R"({"routes": )" + c.routes + "}");
    auto task = client_->StartTask(ctx_, "a/b", "Pick", core::Json::object());
    ASSERT_FALSE(task);
    EXPECT_THAT(task.error().Message(), StartsWith(c.error));
    const auto* rejected = task.error().As<AbilityStartRejectedError>();
    EXPECT_EQ(rejected ? rejected->status_code : 0, c.rejected);
    // A refused start must not carry this payload as well: 400 on the start gives a refusal only,
    // 400 on a poll gives this one only.
    const auto* http = task.error().As<AbilityHTTPError>();
    EXPECT_EQ(http ? http->status_code : 0, c.http);
    // The task is attached only once the start was accepted, so it is absent from failures of the
    // start answer and present in those of the polls.
    EXPECT_EQ(task.error().As<AbilityTask>() != nullptr, c.task_known);
  }

  // An error answer's text is kept up to 4 MiB.
  ASSERT_TRUE(fake_->Reset());
  Script(kScript);
  // The fake repeats the single "x" 5,242,880 times, which keeps the script itself small.
  Script(R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 409, "body_text": "x", "repeat": )" +
         std::to_string(big_error.size()) + "}}}");
  auto task = client_->StartTask(ctx_, "a/b", "Pick", core::Json::object());
  ASSERT_FALSE(task);
  ASSERT_NE(task.error().As<AbilityStartRejectedError>(), nullptr);
  // 4,194,304 of the 5,242,880 characters remain. An answer over the cap is still a refusal with
  // its status, only with a shorter message.
  EXPECT_EQ(task.error().As<AbilityStartRejectedError>()->message.size(), 4u * 1024 * 1024);
}

// An unknown instance or task has to fail in the client's own catalog lookup.
TEST_F(AbilityClientTest, CatalogLookupsSendNothingWhenTheTaskIsUnknown) {
  struct Case {
    const char* name;
    std::function<std::optional<core::Error>()> call;
    std::string error;
  };
  // Reduces the different result types of the three operations to one optional error, so that a
  // single table can hold all the calls.
  auto err = [](const auto& result) -> std::optional<core::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Declares "Pick" alone, so both execution operations lack the task they run as.
  AbilityFrameworkClient partial(fake_->endpoint(), {{"a/b", {{"Pick", 1}}}});
  const std::vector<Case> cases = {
      {"instance outside the catalog", [&] { return err(client_->StartTask(ctx_, "X", "Pick", core::Json::object())); },
       "Ability 实例 X 不在当前 Robot 目录"},
      {"task the manifest does not declare",
       [&] { return err(client_->StartTask(ctx_, "a/b", "Wave", core::Json::object())); },
       "Ability 实例 a/b 的 Manifest 未声明 Task Wave"},
      {"no GetExecution task", [&] { return err(partial.GetExecution(ctx_, "a/b", "inv-1", 0)); },
       "Ability 实例 a/b 的 Manifest 未声明 Task GetExecution"},
      {"no StopExecution task", [&] { return err(partial.StopExecution(ctx_, "a/b", "inv-1", "r")); },
       "Ability 实例 a/b 的 Manifest 未声明 Task StopExecution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_TRUE(got.has_value());
    // Compared in full, since these texts come from the client and have no variable tail.
    EXPECT_EQ(got->Message(), c.error);
  }
  // The lookup comes before the exchange, so the log is still empty after all four calls.
  EXPECT_THAT(Paths(), ElementsAre());
}

// Tells the two updates apart: SetCatalog touches one instance, ReplaceCatalogs drops those it is
// not given.
TEST_F(AbilityClientTest, CatalogsAreSetPerInstanceAndReplacedAsAWhole) {
  client_->SetCatalog({"c/d", {{"Wave", 3}}});
  client_->SetCatalog({"a/b", {{"Pick", 7}}});  // replaces a/b's map only
  // The new map for "a/b" is not merged with the one from SetUp, so "GetExecution" is no longer
  // declared.
  auto missing = client_->GetExecution(ctx_, "a/b", "inv-1", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Ability 实例 a/b 的 Manifest 未声明 Task GetExecution");

  // "a/b" is left out and "e" is listed twice with different numbers for "Pick".
  client_->ReplaceCatalogs({{"c/d", {{"Wave", 3}}}, {"e", {{"Pick", 1}}}, {"e", {{"Pick", 2}}}});
  auto gone = client_->StartTask(ctx_, "a/b", "Pick", core::Json::object());
  ASSERT_FALSE(gone);
  // The error now names the instance, where the earlier one named the task.
  EXPECT_EQ(gone.error().Message(), "Ability 实例 a/b 不在当前 Robot 目录");
  // Up to here the calls failed in the lookup, so the first logged request below belongs to "e".
  EXPECT_THAT(Paths(), ElementsAre());

  // Until now "e" was known only to the client's catalog; the fake needs a running instance too
  // before the start can succeed.
  ASSERT_TRUE(fake_->SetInstance("e", R"({"state": "running"})"));
  ASSERT_TRUE(client_->StartTask(ctx_, "e", "Pick", core::Json::object()));
  auto log = Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["json"]["task_type"], 2);  // the later catalog of "e" won
}

// Runs a start, a query and a stop of the same invocation, then checks the inputs that reached the
// framework.
TEST_F(AbilityClientTest, GetAndStopExecutionRunTheirTasks) {
  // The invocation id travels in the input of "Pick"; the later calls refer to it.
  ASSERT_TRUE(client_->StartTask(ctx_, "a/b", "Pick", core::Json::parse(R"({"invocation_id":"inv-1"})")));
  // The two feedback items are given without sequence numbers; the fake supplies them, and the
  // second comes back as 2.
  ASSERT_TRUE(fake_->SetInvocation("inv-1", R"({"feedback": [{"status": "running", "progress": 0.5, "phase": "reach"},
                                {"status": "running", "progress": 0.75, "severity": "error"}],
                   "observations": [{"camera": "head"}]})"));
  // With 1 as the last sequence seen, the item with progress 0.5 is left out and the one with 0.75
  // remains.
  auto execution = client_->GetExecution(ctx_, "a/b", "inv-1", 1);
  ASSERT_TRUE(execution) << execution.error().Message();
  EXPECT_EQ(execution->status, "running");
  ASSERT_EQ(execution->feedback.size(), 1u);
  EXPECT_EQ(execution->feedback[0].sequence, 2);
  EXPECT_EQ(execution->feedback[0].progress, 0.75);
  EXPECT_EQ(execution->feedback[0].severity, "error");
  EXPECT_EQ(core::Marshal(execution->observations), R"([{"camera":"head"}])");

  auto stopped = client_->StopExecution(ctx_, "a/b", "inv-1", "operator");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "stopped");

  std::vector<std::string> inputs;
  for (const auto& r : Requests()) {
    // Status polls are skipped, which leaves the three starts in the order of the calls.
    if (r["path"] == "/api/ability/a%2Fb/api/task/start") inputs.push_back(core::Marshal(r["json"]));
  }
  // Shows how the catalog numbers 1, 90 and 91 and the argument names appear on the wire.
  EXPECT_THAT(inputs, ElementsAre(R"({"task_type":1,"input":{"invocation_id":"inv-1"}})",
                                  R"({"task_type":90,"input":{"invocation_id":"inv-1","after_feedback_sequence":1}})",
                                  R"({"task_type":91,"input":{"invocation_id":"inv-1","reason":"operator"}})"));
}

// Covers where an execution may sit in the payload and what makes its decoding fail.
TEST_F(AbilityClientTest, ExecutionPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string status;  // "" when it fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"under execution", R"({"execution": {"status": "running"}})", "running", ""},
      {"at the top level", R"({"status": "running"})", "running", ""},
      {"both: execution wins", R"({"status": "x", "execution": {"status": "succeeded", "result": {"ok": 1}}})",
       "succeeded", ""},
      {"without status", R"({"feedback": []})", "", "ability execution status is empty"},
      {"null execution", R"({"execution": null, "status": "running"})", "", "ability execution status is empty"},
      {"execution that is no object", R"({"execution": [1]})", "", "AbilityExecution: expected a JSON object"},
      {"feedback of the wrong shape", R"({"status": "running", "feedback": [{"sequence": "1"}]})", "",
       "AbilityFeedback.sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script serves one task and each case starts one, so no reset is needed between cases.
    TaskStatuses(R"([{"status": "completed", "payload": )" + c.payload + "}]");
    // No invocation was started in this test; the scripted payload alone decides what is decoded.
    auto execution = client_->GetExecution(ctx_, "a/b", "inv-1", 0);
    if (c.status.empty()) {
      ASSERT_FALSE(execution);
      // The decoder's error reaches the caller without a prefix, so the text begins with the
      // record or field at fault.
      EXPECT_THAT(execution.error().Message(), StartsWith(c.error));
    } else {
      ASSERT_TRUE(execution) << execution.error().Message();
      EXPECT_EQ(execution->status, c.status);
    }
  }
}

// The refusal type depends on the start's 4xx answer, not on which operation sent it.
TEST_F(AbilityClientTest, ARefusedQueryStartIsAStartRefusalToo) {
  Script(R"({"routes": {"POST /api/ability/{id}/api/task/start": {"status": 422, "body": {"error": "busy"}}}})");
  auto execution = client_->GetExecution(ctx_, "a/b", "inv-1", 0);
  ASSERT_FALSE(execution);
  ASSERT_NE(execution.error().As<AbilityStartRejectedError>(), nullptr);
  // The client does not look into the error body; its JSON text becomes the message as it stands.
  EXPECT_EQ(execution.error().Message(), R"(AbilityFramework HTTP 422: {"error": "busy"})");
}

// The scripted task does not end by itself, so only the cancelled context can make StartTask
// return.
TEST_F(AbilityClientTest, AContextEndingDuringThePollsEndsTheCall) {
  TaskStatuses(R"([{"status": "running"}])");  // running for ever
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // A second thread is needed because StartTask blocks the test's own thread until the
  // cancellation.
  std::thread canceller([&, cancel = cancel] {
    // Limits the wait: if the polls do not come, the expectation below fails after 60 s and the
    // cancellation still releases StartTask.
    auto [wait_ctx, stop] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    // Three status requests prove that the client is in its polling loop, past the start, when the
    // context ends.
    auto polls = fake_->WaitForRequests(wait_ctx, 3, "/api/task/status");
    EXPECT_TRUE(polls) << polls.error().Message();
    stop();
    cancel();
  });
  auto task = client_->StartTask(ctx, "a/b", "Pick", core::Json::object());
  // Joined before the first fatal check: returning from the test with a joinable std::thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(task);
  // The cancellation has to be recognisable through the wrap that attaches the task.
  EXPECT_TRUE(core::Is(task.error(), core::ErrCanceled)) << task.error().Message();
  // The start had been accepted, so the caller can still learn which task was left running.
  ASSERT_NE(task.error().As<AbilityTask>(), nullptr);
}

// Covers failures without any HTTP answer: an endpoint that does not parse and a connection that
// is dropped.
TEST_F(AbilityClientTest, EndpointAndTransportFailures) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "AbilityFramework endpoint 无效: "},
      {"no URI", "not a url", R"(AbilityFramework endpoint 无效: "not a url" 既不是绝对 URI 也不是绝对路径)"},
      {"spaces", "http://exa mple:1", "AbilityFramework endpoint 无效: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction succeeds even with a bad endpoint. The catalog is given so that the call passes
    // the lookup and gets as far as the endpoint check.
    AbilityFrameworkClient client(c.endpoint, {PickCatalog()});
    auto task = client.StartTask(ctx_, "a/b", "Pick", core::Json::object());
    ASSERT_FALSE(task);
    EXPECT_THAT(task.error().Message(), StartsWith(c.error));
  }

  // A dropped connection is the transport's own error, passed on unchanged.
  Script(R"({"routes": {"POST /api/ability/{id}/api/task/start": {"drop": true}}})");
  auto dropped = client_->StartTask(ctx_, "a/b", "Pick", core::Json::object());
  ASSERT_FALSE(dropped);
  // Neither Post nor Start wraps the transport's error, so it can be matched directly.
  EXPECT_TRUE(core::Is(dropped.error(), httpstream::ErrTransport)) << dropped.error().Message();
  // Without an answer there is no status, so a lost connection must not look like a refusal.
  EXPECT_EQ(dropped.error().As<AbilityStartRejectedError>(), nullptr);
}

}  // namespace
}  // namespace talveron::pilot::ability
