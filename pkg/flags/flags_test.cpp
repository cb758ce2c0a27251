/*
 * Checks command-line parsing end to end: which argument forms are accepted, what each failure
 * prints, how environment defaults and secrets behave, and which flag definitions are refused.
 * Most tests are tables whose rows each get a fresh flag set, so no row sees values or output left
 * by another. Results are compared both through the parsed object and through the variables bound
 * to the flags. The last test cannot run in this process, because it is about the command line a
 * process shows: it spawns a probe program, reads its JSON report through a pipe and looks for
 * leaked secrets there.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/core/env.h"
#include "pkg/core/text.h"

// Declared outside the namespace so that it names the C library's own variable; RunProbe copies
// the inherited environment from it.
extern char** environ;

namespace talveron::flags {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A command's flag set with every kind of flag, as the programs define them.
struct Command {
  FlagSet set{"runtime install"};
  std::ostringstream out;
  std::string config;
  // Starts empty although the flag's default is a URL, so a test that finds the URL here knows
  // that Parse wrote the default through the binding.
  std::string server;
  bool force = false;
  // Zero rather than the flag's 30s, for the same reason: the row without arguments passes only if
  // Parse stores defaults in bound variables too.
  core::Duration timeout{0};
  std::vector<std::string> licenses;

  // The flag set keeps pointers to this object's members, so a Command has to stay where it was
  // built for as long as its set is used.
  Command() {
    set.SetOutput(&out);
    set.String("c", "", "配置文件路径").Bind(&config);
    set.String("server", "http://127.0.0.1:8080", "服务地址").Bind(&server);
    set.Bool("force", false, "覆盖已有配置文件").Bind(&force);
    set.Duration("timeout", 30s, "等待安全停止的最长时间").Bind(&timeout);
    set.Strings("accept-license", "确认外部内容许可，可重复")
        .Bind(&licenses)
        .Check([](std::string v) -> core::Result<std::string> {
          // The check's return value replaces the typed one: " MuJoCo " is stored as "MuJoCo",
          // while a single space trims to nothing and is refused.
          std::string trimmed = core::Trimmed(v);
          if (trimmed.empty()) return core::Fail("许可确认名不能为空");
          return trimmed;
        });
  }
};

// What a parse should give; each case changes the defaults it expects to differ.
struct Want {
  std::string config;
  std::string server = "http://127.0.0.1:8080";
  bool force = false;
  core::Duration timeout = 30s;
  std::vector<std::string> licenses;
  Args rest;
  std::vector<std::string> set;  // names given on the command line
};

// One table row. The change function edits a Want that already holds the defaults, so a row spells
// out just what its arguments alter.
struct Case {
  const char* what;
  Args args;
  std::function<void(Want&)> change;
};

// A flag counts as set because it was given, not because its value differs from the default: after
// "--force --force=false" the value is false again, yet the row still expects "force" among the
// set names.
TEST(FlagSetTest, ParsesTheFormsOfEveryProgram) {
  const std::vector<Case> cases = {
      {"nothing", {}, [](Want&) {}},
      {"-x v", {"-c", "a.yaml"}, [](Want& w) { w.config = "a.yaml", w.set = {"c"}; }},
      {"--x v", {"--c", "a.yaml"}, [](Want& w) { w.config = "a.yaml", w.set = {"c"}; }},
      {"-x=v", {"-c=a.yaml"}, [](Want& w) { w.config = "a.yaml", w.set = {"c"}; }},
      {"--x=v", {"--server=http://h:1"}, [](Want& w) { w.server = "http://h:1", w.set = {"server"}; }},
      {"-long v", {"-server", "http://h:2"}, [](Want& w) { w.server = "http://h:2", w.set = {"server"}; }},
      {"empty value after =", {"--server="}, [](Want& w) { w.server = "", w.set = {"server"}; }},
      {"= inside the value", {"--c=a=b"}, [](Want& w) { w.config = "a=b", w.set = {"c"}; }},
      {"next argument taken whatever it looks like",
       {"-c", "--force"},
       [](Want& w) { w.config = "--force", w.set = {"c"}; }},
      {"last of a repeated text flag wins", {"-c", "a", "-c", "b"}, [](Want& w) { w.config = "b", w.set = {"c"}; }},
      {"repeatable text flag",
       {"--accept-license", " MuJoCo ", "-accept-license=LIBERO", "--accept-license", "MuJoCo"},
       [](Want& w) { w.licenses = {"MuJoCo", "LIBERO", "MuJoCo"}, w.set = {"accept-license"}; }},
      {"switch without value", {"--force"}, [](Want& w) { w.force = true, w.set = {"force"}; }},
      {"switch =true", {"-force=true"}, [](Want& w) { w.force = true, w.set = {"force"}; }},
      {"switch =false", {"--force", "--force=false"}, [](Want& w) { w.set = {"force"}; }},
      {"switch =1", {"--force=1"}, [](Want& w) { w.force = true, w.set = {"force"}; }},
      {"switch =F", {"--force=F"}, [](Want& w) { w.set = {"force"}; }},
      {"switch never takes the next argument",
       {"--force", "false"},
       [](Want& w) { w.force = true, w.rest = {"false"}, w.set = {"force"}; }},
      {"duration", {"--timeout", "2m"}, [](Want& w) { w.timeout = 2min, w.set = {"timeout"}; }},
      {"duration after =", {"-timeout=1m30s"}, [](Want& w) { w.timeout = 90s, w.set = {"timeout"}; }},
      {"stops at the first non-flag",
       {"-c", "a", "stray", "--force", "-c", "b"},
       [](Want& w) { w.config = "a", w.rest = {"stray", "--force", "-c", "b"}, w.set = {"c"}; }},
      {"stops after --",
       {"--force", "--", "-c", "x"},
       [](Want& w) { w.force = true, w.rest = {"-c", "x"}, w.set = {"force"}; }},
      {"a lone dash is not a flag", {"-", "--force"}, [](Want& w) { w.rest = {"-", "--force"}; }},
      {"an empty word is not a flag", {"", "--force"}, [](Want& w) { w.rest = {"", "--force"}; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    Want c;
    row.change(c);
    Command cmd;
    auto parsed = cmd.set.Parse(row.args);
    // Has to be an ASSERT: the lines below dereference the result, which holds no value after a
    // failure.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    // A successful parse must stay silent; the error text and the listing belong to failures and
    // help.
    EXPECT_EQ(cmd.out.str(), "");
    EXPECT_EQ(parsed->Args(), c.rest);
    // Read back by name and through the bound variables alike.
    EXPECT_EQ(parsed->String("c"), c.config);
    EXPECT_EQ(cmd.config, c.config);
    EXPECT_EQ(parsed->String("server"), c.server);
    EXPECT_EQ(cmd.server, c.server);
    EXPECT_EQ(parsed->Bool("force"), c.force);
    EXPECT_EQ(cmd.force, c.force);
    EXPECT_EQ(parsed->Duration("timeout"), c.timeout);
    EXPECT_EQ(cmd.timeout, c.timeout);
    EXPECT_EQ(parsed->Strings("accept-license"), c.licenses);
    EXPECT_EQ(cmd.licenses, c.licenses);
    for (const char* name : {"c", "server", "force", "timeout", "accept-license"}) {
      // The list holds std::string and name is a C string, so find compares text, not pointers.
      // Flags absent from the row are checked as well and must report false.
      const bool want = std::find(c.set.begin(), c.set.end(), name) != c.set.end();
      EXPECT_EQ(parsed->IsSet(name), want) << name;
    }
  }
}

// Messages repeat the flag with the dashes the user typed and without an attached value: "-nope=1"
// is reported as "-nope". Each failure must also be distinguishable from a help request, which
// arrives as an error too.
TEST(FlagSetTest, FailuresPrintTheErrorAndTheListing) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--nope"}, "未定义的参数: --nope"},
      {{"-nope=1"}, "未定义的参数: -nope"},
      {{"-c", "a", "-x", "b"}, "未定义的参数: -x"},
      {{"-c"}, "参数 -c 缺少值"},
      {{"--force", "--timeout"}, "参数 --timeout 缺少值"},
      {{"--timeout", "abc"}, "参数 --timeout 的值 \"abc\" 无效: 无效的时长 \"abc\""},
      {{"--timeout=10"}, "参数 --timeout 的值 \"10\" 无效: 时长 \"10\" 缺少单位"},
      {{"--force=yes"}, "开关 --force 的值 \"yes\" 不是布尔值（可用 true 或 false）"},
      {{"--force="}, "开关 --force 的值 \"\" 不是布尔值（可用 true 或 false）"},
      {{"--accept-license", " "}, "参数 --accept-license 的值 \" \" 无效: 许可确认名不能为空"},
      {{"---c"}, "参数格式错误: ---c"},
      {{"-=x"}, "参数格式错误: -=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Command cmd;
    auto parsed = cmd.set.Parse(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), message);
    EXPECT_FALSE(core::Is(parsed.error(), ErrHelp));
    // An exact match, so the error comes first, on one line, followed by the listing and nothing
    // more.
    EXPECT_EQ(cmd.out.str(), message + "\n" + cmd.set.Usage());
  }
}

TEST(FlagSetTest, HelpPrintsTheListingAlone) {
  for (const char* word : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    Command cmd;
    // The undefined --nope after the help word proves that parsing ends there; had it gone on, the
    // error would be about --nope instead of ErrHelp.
    auto parsed = cmd.set.Parse(Args{"-c", "x", word, "--nope"});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(core::Is(parsed.error(), ErrHelp));
    EXPECT_EQ(cmd.out.str(), cmd.set.Usage());
  }
  // A set that defines the name gets the flag instead.
  FlagSet set("x");
  set.Bool("h", false, "人类可读");
  auto parsed = set.Parse(Args{"-h"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Bool("h"));
}

// Pins the listing's layout: flags appear in the order they were defined, a one-letter name gets
// one dash and a longer one two, and a switch shows no value type.
TEST(FlagSetTest, ListingShowsEveryFlagWithHelpTextAndDefault) {
  Command cmd;
  EXPECT_EQ(cmd.set.Usage(),
            "runtime install 的参数:\n"
            "  -c 文本\n"
            "      配置文件路径\n"
            "      默认: \"\"\n"
            "  --server 文本\n"
            "      服务地址\n"
            "      默认: \"http://127.0.0.1:8080\"\n"
            "  --force\n"
            "      覆盖已有配置文件\n"
            "      默认: false\n"
            "  --timeout 时长\n"
            "      等待安全停止的最长时间\n"
            "      默认: 30s\n"
            "  --accept-license 文本（可重复）\n"
            "      确认外部内容许可，可重复\n"
            "      默认: 无\n");
}

// Sets environment variables for one test and restores them after it.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    // The old value must be looked up before the next line overwrites it. An empty optional
    // records that the variable did not exist.
    saved_.emplace_back(name, core::env::Lookup(name));
    EXPECT_TRUE(core::env::Set(name, value).has_value());
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its original value. If X was unset and then
    // set to 1 and 2, the saved entries are "none" and "1"; going backwards writes 1 and then
    // unsets X.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        (void)core::env::Set(it->first, *it->second);  // best effort: restoring the test's environment
      } else {
        (void)core::env::Unset(it->first);  // best effort: restoring the test's environment
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FlagSetTest, EnvironmentGivesTheDefaultAndTheCommandLineWins) {
  // Declared ahead of the flag sets, so the variables stay in place until both blocks are done and
  // are restored even when an ASSERT leaves the test early.
  ScopedEnv env;
  env.Set("FLAGS_TEST_CONFIG", "");
  env.Set("FLAGS_TEST_DEPLOYMENT", "/etc/robot.yaml");
  env.Set("FLAGS_TEST_TOKEN", "tok-123456789");

  // Shared by both blocks so that they differ only in the arguments parsed, not in the
  // definitions. The two strings must outlive the Parse call, which writes through these pointers.
  auto define = [](FlagSet& set, std::string* profile, std::string* token) {
    set.String("profile", "", "统一 RobotDeployment YAML")
        .Bind(profile)
        .Env({"FLAGS_TEST_CONFIG", "FLAGS_TEST_DEPLOYMENT"});
    set.String("access-token", "", "Pilot 访问令牌").Bind(token).Secret().Env({"FLAGS_TEST_TOKEN"});
  };
  {
    FlagSet set("pilot");
    std::string profile, token;
    define(set, &profile, &token);
    auto parsed = set.Parse(Args{});
    ASSERT_TRUE(parsed.has_value());
    // The first non-empty variable counts.
    EXPECT_EQ(profile, "/etc/robot.yaml");
    EXPECT_TRUE(parsed->FromEnvironment("profile"));
    // A value from the environment acts as a default: it reaches the variable, but the flag does
    // not count as given on the command line.
    EXPECT_FALSE(parsed->IsSet("profile"));
    EXPECT_EQ(token, "tok-123456789");
    // The listing names the variables and never shows the secret.
    const std::string usage = set.Usage();
    EXPECT_NE(usage.find("环境变量: FLAGS_TEST_CONFIG, FLAGS_TEST_DEPLOYMENT\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("默认: \"/etc/robot.yaml\"（取自 FLAGS_TEST_DEPLOYMENT）\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("默认: （已隐藏）（取自 FLAGS_TEST_TOKEN）\n"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("tok-123456789"), std::string::npos) << usage;
  }
  {
    FlagSet set("pilot");
    std::string profile, token;
    define(set, &profile, &token);
    auto parsed = set.Parse(Args{"--profile", "/tmp/p.yaml", "--access-token=other"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(profile, "/tmp/p.yaml");
    EXPECT_TRUE(parsed->IsSet("profile"));
    EXPECT_FALSE(parsed->FromEnvironment("profile"));
    EXPECT_EQ(parsed->String("access-token"), "other");
  }
}

// For an ordinary flag the message quotes the rejected value, as the --timeout abc row above
// shows; for a secret flag the same message has to leave it out.
TEST(FlagSetTest, SecretValuesAreNeverQuotedInErrors) {
  FlagSet set("login");
  std::ostringstream out;
  set.SetOutput(&out);
  set.String("password", "", "密码").Secret().Check([](std::string v) -> core::Result<std::string> {
    // "hunter2" has 7 characters, one short of the 8 required, so the parse below fails in this
    // check.
    if (v.size() < 8) return core::Fail("密码太短");
    return v;
  });
  auto parsed = set.Parse(Args{"--password", "hunter2"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Message(), "参数 --password 的值无效: 密码太短");
  // The captured output holds the listing as well as the error, so this search covers both.
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
}

TEST(FlagSetTest, TwoNamesOfOneSettingShareAVariable) {
  FlagSet set("runtime upgrade");
  set.SetOutput(nullptr);
  std::string id;
  set.String("installation-id", "", "本机 installation_id").Bind(&id);
  set.String("id", "", "已有 installation_id（upgrade）").Bind(&id);
  // The flag later on the command line must win. Here that is --installation-id, which is defined
  // first, so storing values in definition order would leave "a" and fail.
  ASSERT_TRUE(set.Parse(Args{"--id", "a", "--installation-id", "b"}).has_value());
  EXPECT_EQ(id, "b");
  // The mirrored order rules out a fixed preference for --installation-id. It also reuses the same
  // set, so a second Parse must replace the first one's result.
  ASSERT_TRUE(set.Parse(Args{"--installation-id", "b", "--id", "a"}).has_value());
  EXPECT_EQ(id, "a");
}

// The defining calls are not checked for errors here; a mistake made in them has to surface as the
// error of Parse, even with no arguments to parse.
TEST(FlagSetTest, DefinitionMistakesFailEveryParse) {
  const std::vector<std::pair<std::function<void(FlagSet&)>, std::string>> cases = {
      {[](FlagSet& s) {
         s.String("server", "", "a");
         s.Bool("server", false, "b");
       },
       "参数 --server 重复定义"},
      {[](FlagSet& s) { s.String("-x", "", "a"); }, "参数名无效: \"-x\""},
      {[](FlagSet& s) { s.String("a=b", "", "a"); }, "参数名无效: \"a=b\""},
      {[](FlagSet& s) {
         bool b = false;
         s.String("x", "", "a").Bind(&b);
       },
       "参数 -x 不能绑定到布尔变量"},
      {[](FlagSet& s) { s.Bool("force", false, "a").Env({"X"}); }, "参数 --force 不是文本参数，不能取自环境变量"},
  };
  for (const auto& [define, message] : cases) {
    SCOPED_TRACE(message);
    FlagSet set("x");
    std::ostringstream out;
    set.SetOutput(&out);
    define(set);
    auto parsed = set.Parse(Args{});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

// Runs the probe program with args and env added, and returns its JSON report.
nlohmann::json RunProbe(const Args& args, const std::vector<std::string>& extra_env = {}) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, which is how its report gets back
  // here.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> all = {FLAGS_PROBE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of the vector above, which therefore must not change
  // until the spawn has been made. The list ends with a null pointer, as exec-style calls require.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The additions go ahead of the inherited variables, so a lookup that scans from the front meets
  // them before an inherited entry of the same name.
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so 0 is the value that
  // means success.
  EXPECT_EQ(posix_spawn(&pid, FLAGS_PROBE_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end has just been closed. While it stayed open, the read loop would never
  // see end of file, even after the child had exited.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Waits only after the pipe has been drained; a child with more output than the pipe can hold
  // would otherwise block on writing while this process blocked on waiting.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Throws when the text is not valid JSON, so a probe that printed nothing makes the calling test
  // fail here.
  return nlohmann::json::parse(text);
}

// Searches inside each word, so a secret attached as "-token=..." is found too. The report must
// contain "cmdline": indexing a const JSON object with a missing key is undefined.
bool CmdlineHolds(const nlohmann::json& report, std::string_view needle) {
  for (const auto& word : report["cmdline"]) {
    if (word.get<std::string>().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(FlagSetTest, SecretValuesAreBlankedFromTheProcessCommandLine) {
  // Covers both ways to pass a secret: as a word of its own and attached after "=".
  auto report = RunProbe({"--user", "bob", "--password", "s3cret-one", "-token=s3cret-two", "--verbose", "rest"});
  EXPECT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["password"], "s3cret-one");
  EXPECT_EQ(report["token"], "s3cret-two");
  EXPECT_EQ(report["user"], "bob");
  EXPECT_EQ(report["verbose"], true);
  EXPECT_EQ(report["args"], nlohmann::json::array({"rest"}));
  // Both secrets begin with "s3cret", so one search covers them.
  EXPECT_FALSE(CmdlineHolds(report, "s3cret")) << report["cmdline"].dump();
  // Everything else stays readable, the secret flags' names included.
  const auto& cmdline = report["cmdline"];
  // The program's own path plus the seven arguments makes eight words. An ASSERT, because the
  // checks below index into the array.
  ASSERT_EQ(cmdline.size(), 8u) << cmdline.dump();
  EXPECT_EQ(cmdline[1], "--user");
  EXPECT_EQ(cmdline[2], "bob");
  EXPECT_EQ(cmdline[3], "--password");
  // Ten stars for the ten characters of "s3cret-one".
  EXPECT_EQ(cmdline[4], "**********");
  EXPECT_EQ(cmdline[5], "-token=**********");
  EXPECT_EQ(cmdline[7], "rest");

  // A parse that fails after the secret was read still blanks it.
  report = RunProbe({"--password", "s3cret-three", "--nope"});
  // The password comes before the unknown flag, so it has already been read when the parse fails.
  EXPECT_EQ(report["error"], "未定义的参数: --nope");
  EXPECT_FALSE(CmdlineHolds(report, "s3cret")) << report["cmdline"].dump();

  // Taken from the environment, the secret is not on the command line at all.
  report = RunProbe({"--user", "bob"}, {"PROBE_PASSWORD=s3cret-env"});
  EXPECT_EQ(report["password"], "s3cret-env");
  EXPECT_FALSE(CmdlineHolds(report, "s3cret"));
}

}  // namespace
}  // namespace talveron::flags
