// talveron-robot-instance: manages one robot instance directory (see
// internal/robotlauncher/command.h).
#include <iostream>
#include <span>

#include "internal/robotlauncher/command.h"
#include "pkg/core/clock.h"
#include "pkg/httpstream/global_init.h"

int main(int argc, char** argv) {
  // Before any thread starts (libcurl's global start is not thread-safe).
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::cerr << "talveron-robot-instance: " << curl.error().Message() << std::endl;
    return 1;
  }
  return talveron::robotlauncher::Main(std::span<char* const>(argv, static_cast<size_t>(argc)), std::cout, std::cerr,
                                       talveron::core::SystemClock());
}
