// Runs the built agent-probe (AGENT_PROBE_BIN) for tests and reads its
// event lines. Header only: the program's own sources never include it.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/core/json.h"

extern char** environ;

namespace talveron::agent_probe::testing {

struct ProbeRun {
  int status = -1;                 // exit status, or 128 + signal
  std::vector<core::Json> events;  // one per line of standard output
  std::string err;                 // standard error
};

// A started probe: its process and the reading ends of its standard output
// and standard error.
struct Probe {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the probe with args.
inline Probe StartProbe(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> all = {AGENT_PROBE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Probe probe;
  EXPECT_EQ(posix_spawn(&probe.pid, AGENT_PROBE_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  probe.out = out[0];
  probe.err = err[0];
  return probe;
}

// Reads fd to its end and closes it.
inline std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Reads what is left of the probe's output and waits for it to end;
// err_so_far is what the caller already read of its standard error.
// Standard error is read after standard output ends: the probe writes
// little there, far below a pipe's capacity.
inline ProbeRun FinishProbe(const Probe& probe, std::string err_so_far = "") {
  ProbeRun run;
  const std::string text = ReadAll(probe.out);
  run.err = std::move(err_so_far) + ReadAll(probe.err);
  int status = 0;
  EXPECT_EQ(waitpid(probe.pid, &status, 0), probe.pid);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      auto line = core::Parse(text.substr(start, end - start));
      EXPECT_TRUE(line.has_value()) << text.substr(start, end - start);
      if (line) run.events.push_back(*line);
    }
    start = end + 1;
  }
  return run;
}

// Runs the probe with args to its end.
inline ProbeRun RunProbe(const std::vector<std::string>& args) { return FinishProbe(StartProbe(args)); }

inline std::vector<int> Kinds(const ProbeRun& run) {
  std::vector<int> kinds;
  for (const auto& e : run.events) kinds.push_back(e["kind"].get<int>());
  return kinds;
}

}  // namespace talveron::agent_probe::testing
