// The entry of the talveron program: the environment files, the command
// named by the first argument, the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/dotenv.h"
#include "pkg/core/error.h"

namespace talveron::cli {

// Exit statuses shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What loading the environment files at start-up found; written once by
// Main before any command runs, read later by the doctor command.
struct BootDotEnv {
  std::vector<config::DotEnvFile> files;  // the files read, in reading order
  std::optional<core::Error> error;       // the load failure, if there was one
};
const BootDotEnv& BootDotEnvResult();

// The usage text, without its final line break.
const std::string& UsageText();

// The program: loads the environment files, runs the command named by
// argv[1] with the arguments after it and returns the exit status. argv is
// the process's own: a command may overwrite a secret in it.
int Main(int argc, char** argv);

}  // namespace talveron::cli
