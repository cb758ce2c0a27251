// A stand-in for the uv Python package manager, for tests.
//
// Every call first appends one JSON line to the file that FAKE_UV_LOG names
// (nothing is recorded when it is unset):
//   {"args": [arguments after the program name], "cwd": "...", "env": {...}}
// then acts by its verb, with the options it is given in any place:
//
//   venv [--python V] [--allow-existing] [--system-site-packages] [PATH]
//       Makes the environment PATH (default .venv): bin/python, a script
//       that runs python3, and pyvenv.cfg.
//   pip install [--python P] [--no-index] [--find-links D] [--no-deps]
//               [-r FILE]... [PACKAGE | PATH]...
//       Installs into the environment of the interpreter P (<env>/bin/python),
//       else of VIRTUAL_ENV, else ./.venv; it must exist. A local path given
//       (a wheel or a source folder, or its src folder when it has one) is put
//       on the environment's import path (bin/python adds it to PYTHONPATH).
//       Makes bin/<program> for every program (below).
//   pip sync [--python P] [--no-index] [--find-links D] FILE...
//       As pip install, with requirement files only.
//   sync [--project P] [--frozen] [--extra E]...
//       P (default: the working folder) must hold pyproject.toml. Makes the
//       environment UV_PROJECT_ENVIRONMENT (relative to P) or P/.venv, with
//       bin/python and bin/<program> for every program.
//   run [--project P] [--frozen] PROGRAM [ARGUMENTS]...
//       As sync, then runs the environment's bin/PROGRAM with the arguments
//       in place of itself.
//
// Every folder named must exist (--find-links, --directory, paths given to
// pip install, requirement files). An option this fake does not know, a
// missing environment or a missing file fails with status 2 and a line on
// standard error, having made nothing.
//
// Programs: the names in FAKE_UV_PROGRAMS (separated by spaces or commas;
// set and empty: none), by default plugin-mujoco and talveron-sim-runtime,
// the runners of the simulation runtimes. Each is a script that runs the
// fake simulation runtime (testing/fake-sim-runtime) with its arguments; it
// takes its port from PLUGIN_MUJOCO_PORT when given none.
//
// Told failures: when FAKE_UV_FAIL lists the call's step (venv, pip-install,
// pip-sync, sync or run; several separated by commas), the call writes
// FAKE_UV_FAIL_OUTPUT to standard error, makes nothing and exits with
// FAKE_UV_FAIL_STATUS (default 2).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef FAKE_UV_PYTHON3
#define FAKE_UV_PYTHON3 "/usr/bin/python3"
#endif
#ifndef FAKE_UV_SIM_RUNTIME
#define FAKE_UV_SIM_RUNTIME "testing/fake-sim-runtime/fake_sim_runtime.py"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kUsageStatus = 2;

// A refusal: the message goes to standard error and the call exits with 2.
struct Refusal {
  std::string message;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Record(const std::vector<std::string>& args) {
  const std::string path = Env("FAKE_UV_LOG");
  if (path.empty()) return;
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::error_code ec;
  const nlohmann::json line = {{"args", args}, {"cwd", fs::current_path(ec).string()}, {"env", env}};
  // One write on an O_APPEND descriptor: lines of calls running side by
  // side never interleave.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "fake uv: open " << path << ": " << std::strerror(errno) << "\n";
    return;
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::cerr << "fake uv: write " << path << ": " << std::strerror(errno) << "\n";
  }
  ::close(fd);
}

// --- Command line --------------------------------------------------------------

struct Option {
  const char* name;  // the long name the call is read by
  bool takes_value;
};

// Options accepted in any place, by the name they are written with.
const std::map<std::string, Option>& Options() {
  static const std::map<std::string, Option> options = {
      // global
      {"--no-config", {"--no-config", false}},
      {"-q", {"--quiet", false}},
      {"--quiet", {"--quiet", false}},
      {"-v", {"--verbose", false}},
      {"--verbose", {"--verbose", false}},
      {"--offline", {"--offline", false}},
      {"--no-cache", {"--no-cache", false}},
      {"--no-progress", {"--no-progress", false}},
      {"--native-tls", {"--native-tls", false}},
      {"--cache-dir", {"--cache-dir", true}},
      {"--directory", {"--directory", true}},
      {"--color", {"--color", true}},
      {"--project", {"--project", true}},
      // environments and installs
      {"-p", {"--python", true}},
      {"--python", {"--python", true}},
      {"--allow-existing", {"--allow-existing", false}},
      {"--system-site-packages", {"--system-site-packages", false}},
      {"--seed", {"--seed", false}},
      {"--clear", {"--clear", false}},
      {"--prompt", {"--prompt", true}},
      {"--no-index", {"--no-index", false}},
      {"-f", {"--find-links", true}},
      {"--find-links", {"--find-links", true}},
      {"--index-url", {"--index-url", true}},
      {"--no-deps", {"--no-deps", false}},
      {"-r", {"--requirement", true}},
      {"--requirement", {"--requirement", true}},
      {"-U", {"--upgrade", false}},
      {"--upgrade", {"--upgrade", false}},
      {"--reinstall", {"--reinstall", false}},
      {"--strict", {"--strict", false}},
      // projects
      {"--frozen", {"--frozen", false}},
      {"--locked", {"--locked", false}},
      {"--extra", {"--extra", true}},
      {"--all-extras", {"--all-extras", false}},
      {"--no-dev", {"--no-dev", false}},
      {"--no-install-project", {"--no-install-project", false}},
      {"--no-sync", {"--no-sync", false}},
  };
  return options;
}

struct Call {
  std::string step;  // venv, pip-install, pip-sync, sync, run
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positionals;
  std::string program;                 // run
  std::vector<std::string> arguments;  // run: the program's arguments

  bool Has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> Last(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

Call ReadCall(const std::vector<std::string>& args) {
  Call call;
  std::vector<std::string> verb;
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
      const size_t eq = arg.find('=');
      const std::string written = arg.substr(0, eq);
      auto it = Options().find(written);
      if (it == Options().end()) throw Refusal{"unknown option " + written};
      const Option& option = it->second;
      std::string value;
      if (option.takes_value) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          throw Refusal{"option " + written + " needs a value"};
        }
      } else if (eq != std::string::npos) {
        throw Refusal{"option " + written + " takes no value"};
      }
      call.options[option.name].push_back(value);
      continue;
    }
    if (verb.empty()) {
      verb.push_back(arg);
      if (arg != "venv" && arg != "pip" && arg != "sync" && arg != "run") throw Refusal{"unknown command " + arg};
      continue;
    }
    if (verb.front() == "pip" && verb.size() == 1) {
      if (arg != "install" && arg != "sync") throw Refusal{"unknown command pip " + arg};
      verb.push_back(arg);
      continue;
    }
    if (verb.front() == "run") {
      call.program = arg;
      call.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    call.positionals.push_back(arg);
  }
  if (verb.empty()) throw Refusal{"no command"};
  if (verb.front() == "pip" && verb.size() == 1) throw Refusal{"pip needs install or sync"};
  call.step = verb.size() == 2 ? verb[0] + "-" + verb[1] : verb[0];
  if (call.step == "run" && call.program.empty()) throw Refusal{"run needs a program"};
  return call;
}

// --- Told failures -----------------------------------------------------------------

// The told failure of this step: exits when FAKE_UV_FAIL names it.
void FailWhenTold(const std::string& step) {
  std::string list = Env("FAKE_UV_FAIL");
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t begin = item.find_first_not_of(" \t");
    const size_t end = item.find_last_not_of(" \t");
    if (begin == std::string::npos) continue;
    std::string name = item.substr(begin, end - begin + 1);
    for (char& c : name) {
      if (c == ' ') c = '-';
    }
    if (name != step) continue;
    std::cerr << Env("FAKE_UV_FAIL_OUTPUT") << std::flush;
    const std::string status = Env("FAKE_UV_FAIL_STATUS");
    std::exit(status.empty() ? kUsageStatus : std::atoi(status.c_str()));
  }
}

// --- Files ---------------------------------------------------------------------

// A single-quoted shell word.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void WriteExecutable(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Refusal{"write " + path.string() + " failed"};
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// The environment's import path additions, one per line.
fs::path PathsFile(const fs::path& env) { return env / "fake-uv-paths"; }

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// bin/python: python3 with the environment's installed paths first on
// PYTHONPATH.
void WritePython(const fs::path& env) {
  std::string script = "#!/bin/sh\n# Made by the fake uv: the environment's interpreter.\n";
  const std::vector<std::string> paths = ReadLines(PathsFile(env));
  if (!paths.empty()) {
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ":") + p;
    script += "PYTHONPATH=" + ShellQuote(joined) + "${PYTHONPATH:+:$PYTHONPATH}\nexport PYTHONPATH\n";
  }
  script += "exec " + ShellQuote(FAKE_UV_PYTHON3) + " \"$@\"\n";
  WriteExecutable(env / "bin" / "python", script);
}

void MakeEnvironment(const fs::path& env, const std::string& python_request, bool system_site_packages) {
  fs::create_directories(env / "bin");
  std::ofstream cfg(env / "pyvenv.cfg", std::ios::trunc);
  cfg << "home = " << fs::path(FAKE_UV_PYTHON3).parent_path().string() << "\n"
      << "include-system-site-packages = " << (system_site_packages ? "true" : "false") << "\n"
      << "version_info = " << (python_request.empty() ? "3" : python_request) << "\n"
      << "uv = fake\n";
  if (!cfg) throw Refusal{"write " + (env / "pyvenv.cfg").string() + " failed"};
  WritePython(env);
}

std::vector<std::string> Programs() {
  const char* set = std::getenv("FAKE_UV_PROGRAMS");
  std::string list = set ? set : "plugin-mujoco talveron-sim-runtime";
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> names;
  std::stringstream in(list);
  std::string name;
  while (in >> name) names.push_back(name);
  return names;
}

void MakePrograms(const fs::path& env) {
  for (const auto& name : Programs()) {
    WriteExecutable(env / "bin" / name, "#!/bin/sh\n# Made by the fake uv: runs the fake simulation runtime.\nexec " +
                                            ShellQuote(FAKE_UV_PYTHON3) + " " + ShellQuote(FAKE_UV_SIM_RUNTIME) +
                                            " \"$@\"\n");
  }
}

fs::path Absolute(const std::string& p) { return fs::absolute(fs::path(p)).lexically_normal(); }

void RequireFile(const std::string& p, const char* what) {
  if (!fs::is_regular_file(p)) throw Refusal{std::string(what) + " " + p + " does not exist"};
}

void RequireFolder(const std::string& p, const char* what) {
  if (!fs::is_directory(p)) throw Refusal{std::string(what) + " " + p + " is not a folder"};
}

// --- Verbs -----------------------------------------------------------------------

void Venv(const Call& call) {
  if (call.positionals.size() > 1) throw Refusal{"venv takes one path"};
  const fs::path env = Absolute(call.positionals.empty() ? ".venv" : call.positionals.front());
  if (fs::exists(env) && !call.Has("--allow-existing") && !fs::exists(env / "pyvenv.cfg") && !fs::is_empty(env)) {
    throw Refusal{env.string() + " exists and is not a virtual environment"};
  }
  std::error_code ec;
  fs::remove(PathsFile(env), ec);  // a fresh environment has nothing installed
  MakeEnvironment(env, call.Last("--python").value_or(""), call.Has("--system-site-packages"));
}

// The environment pip installs into.
fs::path PipEnvironment(const Call& call) {
  fs::path env;
  if (auto python = call.Last("--python")) {
    if (python->find('/') == std::string::npos) {
      throw Refusal{"pip needs the interpreter of an environment (<env>/bin/python), not " + *python};
    }
    const fs::path interpreter = Absolute(*python);
    if (!fs::is_regular_file(interpreter)) throw Refusal{"no Python interpreter at " + interpreter.string()};
    if (interpreter.parent_path().filename() != "bin") {
      throw Refusal{interpreter.string() + " is not the interpreter of an environment (<env>/bin/python)"};
    }
    env = interpreter.parent_path().parent_path();
  } else if (std::string venv = Env("VIRTUAL_ENV"); !venv.empty()) {
    env = Absolute(venv);
  } else {
    env = Absolute(".venv");
  }
  if (!fs::is_regular_file(env / "bin" / "python")) {
    throw Refusal{"no virtual environment at " + env.string() + "; make one with uv venv first"};
  }
  return env;
}

bool LooksLikePath(const std::string& s) {
  return s.find('/') != std::string::npos || s == "." || s.ends_with(".whl") || s.ends_with(".tar.gz") ||
         s.ends_with(".zip");
}

void CheckSources(const Call& call) {
  if (call.options.count("--find-links")) {
    for (const auto& d : call.options.at("--find-links")) RequireFolder(d, "--find-links");
  }
  if (call.options.count("--requirement")) {
    for (const auto& f : call.options.at("--requirement")) RequireFile(f, "requirement file");
  }
}

void PipInstall(const Call& call) {
  const fs::path env = PipEnvironment(call);
  CheckSources(call);
  std::vector<std::string> added;
  for (const auto& p : call.positionals) {
    if (!LooksLikePath(p)) continue;  // a package name: nothing to fetch here
    const fs::path path = Absolute(p);
    if (!fs::exists(path)) throw Refusal{path.string() + " does not exist"};
    added.push_back(fs::is_directory(path / "src") ? (path / "src").string() : path.string());
  }
  if (call.positionals.empty() && !call.Has("--requirement")) throw Refusal{"pip install needs something to install"};
  if (!added.empty()) {
    std::vector<std::string> paths = ReadLines(PathsFile(env));
    for (const auto& a : added) {
      if (std::find(paths.begin(), paths.end(), a) == paths.end()) paths.push_back(a);
    }
    std::ofstream out(PathsFile(env), std::ios::trunc);
    for (const auto& p : paths) out << p << "\n";
    if (!out) throw Refusal{"write " + PathsFile(env).string() + " failed"};
    out.close();
    WritePython(env);
  }
  MakePrograms(env);
}

void PipSync(const Call& call) {
  const fs::path env = PipEnvironment(call);
  CheckSources(call);
  if (call.positionals.empty()) throw Refusal{"pip sync needs a requirements file"};
  for (const auto& f : call.positionals) RequireFile(f, "requirements file");
  MakePrograms(env);
}

// The project's environment, made as sync makes it.
fs::path SyncProject(const Call& call) {
  const fs::path project = Absolute(call.Last("--project").value_or("."));
  if (!fs::is_regular_file(project / "pyproject.toml")) throw Refusal{"no pyproject.toml in " + project.string()};
  fs::path env = project / ".venv";
  if (std::string chosen = Env("UV_PROJECT_ENVIRONMENT"); !chosen.empty()) {
    env = (project / chosen).lexically_normal();  // an absolute path replaces the project
  }
  MakeEnvironment(env, call.Last("--python").value_or(""), false);
  MakePrograms(env);
  return env;
}

int Run(const Call& call) {
  const fs::path env = SyncProject(call);
  const fs::path program = env / "bin" / call.program;
  if (!fs::is_regular_file(program)) throw Refusal{"program " + call.program + " is not in " + env.string()};
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), call.arguments.begin(), call.arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::cerr << "fake uv: run " << program.string() << ": " << std::strerror(errno) << "\n";
  return kUsageStatus;
}

int Act(const std::vector<std::string>& args) {
  const Call call = ReadCall(args);
  FailWhenTold(call.step);
  if (auto dir = call.Last("--directory")) {
    RequireFolder(*dir, "--directory");
    fs::current_path(*dir);
  }
  if (call.step == "venv") {
    Venv(call);
  } else if (call.step == "pip-install") {
    PipInstall(call);
  } else if (call.step == "pip-sync") {
    PipSync(call);
  } else if (call.step == "sync") {
    SyncProject(call);
  } else if (call.step == "run") {
    return Run(call);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Record(args);
  try {
    return Act(args);
  } catch (const Refusal& r) {
    std::cerr << "fake uv: " << r.message << "\n";
  } catch (const fs::filesystem_error& e) {
    std::cerr << "fake uv: " << e.what() << "\n";
  }
  return kUsageStatus;
}
