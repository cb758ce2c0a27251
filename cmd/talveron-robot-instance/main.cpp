// talveron-robot-instance: manages one robot instance directory (see
// internal/robotlauncher/command.h).
#include <iostream>
#include <span>

#include "internal/robotlauncher/command.h"
#include "pkg/httpstream/curl_setup.h"

int main(int argc, char** argv) {
  talveron::httpstream::GlobalInit();  // before any thread starts
  return talveron::robotlauncher::Main(std::span<char* const>(argv, static_cast<size_t>(argc)), std::cout, std::cerr);
}
