#include "cmd/ability-launcher/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ability-launcher/root.h"
#include "internal/ports/platform/platform.h"
#include "pkg/core/env.h"

namespace talveron::abilitylauncher {

namespace {

constexpr size_t kPathRoom = 32768;
constexpr int kChildGaveUp = 127;

void WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// "<step> failed: <errno>" on standard error; the launcher's exit status.
int ReportFailure(std::string_view step, int err) {
  WriteLine(std::string(step) + " failed: " + std::to_string(err));
  return 1;
}

int Fixed(std::string_view line) {
  WriteLine(line);
  return 1;
}

// The processes whose parent is this one, but skip.
std::vector<pid_t> Children(pid_t skip) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == skip) continue;
    auto stat = ports::platform::ReadProcStat(static_cast<pid_t>(pid));
    if (stat && stat->ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

pid_t WaitFor(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t got = ::waitpid(pid, status, options);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Collects every process handed to the launcher that has ended, and tells
// whether the script has ended (it stays unreaped).
bool ScriptEnded(pid_t script) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // no child at all: nothing is left to wait for
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == script) return true;
    (void)WaitFor(info.si_pid, nullptr, 0);
  }
}

// Ends everything that is left of the script's tree. The script has ended
// and is not reaped yet, so its process group's id cannot have been taken
// by another group: the group is killed, then every process handed to the
// launcher, and again, until the launcher has no child but the script.
void EndTree(pid_t script) {
  for (;;) {
    (void)::kill(-script, SIGKILL);
    const std::vector<pid_t> left = Children(script);
    if (left.empty()) return;
    for (pid_t pid : left) (void)::kill(pid, SIGKILL);
    for (pid_t pid : left) (void)WaitFor(pid, nullptr, 0);
  }
}

// Waits until the script has ended, without reaping it.
void AwaitScript(pid_t script) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(script), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Ends the launcher by sig, as if it had not been caught.
int RaiseAgain(int sig) {
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  (void)::sigaction(sig, &plain, nullptr);
  (void)::raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  return 128 + sig;  // only when the signal could not end the process
}

}  // namespace

int LauncherMain(int argc, char** argv) {
  // The launcher's own path.
  std::vector<char> exe(kPathRoom);
  const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (length <= 0) return ReportFailure("Locate Ability", errno);
  if (static_cast<size_t>(length) >= kPathRoom) return ReportFailure("Locate Ability", ENAMETOOLONG);
  const std::string root = AbilityRoot(std::string_view(exe.data(), static_cast<size_t>(length)));

  // The entry script, then the interpreter.
  const std::string script = JoinPath(root, "main.py");
  struct stat info{};
  if (::stat(script.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return ReportFailure("Check Ability main.py", errno);
    return Fixed("Missing Ability main.py");
  }
  if (!S_ISREG(info.st_mode)) return Fixed("Missing Ability main.py");
  const std::optional<std::string> python = core::env::Lookup("TALVERON_ABILITY_PYTHON");
  if (!python) return Fixed("TALVERON_ABILITY_PYTHON must select the bundled Python");
  constexpr std::string_view kNotAbsolute = "TALVERON_ABILITY_PYTHON must be an absolute executable path";
  if (python->empty() || python->front() != '/') return Fixed(kNotAbsolute);
  if (::stat(python->c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
      return ReportFailure("Check Ability Python", errno);
    }
    return Fixed(kNotAbsolute);
  }
  if (!S_ISREG(info.st_mode)) return Fixed(kNotAbsolute);

  errno = 0;
  if (!core::env::Set("ABILITY_ROOT", root)) return ReportFailure("Set Ability root", errno != 0 ? errno : EINVAL);

  // The arguments of the interpreter: the script, then the launcher's own.
  std::vector<std::string> words = {*python, script};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> child_argv;
  for (auto& word : words) child_argv.push_back(word.data());
  child_argv.push_back(nullptr);

  // Orphans of the script's tree come to the launcher.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return ReportFailure("Create Ability job", errno);
  // Ends of children and requests to stop are taken in turn by
  // sigwaitinfo; SIGCHLD must not be ignored, or children would reap
  // themselves.
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigset_t watched, before;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  if (::sigaction(SIGCHLD, &plain, nullptr) != 0 || ::sigprocmask(SIG_BLOCK, &watched, &before) != 0) {
    return ReportFailure("Set Ability job policy", errno);
  }

  // The script: leader of a new group, killed when the launcher dies, and
  // an exec failure reported back over a pipe that the exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ReportFailure("Start Ability Python", errno);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ReportFailure("Start Ability Python", err);
  }
  if (child == 0) {
    ::close(report[0]);
    int err = 0;
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(kChildGaveUp);  // the launcher is gone already
    } else {
      (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
      ::execv(child_argv[0], child_argv.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(kChildGaveUp);
  }
  (void)::setpgid(child, child);  // whichever of the two comes first sets it
  ::close(report[1]);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    (void)WaitFor(child, nullptr, 0);
    return ReportFailure("Start Ability Python", exec_error);
  }

  // Until the script ends or the launcher is asked to stop.
  int stop_signal = 0;
  int wait_error = 0;
  while (!ScriptEnded(child)) {
    siginfo_t signal_info{};
    const int sig = ::sigwaitinfo(&watched, &signal_info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      wait_error = errno;
      break;
    }
    if (sig == SIGCHLD) continue;
    stop_signal = sig;
    break;
  }
  if (stop_signal != 0 || wait_error != 0) {
    (void)::kill(-child, SIGKILL);
    (void)::kill(child, SIGKILL);
    AwaitScript(child);
  }
  EndTree(child);
  int status = 0;
  if (WaitFor(child, &status, 0) != child) {
    const int err = errno;
    if (stop_signal != 0) return RaiseAgain(stop_signal);
    return ReportFailure("Read Ability exit status", err);
  }
  if (stop_signal != 0) return RaiseAgain(stop_signal);
  if (wait_error != 0) return ReportFailure("Wait for Ability Python", wait_error);
  return ExitStatus(status);
}

}  // namespace talveron::abilitylauncher
