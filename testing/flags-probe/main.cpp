// Parses its own arguments with secret flags and reports, as one JSON object
// on standard output, the parsed values and the command line that
// /proc/self/cmdline shows afterwards:
//   {"error": text or null, "user", "password", "token", "verbose",
//    "args": [...], "cmdline": [...]}
// Flags: --user, --password (secret, else PROBE_PASSWORD), --token (secret),
// --verbose.
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/flags/flags.h"

int main(int argc, char** argv) {
  using talveron::flags::FlagSet;
  FlagSet set("probe");
  std::string user, password, token;
  bool verbose = false;
  set.String("user", "", "用户名").Bind(&user);
  set.String("password", "", "密码").Bind(&password).Secret().Env({"PROBE_PASSWORD"});
  set.String("token", "", "令牌").Bind(&token).Secret();
  set.Bool("verbose", false, "详细输出").Bind(&verbose);
  set.SetOutput(nullptr);
  auto parsed = set.ParseArgv(std::span<char* const>(argv + 1, argv + argc));

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> cmdline;
  std::string word;
  for (char c : raw) {
    if (c == '\0') {
      cmdline.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) cmdline.push_back(word);

  nlohmann::json out;
  out["error"] = parsed ? nlohmann::json(nullptr) : nlohmann::json(parsed.error().Message());
  out["user"] = user;
  out["password"] = password;
  out["token"] = token;
  out["verbose"] = verbose;
  out["args"] = parsed ? parsed->Args() : std::vector<std::string>{};
  out["cmdline"] = cmdline;
  std::cout << out.dump() << "\n";
  return parsed ? 0 : 1;
}
