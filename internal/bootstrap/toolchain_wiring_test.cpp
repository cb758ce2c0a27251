// Agents' tools on the wired server: built-in tools called by a scripted
// leader over /ws/chat (results, refusals, the approval gate's schema
// check, cut results), tool search, and MCP servers configured beside the
// built-in tools (a clashing name, an unavailable server).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/bootstrap/tool_wiring.h"
#include "pkg/core/json.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// A scripted leader reply that calls the tools: (call id, model-side
// name, arguments) each.
struct Call {
  // The order matters, as the tests fill the fields by position. The arguments are JSON text, not
  // a JSON value.
  std::string id, name, arguments;
};
// One reply may carry several calls. Their results go back to the model, whose next turn takes the
// next reply of the script; a reply without calls ends the message.
core::Json CallingReply(const std::vector<Call>& calls) {
  core::Json tool_calls = core::Json::array();
  for (const auto& c : calls) tool_calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  return {{"content", ""}, {"tool_calls", tool_calls}};
}

// A test sets the script, starts the server, converses, and then picks results out of the frames
// by call id. MakeDir has to run before MCPServer, which writes its tools file into dir_.
class ToolchainChatTest : public ChatServerTest {
 protected:
  // The script travels as a JSON array in an environment variable that a model reads when it is
  // built, so it must be set before the conversation that is to use it.
  void Script(const std::vector<core::Json>& replies) {
    core::Json list = core::Json::array();
    for (const auto& r : replies) list.push_back(r);
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, core::Marshal(list)));
  }

  // One message in a new conversation: its frames until "message.done".
  std::vector<core::Json> Converse(const std::string& text, std::string* session_id = nullptr) {
    const std::string id = CreateSession()["id"];
    // Lets the caller read the conversation's stored messages afterwards.
    if (session_id != nullptr) *session_id = id;
    Client client;
    Open(client, id);
    client.Send(Message(id, text));
    return UntilDone(client);
  }

  // The "tool.result" payloads by call id.
  static std::map<std::string, core::Json> Results(const std::vector<core::Json>& frames) {
    // Keyed by call id, so the order in which the tools finish does not matter. A repeated id
    // would overwrite the earlier payload, and looking up an absent one with [] adds a null entry;
    // check the size before the lookups.
    std::map<std::string, core::Json> out;
    for (const auto& f : frames) {
      if (Type(f) == "tool.result") out[f["payload"].value("call_id", "")] = f["payload"];
    }
    return out;
  }

  // The result is text that itself holds JSON. Text that does not parse, such as a cut result,
  // gives null, so a field read from it compares unequal instead of throwing. The payload itself
  // must be an object.
  static core::Json Envelope(const core::Json& payload) {
    auto parsed = core::Parse(payload.value("result", ""));
    return parsed ? *parsed : core::Json();
  }

  // A stdio MCP server named name offering the tools of tools_json (the
  // in-repo test server).
  config::MCPServerConfig MCPServer(const std::string& name, const std::string& tools_json) {
    std::filesystem::path file = dir_ / (name + "-tools.json");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // server process can read it.
    std::ofstream(file) << tools_json;
    config::MCPServerConfig server;
    server.Name = name;
    server.Transport = "stdio";
    server.Command = mcp::mcptest::Python();
    server.Args = {mcp::mcptest::ServerScript(), "--tools-file", file.string()};
    // Only enabled servers reach the catalog.
    server.Enabled = true;
    return server;
  }

  void MakeDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "talveron-tools-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
};

// One turn with four calls, one of them succeeding. The sum 1e308 + 1e308 is beyond the largest
// double (about 1.8e308) and becomes infinite, which comes back as an error and not as a number.
TEST_F(ToolchainChatTest, TheLeaderCallsTheCalculatorAndReadsItsRefusals) {
  Script({CallingReply({{"c-add", "system_calc", R"({"a":1,"op":"+","b":2})"},
                        {"c-div", "system_calc", R"({"a":1,"op":"/","b":0})"},
                        {"c-inf", "system_calc", R"({"a":1e308,"op":"+","b":1e308})"},
                        {"c-op", "system_calc", R"({"a":1,"op":"x","b":2})"}}),
          {{"content", "算完了"}}});
  Start();
  auto frames = Converse("算一下");
  auto results = Results(frames);
  ASSERT_EQ(results.size(), 4u) << core::Marshal(frames);
  EXPECT_EQ(results["c-add"]["result"], R"({"ok":true,"data":{"result":3}})");
  EXPECT_EQ(Envelope(results["c-div"])["error"],
            core::Json::parse(R"({"code":"DIVIDE_BY_ZERO","message":"除数不能为零","retryable":false})"));
  EXPECT_EQ(Envelope(results["c-inf"])["error"]["code"], "TOOL_ERROR");
  // The approval gate checks the schema before the tool runs.
  EXPECT_EQ(Envelope(results["c-op"])["error"]["code"], "PARAM_VIOLATION");
  EXPECT_EQ(Type(frames.back()), "message.done");
  EXPECT_EQ(frames.back()["payload"]["text"], "算完了");
}

TEST_F(ToolchainChatTest, ALongToolResultIsCutTo16000CharactersAndMarked) {
  // The result text is the envelope {"ok":true,"data":{"text":"…"}}: 30
  // characters around the echoed text. ASCII keeps it below the size at
  // which the kernel offloads a result.
  const std::string wrapper = R"({"ok":true,"data":{"text":""}})";
  // 16001 - 30 = 15971 letters, which makes the whole envelope one character too long; the text
  // below has 15970 and fits exactly.
  const std::string long_text(16001 - wrapper.size(), 'a');
  const std::string exact_text(16000 - wrapper.size(), 'b');
  Script({CallingReply({{"c-long", "system_echo", core::Marshal(core::Json{{"text", long_text}})}}),
          {{"content", "收到"}}});
  Start();
  std::string long_session;
  auto long_frames = Converse("回显长文本", &long_session);
  auto cut = Results(long_frames)["c-long"];
  const std::string whole = R"({"ok":true,"data":{"text":")" + long_text + R"("}})";
  ASSERT_EQ(whole.size(), 16001u);
  // Compared inside EXPECT_TRUE so that a failure does not print 16000 characters. The one
  // character lost is the closing brace, so the cut text is no longer valid JSON.
  EXPECT_TRUE(cut["result"] == whole.substr(0, 16000)) << "cut result of " << cut.value("result", "").size();
  EXPECT_EQ(cut["truncated"], true);

  auto messages = Get("/api/v1/chat/sessions/" + long_session + "/messages")["messages"];
  // The user's message and the leader's reply; the tool activity is kept in the metadata of the
  // reply, already cut in the same way.
  ASSERT_EQ(messages.size(), 2u);
  const core::Json& activity = messages[1]["metadata"]["tools"];
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_TRUE(activity[0]["result"] == cut["result"]);
  EXPECT_EQ(activity[0]["truncated"], true);

  // A new conversation builds a new model, which reads the script afresh.
  Script({CallingReply({{"c-exact", "system_echo", core::Marshal(core::Json{{"text", exact_text}})}}),
          {{"content", "收到"}}});
  auto exact = Results(Converse("回显刚好的文本"))["c-exact"];
  EXPECT_TRUE(exact["result"] == R"({"ok":true,"data":{"text":")" + exact_text + R"("}})");
  // An uncut result has no flag at all, not a false one.
  EXPECT_FALSE(exact.contains("truncated"));
}

// Each refused call isolates one check. A list holding only a blank name counts as no filter, with
// the same code as a missing filter but its own message. The stale call carries a valid status
// filter, so its generation is the only thing wrong with it.
TEST_F(ToolchainChatTest, TheMapQueryOfAFreshProject) {
  Script({CallingReply({{"q-none", "map_query", "{}"},
                        {"q-nofilter", "map_query", R"({"map_id":"real_map"})"},
                        {"q-blank", "map_query", R"({"map_id":"real_map","entity_names":[" "]})"},
                        {"q-stale", "map_query", R"({"map_id":"real_map","generation":2,"status":"active"})"},
                        {"q-ok", "map_query", R"({"map_id":"real_map","status":"active","limit":5})"}}),
          {{"content", "查完了"}}});
  Start();
  auto results = Results(Converse("查地图"));
  ASSERT_EQ(results.size(), 5u);
  // The lambda's plain return type copies the error; a reference would point into an envelope that
  // is already gone.
  auto error_of = [&](const std::string& id) { return Envelope(results[id])["error"]; };
  EXPECT_EQ(error_of("q-none")["code"], "MAP_ID_REQUIRED");
  EXPECT_EQ(error_of("q-none")["message"], "Project 同时存在 simulation_map 和 real_map，请明确指定 map_id");
  EXPECT_EQ(error_of("q-nofilter")["code"], "MAP_FILTER_REQUIRED");
  EXPECT_EQ(error_of("q-nofilter")["message"], "map.query 必须提供至少一个过滤条件");
  EXPECT_EQ(error_of("q-blank")["code"], "MAP_FILTER_REQUIRED");
  EXPECT_EQ(error_of("q-blank")["message"], "map.query 必须提供至少一个有效过滤条件");
  EXPECT_EQ(error_of("q-stale")["code"], "STALE_MAP_GENERATION");
  EXPECT_EQ(error_of("q-stale")["message"], "地图 generation 已过期");
  core::Json ok = Envelope(results["q-ok"]);
  ASSERT_EQ(ok["ok"], true) << core::Marshal(ok);
  std::vector<std::string> keys;
  // Collected in the order of the answer, so the comparison pins the order of the fields as well
  // as their names.
  for (const auto& [key, value] : ok["data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"map_id", "generation", "revision", "frame_id", "entities", "relations",
                                            "name_matches"}));
  EXPECT_EQ(ok["data"]["map_id"], "real_map");
  // A fresh project is at generation 1, which is why asking for 2 above is stale.
  EXPECT_EQ(ok["data"]["generation"], 1);
}

// The server name and the tool name are joined with a dot, so "system" and "time" give
// system.time, the name of a built-in tool.
TEST_F(ToolchainChatTest, AnMCPToolNamedLikeABuiltinOneFailsEveryMessage) {
  MakeDir();
  const auto clash =
      MCPServer("system", R"([{"name":"time","description":"MCP 时间","inputSchema":{"type":"object"}}])");
  Start([&](config::Config& cfg) { cfg.MCPServers = {clash}; });
  // Fills the catalog before the first message; otherwise the outcome would depend on how far the
  // background synchronisation had come.
  app_->Tools().SyncNow(core::Context::Background());
  // Two rounds in separate conversations show that the clash is reported again and not just the
  // first time.
  for (int i = 0; i < 2; ++i) {
    const std::string id = CreateSession()["id"];
    Client client;
    Open(client, id);
    client.Send(Message(id, "现在几点"));
    core::Json error = ReadError(client);
    EXPECT_EQ(error["code"], "CHAT_MESSAGE_FAILED");
    EXPECT_EQ(error["message"], "工具名冲突: MCP server \"system\" 的工具 \"system.time\" 与内置工具重名");
  }
}

// The server has the same name as in the clash test, but its program does not exist. The
// synchronisation fails, its tools stay hidden, and the built-in system.time answers as usual.
TEST_F(ToolchainChatTest, AnUnavailableServersToolsAreSimplyAbsent) {
  MakeDir();
  auto broken = MCPServer("system", "[]");
  broken.Command = (dir_ / "no-such-program").string();
  Script({CallingReply({{"t", "system_time", "{}"}}), {{"content", "好"}}});
  Start([&](config::Config& cfg) { cfg.MCPServers = {broken}; });
  app_->Tools().SyncNow(core::Context::Background());
  auto frames = Converse("现在几点");
  EXPECT_EQ(Envelope(Results(frames)["t"])["ok"], true) << core::Marshal(frames);
  EXPECT_EQ(frames.back()["payload"]["text"], "好");
}

TEST_F(ToolchainChatTest, ASmallContextBudgetPutsUnpinnedToolsBehindToolSearch) {
  MakeDir();
  const std::filesystem::path profiles = dir_ / "agents";
  // The profiles are copied so that the smaller budget is written to the copy and not to the
  // shared templates.
  std::filesystem::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles, std::filesystem::copy_options::recursive);
  {
    std::ifstream in(profiles / "leader" / "role.yaml");
    std::string role((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "context_tokens: 120000";
    // If the template's budget line changes, the test stops here; replace would throw on a
    // position that was not found.
    ASSERT_NE(role.find(from), std::string::npos);
    role.replace(role.find(from), from.size(), "context_tokens: 5000");
    // Opening the file for writing empties it, so its whole text has to be in role by now.
    std::ofstream(profiles / "leader" / "role.yaml") << role;
  }
  // A budget under ten times the schemas, and large enough that the
  // history is never summarised (which would take a scripted reply).
  Script({CallingReply({{"s", "tool_search", R"({"query":"calc"})"}}),
          CallingReply({{"c", "system_calc", R"({"a":2,"op":"*","b":3})"}}),
          {{"content", "是 6"}}});
  Start([&](config::Config& cfg) { cfg.Agents.ProfilesDir = profiles.string(); });
  auto frames = Converse("二乘三");
  auto results = Results(frames);
  ASSERT_EQ(results.size(), 2u) << core::Marshal(frames).substr(0, 3000);
  // The search result gives the model-side name, system_calc, which the next scripted reply then
  // calls.
  EXPECT_NE(results["s"]["result"].get<std::string>().find("system_calc"), std::string::npos);
  EXPECT_EQ(results["c"]["result"], R"({"ok":true,"data":{"result":6}})");

  auto logged = capture_->Records("ToolSearch 动态检索已启用");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["role"], "leader");
  EXPECT_EQ(logged[0]["pinned"], 4);   // system.time, plan.suggest, map.query, interaction.ask
  EXPECT_EQ(logged[0]["dynamic"], 7);  // system.calc, system.echo, the four artifact tools and execute
  // The budget of 5000 is under ten times the schemas only if they are estimated above 500 tokens.
  EXPECT_GT(logged[0]["schema_tokens_estimate"].get<int64_t>(), 500);
  EXPECT_EQ(logged[0]["context_tokens"], 5000);
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
