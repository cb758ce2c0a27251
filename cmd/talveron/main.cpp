// talveron: the management program beside talveron-server.
#include <iostream>

#include "cmd/talveron/app.h"
#include "pkg/httpstream/global_init.h"

int main(int argc, char** argv) {
  // Before any thread starts (libcurl's global start is not thread-safe).
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::cerr << curl.error().Message() << std::endl;
    return talveron::cli::kExitFailed;
  }
  return talveron::cli::Main(argc, argv);
}
