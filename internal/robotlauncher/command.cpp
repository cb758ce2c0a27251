/*
 * Turns the launcher's arguments into a call of one command and its outcome into an exit status.
 * Main finds the name in kCommands and passes on the arguments behind it; the command runs its
 * flag parser, hands the values to the function that does the work and returns a Status. Commands
 * don't print their own errors: Main writes the returned message, while the flag parser may
 * already have written its listing to err. Flag parsers bind each flag to a local variable or
 * record, parse, and check required values last, so a malformed flag is reported before a missing
 * one.
 */
#include "internal/robotlauncher/command.h"

#include <chrono>
#include <ostream>
#include <utility>

#include "internal/robotlauncher/debug_stack.h"
#include "internal/robotlauncher/render.h"
#include "internal/robotlauncher/start.h"
#include "internal/robotlauncher/status.h"
#include "internal/robotlauncher/supervisor.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/flags/flags.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotlauncher {

namespace {
namespace command_detail {

constexpr core::Duration kDefaultStopTimeout = std::chrono::seconds(30);

// A parser that writes its messages to err.
flags::FlagSet NewFlagSet(const char* command, std::ostream& err) {
  // The set is given err by address, so err must live as long as the set is used.
  flags::FlagSet set(command);
  set.SetOutput(&err);
  return set;
}

// Reduces the parser's result to success or error. The flag values themselves arrive through the
// variables bound beforehand.
core::Status Parse(flags::FlagSet& set, std::span<char* const> args) {
  auto parsed = set.ParseArgv(args);
  if (!parsed) return core::Fail(parsed.error());
  return core::Ok();
}

// The parser of the commands whose only flag is --instance.
core::Result<std::string> ParseInstanceFlag(const char* command, const char* usage, std::span<char* const> args,
                                            std::ostream& err) {
  auto set = NewFlagSet(command, err);
  std::string instance;
  set.String("instance", "", usage).Bind(&instance);
  if (auto s = Parse(set, args); !s) return core::Fail(s.error());
  // "--instance=" leaves the string empty and is refused just like a missing flag.
  if (instance.empty()) return core::Fail(std::string(command) + " 需要 --instance");
  return instance;
}

using CommandFunc = core::Status (*)(std::span<char* const> args, std::ostream& out, std::ostream& err,
                                     const core::Clock& clock);

// One row of the command table. All commands share the signature with a clock; those that need
// none are wrapped in lambdas without captures, which convert to a plain function pointer.
struct Command {
  std::string_view name;
  CommandFunc run;
};

// The commands, by their exact (case-sensitive) names.
constexpr Command kCommands[] = {
    {"debug-stack", DebugStackCommand},
    {"render", RenderCommand},
    {"run", RunCommand},
    {"start", StartCommand},
    {"status", [](std::span<char* const> args, std::ostream& out, std::ostream& err,
                  const core::Clock&) { return StatusCommand(args, out, err); }},
    {"stop", [](std::span<char* const> args, std::ostream& out, std::ostream& err,
                const core::Clock&) { return StopCommand(args, out, err); }},
};

}  // namespace command_detail
}  // namespace

// Of the six flags just --config is required; the others stay empty when not given, and their
// meaning is left to the start command.
core::Result<StartOptions> ParseStartFlags(std::span<char* const> args, std::ostream& err) {
  auto set = command_detail::NewFlagSet("start", err);
  StartOptions options;
  set.String("config", "", "RobotDeployment YAML").Bind(&options.deployment_path);
  set.String("data-dir", "", "Robot 实例可写目录；默认使用用户状态目录").Bind(&options.data_directory);
  set.String("bundle", "", "共享只读类型包；默认从当前启动器位置推导").Bind(&options.bundle_directory);
  // The join code can also come from the environment, which keeps it off the command line. Marking
  // it secret lets the parser blank the argument in place, which is why args refers to writable
  // characters.
  set.String("join-code", "", "首次加入 Server 的一次性加入码")
      .Bind(&options.join_code)
      .Secret()
      .Env({"TALVERON_JOIN_CODE"});
  set.String("server-http", "", "首次加入使用的 Talveron Server HTTP 地址").Bind(&options.server_http_url);
  set.String("server-ws", "", "首次加入使用的 Talveron Server WebSocket 地址").Bind(&options.server_ws_url);
  if (auto s = command_detail::Parse(set, args); !s) return core::Fail(s.error());
  if (options.deployment_path.empty()) return core::Fail("start 需要 --config");
  return options;
}

core::Result<RenderFlags> ParseRenderFlags(std::span<char* const> args, std::ostream& err) {
  auto set = command_detail::NewFlagSet("render", err);
  RenderFlags flags;
  set.String("config", "", "RobotInstance YAML").Bind(&flags.config);
  set.String("output", "", "实例可写目录").Bind(&flags.output);
  if (auto s = command_detail::Parse(set, args); !s) return core::Fail(s.error());
  // Either value missing gives the same message, which names both flags.
  if (flags.config.empty() || flags.output.empty()) return core::Fail("render 需要 --config 和 --output");
  return flags;
}

core::Result<std::string> ParseRunFlags(std::span<char* const> args, std::ostream& err) {
  return command_detail::ParseInstanceFlag("run", "render 后的实例目录", args, err);
}

core::Result<std::string> ParseStatusFlags(std::span<char* const> args, std::ostream& err) {
  return command_detail::ParseInstanceFlag("status", "实例目录", args, err);
}

core::Result<StopFlags> ParseStopFlags(std::span<char* const> args, std::ostream& err) {
  auto set = command_detail::NewFlagSet("stop", err);
  StopFlags flags;
  set.String("instance", "", "实例目录").Bind(&flags.instance);
  // The default is registered with the flag, so it serves as the value when --timeout is absent
  // and also appears in the help listing.
  set.Duration("timeout", command_detail::kDefaultStopTimeout, "等待安全停止的最长时间").Bind(&flags.timeout);
  if (auto s = command_detail::Parse(set, args); !s) return core::Fail(s.error());
  if (flags.instance.empty()) return core::Fail("stop 需要 --instance");
  return flags;
}

core::Result<std::string> ParseDebugStackFlags(std::span<char* const> args, std::ostream& err) {
  return command_detail::ParseInstanceFlag("debug-stack", "render 后的实例目录", args, err);
}

core::Status PrintJSON(std::ostream& out, const core::Json& value) {
  out << core::MarshalIndent(value) << "\n";
  // The stream may buffer the text, so a failed write might not show until the flush. Testing the
  // stream before it could report success for output that was never written.
  out.flush();
  if (!out) return core::Fail("写入标准输出失败");
  return core::Ok();
}

// Prints after Render has succeeded, so standard output stays empty on failure.
core::Status RenderCommand(std::span<char* const> args, std::ostream& out, std::ostream& err,
                           const core::Clock& clock) {
  auto flags = ParseRenderFlags(args, err);
  if (!flags) return core::Fail(flags.error());
  auto state = Render(flags->config, flags->output, clock);
  if (!state) return core::Fail(state.error());
  return PrintJSON(out, robotinstance::ToJson(*state));
}

// Reads the state without changing the order used by render: flags, work, then output. No clock is
// taken, hence the wrapper in kCommands.
core::Status StatusCommand(std::span<char* const> args, std::ostream& out, std::ostream& err) {
  auto instance = ParseStatusFlags(args, err);
  if (!instance) return core::Fail(instance.error());
  auto state = InspectStatus(*instance);
  if (!state) return core::Fail(state.error());
  return PrintJSON(out, robotinstance::ToJson(*state));
}

// The output stream is unnamed because a successful stop prints nothing.
core::Status StopCommand(std::span<char* const> args, std::ostream&, std::ostream& err) {
  auto flags = ParseStopFlags(args, err);
  if (!flags) return core::Fail(flags.error());
  // The time limit starts here, after the flags are parsed, and covers the whole Stop call.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), flags->timeout);
  auto stopped = Stop(ctx, flags->instance);
  // Releases the context whether or not Stop succeeded. The result is kept in a variable so that
  // this runs before the return.
  cancel();
  return stopped;
}

// Returns 2 when no command was recognised, 1 when a command failed and 0 otherwise.
int Main(std::span<char* const> argv, std::ostream& out, std::ostream& err, const core::Clock& clock) {
  const command_detail::Command* command = nullptr;
  // The array may hold the program name alone or nothing, and a string_view must not be built from
  // a null pointer.
  if (argv.size() >= 2 && argv[1] != nullptr) {
    const std::string_view name = argv[1];
    for (const auto& c : command_detail::kCommands) {
      // The table's names are distinct, so at most one entry matches and the loop needs no early
      // exit.
      if (c.name == name) command = &c;
    }
  }
  if (command == nullptr) {
    err << kUsage << "\n" << std::flush;
    return 2;
  }
  // Drops the program and command names. A command was found, so there are at least two arguments;
  // with exactly two, the command gets an empty span.
  auto result = command->run(argv.subspan(2), out, err, clock);
  if (!result) {
    err << kProgram << ": " << result.error().Message() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace talveron::robotlauncher
