// The settings routes on the wired server over a temporary configuration
// file: what they show, what a change writes to the file (byte for byte)
// and puts into effect, and what they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/store/users.h"
#include "pkg/config/reloader.h"
#include "pkg/core/canonical_json.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap::runtime_wiring_test::settings {
namespace {

// Runs the wired server on a configuration file in a fresh temporary folder and drives the
// settings routes over HTTP. Each test first calls StartOn, which writes the file, loads it and,
// unless told otherwise, turns on write-back before the server runs. A change needs the current
// base hash, so tests fetch it with BaseHash or take it from the previous answer and send it
// through Patch. Results are then checked in several places that must agree: the answer, the
// file's bytes, the reloader's current configuration, the model registry, the audit entries and
// the captured log.
constexpr const char* kHeader = "# 本文件由 settings API（PATCH /api/v1/settings）重写，原有手写注释不保留。\n";

struct Answer {
  int status = 0;
  // Stays null when the response does not parse as JSON; text still holds the raw bytes.
  core::Json body;
  std::string text;
};

class SettingsWiringTest : public ChatServerTest {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string,
    // and it is the folder's real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "talveron-settings-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "talveron-server.yaml").string();
    // The shipped roles, one of which names the endpoint "gpt".
    profiles_ = dir_ / "agents";
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_, fs::copy_options::recursive);
    std::ofstream(profiles_ / "query" / "role.yaml", std::ios::app) << "model: gpt\n";
    // The folder that skills.dir in the file points at: empty, but present.
    fs::create_directories(dir_ / "skills");
  }

  // Gives only some of the sections; loading fills in the rest from the defaults, which is why a
  // written-back file is longer than this one. Port 0 lets the system pick free ports, so servers
  // running side by side do not collide. The api_key and the API_KEY variable are there to be
  // masked.
  std::string Yaml() const {
    return "server:\n  http_addr: \"127.0.0.1:0\"\n  ws_addr: \"127.0.0.1:0\"\n"
           "store:\n  sqlite_path: \"" +
           (dir_ / "talveron.db").string() +
           "\"\n"
           "llm:\n  default: mock\n  providers:\n"
           "    mock:\n      component: mock\n      model: mock\n"
           "      options:\n        api_key: \"0123456789\"\n        max_tokens: 16384\n"
           "    gpt:\n      component: openai\n      model: gpt-4o\n      options: {}\n"
           "agents:\n  profiles_dir: \"" +
           profiles_.string() + "\"\n  teams_dir: \"" + (dir_ / "no-teams").string() +
           "\"\n"
           "skills:\n  dir: \"" +
           (dir_ / "skills").string() +
           "\"\n"
           "mcp_servers:\n  - name: docs\n    transport: stdio\n    command: mcp-docs\n"
           "    env: [\"API_KEY=abcdefgh\", \"HOME=/srv\"]\n    enabled: false\n";
  }

  // Writes the file and runs the server on it, with the settings writing
  // back when reload is true.
  void StartOn(bool reload = true) {
    // The stream is a temporary and closes at the end of the statement, so the text is on file
    // before Load reads it.
    std::ofstream(path_) << Yaml();
    auto loaded = config::Load(path_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    if (reload) {
      before_run_ = [this](App& app) {
        // ASSERT_TRUE returns only from this lambda: a failure is recorded, but the start goes on.
        auto enabled = app.EnableConfigReload(path_, {});
        ASSERT_TRUE(enabled) << enabled.error().Message();
      };
    }
    // Replaces the whole configuration the base fixture prepared, so the server runs on what the
    // file says.
    Start([&](config::Config& cfg) { cfg = *loaded; });
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto res = Http(method, target, body);
    Answer out{.status = res.status, .body = core::Json(), .text = res.body};
    if (auto parsed = core::Parse(res.body)) out.body = *parsed;
    return out;
  }

  // The patch is spliced in as raw JSON text, not quoted, so a caller can pass any JSON value,
  // such as an object holding nulls for deletion. The base hash is put between quotes unescaped,
  // which hex digits allow.
  Answer Patch(const std::string& base_hash, const std::string& patch) {
    return Call("PATCH", "/api/v1/settings", R"({"base_hash":")" + base_hash + R"(","patch":)" + patch + "}");
  }

  // Asks the server each time, so after a change it gives the new hash. An answer object without
  // the key gives the empty string.
  std::string BaseHash() { return Call("GET", "/api/v1/settings").body.value("base_hash", ""); }

  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Compares the message in full, so it suits errors whose whole text is known; the raw response
  // is printed on a mismatch.
  static void ExpectError(const Answer& a, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(a.status, status) << a.text;
    EXPECT_EQ(a.body["error"].value("code", ""), code) << a.text;
    EXPECT_EQ(a.body["error"].value("message", ""), message) << a.text;
  }

  // Entries come newest first: after two key writes and a delete, the delete is entry 0. Tests
  // that look at entry 0 rely on this.
  std::vector<store::AuditEntry> Audit() {
    auto entries = store::Users(app_->Store()).ListAudit(-1);
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<store::AuditEntry>{};
  }

  std::string path_;
  fs::path profiles_;
};

TEST_F(SettingsWiringTest, ShowsTheRunningConfigurationWithSecretsMasked) {
  StartOn();
  Answer a = Call("GET", "/api/v1/settings");
  ASSERT_EQ(a.status, 200) << a.text;
  std::vector<std::string> keys;
  // Collected by iteration to check the order of the keys as well as their presence.
  for (auto it = a.body.begin(); it != a.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"settings", "base_hash", "config_path", "key_sources", "runtime_defaults"}));
  // regex_match must cover the whole string, so a longer hash or upper-case digits fail.
  EXPECT_TRUE(std::regex_match(a.body["base_hash"].get<std::string>(), std::regex("[0-9a-f]{64}"))) << a.text;
  EXPECT_EQ(a.body["config_path"], path_);
  // "mock" counts as "none" even though its options carry an api_key.
  EXPECT_EQ(a.body["key_sources"], core::Json::object({{"gpt", "none"}, {"mock", "none"}}));
  // Both sides are put in canonical form first, so the order of keys plays no part in this
  // comparison.
  EXPECT_EQ(core::MarshalCanonical(a.body["runtime_defaults"]),
            core::MarshalCanonical(*core::Parse(
                R"({"openai":{"timeout_seconds":300,"max_tokens":16384},"claude":{"max_tokens":16384}})")));

  const core::Json& s = a.body["settings"];
  // Masking keeps the first six characters: "0123456789" becomes "012345***".
  EXPECT_EQ(s["llm"]["providers"]["mock"]["options"]["api_key"], "012345***");
  EXPECT_EQ(s["llm"]["providers"]["mock"]["options"]["max_tokens"], 16384);
  // In an env entry only the value is masked and the variable's name stays readable; "HOME=/srv"
  // is shown whole.
  EXPECT_EQ(s["mcp_servers"][0]["env"], core::Json::array({"API_KEY=abcdef***", "HOME=/srv"}));
  // Not set in the file: the settings show defaults too. The read timeout below is another, given
  // as text with its unit.
  EXPECT_EQ(s["execution"]["allow_host"], false);
  EXPECT_EQ(s["server"]["read_timeout"], "10s");
  // Maps come in key order; the hash is that of the unmasked tree.
  EXPECT_NE(a.text.find(R"({"settings":{"agents":{)"), std::string::npos) << a.text;
  auto tree = config::Tree(*app_->ConfigReloader()->Current());
  ASSERT_TRUE(tree);
  EXPECT_EQ(a.body["base_hash"], *config::TreeHash(*tree));
}

TEST_F(SettingsWiringTest, APatchIsWrittenAppliedAuditedAndGuardedByItsBaseHash) {
  StartOn();
  // Kept to be sent a second time at the end, when the change has made it stale.
  const std::string h = BaseHash();
  const std::string before = FileText();
  Answer a = Patch(h, R"({"log":{"level":"debug"},"execution":{"allow_host":true}})");
  ASSERT_EQ(a.status, 200) << a.text;
  std::vector<std::string> keys;
  for (auto it = a.body.begin(); it != a.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "base_hash", "config_path", "key_sources", "changed"}));
  // The patch names "log" first; the changed paths come back sorted.
  EXPECT_EQ(a.body["changed"], core::Json::array({"execution.allow_host", "log.level"}));
  EXPECT_EQ(a.body["settings"]["execution"]["allow_host"], true);
  // The answer to a patch is masked like a read, while the file checked below holds the full
  // secret.
  EXPECT_EQ(a.body["settings"]["llm"]["providers"]["mock"]["options"]["api_key"], "012345***");
  EXPECT_NE(a.body["base_hash"], h);
  // The hash in the answer is already the one a read gives, so a client can send its next patch
  // without reading again.
  EXPECT_EQ(a.body["base_hash"], BaseHash());

  // The whole file, every key, sorted; the secret kept as it was.
  const std::string dir = dir_.string();
  // Sections the start file never mentioned, such as robot_runtime and simulation, appear with
  // their default values, because the whole tree is written. Quotes from the start file vanish
  // where plain text will do; "0123456789" keeps them, since unquoted it could be read as a
  // number.
  const std::string want = std::string(kHeader) +
                           "agents:\n"
                           "  profiles_dir: " +
                           profiles_.string() +
                           "\n"
                           "  teams_dir: " +
                           dir +
                           "/no-teams\n"
                           "execution:\n"
                           "  allow_host: true\n"
                           "llm:\n"
                           "  default: mock\n"
                           "  providers:\n"
                           "    gpt:\n"
                           "      base_url: \"\"\n"
                           "      capabilities: []\n"
                           "      component: openai\n"
                           "      model: gpt-4o\n"
                           "      options: {}\n"
                           "      price:\n"
                           "        completion: 0\n"
                           "        prompt: 0\n"
                           "      service: \"\"\n"
                           "    mock:\n"
                           "      base_url: \"\"\n"
                           "      capabilities: []\n"
                           "      component: mock\n"
                           "      model: mock\n"
                           "      options:\n"
                           "        api_key: \"0123456789\"\n"
                           "        max_tokens: 16384\n"
                           "      price:\n"
                           "        completion: 0\n"
                           "        prompt: 0\n"
                           "      service: \"\"\n"
                           "log:\n"
                           "  level: debug\n"
                           "mcp_servers:\n"
                           "  - args: []\n"
                           "    command: mcp-docs\n"
                           "    enabled: false\n"
                           "    endpoint: \"\"\n"
                           "    env:\n"
                           "      - API_KEY=abcdefgh\n"
                           "      - HOME=/srv\n"
                           "    name: docs\n"
                           "    namespace: \"\"\n"
                           "    risk: \"\"\n"
                           "    transport: stdio\n"
                           "robot_runtime:\n"
                           "  ability_port_first: 18100\n"
                           "  ability_port_last: 18199\n"
                           "  bundles_dir: .output/robot-bundles\n"
                           "  data_root: .output\n"
                           "  enabled: false\n"
                           "  server_http_url: http://127.0.0.1:8080\n"
                           "  server_websocket_url: ws://127.0.0.1:8081/ws/pilot\n"
                           "server:\n"
                           "  http_addr: 127.0.0.1:0\n"
                           "  read_timeout: 10s\n"
                           "  write_timeout: 10s\n"
                           "  ws_addr: 127.0.0.1:0\n"
                           "simulation:\n"
                           "  catalog_dir: configs/scenes.d\n"
                           "  runtimes_dir: configs/runtimes.d\n"
                           "skills:\n"
                           "  dir: " +
                           dir +
                           "/skills\n"
                           "store:\n"
                           "  driver: sqlite\n"
                           "  sqlite_path: " +
                           dir + "/talveron.db\n";
  const std::string written = FileText();
  EXPECT_EQ(written, want);
  // The index counts from zero, so 94 is the line break at the end of the 95-byte header line.
  EXPECT_EQ(written.find('\n'), 94u);
  // What is written loads back as what runs.
  auto reread = config::Load(path_);
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(*reread, *app_->ConfigReloader()->Current());

  // In effect at once.
  EXPECT_TRUE(app_->ConfigReloader()->Current()->Execution.AllowHost);
  // Shows that the new level reached the live logger, not just the stored configuration.
  EXPECT_TRUE(logger_.Enabled(log::Level::kDebug));
  EXPECT_EQ(capture_->Records("配置 PATCH 已生效").size(), 1u);

  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "settings.patch");
  // The detail is the list of changed paths joined by commas; the values do not appear in it.
  EXPECT_EQ(audit[0].detail, "execution.allow_host,log.level");
  EXPECT_FALSE(audit[0].user_id.empty());

  // The same base hash again: refused, the file untouched.
  Answer again = Patch(h, R"({"log":{"level":"warn"}})");
  ExpectError(again, 409, "SETTINGS_CONFLICT", "配置快照已被并发修改，请重新 GET 获取最新 base_hash 后重试");
  EXPECT_EQ(core::Sha256Hex(FileText()), core::Sha256Hex(written));
  // Guards the check above: an unchanged file would say little if the first patch had not altered
  // it.
  EXPECT_NE(written, before);
  // A refused patch leaves no audit entry.
  EXPECT_EQ(Audit().size(), 1u);
}

TEST_F(SettingsWiringTest, TwoPatchesOnOneBaseHashGiveOneChange) {
  StartOn();
  const std::string h = BaseHash();
  // Sized before the threads start: each writes its own element and the vector never reallocates,
  // so no lock is needed.
  std::vector<int> statuses(2);
  std::vector<std::thread> clients;
  // Either request may arrive first. The one that gets the controller's lock changes the tree and
  // its hash, and the other then finds its base hash out of date.
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = Patch(h, R"({"log":{"level":")" + std::string(i == 0 ? "debug" : "warn") + R"("}})").status;
    });
  }
  for (auto& c : clients) c.join();
  // Which client wins is not fixed, so the statuses are sorted before comparing.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(Audit().size(), 1u);
}

TEST_F(SettingsWiringTest, NewOpenAIEndpointsGetTheDriverDefaultsAndRoleModelsStayResolvable) {
  StartOn();
  // Three situations in one patch: "fast" is new without options, "bare" is new with empty
  // options, and "gpt" exists already and changes only its model.
  Answer added = Patch(BaseHash(), R"({"llm":{"providers":{
      "fast":{"component":"openai","model":"gpt-4o-mini"},
      "bare":{"component":"openai","model":"gpt-4o-mini","options":{}},
      "gpt":{"model":"gpt-4.1"}}}})");
  ASSERT_EQ(added.status, 200) << added.text;
  const core::Json& providers = added.body["settings"]["llm"]["providers"];
  EXPECT_EQ(providers["fast"]["options"], core::Json::object({{"max_tokens", 16384}, {"timeout_seconds", 300}}));
  // Empty options count as given, so neither default is added.
  EXPECT_EQ(providers["bare"]["options"], core::Json::object());
  EXPECT_EQ(providers["gpt"]["options"], core::Json::object());
  // The patch gave "gpt" a model and nothing else; merging kept its component, without which the
  // result would not pass validation.
  EXPECT_EQ(providers["gpt"]["model"], "gpt-4.1");
  const std::string file = FileText();
  EXPECT_NE(file.find("    fast:\n      component: openai\n      model: gpt-4o-mini\n"
                      "      options:\n        max_tokens: 16384\n        timeout_seconds: 300\n"),
            std::string::npos)
      << file;
  // The registry runs with them.
  EXPECT_EQ(app_->LLMRegistry()->Names(), (std::vector<std::string>{"bare", "fast", "gpt", "mock"}));
  EXPECT_EQ(added.body["key_sources"],
            core::Json::object({{"bare", "none"}, {"fast", "none"}, {"gpt", "none"}, {"mock", "none"}}));

  // The role "query" names "gpt".
  Answer removed = Patch(added.body["base_hash"], R"({"llm":{"providers":{"gpt":null}}})");
  EXPECT_EQ(removed.status, 400) << removed.text;
  EXPECT_EQ(removed.body["error"].value("code", ""), "BAD_REQUEST");
  const std::string message = removed.body["error"].value("message", "");
  // Searched for rather than compared whole, because the registry's own error text follows this
  // part.
  EXPECT_NE(message.find(R"(Agent "query" 的 model 引用了不存在的 LLM 端点 "gpt")"), std::string::npos) << message;
  // The file is still the one the first patch wrote, not the one the server started on.
  EXPECT_EQ(FileText(), file);
  EXPECT_TRUE(app_->LLMRegistry()->Get("gpt"));
}

TEST_F(SettingsWiringTest, RefusedPatchesLeaveTheFileAndTheServerAsTheyWere) {
  StartOn();
  const std::string file = FileText();
  // One hash serves all the cases because none of them may change anything; if one were carried
  // out, the later ones that reach the hash check would get 409 instead of 400.
  const std::string h = BaseHash();
  // The cases also pin the order of the checks. "{}" lacks both fields and is answered for
  // base_hash, so that field is looked at before the patch.
  struct Case {
    std::string body;
    int status;
    std::string message;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"{", 400, "请求体不是合法 JSON"},
      {"", 400, "请求体不是合法 JSON"},
      {R"({"base_hash":5,"patch":{"log":{"level":"debug"}}})", 400, "请求体不是合法 JSON"},
      {"{}", 400, "base_hash 不能为空"},
      {R"({"patch":{"log":{"level":"debug"}}})", 400, "base_hash 不能为空"},
      {R"({"base_hash":")" + h + R"("})", 400, "patch 不能为空对象"},
      {R"({"base_hash":")" + h + R"(","patch":null})", 400, "patch 不能为空对象"},
      {R"({"base_hash":")" + h + R"(","patch":{}})", 400, "patch 不能为空对象"},
      {R"({"base_hash":")" + h + R"(","patch":[{"log":1}]})", 400, "patch 不能为空对象"},
      {R"({"base_hash":")" + h + R"(","patch":"log.level=debug"})", 400, "patch 不能为空对象"},
      // A masked secret never replaces the one it hides.
      {R"({"base_hash":")" + h + R"(","patch":{"llm":{"providers":{"mock":{"options":{"api_key":"012345***"}}}}}})",
       400, "不能把脱敏值写回配置: llm.providers.mock.options.api_key"},
      {R"({"base_hash":")" + h +
           R"(","patch":{"mcp_servers":[{"name":"docs","transport":"stdio","command":"mcp-docs","env":["API_KEY=abcdef***"]}]}})",
       400, "不能把脱敏值写回配置: mcp_servers[0].env[0]"},
      {R"({"base_hash":")" + h + R"(","patch":{"log":{"colour":"red"},"server":{"read_timeout":7}}})", 400,
       "配置 schema 校验未通过，共 2 处问题:\n  - …"},
      {R"({"base_hash":")" + h + R"(","patch":{"llm":{"providers":{"x":{"component":"gemini","model":"g"}}}}})", 400,
       "配置校验失败:\n  - llm.providers.x.component: unknown component \"gemini\""},
      {R"({"base_hash":")" + h + R"(","patch":{"llm":{"default":"nowhere"}}})", 400, "llm 配置校验失败: …"},
      {R"({"base_hash":")" + h + R"(","patch":{"llm":{"providers":{"gpt":{"options":{"top_k":3}}}}}})", 400, "…"},
      {R"({"base_hash":")" + h + R"(","patch":{"mcp_servers":[{"name":"a","risk":"High"}]}})", 400,
       "mcp_servers 配置校验失败: mcp_servers[a].risk \"High\" 非法（low|medium|high|critical）"},
  };
  for (const auto& c : cases) {
    Answer a = Call("PATCH", "/api/v1/settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " → " << a.text;
    EXPECT_EQ(a.body["error"].value("code", ""), "BAD_REQUEST") << c.body;
    const std::string message = a.body["error"].value("message", "");
    // The ellipsis takes three bytes in UTF-8, so its length is measured, not assumed to be 1. A
    // message that is only "…" leaves an empty start, which matches everything; that case checks
    // just the status and the code.
    if (c.message.ends_with("…")) {
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(message.starts_with(start)) << c.body << " → " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.body;
    }
  }
  // Checked once after the loop: a change made by any of the cases would still show here.
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(BaseHash(), h);
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(app_->LLMRegistry()->Names(), (std::vector<std::string>{"gpt", "mock"}));
}

TEST_F(SettingsWiringTest, DeletedKeysLeaveTheFileAndEmptyPatchesStillRewriteIt) {
  StartOn();
  // null deletes the key. The empty "llm" object has no leaves, so it merges nothing and is
  // missing from the changed paths.
  Answer a = Patch(BaseHash(), R"({"robot_runtime":{"bundles_dir":null},"llm":{}})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["changed"], core::Json::array({"robot_runtime.bundles_dir"}));
  const std::string file = FileText();
  EXPECT_TRUE(file.starts_with(kHeader));
  // The file gets the merged tree, not the decoded configuration, so a deleted key is absent from
  // it rather than written with an empty value.
  EXPECT_EQ(file.find("bundles_dir"), std::string::npos) << file;
  EXPECT_NE(file.find("  data_root: .output\n"), std::string::npos) << file;

  // Nothing but empty objects: carried out (the file is written whole
  // again, the running value of the deleted key with it), nothing changed.
  std::ofstream(path_, std::ios::trunc) << "# hand-written\n" << file;
  // The hash covers the running configuration, not the file, so the edit made by hand just above
  // causes no conflict and is overwritten.
  Answer empty = Patch(a.body["base_hash"], R"({"llm":{}})");
  ASSERT_EQ(empty.status, 200) << empty.text;
  // With no changed paths the field is null, not an empty array.
  EXPECT_TRUE(empty.body["changed"].is_null()) << empty.text;
  EXPECT_EQ(empty.body["base_hash"], a.body["base_hash"]);
  const std::string rewritten = FileText();
  EXPECT_TRUE(rewritten.starts_with(kHeader)) << rewritten;
  EXPECT_EQ(rewritten.find("# hand-written"), std::string::npos) << rewritten;
  // Deleting the key left it running as an empty string, and this second write starts from the
  // running configuration, so the key is back in the file.
  EXPECT_NE(rewritten.find("  bundles_dir: \"\"\n"), std::string::npos) << rewritten;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 2u);
  // Entry 0 is the empty patch, the later of the two: it is audited as well, with nothing in its
  // detail.
  EXPECT_EQ(audit[0].action, "settings.patch");
  EXPECT_EQ(audit[0].detail, "");
}

TEST_F(SettingsWiringTest, TheFileKeepsItsPermissionsAndNoTemporaryFileStays) {
  StartOn();
  // 0640 is not the 0600 a new file gets, so keeping it shows that the old file's bits were taken
  // over.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(Patch(BaseHash(), R"({"log":{"level":"warn"}})").status, 200);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // Matches any name containing the file's name, so a leftover temporary file named after it
    // would be listed too.
    if (e.path().filename().string().find("talveron-server.yaml") != std::string::npos) {
      names.push_back(e.path().filename().string());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"talveron-server.yaml"}));
}

TEST_F(SettingsWiringTest, AChangeWrittenButNotAppliedKeepsTheFileAndIsAnInternalError) {
  StartOn();
  ASSERT_NE(app_->SkillStore(), nullptr);
  // Never created. Validation does not look at this folder, so the patch is written and fails only
  // when it is applied.
  const std::string missing = (dir_ / "no-skills-here").string();
  Answer a = Patch(BaseHash(), R"({"skills":{"dir":")" + missing + R"("},"log":{"level":"warn"}})");
  // The client gets a general text; the path and the cause appear in the log record checked below.
  ExpectError(a, 500, "INTERNAL_ERROR", "服务内部错误");
  // The file already holds the new folder while the server still runs on the old one, so the two
  // differ after this failure.
  EXPECT_NE(FileText().find("  dir: " + missing + "\n"), std::string::npos);
  auto records = capture_->Records("配置 PATCH 内部错误");
  ASSERT_EQ(records.size(), 1u);
  const std::string error = records[0].value("error", "");
  EXPECT_TRUE(error.starts_with("配置已写回 " + path_ + "，但热应用失败: 配置段 skills.dir 热应用失败: ")) << error;
  // The sections before it were rolled back; the running skills folder is
  // the old one.
  EXPECT_EQ(app_->ConfigReloader()->Current()->Skills.Dir, (dir_ / "skills").string());
  // An audit entry stands for a change in effect; a change that was only written gets none.
  EXPECT_TRUE(Audit().empty());
}

TEST_F(SettingsWiringTest, WithoutHotReloadTheSettingsOnlyRead) {
  StartOn(/*reload=*/false);
  Answer got = Call("GET", "/api/v1/settings");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["config_path"], "");
  // A correct hash, so the 503 below cannot be a conflict in disguise.
  const std::string h = got.body["base_hash"];
  ExpectError(Patch(h, R"({"log":{"level":"debug"}})"), 503, "SETTINGS_UNAVAILABLE",
              "配置写回未启用（热重载未装配），仅支持 GET");
  // The empty patch is refused before write-back is asked about, so the answer is 400 here and not
  // 503.
  ExpectError(Patch(h, "{}"), 400, "BAD_REQUEST", "patch 不能为空对象");
  // Still the start text byte for byte, without the settings header line.
  EXPECT_EQ(FileText(), Yaml());
}

TEST_F(SettingsWiringTest, ManagedKeysAreSetListedAndDeletedWithoutEverBeingLogged) {
  StartOn();
  const std::string key = "sk-live-9f8e7d6c5b4a";
  // Seven bytes, one short of the minimum.
  ExpectError(Call("PUT", "/api/v1/settings/keys/gpt", R"({"key_value":"1234567"})"), 400, "BAD_REQUEST",
              "key_value 不能为空且长度至少 8");
  // A body without key_value gets the same answer as a value that is too short.
  ExpectError(Call("PUT", "/api/v1/settings/keys/gpt", R"({"other":"x"})"), 400, "BAD_REQUEST",
              "key_value 不能为空且长度至少 8");
  ExpectError(Call("PUT", "/api/v1/settings/keys/gpt", "not json"), 400, "BAD_REQUEST", "请求体不是合法 JSON");
  ExpectError(Call("PUT", "/api/v1/settings/keys/nowhere", R"({"key_value":"12345678"})"), 400, "BAD_REQUEST",
              "对应模型服务不存在: nowhere");
  // %2F does not split the path: the name reaches the handler as one segment and is decoded to
  // "gpt/x".
  ExpectError(Call("PUT", "/api/v1/settings/keys/gpt%2Fx", R"({"key_value":"12345678"})"), 400, "BAD_REQUEST",
              "对应模型服务不存在: gpt/x");
  // The decoded zero byte stays part of the name, so it is not taken for the existing "gpt". The
  // expected text is built by appending the character, because a plain literal would be cut off at
  // it.
  ExpectError(Call("PUT", "/api/v1/settings/keys/gpt%00", R"({"key_value":"12345678"})"), 400, "BAD_REQUEST",
              std::string("对应模型服务不存在: gpt") + '\0');
  // None of the refused writes above stored anything.
  EXPECT_EQ(Call("GET", "/api/v1/settings/keys").body, *core::Parse(R"({"keys":[]})"));

  // Exactly 8 bytes are enough.
  Answer put = Call("PUT", "/api/v1/settings/keys/gpt", R"({"key_value":"12345678"})");
  EXPECT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body, core::Json::object({{"ok", true}}));
  // The source was "none" before a key was stored.
  EXPECT_EQ(Call("GET", "/api/v1/settings").body["key_sources"]["gpt"], "store");
  // The registry hands out the key without a reload of the configuration.
  EXPECT_EQ(app_->LLMRegistry()->APIKey("gpt"), "12345678");

  // Replaced; the model calls use the new key at once.
  ASSERT_EQ(Call("PUT", "/api/v1/settings/keys/gpt", R"({"key_value":")" + key + R"("})").status, 200);
  EXPECT_EQ(app_->LLMRegistry()->APIKey("gpt"), key);
  Answer list = Call("GET", "/api/v1/settings/keys");
  ASSERT_EQ(list.status, 200) << list.text;
  // Still one entry: writing to the same name replaces the key instead of adding another.
  ASSERT_EQ(list.body["keys"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["keys"][0]["name"], "gpt");
  EXPECT_EQ(list.body["keys"][0]["key_value"], "sk-liv***");
  EXPECT_TRUE(core::Time::ParseRFC3339(list.body["keys"][0].value("updated_at", "")));

  Answer deleted = Call("DELETE", "/api/v1/settings/keys/gpt");
  EXPECT_EQ(deleted.status, 204) << deleted.text;
  EXPECT_EQ(deleted.text, "");
  // With the stored key gone, "gpt" has no key again, as at the start.
  EXPECT_EQ(app_->LLMRegistry()->APIKeySource("gpt"), llm::KeySource::kNone);
  ExpectError(Call("DELETE", "/api/v1/settings/keys/gpt"), 404, "SETTINGS_KEY_NOT_FOUND", "托管密钥不存在: gpt");

  std::vector<std::pair<std::string, std::string>> audit;
  for (const auto& e : Audit()) audit.emplace_back(e.action, e.detail);
  // Newest first, and the detail holds the endpoint's name alone, not the key. The refused writes
  // and the second delete left no entries.
  EXPECT_EQ(audit, (std::vector<std::pair<std::string, std::string>>{
                       {"settings.key_delete", "gpt"}, {"settings.key_set", "gpt"}, {"settings.key_set", "gpt"}}));
  EXPECT_EQ(capture_->Records("托管密钥已写入").size(), 2u);
  EXPECT_EQ(capture_->Records("托管密钥已删除").size(), 1u);
  // Goes through every captured line, not just the key records, and looks for the first key as
  // well as the one that replaced it.
  for (const auto& line : capture_->Lines()) {
    EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::settings
