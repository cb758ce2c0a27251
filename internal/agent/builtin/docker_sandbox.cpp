/*
 * Runs commands in a container by starting the docker program once for each step. The factory
 * first checks that the engine answers and then hands out a sandbox that has no container yet;
 * Create makes and starts it, RunCommand executes inside it, and Cleanup removes it. The steps
 * share the container name picked at construction, so Create has to succeed before RunCommand.
 * Each step goes through one helper that captures the output and turns failures into error text.
 * Destroying the sandbox object does not remove the container, so its owner has to call Cleanup.
 */
#include "internal/agent/builtin/docker_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "internal/agent/builtin/command_capture.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

// How long "docker version" may take to show that the engine answers.
constexpr auto kPingLimit = std::chrono::seconds(10);

// One field of a --mount value, quoted the CSV way when it holds a comma
// or a quote.
std::string MountField(const std::string& field) {
  if (field.find_first_of(",\"") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // A quote inside a quoted field is doubled: source=/a"b,c becomes "source=/a""b,c".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string BindMount(const std::string& source, const std::string& target, bool read_only) {
  // The quotes must enclose the whole field, key included, so "source=" is joined on before
  // quoting. The target goes in unquoted, as the callers pass fixed paths without commas or
  // quotes.
  std::string value = "type=bind," + MountField("source=" + source) + ",target=" + target;
  if (read_only) value += ",readonly";
  return value;
}

bool IsFolder(const std::string& path) {
  struct stat info{};
  // stat follows links, so a link to a folder counts; an empty or missing path does not.
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string SecondsText(core::Duration d) {
  // Fractions are cut off: 1500 ms reads as "1s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Runs "docker <args>"; a run that ends with a status other than 0 fails
// with what the program wrote.
core::Result<Captured> Docker(const core::Context& ctx, const std::string& program, std::vector<std::string> args,
                              bool fail_on_status = true) {
  // Taken before args is moved away below. Only the subcommand is named, which keeps host paths
  // from the argument list out of the prefix.
  const std::string what = "docker " + (args.empty() ? std::string() : args.front());
  ports::process::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  auto run = RunCaptured(ctx, std::move(cmd));
  if (!run) return core::Fail(core::Error::Wrap(what, run.error()));
  if (fail_on_status && !run->exit.Success()) {
    // Standard error is preferred as the reason; standard output is used only when the former is
    // blank.
    std::string said(core::TrimSpace(run->err));
    if (said.empty()) said = core::TrimSpace(run->out);
    std::string text = what + ": " + run->exit.String();
    if (!said.empty()) text += ": " + said;
    return core::Fail(text);
  }
  return run;
}

class DockerSandbox final : public Sandbox {
 public:
  DockerSandbox(std::string program, SandboxConfig config)
      : program_(std::move(program)),
        config_(std::move(config)),
        name_("sandbox_" + core::HexEncode(core::RandomBytes(4))) {}

  core::Status Create(const core::Context& ctx) override {
    created_ = true;  // a failed create may still leave a container behind
    if (auto made = Docker(ctx, program_, DockerCreateArgs(name_, config_)); !made) return core::Fail(made.error());
    if (auto started = Docker(ctx, program_, {"start", name_}); !started) return core::Fail(started.error());
    return core::Ok();
  }

  core::Result<SandboxOutput> RunCommand(const core::Context& ctx, const std::vector<std::string>& argv) override {
    auto [limited, cancel] = core::Context::WithTimeout(ctx, config_.command_limit);
    std::vector<std::string> args = {"exec", name_};
    args.insert(args.end(), argv.begin(), argv.end());
    // A status other than 0 is the command's own result here and goes back to the caller in the
    // output, so it must not become an error.
    auto run = Docker(limited, program_, std::move(args), false);
    cancel();
    if (!run) {
      if (!ctx.Done() && limited.Err()) {
        return core::Fail("docker exec: command timed out after " + SecondsText(config_.command_limit));
      }
      return core::Fail(run.error());
    }
    // The signal ended the docker program itself, so there is no exit status of the command to
    // hand back.
    if (run->exit.signal != 0) return core::Fail("docker exec: " + run->exit.String());
    return SandboxOutput{std::move(run->out), std::move(run->err), run->exit.code};
  }

  // Does nothing until Create has been tried. RunCaptured refuses a context that has already
  // ended, so removing the container after a cancelled call needs a context that is still live.
  core::Status Cleanup(const core::Context& ctx) override {
    if (!created_) return core::Ok();
    auto removed = Docker(ctx, program_, {"rm", "-f", name_});
    if (!removed) return core::Fail(removed.error());
    return core::Ok();
  }

 private:
  const std::string program_;
  const SandboxConfig config_;
  const std::string name_;
  bool created_ = false;
};

}  // namespace

std::vector<std::string> DockerCreateArgs(const std::string& name, const SandboxConfig& config) {
  // The container runs under this process's user and group, so files it creates in the workspace
  // belong to the server and can be managed from outside.
  std::vector<std::string> args = {"create",
                                   "--pull",
                                   "never",
                                   "--name",
                                   name,
                                   "--hostname",
                                   "sandbox",
                                   "--network",
                                   "none",
                                   "--memory",
                                   "512m",
                                   "--memory-swap",
                                   "512m",
                                   "--cpus",
                                   "1",
                                   "--user",
                                   std::to_string(::getuid()) + ":" + std::to_string(::getgid()),
                                   "--workdir",
                                   config.workdir,
                                   "--mount",
                                   BindMount(config.workspace_root, "/workspace", false)};
  // Docker refuses a bind mount whose source is missing, so without this check a missing skills
  // folder would make the whole create fail.
  if (IsFolder(config.skills_root)) {
    args.push_back("--mount");
    args.push_back(BindMount(config.skills_root, "/skills", true));
  }
  // These must come last, since docker takes what follows the image name as the command. The
  // endless sleep keeps the container running between calls to exec.
  args.insert(args.end(), {config.image, "sleep", "infinity"});
  return args;
}

SandboxFactory DockerSandboxFactory(std::string program) {
  return [program = std::move(program)](const core::Context& ctx,
                                        const SandboxConfig& config) -> core::Result<std::unique_ptr<Sandbox>> {
    auto [limited, cancel] = core::Context::WithTimeout(ctx, kPingLimit);
    // Asks for the server's version, which the client cannot answer without reaching the engine.
    auto answered = Docker(limited, program, {"version", "--format", "{{.Server.Version}}"});
    cancel();
    if (!answered) return core::Fail(answered.error());
    return std::unique_ptr<Sandbox>(std::make_unique<DockerSandbox>(program, config));
  };
}

}  // namespace talveron::agent::builtin
