// The agent, skill, tool and trace routes of the wired server: the roster
// and the role defaults, a conversation's agents, tools and models (also
// while it runs, once archived, and for another user), the skills of the
// skill store in force, the tools of a configured MCP server, and the
// traces of the runs a chat message started, which another user neither
// lists nor opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/runtime/service.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/bootstrap/tool_wiring.h"
#include "internal/skill/skill_testing.h"
#include "internal/skill/store.h"
#include "internal/store/users.h"
#include "pkg/core/json.h"
#include "pkg/mcp/mcp_testing.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherToken = "agent-routes-user-b";

// The whole body as the server writes it, final newline included, since the tests compare it byte
// for byte. Code and message are pasted in unescaped, so a quote inside a message must be passed
// already escaped for JSON, as in the "nope" cases.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// Field names in the order the object holds them. The expected lists are not alphabetical, so
// comparing against them pins the order in which the server writes the fields, and a field added,
// dropped or moved fails the test.
std::vector<std::string> Keys(const core::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Each test calls StartServer itself instead of relying on a set-up step, because some must first
// prepare folders, a model builder or an MCP server for the configuration.
class AgentRoutesTest : public ChatServerTest {
 protected:
  // The wired server with the default team on a copy of the role templates
  // (role defaults are written into the role files), and user B.
  void StartServer(const std::function<void(config::Config&)>& adjust = nullptr, RuntimeOptions runtime = {}) {
    // Set before Start, so that the script is in the environment by the time the server is wired.
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"([{"content":"好的"}])"));
    std::string pattern = (fs::temp_directory_path() / "talveron-agent-routes-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, which is why pattern is a mutable string
    // and dir_ takes its value only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const fs::path profiles = dir_ / "agents";
    // The target does not exist yet and is created by the copy. The tests change role defaults
    // through the API, and without the copy those writes would land in the shared templates.
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles, fs::copy_options::recursive);
    Start(
        [&](config::Config& cfg) {
          // Both folders are set before adjust runs, so a test's own changes have the last word.
          cfg.Agents.ProfilesDir = profiles.string();
          cfg.Agents.TeamsDir = (profiles / "teams").string();
          if (adjust) adjust(cfg);
        },
        std::move(runtime));
    store::Users users(app_->Store());
    // User B is written straight into the store, which exists only once Start has returned. No
    // test logs B in: the token row below, valid for an hour, is what lets B's requests through.
    ASSERT_TRUE(users.CreateUser({"user-b", "bob", "not-a-hash", core::Time::Now()}));
    ASSERT_TRUE(
        users.CreateToken({kOtherToken, "user-b", core::Time::Now().Add(std::chrono::hours(1)), core::Time::Now()}));
  }

  // One request with the given bearer token, on a client of its own. A request that fails in
  // transport marks the test failed and still returns the default response, so callers go on to
  // their own checks.
  server::http::ClientResponse As(const std::string& token, const std::string& method, const std::string& target,
                                  const std::string& body = "") {
    server::http::TestClient client(app_->HTTPAddr());
    server::http::ClientResponse out;
    EXPECT_TRUE(client.Do(method, target, {{"Authorization", "Bearer " + token}}, body, &out));
    return out;
  }

  // Reads the roster anew on each call, so a call after a PUT shows its effect. An id that is not
  // listed marks the test failed and gives a null value; it does not end the test.
  core::Json Agent(const std::string& id) {
    core::Json roster = Get("/api/v1/agents");
    for (const auto& agent : roster["agents"]) {
      if (agent["id"] == id) return agent;
    }
    ADD_FAILURE() << "no agent " << id << " in " << core::Marshal(roster);
    return core::Json();
  }
};

TEST_F(AgentRoutesTest, TheRosterAndTheRoleDefaultsSharedByAllUsers) {
  StartServer();
  core::Json leader = Agent("leader");
  EXPECT_EQ(Keys(leader),
            (std::vector<std::string>{"id", "role", "mode", "status", "model", "default_inherited", "reasoning_effort",
                                      "reasoning_visibility", "activity", "description", "tool_namespaces",
                                      "pinned_tools", "tool_search", "approval_required", "skill_names",
                                      "agent_skill_names", "max_turns", "context_tokens", "long_term_memory"}))
      << core::Marshal(leader);
  EXPECT_EQ(leader["role"], "leader");

  const std::string path = "/api/v1/agents/leader/models";
  // Each case is a target, a body and the exact answer. The last three show that an empty body,
  // text that is no JSON and a field of the wrong type all get the same message, while a
  // well-formed but unsupported value gets one naming its field.
  struct Case {
    std::string target, body, answer;
  } refusals[] = {
      {"/api/v1/agents/nope/models", "{}", ErrorAnswer("BAD_REQUEST", "Agent \\\"nope\\\" 不存在")},
      {path, R"({"reasoning_visibility":"x"})",
       ErrorAnswer("BAD_REQUEST", "reasoning_visibility 仅支持 auto/show/hide")},
      {path, R"({"reasoning_effort":"max"})",
       ErrorAnswer("BAD_REQUEST", "reasoning_effort 仅支持 auto/low/medium/high")},
      {path, "", ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {path, "not json", ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
      {path, R"({"model":5})", ErrorAnswer("BAD_REQUEST", "请求体不是合法 JSON")},
  };
  for (const auto& c : refusals) {
    auto r = Http("PUT", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  // Set by one user, seen by another: the role's defaults are everyone's.
  auto effort = Http("PUT", path, R"({"reasoning_effort":"high","reasoning_visibility":"hide","extra":1})");
  // The unknown field "extra" does not make the request fail, unlike a known field of the wrong
  // type above.
  ASSERT_EQ(effort.status, 200) << effort.body;
  EXPECT_EQ(effort.body, "{\"ok\":true}\n");
  auto seen = core::Parse(As(kOtherToken, "GET", "/api/v1/agents").body);
  ASSERT_TRUE(seen);
  // Without this flag a roster lacking the leader would skip the checks in the loop and the test
  // would pass.
  bool found = false;
  for (const auto& agent : (*seen)["agents"]) {
    if (agent["id"] != "leader") continue;
    found = true;
    EXPECT_EQ(agent["reasoning_effort"], "high");
    EXPECT_EQ(agent["reasoning_visibility"], "hide");
  }
  EXPECT_TRUE(found);

  // An empty object: the system default endpoint, "auto" and "auto".
  ASSERT_EQ(Http("PUT", path, "{}").status, 200);
  // The PUT replaces the defaults as a whole: "high" and "hide" from the request before are gone
  // although the empty body names neither field.
  leader = Agent("leader");
  EXPECT_EQ(leader["default_inherited"], true);
  EXPECT_EQ(leader["reasoning_effort"], "auto");
  EXPECT_EQ(leader["reasoning_visibility"], "auto");
}

// The steps build on each other: the owner's requests succeed first, then the same targets are
// tried as user B, and the conversation is archived last because no model change is accepted after
// that.
TEST_F(AgentRoutesTest, AConversationsAgentsToolsAndModels) {
  StartServer();
  const std::string id = CreateSession()["id"];
  const std::string base = "/api/v1/chat/sessions/" + id;

  core::Json agents = Get(base + "/agents");
  EXPECT_EQ(Keys(agents), (std::vector<std::string>{"agents", "recipients"}));
  ASSERT_FALSE(agents["agents"].empty());
  EXPECT_EQ(Keys(agents["agents"][0]),
            (std::vector<std::string>{"agent_id", "role", "endpoint_id", "reasoning_effort", "source",
                                      "default_inherited", "provider", "model", "supports_reasoning_effort", "busy"}));
  ASSERT_FALSE(agents["recipients"].empty());
  // Taken from the server's own listing, so the model changes below name an endpoint that exists
  // without repeating an id from the configuration.
  const std::string endpoint = agents["agents"][0]["endpoint_id"];

  core::Json tools = Get(base + "/agents/leader/tools");
  EXPECT_EQ(Keys(tools), (std::vector<std::string>{"session_id", "agent_id", "role", "tool_search_active", "tools"}));
  EXPECT_EQ(tools["session_id"], id);
  EXPECT_FALSE(tools["tools"].empty());
  auto unknown = Http("GET", base + "/agents/nope/tools");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, ErrorAnswer("BAD_REQUEST", "Agent \\\"nope\\\" 不存在"));

  // Text that is no JSON, a missing field and an empty value all get the answer about endpoint_id.
  // This differs from the role defaults route, which reports a malformed body as such.
  for (const std::string body : {"not json", "{}", R"({"endpoint_id":""})"}) {
    auto r = Http("PUT", base + "/agents/leader/model", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorAnswer("BAD_REQUEST", "endpoint_id 不能为空")) << body;
  }
  auto changed = Http("PUT", base + "/agents/leader/model", R"({"endpoint_id":")" + endpoint + R"("})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto agent = core::Parse(changed.body);
  ASSERT_TRUE(agent);
  EXPECT_EQ(Keys(*agent), std::vector<std::string>{"agent"});
  EXPECT_EQ((*agent)["agent"]["agent_id"], "leader");
  EXPECT_EQ((*agent)["agent"]["endpoint_id"], endpoint);

  // Another user's conversation is not there.
  const std::string missing = ErrorAnswer("CHAT_SESSION_NOT_FOUND", "会话不存在");
  // The PUT carries the body that succeeded for the owner just above, so the 404 comes from who is
  // asking and not from what is sent. The two GETs are sent the same body.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", base + "/agents"}, {"GET", base + "/agents/leader/tools"}, {"PUT", base + "/agents/leader/model"}}) {
    auto r = As(kOtherToken, method, target, R"({"endpoint_id":")" + endpoint + R"("})");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, missing) << target;
  }

  // An archived conversation is read only.
  ASSERT_EQ(Http("DELETE", base).status, 204);
  // The same request got 200 before the DELETE. The 409 shows that DELETE archives the
  // conversation and does not remove it, which would have given the 404 seen above.
  auto archived = Http("PUT", base + "/agents/leader/model", R"({"endpoint_id":")" + endpoint + R"("})");
  EXPECT_EQ(archived.status, 409);
  EXPECT_EQ(archived.body, ErrorAnswer("CONVERSATION_ARCHIVED", "Conversation 已归档，只能查看历史"));
}

TEST_F(AgentRoutesTest, AModelChangeWaitsUntilTheConversationIsIdle) {
  auto gate = std::make_shared<Gate>();
  RuntimeOptions runtime;
  // The builder has to be in the options before StartServer, which wires the runtime with them.
  runtime.build_model = GatedBuilder(gate);
  StartServer(nullptr, std::move(runtime));
  const std::string id = CreateSession()["id"];
  // Read while the conversation is still idle; the message that makes it busy is sent further
  // down.
  const std::string endpoint = Get("/api/v1/chat/sessions/" + id + "/agents")["agents"][0]["endpoint_id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "你好"));
  // Waits until the run's model call is held at the gate. From here until Open the run cannot
  // finish, so the 409 and the busy flag do not depend on timing.
  ASSERT_TRUE(gate->WaitInside(1));
  auto busy =
      Http("PUT", "/api/v1/chat/sessions/" + id + "/agents/leader/model", R"({"endpoint_id":")" + endpoint + R"("})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, ErrorAnswer("SESSION_BUSY", "会话正在运行，模型将在空闲后才能切换"));
  EXPECT_EQ(Get("/api/v1/chat/sessions/" + id + "/agents")["agents"][0]["busy"], true);
  // Opened only after the checks; the run is then followed to its end, so that none is left
  // waiting at the gate when the test finishes.
  gate->Open();
  UntilDone(client);
}

TEST_F(AgentRoutesTest, TheSkillsOfTheStoreInForce) {
  skill::TempDir skills;
  skill::WriteFile(skills.Path() / "b/SKILL.md", skill::SkillText("b", "Does b", "general"));
  skill::WriteFile(skills.Path() / "a/SKILL.md", skill::SkillText("a", "Does a", "general"));
  skill::WriteFile(skills.Path() / "c/SKILL.md", skill::SkillText("c", "Does c", "control"));
  skill::WriteFile(skills.Path() / "a/references/a.md", "# A\n");
  StartServer([&](config::Config& cfg) { cfg.Skills.Dir = skills.Path().string(); });

  std::vector<std::string> names;
  // Held in a variable because the loop walks a part of it: with Get(...)["skills"] written in the
  // loop itself, the temporary object would be destroyed before the first step.
  const core::Json listed_first = Get("/api/v1/skills");
  for (const auto& s : listed_first["skills"]) names.push_back(s["name"]);
  // Neither the order of writing (b, a, c) nor plain name order: c, the "control" skill, comes
  // first, then the "general" ones by name.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  // %5C is an encoded backslash, so the request asks for references\a.md and gets the file written
  // as references/a.md.
  EXPECT_EQ(Get("/api/v1/skills/a/resources/references%5Ca.md")["content"], "# A\n");
  auto missing = Http("GET", "/api/v1/skills/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorAnswer("SKILL_NOT_FOUND", "技能不存在: missing"));

  // Without a skill store, and with one put in place later (as a
  // configuration reload does): each request asks for the store in force.
  app_->Runtime().SetSkillStore(nullptr);
  // With no store in force the route still answers with an empty list, not with an error.
  EXPECT_EQ(Http("GET", "/api/v1/skills").body, "{\"skills\":[]}\n");
  skill::TempDir other;
  skill::WriteFile(other.Path() / "z/SKILL.md", skill::SkillText("z", "Does z"));
  auto reloaded = skill::NewStore(other.Path().string(), logger_, watchers_.Factory());
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  app_->Runtime().SetSkillStore(*reloaded);
  core::Json listed = Get("/api/v1/skills");
  // Just z: the list comes wholly from the new store and keeps nothing of a, b and c, though the
  // server was not restarted.
  ASSERT_EQ(listed["skills"].size(), 1u);
  EXPECT_EQ(listed["skills"][0]["name"], "z");
}

TEST_F(AgentRoutesTest, BuiltInToolsAndThoseOfAnMCPServer) {
  StartServer();
  core::Json sources = Get("/api/v1/tools")["sources"];
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["kind"], "builtin");
  EXPECT_FALSE(sources[0]["tools"].empty());
  EXPECT_EQ(sources[0]["tools"][0]["health"], "healthy");
  // Without a configured server the "mcp" source is still listed, with an empty array, so clients
  // find both sources in the same places.
  EXPECT_EQ(core::Marshal(sources[1]), R"({"kind":"mcp","tools":[]})");
}

TEST_F(AgentRoutesTest, TheToolsOfAConfiguredMCPServer) {
  skill::TempDir files;
  const fs::path tools = files.Path() / "tools.json";
  // The list the test server is to offer, handed to it by path in Args below. It states no risk,
  // so the "medium" expected further down is not taken from this file.
  skill::WriteFile(tools, R"([{"name":"read","description":"读文件","inputSchema":{"type":"object"}}])");
  config::MCPServerConfig server;
  server.Name = "fs";
  server.Transport = "stdio";
  server.Command = mcp::mcptest::Python();
  server.Args = {mcp::mcptest::ServerScript(), "--tools-file", tools.string()};
  server.Enabled = true;
  StartServer([&](config::Config& cfg) { cfg.MCPServers = {server}; });
  // Synchronises in this thread, so the server's tools can be checked right after the call without
  // polling for them.
  app_->Tools().SyncNow(core::Context::Background());

  core::Json sources = Get("/api/v1/tools")["sources"];
  ASSERT_EQ(sources.size(), 2u);
  ASSERT_EQ(sources[1]["tools"].size(), 1u) << core::Marshal(sources[1]);
  const core::Json& read = sources[1]["tools"][0];
  EXPECT_EQ(Keys(read), (std::vector<std::string>{"name", "namespace", "description", "risk", "schema", "health",
                                                  "server", "updated_at"}));
  // The server's name is put before the tool's: server "fs" offering "read" gives "fs.read", and
  // "fs" is also the namespace.
  EXPECT_EQ(read["name"], "fs.read");
  EXPECT_EQ(read["namespace"], "fs");
  EXPECT_EQ(read["server"], "fs");
  EXPECT_EQ(read["health"], "healthy");
  EXPECT_EQ(read["risk"], "medium");
  // This text is the zero time. A different value shows that the tool's entry was given a real
  // time.
  EXPECT_NE(read["updated_at"], "0001-01-01T00:00:00Z");
}

TEST_F(AgentRoutesTest, TheTracesOfAConversationAreItsOwnersAlone) {
  StartServer();
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  client.Send(Message(id, "你好"));
  UntilDone(client);
  core::Json messages = Get("/api/v1/chat/sessions/" + id + "/messages")["messages"];
  // One message sent gives two stored ones, the user's and the reply. The reply, at index 1,
  // carries the trace id.
  ASSERT_EQ(messages.size(), 2u);
  // The empty default turns a missing trace_id into a failed assertion that prints the message,
  // where a plain string conversion of the missing field would throw.
  const std::string trace = messages[1].value("trace_id", "");
  ASSERT_FALSE(trace.empty()) << core::Marshal(messages[1]);

  core::Json listed = Get("/api/v1/traces");
  ASSERT_EQ(listed["traces"].size(), 1u) << core::Marshal(listed);
  EXPECT_EQ(listed["traces"][0]["trace_id"], trace);
  EXPECT_EQ(listed["total"], 1);
  core::Json spans = Get("/api/v1/traces/" + trace + "/spans")["spans"];
  ASSERT_FALSE(spans.empty());
  // 0 means that no span with input and output was found; if there are several, the last one is
  // kept. It can serve as the mark because the server does not accept 0 as a span id, as the end
  // of the test shows.
  int64_t with_io = 0;
  for (const auto& span : spans) {
    if (span["has_io"] == true) with_io = span["id"];
  }
  ASSERT_NE(with_io, 0) << core::Marshal(spans);
  const std::string io_path = "/api/v1/traces/" + trace + "/spans/" + std::to_string(with_io) + "/io";
  core::Json io = Get(io_path);
  // The recorded input must contain the text sent above, which ties the span to this very message.
  EXPECT_NE(io["input"].get<std::string>().find("你好"), std::string::npos) << core::Marshal(io);

  // User B lists none of it and opens none of it.
  auto other_list = core::Parse(As(kOtherToken, "GET", "/api/v1/traces").body);
  ASSERT_TRUE(other_list);
  // An empty array, not null or a missing field, and the total is 0 as well: the count does not
  // give away that another user has a trace.
  EXPECT_EQ((*other_list)["traces"], core::Json::array());
  EXPECT_EQ((*other_list)["total"], 0);
  // Both targets opened for the owner just above, so the ids are valid and the 404 is due to the
  // user alone.
  for (const std::string& target : {"/api/v1/traces/" + trace + "/spans", io_path}) {
    auto r = As(kOtherToken, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, ErrorAnswer("TRACE_NOT_FOUND", "Trace 不存在")) << target;
  }
  // 0 is an integer, yet it gets the answer for a malformed id: 400 and not 404, even for the
  // trace's owner.
  auto span_zero = Http("GET", "/api/v1/traces/" + trace + "/spans/0/io");
  EXPECT_EQ(span_zero.status, 400);
  EXPECT_EQ(span_zero.body, ErrorAnswer("BAD_REQUEST", "span_id 不是合法整数"));
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
