/*
 * Checks the flag parsers, PrintJSON and the exit statuses of Main, using string streams in place
 * of the standard ones. The parsers are called directly with argument arrays that they may
 * overwrite, as blanking the join code requires. The Main tests stay on paths that end before any
 * command does its work, so they need no instance directory. One test sets an environment variable
 * for the whole process and has to remove it again, since other tests parse the same flags.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robotlauncher/command.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::robotlauncher {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Writable argument strings, as main receives them.
class Argv {
 public:
  // The pointers are taken once all words are in place. They point into the strings' own buffers,
  // so words_ must not change afterwards.
  Argv(std::initializer_list<std::string> words) : words_(words) {
    for (auto& w : words_) pointers_.push_back(w.data());
  }
  std::span<char* const> Span() const { return pointers_; }
  // The words as they are now (a secret may have been blanked).
  std::string Joined() const {
    // Reads through the pointers the parser was given, so any overwriting it did is visible here.
    std::string out;
    for (const char* p : pointers_) out += std::string(p) + " ";
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Parses valid arguments with every parser and checks that nothing is written to err.
TEST(FlagParsersTest, FillTheirRecordsAndStopAtTheFirstWord) {
  std::ostringstream err;
  // Mixes one and two dashes, and values given after "=" or as the next word. "extra" is not a
  // flag, so parsing ends there and the join code behind it stays empty.
  Argv start{"--config",
             "d.yaml",
             "-data-dir=/var/robot",
             "--bundle",
             "/opt/b",
             "--server-http=http://s:8080",
             "-server-ws",
             "ws://s:8081/ws/pilot",
             "extra",
             "--join-code",
             "ignored"};
  auto options = ParseStartFlags(start.Span(), err);
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_EQ(options->deployment_path, "d.yaml");
  EXPECT_EQ(options->data_directory, "/var/robot");
  EXPECT_EQ(options->bundle_directory, "/opt/b");
  EXPECT_EQ(options->join_code, "");
  EXPECT_EQ(options->server_http_url, "http://s:8080");
  EXPECT_EQ(options->server_ws_url, "ws://s:8081/ws/pilot");

  Argv render{"-config", "i.yaml", "--output=out"};
  auto r = ParseRenderFlags(render.Span(), err);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->config, "i.yaml");
  EXPECT_EQ(r->output, "out");

  // "--unknown" would be an error as a flag, but it follows a positional word and is never looked
  // at.
  Argv run{"--instance", "/i", "positional", "--unknown"};
  auto instance = ParseRunFlags(run.Span(), err);
  ASSERT_TRUE(instance) << instance.error().Message();
  EXPECT_EQ(*instance, "/i");
  Argv status{"--instance=/s"};
  EXPECT_EQ(ParseStatusFlags(status.Span(), err).value_or(""), "/s");
  Argv debug{"-instance", "/d"};
  EXPECT_EQ(ParseDebugStackFlags(debug.Span(), err).value_or(""), "/d");

  Argv stop_default{"--instance", "/s"};
  auto stop = ParseStopFlags(stop_default.Span(), err);
  ASSERT_TRUE(stop) << stop.error().Message();
  // No --timeout was given, so this is the registered default.
  EXPECT_EQ(stop->timeout, 30s);
  Argv stop_two_minutes{"--instance", "/s", "--timeout=2m"};
  auto longer = ParseStopFlags(stop_two_minutes.Span(), err);
  ASSERT_TRUE(longer) << longer.error().Message();
  EXPECT_EQ(longer->timeout, 2min);
  EXPECT_EQ(err.str(), "");
}

// Drops the value of a parser's result and keeps the error. The parsers return different types,
// and this gives them the one signature that the case table needs.
template <typename T>
core::Status Outcome(const core::Result<T>& result) {
  if (!result) return core::Fail(result.error());
  return core::Ok();
}

// Covers two kinds of failure. A missing required flag is found after parsing and writes nothing
// to err, whereas an error of the parser itself, or a help request, also writes the flag listing
// there.
TEST(FlagParsersTest, RequiredFlagsAndParserErrors) {
  struct Case {
    const char* name;
    std::function<core::Status(std::span<char* const>, std::ostream&)> parse;
    std::vector<std::string> args;
    std::string want;
    std::string listing;  // the heading of the listing written to err, or "" for none
  } cases[] = {
      {"start without config",
       [](auto a, auto& e) { return Outcome(ParseStartFlags(a, e)); },
       {"--data-dir", "/d"},
       "start 需要 --config",
       ""},
      {"render without output",
       [](auto a, auto& e) { return Outcome(ParseRenderFlags(a, e)); },
       {"--config", "i.yaml"},
       "render 需要 --config 和 --output",
       ""},
      {"render without config",
       [](auto a, auto& e) { return Outcome(ParseRenderFlags(a, e)); },
       {"--output", "o"},
       "render 需要 --config 和 --output",
       ""},
      {"run with an empty instance",
       [](auto a, auto& e) { return Outcome(ParseRunFlags(a, e)); },
       {"--instance="},
       "run 需要 --instance",
       ""},
      {"status without instance",
       [](auto a, auto& e) { return Outcome(ParseStatusFlags(a, e)); },
       {"positional", "--instance", "/x"},
       "status 需要 --instance",
       ""},
      {"stop without instance",
       [](auto a, auto& e) { return Outcome(ParseStopFlags(a, e)); },
       {"--timeout", "1s"},
       "stop 需要 --instance",
       ""},
      {"debug-stack without instance",
       [](auto a, auto& e) { return Outcome(ParseDebugStackFlags(a, e)); },
       {},
       "debug-stack 需要 --instance",
       ""},
      {"an unknown flag",
       [](auto a, auto& e) { return Outcome(ParseStatusFlags(a, e)); },
       {"--instance", "/x", "--verbose"},
       "未定义的参数: --verbose",
       "status 的参数:"},
      {"a flag without its value",
       [](auto a, auto& e) { return Outcome(ParseStopFlags(a, e)); },
       {"--instance"},
       "参数 --instance 缺少值",
       "stop 的参数:"},
      {"a timeout that is no duration",
       [](auto a, auto& e) { return Outcome(ParseStopFlags(a, e)); },
       {"--instance", "/x", "--timeout", "soon"},
       "--timeout",
       "stop 的参数:"},
      {"help",
       [](auto a, auto& e) { return Outcome(ParseRenderFlags(a, e)); },
       {"-help"},
       "已显示帮助",
       "render 的参数:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the parsers take writable characters, so each run works on its own
    // copy.
    std::vector<std::string> words = c.args;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::ostringstream err;
    auto result = c.parse(argv, err);
    ASSERT_FALSE(result);
    // Matched as a substring, since the duration case names just the flag and not the parser's
    // full message.
    EXPECT_THAT(result.error().Message(), HasSubstr(c.want));
    if (c.listing.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), HasSubstr(c.listing));
    }
  }

  // The stop listing shows every flag with its description and default.
  std::ostringstream err;
  Argv help{"-h"};
  // Asking for help counts as a failure too, so a command never goes on to its work after showing
  // the listing.
  ASSERT_FALSE(ParseStopFlags(help.Span(), err));
  EXPECT_THAT(err.str(), HasSubstr("--instance"));
  EXPECT_THAT(err.str(), HasSubstr("实例目录"));
  EXPECT_THAT(err.str(), HasSubstr("等待安全停止的最长时间"));
  EXPECT_THAT(err.str(), HasSubstr("30s"));
}

// The join code must reach the options both ways it can be given, and must not remain readable in
// the arguments.
TEST(FlagParsersTest, TheJoinCodeIsASecret) {
  std::ostringstream err;
  Argv argv{"--config", "d.yaml", "--join-code=123456"};
  auto options = ParseStartFlags(argv.Span(), err);
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_EQ(options->join_code, "123456");
  // The value was in the same word as the flag name, so this covers blanking inside
  // "--join-code=123456", not just a separate word.
  EXPECT_THAT(argv.Joined(), ::testing::Not(HasSubstr("123456")));

  ASSERT_TRUE(core::env::Set("TALVERON_JOIN_CODE", "654321"));
  Argv from_env{"--config", "d.yaml"};
  auto env_options = ParseStartFlags(from_env.Span(), err);
  // Removed before the result is asserted: a failed ASSERT leaves the test at once, and the
  // variable would then fill the join code in later tests.
  ASSERT_TRUE(core::env::Unset("TALVERON_JOIN_CODE"));
  ASSERT_TRUE(env_options) << env_options.error().Message();
  EXPECT_EQ(env_options->join_code, "654321");
}

TEST(PrintJSONTest, IndentsEscapesAndEndsTheLine) {
  std::ostringstream out;
  ASSERT_TRUE(PrintJSON(out, core::Json{{"error", "a < b && c > d"}, {"n", 1}, {"list", {"x"}}}));
  EXPECT_EQ(
      out.str(),
      "{\n  \"error\": \"a \\u003c b \\u0026\\u0026 c \\u003e d\",\n  \"n\": 1,\n  \"list\": [\n    \"x\"\n  ]\n}\n");

  std::ostringstream broken;
  // With badbit set beforehand the writes have no effect, and the check after the flush must
  // report it.
  broken.setstate(std::ios::badbit);
  auto failed = PrintJSON(broken, core::Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "写入标准输出失败");
}

// Each of these must print the usage line and return 2: no command, an unknown name, a known name
// in the wrong case, and a flag where the command should be.
TEST(MainTest, NamesNoCommandWithTheUsageLine) {
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"talveron-robot-instance"},
           {"talveron-robot-instance", "help"},
           {"talveron-robot-instance", "Run", "--instance", "/tmp/x"},
           {"talveron-robot-instance", "--instance", "/tmp/x"},
       }) {
    SCOPED_TRACE(words.size() > 1 ? words[1] : "no command");
    std::vector<char*> argv;
    // The pointers refer to this iteration's copy of the words, which outlives the call to Main.
    for (auto& w : words) argv.push_back(w.data());
    std::ostringstream out, err;
    EXPECT_EQ(Main(argv, out, err, core::SystemClock()), 2);
    // The usage line is an error message here, so standard output stays empty for scripts that
    // read it.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "用法: talveron-robot-instance <start|debug-stack|render|run|status|stop> [参数]\n");
  }
}

// The status command fails in its flag parser, before any state is read. The expected text shows
// the split: the command supplies the message, and Main adds the program name and the line break.
TEST(MainTest, PrintsACommandsFailureAsOneLine) {
  Argv argv{"talveron-robot-instance", "status"};
  std::ostringstream out, err;
  EXPECT_EQ(Main(argv.Span(), out, err, core::SystemClock()), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "talveron-robot-instance: status 需要 --instance\n");
}

}  // namespace
}  // namespace talveron::robotlauncher
