// Runs the built agent-probe as a user would: one process stops at an
// interrupt, a new process resumes it from the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/agent/model/model_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"
#include "testing/agent-probe/probe_process_testing.h"

namespace {

using talveron::core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using talveron::agent_probe::testing::FinishProbe;
using talveron::agent_probe::testing::Kinds;
using talveron::agent_probe::testing::Probe;
using talveron::agent_probe::testing::ProbeRun;
using talveron::agent_probe::testing::RunProbe;
using talveron::agent_probe::testing::StartProbe;

// Reads fd up to and including the first line that contains text.
std::string ReadUntil(int fd, const std::string& text) {
  // Reading one byte at a time leaves everything after the matched line unread in fd for a later
  // reader. When the stream ends early the text may be absent, so callers check the result before
  // going on.
  std::string got;
  char c;
  while (got.find(text) == std::string::npos && read(fd, &c, 1) == 1) got.push_back(c);
  while (got.back() != '\n' && read(fd, &c, 1) == 1) got.push_back(c);
  return got;
}

// A plain array of replies: the first model call gets the tool call, the second the answer.
const std::string kEchoScript =
    R"([{"tool_calls":[{"id":"c1","name":"echo","arguments":"{\"say\":\"hi\"}"}]},{"content":"answer"}])";
// Replies are chosen by matching text here, not by position alone. A resumed process starts the
// script afresh, and the tool result's "approved:" or "rejected:" leads it to the right answer.
const std::string kApprovalScript =
    R"({"scripts":[{"match":"approved:","replies":[{"content":"批准后完成"}]},)"
    R"({"match":"rejected:","replies":[{"content":"已拒绝"}]},)"
    R"({"match":"go","replies":[{"tool_calls":[{"id":"c1","name":"interrupt","arguments":"{\"x\":1}"}]}]}]})";

// Gives nullopt both when the run has no row and when its checkpoint is NULL; callers cannot tell
// the two apart.
std::optional<std::string> CheckpointOf(const std::string& db, const std::string& run) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT checkpoint FROM run_sessions WHERE id = ?", -1, &stmt, nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the identifier.
  sqlite3_bind_text(stmt, 1, run.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<std::string> bytes;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    // Built with an explicit length, since a blob may hold zero bytes. The copy has to be made
    // before the statement is finalized, which ends the life of the column's memory.
    bytes = std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return bytes;
}

void Overwrite(const std::string& db, const std::string& run, const std::string& bytes) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // The values are pasted between single quotes, so neither may contain one. The checkpoint is
  // stored as text, which CheckpointOf can still read back through sqlite3_column_blob.
  const std::string sql = "UPDATE run_sessions SET checkpoint = '" + bytes + "' WHERE id = '" + run + "'";
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);
}

// The rows of a query, each column as text ("" for NULL).
std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // A locked database is retried for up to 10 seconds before SQLite reports it as busy.
  sqlite3_busy_timeout(conn, 10000);  // the probe may still hold its connection
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  std::vector<std::vector<std::string>> rows;
  // EXPECT does not leave the function when the prepare fails, so the null check turns that case
  // into an empty result.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The pointer is valid only until the next step or finalize, so the text is copied into the
      // row at once.
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows;
}

// sqlite3_exec runs every statement in the string, which lets a caller pass several separated by
// semicolons.
void Exec(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  sqlite3_close(conn);
}

// The trace identifier the probe named on standard error.
std::string TraceOf(const std::string& err) {
  const std::string mark = "agent-probe: trace ";
  auto at = err.find(mark);
  // An empty result means the probe printed no trace line.
  if (at == std::string::npos) return "";
  at += mark.size();
  // Without a closing newline, find returns npos and substr simply takes the rest of the text.
  return err.substr(at, err.find('\n', at) - at);
}

TEST(AgentProbe, ToolCallThenAnswer) {
  ProbeRun r = RunProbe({"--script", kEchoScript, "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(Kinds(r), ElementsAre(3, 4, 1, 5));
  EXPECT_EQ(r.events[0]["tool_name"], "echo");
  EXPECT_EQ(r.events[1]["text"], "{\"say\":\"hi\"}");
  EXPECT_EQ(r.events[2]["text"], "answer");
  // Two model calls: the one that asked for the tool and the one that answered.
  EXPECT_EQ(r.events[3]["turns"], 2);
  // The usage is summed over both calls: 60 is twice the 30 tokens that the span tree test finds
  // metered for one call.
  EXPECT_EQ(r.events[3]["usage"], (Json{{"prompt_tokens", 20}, {"completion_tokens", 40}, {"total_tokens", 60}}));
  EXPECT_TRUE(r.events[3]["err"].is_null());
}

TEST(AgentProbe, InterruptedRunResumesInANewProcess) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  struct Case {
    std::string run, answer, tool_result, text;
  };
  // Both cases share one database under different run identifiers, so the second also shows that
  // an earlier run's row does not disturb it.
  for (const auto& c : std::vector<Case>{{"run-yes", "--approve", "approved: {\"x\":1}", "批准后完成"},
                                         {"run-no", "--reject", "rejected: {\"x\":1}", "已拒绝"}}) {
    SCOPED_TRACE(c.run);
    ProbeRun first = RunProbe({"--db", db, "--run-id", c.run, "--script", kApprovalScript, "go"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The stream stops at 7 with no tool result (4), and the probe still exits with 0, since an
    // interrupt counts as a proper end.
    ASSERT_THAT(Kinds(first), ElementsAre(3, 7));
    ASSERT_EQ(first.events[1]["interrupts"].size(), 1u);
    EXPECT_THAT(first.events[1]["interrupts"][0]["id"].get<std::string>(), ::testing::StartsWith("interrupt-"));
    EXPECT_EQ(first.events[1]["interrupts"][0]["info"], "是否批准执行 interrupt？参数: {\"x\":1}");
    ASSERT_TRUE(CheckpointOf(db, c.run));

    ProbeRun second = RunProbe({"--db", db, "--script", kApprovalScript, "--resume", c.run, c.answer});
    ASSERT_EQ(second.status, 0) << second.err;
    // The new process begins with the tool result. The tool call (3) was reported by the first
    // process and is not repeated.
    ASSERT_THAT(Kinds(second), ElementsAre(4, 1, 5));
    EXPECT_EQ(second.events[0]["text"], c.tool_result);
    EXPECT_EQ(second.events[1]["text"], c.text);
  }
}

TEST(AgentProbe, ResumeWithoutCheckpointOrWithOverwrittenBytesFailsAndKeepsTheRow) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  // This run finishes without an interrupt, so its session row exists but holds no checkpoint.
  ASSERT_EQ(RunProbe({"--db", db, "--run-id", "run-plain", "--script", kEchoScript, "hi"}).status, 0);
  ProbeRun none = RunProbe({"--db", db, "--resume", "run-plain", "--approve"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("从断点 \"run-plain\" 恢复失败: 断点不存在"));
  EXPECT_FALSE(CheckpointOf(db, "run-plain"));

  ASSERT_EQ(RunProbe({"--db", db, "--run-id", "run-bad", "--script", kApprovalScript, "go"}).status, 0);
  // The bytes are well-formed JSON with the expected format name, so it is the version that the
  // resume refuses.
  Overwrite(db, "run-bad", "{\"format\":\"talveron.agent.checkpoint\",\"version\":9}");
  ProbeRun bad = RunProbe({"--db", db, "--script", kApprovalScript, "--resume", "run-bad", "--approve"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("从断点 \"run-bad\" 恢复失败: 断点数据损坏: 版本 9 不受支持"));
  EXPECT_TRUE(bad.events.empty());
  // The refused resume neither clears nor rewrites the stored bytes.
  EXPECT_EQ(CheckpointOf(db, "run-bad"), "{\"format\":\"talveron.agent.checkpoint\",\"version\":9}");
}

TEST(AgentProbe, SigintDuringSlowModelCallEndsWithErrorAndExits) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  // The model call would wait an hour: the probe exits only because the
  // signal cancels it.
  Probe p = StartProbe({"--db", db, "--run-id", "run-sig", "--model-delay", "1h", "hi"});
  // The probe prints this line after it has set up its signal handling. A signal sent before that
  // could kill the process by default instead of cancelling the run.
  const std::string started = ReadUntil(p.err, "agent-probe: run run-sig");
  ASSERT_THAT(started, HasSubstr("agent-probe: run run-sig"));
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  // The text already taken from the pipe cannot be read again, so it is handed over to be part of
  // the error output.
  ProbeRun r = FinishProbe(p, started);
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_THAT(Kinds(r), ElementsAre(6));
  // The delayed model gives back the context's error when its wait is cut short, and that becomes
  // the run's error event and exit status 1.
  EXPECT_EQ(r.events[0]["err"], "context canceled");
}

// The probe's agent on an "openai" endpoint of the fake provider.
class ProbeOnEndpoint : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can use fake_ without
  // checking it.
  void SetUp() override {
    auto fake = talveron::fakellm::FakeProvider::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // The endpoint "fake-ep" appears in the variable's name in upper case with an underscore for
    // the hyphen. It is set in the test's own environment, from which the probe gets it.
    setenv("TALVERON_LLM_API_KEY_FAKE_EP", std::string(kKey).c_str(), 1);
  }
  // The tests of this file share one process, so a key left set would carry over into later ones.
  void TearDown() override { unsetenv("TALVERON_LLM_API_KEY_FAKE_EP"); }

  ProbeRun Run(const std::string& options) {
    return RunProbe({"--model-endpoint", "fake-ep", "--model-component", "openai", "--model-base-url",
                     fake_->BaseURL() + "/v1", "--model", "fake-model", "--model-options", options, "hi"});
  }

  // A string_view need not end in a zero byte, so the key is turned into a std::string wherever a
  // C string or concatenation needs it.
  static constexpr std::string_view kKey = talveron::agent::model::modeltest::kTestKey;
  std::unique_ptr<talveron::fakellm::FakeProvider> fake_;
};

TEST_F(ProbeOnEndpoint, StreamsTextReasoningAndAToolCallWithTheKeyFromTheEnvironment) {
  namespace mt = talveron::agent::model::modeltest;
  // A delta with one tool-call fragment.
  auto calls = [](Json call) { return Json{{"tool_calls", Json::array({std::move(call)})}}; };
  talveron::fakellm::FakeReply first;
  // The tool call is spread over three chunks with the same index: first the id and name, then
  // {"say" and :"hi"}, which must be joined to {"say":"hi"} before the tool runs.
  first.chunks = {
      mt::OpenAIChunk({{"role", "assistant"}, {"reasoning_content", "think"}}),
      mt::OpenAIChunk({{"content", "calling"}}),
      mt::OpenAIChunk(calls(Json{{"index", 0}, {"id", "c1"}, {"type", "function"}, {"function", {{"name", "echo"}}}})),
      mt::OpenAIChunk(calls(Json{{"index", 0}, {"function", {{"arguments", R"({"say")"}}}})),
      mt::OpenAIChunk(calls(Json{{"index", 0}, {"function", {{"arguments", R"(:"hi"})"}}}})),
      mt::OpenAIChunk(Json::object(), "tool_calls"),
      mt::OpenAIUsage(11, 7),
      mt::OpenAIDone(),
  };
  fake_->Enqueue(first);
  fake_->Enqueue(mt::OpenAIAnswer("done"));
  ProbeRun r = Run("{}");
  ASSERT_EQ(r.status, 0) << r.err;
  // Reasoning (2) and text (1) come before the tool call, which is reported once although it
  // arrived in three fragments. The answer "done" accounts for the two 1s before the end.
  ASSERT_THAT(Kinds(r), ElementsAre(2, 1, 3, 4, 1, 1, 5));
  EXPECT_EQ(r.events[0]["text"], "think");
  EXPECT_EQ(r.events[1]["text"], "calling");
  EXPECT_EQ(r.events[2]["tool_name"], "echo");
  EXPECT_EQ(r.events[2]["arguments"], R"({"say":"hi"})");
  EXPECT_EQ(r.events[3]["text"], R"({"say":"hi"})");
  // The first reply reports 11 + 7 = 18 tokens; the other 15 belong to the second.
  EXPECT_EQ(r.events[6]["usage"]["total_tokens"], 18 + 15);
  auto requests = fake_->Requests();
  // One request asked for the tool call, the other followed the tool's result.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + std::string(kKey));
  EXPECT_EQ(mt::Body(requests[0])["model"], "fake-model");
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(std::string(kKey))));
}

TEST_F(ProbeOnEndpoint, AStalledStreamEndsWithTheTimeOutText) {
  talveron::fakellm::FakeReply reply;
  reply.chunks = {talveron::agent::model::modeltest::OpenAIChunk({{"content", "hel"}})};
  // The reply sends its one chunk and then neither continues nor ends, so only the one-second
  // limit below can finish the read.
  reply.stall = true;
  fake_->Enqueue(reply);
  ProbeRun r = Run(R"({"timeout_seconds":1})");
  EXPECT_EQ(r.status, 1);
  ASSERT_THAT(Kinds(r), ::testing::Contains(6));
  // The piece received before the stall is still delivered as text ahead of the error.
  EXPECT_EQ(Kinds(r).front(), 1);
  bool found = false;
  for (const auto& e : r.events) {
    if (e["kind"] != 6) continue;
    found = true;
    // The 300 is part of the fixed message and appears even though this run set the limit to 1.
    // Only the start is compared because the underlying error follows it.
    EXPECT_THAT(e["err"].get<std::string>(),
                ::testing::StartsWith("模型请求超时（timeout_seconds，默认 300）：整次流式读取超过 HTTP 时限: "));
    EXPECT_THAT(e["err"].get<std::string>(), ::testing::Not(HasSubstr(std::string(kKey))));
    break;
  }
  EXPECT_TRUE(found);
}

TEST(AgentProbe, AnEndpointWithoutKeyFailsNamingTheVariable) {
  // Clears a key that the surrounding environment might supply, which would let the probe get past
  // the check under test.
  unsetenv("TALVERON_LLM_API_KEY_MY_EP");
  ProbeRun r = RunProbe({"--model-endpoint", "my-ep", "--model-component", "claude", "--model", "m", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("模型端点 \"my-ep\" 缺少 API key：请设置环境变量 TALVERON_LLM_API_KEY_MY_EP"));
}

TEST(AgentProbe, ARunWithADatabaseLeavesItsSpanTree) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  ProbeRun r = RunProbe({"--db", db, "--script", kEchoScript, "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(Kinds(r), ElementsAre(3, 4, 1, 5));
  const std::string trace = TraceOf(r.err);
  EXPECT_EQ(trace.size(), 36u) << r.err;
  // Sorting by id puts the spans in the order agent, model, tool, model, on which the indexes
  // below rely.
  auto spans = Query(db, "SELECT id, trace_id, parent_id, kind, name, attrs FROM trace_spans ORDER BY id");
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0][3], "Agent");
  EXPECT_EQ(spans[0][4], "agent-probe");
  // The root span has no parent; Query shows NULL as an empty string.
  EXPECT_EQ(spans[0][2], "");
  EXPECT_EQ(spans[0][5], R"({"status":"completed"})");
  std::vector<std::string> kinds;
  for (const auto& span : spans) {
    EXPECT_EQ(span[1], trace);
    if (span[3] != "Agent") {
      // The tree is one level deep: model and tool spans all hang directly below the agent's span.
      EXPECT_EQ(span[2], spans[0][0]);
    }
    kinds.push_back(span[3]);
  }
  EXPECT_THAT(kinds, ElementsAre("Agent", "ChatModel", "Tool", "ChatModel"));
  EXPECT_EQ(spans[2][5], R"({"status":"completed"})");
  auto metering = Query(db, "SELECT trace_id, agent, model, purpose, total_tokens FROM metering ORDER BY id");
  // One row for each model call; the tool call is not metered.
  ASSERT_EQ(metering.size(), 2u);
  EXPECT_THAT(metering[0], ElementsAre(trace, "agent-probe", "mock", "chat", "30"));
}

TEST(AgentProbe, AFailingToolEndsItsSpanFailed) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  // The second reply is there only to show that it is not reached: the tool's failure ends the run
  // before another model call.
  const std::string script = R"([{"tool_calls":[{"id":"c1","name":"fail","arguments":"{}"}]},{"content":"after"}])";
  ProbeRun r = RunProbe({"--db", db, "--script", script, "hi"});
  auto tool = Query(db, "SELECT attrs FROM trace_spans WHERE kind = 'Tool'");
  ASSERT_EQ(tool.size(), 1u) << r.err;
  // The attributes are pinned at both ends and searched for the cause, which leaves the wording
  // around the error free.
  EXPECT_THAT(tool[0][0], ::testing::StartsWith(R"({"error":")"));
  EXPECT_THAT(tool[0][0], HasSubstr("probe tool failure"));
  EXPECT_THAT(tool[0][0], ::testing::EndsWith(R"(","status":"failed"})"));
  EXPECT_TRUE(Query(db, "SELECT id FROM metering").size() == 1u);  // the first model call only
}

TEST(AgentProbe, RefusedSpanWritesAreWarningsAndTheRunStillEnds) {
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  // The first run creates the tables, without which the trigger could not be attached.
  ASSERT_EQ(RunProbe({"--db", db, "--script", kEchoScript, "hi"}).status, 0);
  // The rows of the first run are removed so that the final check sees only what the second run
  // wrote. RAISE(ABORT) then undoes each attempted insert and reports an error to the writer.
  Exec(db,
       "DELETE FROM trace_spans; CREATE TRIGGER refuse_spans BEFORE INSERT ON trace_spans "
       "BEGIN SELECT RAISE(ABORT, 'spans are read-only'); END;");
  ProbeRun r = RunProbe({"--db", db, "--script", kEchoScript, "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(Kinds(r), ElementsAre(3, 4, 1, 5));
  EXPECT_THAT(r.err, HasSubstr("写入 trace 跨度失败"));
  // The follow-on warning: since the start of a span was refused, its end finds no span to
  // complete.
  EXPECT_THAT(r.err, HasSubstr("trace 回调缺少起始 Span"));
  EXPECT_TRUE(Query(db, "SELECT id FROM trace_spans").empty());
}

TEST_F(ProbeOnEndpoint, AStreamedAnswerIsRecordedAndMeteredBeforeTheDoneEvent) {
  namespace mt = talveron::agent::model::modeltest;
  talveron::store::TempDir dir;
  const std::string db = (dir.path() / "probe.db").string();
  // The helper returns a whole server-sent event. Dropping the six characters of "data: " leaves
  // JSON that can be parsed, given a usage field and wrapped again by SseEvent below.
  Json last = Json::parse(mt::OpenAIChunk({{"content", "three"}}, "stop").substr(6));
  last["usage"] = {{"prompt_tokens", 1000}, {"completion_tokens", 500}, {"total_tokens", 1500}};
  talveron::fakellm::FakeReply reply;
  reply.chunks = {mt::OpenAIChunk({{"role", "assistant"}, {"content", "one"}}), mt::OpenAIChunk({{"content", "two"}}),
                  talveron::fakellm::SseEvent(last.dump()), mt::OpenAIDone()};
  fake_->Enqueue(reply);
  // Started without waiting for its end, so that the database can be inspected as soon as the done
  // event is out.
  Probe p = StartProbe({"--db", db, "--model-endpoint", "fake-ep", "--model-component", "openai", "--model-base-url",
                        fake_->BaseURL() + "/v1", "--model", "fake-model", "hi"});
  const std::string out = ReadUntil(p.out, "\"kind\":5");
  ASSERT_THAT(out, HasSubstr("\"kind\":5"));
  // The probe has printed the done event: the trace is complete already.
  auto model = Query(db, "SELECT id, attrs FROM trace_spans WHERE kind = 'ChatModel'");
  auto metering = Query(db, "SELECT model, prompt_tokens, completion_tokens, total_tokens FROM metering");
  // The rows were fetched before this call and are checked after it, so what they hold cannot be
  // owed to work done while the probe shuts down.
  ProbeRun r = FinishProbe(p);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(model.size(), 1u);
  // The three content chunks are counted; the closing marker of the stream is not.
  EXPECT_EQ(model[0][1], R"({"status":"completed","stream_chunks":3})");
  auto io = Query(db, "SELECT input_text, output_text FROM trace_span_io WHERE span_id = " + model[0][0]);
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0][0], "user: hi");
  // Each chunk is recorded as a message line of its own instead of being merged into one answer.
  EXPECT_EQ(io[0][1], "assistant: one\nassistant: two\nassistant: three");
  ASSERT_EQ(metering.size(), 1u);
  EXPECT_THAT(metering[0], ElementsAre("fake-model", "1000", "500", "1500"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(std::string(kKey))));
}

}  // namespace
