// A stand-in for the talveron-robot-instance program of a robot bundle, for
// tests. Put (or link) it at <bundle>/bin/talveron-robot-instance.
//
// Its control folder is <folder of argv[0]>/../fake-control: one per bundle,
// so tests running at once do not meet. Each call appends one JSON line to
// <control>/calls.jsonl: {"argv": [arguments after the program], "env":
// ["NAME=value", ...], "cwd": <working folder>}.
//
//   render --config <doc> --output <folder>
//       With <control>/render.exit: prints <control>/render.output and exits
//       with that status. With <control>/render.hang: starts a child that
//       writes its pid to <control>/render.child.pid and sleeps, then sleeps
//       itself. Otherwise refuses a non-empty output folder as the real
//       program does ("实例目录必须为空，拒绝覆盖: <folder>"), reads the
//       document, and writes run/state.json ("rendered"), run/bundle.json
//       (bundle_root = the document's bundle) and run/fake-config (the
//       document's path).
//   run --instance <folder>
//       With <control>/run.exit: exits at once with that status. Otherwise
//       writes run/state.json ("running", its own pid as supervisor_pid)
//       and starts pilot-sim with the document's credential and the server
//       address of its websocketURL, on <control>/pilot.script with
//       "{{pilot_id}}" and "{{robot_id}}" replaced; pilot_pid is pilot-sim's
//       pid; with the FIFO <control>/run.gate, only once a test has written
//       it. Then writes a byte to the FIFO <control>/run.started when it
//       exists (waiting for a reader). Runs until SIGTERM or SIGINT, then
//       ends pilot-sim and exits 0.
//   stop --instance <folder> --timeout <duration>
//       With <control>/stop.exit: prints <control>/stop.output and exits
//       with that status. Otherwise ends a running supervisor (SIGTERM, then
//       waits for it), and writes run/state.json "stopped" with the
//       stop_evidence of <control>/stop_evidence.json when that exists.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/core/json.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace robotinstance = talveron::robotinstance;

bool ReadText(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The value after flag, or "".
std::string Flag(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// Prints <control>/<name>.output and returns the status in <name>.exit, or
// -1 without that file.
int Scripted(const fs::path& control, const std::string& name) {
  std::string status;
  if (!ReadText(control / (name + ".exit"), status)) return -1;
  std::string output;
  if (ReadText(control / (name + ".output"), output)) std::cout << output << std::flush;
  return std::atoi(status.c_str());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int Render(const fs::path& control, const std::vector<std::string>& args) {
  if (int scripted = Scripted(control, "render"); scripted >= 0) return scripted;
  if (fs::exists(control / "render.hang")) {
    const pid_t child = ::fork();
    if (child == 0) {
      WriteText(control / "render.child.pid", std::to_string(::getpid()));
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  const std::string config = Flag(args, "--config");
  const fs::path output = Flag(args, "--output");
  std::error_code ec;
  if (fs::exists(output, ec) && !fs::is_empty(output, ec)) {
    std::cout << "实例目录必须为空，拒绝覆盖: " << output.string() << "\n";
    return 1;
  }
  auto doc = robotinstance::LoadConfig(config);
  if (!doc) {
    std::cout << doc.error().Message() << "\n";
    return 1;
  }
  fs::create_directories(output / "run");
  robotinstance::State state;
  state.instance_name = doc->metadata.name;
  state.robot_id = doc->body.robot.id;
  state.status = std::string(robotinstance::kStatusRendered);
  state.revision = 1;
  WriteText(output / "run" / "state.json", robotinstance::EncodeState(state));
  robotinstance::RenderedBundle bundle;
  bundle.bundle_name = "fake";
  bundle.bundle_root = doc->body.bundle;
  bundle.bundle_version = "1.0.0";
  WriteText(output / "run" / "bundle.json", robotinstance::EncodeRenderedBundle(bundle));
  WriteText(output / "run" / "fake-config", config);
  return 0;
}

int Run(const fs::path& control, const std::vector<std::string>& args) {
  std::string status;
  if (ReadText(control / "run.exit", status)) return std::atoi(status.c_str());
  const fs::path instance = Flag(args, "--instance");
  std::string config;
  if (!ReadText(instance / "run" / "fake-config", config)) {
    std::cerr << "not rendered\n";
    return 1;
  }
  auto doc = robotinstance::LoadConfig(config);
  if (!doc) {
    std::cerr << doc.error().Message() << "\n";
    return 1;
  }
  std::string script;
  if (!ReadText(control / "pilot.script", script)) script = "connect\nuntil-close\n";
  script = Replace(Replace(script, "{{pilot_id}}", doc->body.pilot.id), "{{robot_id}}", doc->body.robot.id);
  const fs::path script_path = instance / "run" / "pilot.script";
  WriteText(script_path, script);
  std::string addr = doc->body.talveron_server.websocket_url;
  if (auto scheme = addr.find("://"); scheme != std::string::npos) addr = addr.substr(scheme + 3);
  if (auto path = addr.find('/'); path != std::string::npos) addr = addr.substr(0, path);

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);

  // A test may hold the pilot back until it has seen the instance waiting.
  if (fs::exists(control / "run.gate")) {
    std::string ignored;
    (void)ReadText(control / "run.gate", ignored);
  }
  const pid_t pilot = ::fork();
  if (pilot == 0) {
    ::sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
    const std::string sim = FAKE_ROBOT_INSTANCE_PILOT_SIM;
    const std::string credential = doc->body.talveron_server.access_token;
    std::vector<char*> argv = {const_cast<char*>(sim.c_str()),
                               const_cast<char*>("--addr"),
                               addr.data(),
                               const_cast<char*>("--credential"),
                               const_cast<char*>(credential.c_str()),
                               const_cast<char*>(script_path.c_str()),
                               nullptr};
    ::execv(sim.c_str(), argv.data());
    ::_exit(127);
  }
  robotinstance::State state;
  state.instance_name = doc->metadata.name;
  state.robot_id = doc->body.robot.id;
  state.status = std::string(robotinstance::kStatusRunning);
  state.revision = 2;
  state.supervisor_pid = static_cast<int>(::getpid());
  state.pilot_pid = static_cast<int>(pilot);
  WriteText(instance / "run" / "state.json", robotinstance::EncodeState(state));
  // Tells a waiting test that the state names this supervisor.
  if (fs::exists(control / "run.started")) WriteText(control / "run.started", "1");

  for (;;) {
    int sig = 0;
    ::sigwait(&wanted, &sig);
    if (sig == SIGCHLD) {
      // pilot-sim ended on its own: the supervisor keeps running.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      continue;
    }
    ::kill(pilot, SIGKILL);
    ::waitpid(pilot, nullptr, 0);
    return 0;
  }
}

// Whether pid names a process that has not ended.
bool Running(pid_t pid) {
  std::string stat;
  if (!ReadText("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

int Stop(const fs::path& control, const std::vector<std::string>& args) {
  if (int scripted = Scripted(control, "stop"); scripted >= 0) return scripted;
  const fs::path instance = Flag(args, "--instance");
  auto state = robotinstance::ReadState(instance.string());
  if (!state) {
    std::cout << state.error().Message() << "\n";
    return 1;
  }
  if (state->supervisor_pid > 0) {
    ::kill(state->supervisor_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Running(state->supervisor_pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  state->status = std::string(robotinstance::kStatusStopped);
  state->supervisor_pid = 0;
  state->pilot_pid = 0;
  ++state->revision;
  std::string evidence;
  if (ReadText(control / "stop_evidence.json", evidence)) {
    auto parsed = talveron::core::Parse(evidence);
    robotinstance::StopEvidence proof;
    if (!parsed || !robotinstance::FromJson(*parsed, proof)) {
      std::cout << "bad stop_evidence.json\n";
      return 1;
    }
    state->stop_evidence = proof;
  }
  WriteText(instance / "run" / "state.json", robotinstance::EncodeState(*state));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path control = fs::path(argv[0]).parent_path().parent_path() / "fake-control";
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json call;
  call["argv"] = args;
  call["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) call["env"].push_back(*e);
  std::error_code ec;
  call["cwd"] = fs::current_path(ec).string();
  fs::create_directories(control, ec);
  {
    std::ofstream out(control / "calls.jsonl", std::ios::app);
    out << call.dump() << "\n";
  }
  if (args.empty()) return 2;
  if (args[0] == "render") return Render(control, args);
  if (args[0] == "run") return Run(control, args);
  if (args[0] == "stop") return Stop(control, args);
  std::cerr << "unknown command " << args[0] << "\n";
  return 2;
}
