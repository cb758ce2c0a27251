// The environment of an MCP server's child process.
#pragma once

#include <string>
#include <vector>

namespace talveron::mcp {

// The names a child inherits from this process's environment: PATH, HOME,
// USER, LOGNAME, SHELL, TERM, LANG, LC_ALL, TZ and TMPDIR. Everything else,
// TALVERON_* keys and other secrets among it, stays here.
const std::vector<std::string>& InheritedNames();

// The inherited entries present in this process's environment, in the
// order of InheritedNames, followed by the extra "NAME=value" entries. An
// extra entry replaces an inherited one of the same name, and a later extra
// entry an earlier one. Extra entries without "=" or without a name are
// left out.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

}  // namespace talveron::mcp
