// A listener for the tests: creates its stop event (after an optional delay
// in milliseconds, argv[1]), prints "<pid> <identity>" once it listens, waits
// until it is stopped, prints the context's error and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/ports/stop/stop.h"

int main(int argc, char** argv) {
  namespace stop = talveron::ports::stop;
  using talveron::core::Context;
  if (argc > 1) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
  auto listener = stop::NotifyContext(Context::Background());
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 2;
  }
  auto [ctx, stop_listening] = *listener;
  auto identity = stop::Identity(::getpid());
  std::printf("%d %s\n", static_cast<int>(::getpid()), identity ? identity->c_str() : "?");
  std::fflush(stdout);
  ctx.Wait();
  stop_listening();
  std::printf("%s\n", ctx.Err() ? ctx.Err()->Message().c_str() : "live");
  std::fflush(stdout);
  return 0;
}
