// A stand-in for the docker command-line program, for tests.
//
// Its state folder is named by FAKE_DOCKER_DIR. Each call appends its
// arguments, as one JSON array, to a line of <dir>/calls.jsonl. The first
// argument names the command. When <dir>/<command>.exit exists, the call
// writes <dir>/<command>.stdout and <dir>/<command>.stderr (each when
// present) to its streams and exits with the status in <command>.exit.
// Otherwise:
//   version  prints "fake" and exits 0
//   create   prints a container id and exits 0
//   start    prints the container name and exits 0
//   rm       prints the container name and exits 0
//   exec     "exec [options] <container> <program> <args>…": writes one
//            byte to the FIFO <dir>/exec.started when it exists (waiting for
//            a reader), then runs the program on this host in place of
//            itself, so its output and exit status are the command's own
// Anything else fails with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int Exec(const std::string& dir, const std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size() && args[i].starts_with('-')) {
    const std::string& opt = args[i];
    const bool takes_value =
        opt == "-w" || opt == "--workdir" || opt == "-u" || opt == "--user" || opt == "-e" || opt == "--env";
    i += takes_value ? 2 : 1;
  }
  if (i + 1 >= args.size()) {
    std::cerr << "fake docker: exec needs a container and a command\n";
    return 1;
  }
  const std::string fifo = dir + "/exec.started";
  if (::access(fifo.c_str(), F_OK) == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
  }
  std::vector<char*> argv;
  for (size_t k = i + 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::cerr << "fake docker: exec " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_DOCKER_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    std::cerr << "fake docker: FAKE_DOCKER_DIR is not set\n";
    return 125;
  }
  const std::string dir = dir_env;
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(dir + "/calls.jsonl", std::ios::app);
    calls << nlohmann::json(args).dump() << "\n";
  }
  if (args.empty()) {
    std::cerr << "fake docker: no command\n";
    return 1;
  }
  const std::string& command = args.front();
  std::string scripted;
  if (ReadFile(dir + "/" + command + ".exit", scripted)) {
    std::string text;
    if (ReadFile(dir + "/" + command + ".stdout", text)) std::cout << text << std::flush;
    if (ReadFile(dir + "/" + command + ".stderr", text)) std::cerr << text << std::flush;
    return std::atoi(scripted.c_str());
  }
  if (command == "version") {
    std::cout << "fake\n";
    return 0;
  }
  if (command == "create") {
    std::cout << std::string(64, 'f') << "\n";
    return 0;
  }
  if (command == "start" || command == "rm") {
    std::cout << args.back() << "\n";
    return 0;
  }
  if (command == "exec") return Exec(dir, args);
  std::cerr << "fake docker: unknown command " << command << "\n";
  return 1;
}
