// The command handlers: each takes the arguments after its command word
// (the process's own argument strings, so that a secret flag's value can be
// blanked in them) and returns the exit status.
#pragma once

#include <span>

namespace talveron::cli {

using Args = std::span<char* const>;

int RunInit(Args args);
int RunLogin(Args args);
int RunChat(Args args);
int RunSessions(Args args);
int RunDoctor(Args args);
int RunRuntime(Args args);

}  // namespace talveron::cli
